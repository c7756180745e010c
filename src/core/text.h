// Text copied into fixed char fields, named by what the reader of the field
// expects when the text does not fit.
//
// - core_copy_text_truncated: for fields read as C strings. The text is cut
//   to size - 1 bytes and always terminated.
// - core_copy_text_unterminated: for fields that their reader compares
//   within the field's size (records of the network library). The text's
//   bytes fill the field, with no terminator when they fill it all; the
//   bytes past a shorter text are left as they were, so the caller copies
//   into a zeroed record.
//
// A text given with its length (std::string_view, std::string) is copied
// byte for byte up to that length; a C string up to its terminator. Pure
// functions, callable from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// -1 when there is no room even for the terminator (`out` NULL or `size`
// 0); 0 otherwise, also when the text was cut.
inline int core_copy_text_truncated(char *out, uint64_t size, std::string_view text)
{
    if (out == nullptr || size == 0) return -1;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(text.size(), size - 1));
    memcpy(out, text.data(), length);
    out[length] = '\0';
    return 0;
}

// A NULL text copies as the empty one.
inline int core_copy_text_truncated(char *out, uint64_t size, const char *text)
{
    return core_copy_text_truncated(out, size, std::string_view(text != nullptr ? text : ""));
}

template <size_t N>
void core_copy_text_truncated(char (&out)[N], std::string_view text)
{
    core_copy_text_truncated(out, N, text);
}

template <size_t N>
void core_copy_text_truncated(char (&out)[N], const char *text)
{
    core_copy_text_truncated(out, N, text);
}

template <size_t N>
void core_copy_text_unterminated(char (&field)[N], std::string_view text)
{
    memcpy(field, text.data(), std::min(text.size(), N));
}
