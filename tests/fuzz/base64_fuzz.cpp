// Base64 of settings values against arbitrary bytes and text.
//
// Input: the first byte picks what the rest is.
//   even: bytes, encoded and decoded back;
//   odd:  text as a hand-edited settings file may hold it, decoded.
// The decoder is lenient by design (base64.h): it has no error result, so
// garbage must give exactly the bytes its rules say. Besides surviving
// (every text is an exact-size copy without a terminator, so a read past
// its end is a report), the codec must
//   - decode what it encodes to the very bytes encoded, from text of
//     4 x ceil(n / 3) characters;
//   - decode any text to as many bytes as its full groups and its last
//     partial group give, with a terminator behind them;
//   - read the URL-safe and unknown characters as the ones they stand for;
//   - re-encode the bytes of unpadded text of whole groups to that text.
//
// Replays: what an input reaches follows from its bytes alone; nothing runs
// beside it and it leaves nothing the next one reads differently.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base64.h"

namespace {

void require(bool ok)
{
    if (!ok) abort();
}

bool in_alphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The character of the alphabet that `c` is read as; "=" stays, since it
// decides where the last group ends.
char canonical(char c)
{
    if (in_alphabet(c) || c == '=') return c;
    if (c == '-' || c == '.') return '+';
    if (c == '_' || c == ',') return '/';
    return 'A';
}

std::vector<uint8_t> decode(const std::vector<char> &text)
{
    uint64_t length = 12345;
    uint8_t *bytes = core_base64_decode(text.empty() ? nullptr : text.data(), text.size(), &length);
    require(bytes != nullptr);
    require(bytes[length] == 0);
    std::vector<uint8_t> out(bytes, bytes + length);
    free(bytes);
    return out;
}

// What the documented rules give: three bytes a full group, then one from
// a partial last group of two characters or more, and a second when its
// third character is there and is no padding.
uint64_t decoded_length(const std::vector<char> &text)
{
    const uint64_t length = text.size();
    if (length == 0) return 0;
    const bool partial = length % 4 != 0 || text.back() == '=';
    const uint64_t full = partial ? (length - 1) / 4 : length / 4;
    const uint64_t tail = length - full * 4;
    return full * 3 + (tail >= 2 ? 1 : 0) + (tail >= 3 && text[full * 4 + 2] != '=' ? 1 : 0);
}

void check_text(const std::vector<char> &text)
{
    const std::vector<uint8_t> bytes = decode(text);
    require(bytes.size() == decoded_length(text));

    std::vector<char> plain(text.size());
    for (size_t i = 0; i < text.size(); ++i) plain[i] = canonical(text[i]);
    require(decode(plain) == bytes);

    bool whole = plain.size() % 4 == 0;
    for (char c : plain) whole = whole && c != '=';
    if (!whole) return;
    uint64_t length = 0;
    char *again = core_base64_encode(bytes.data(), bytes.size(), &length);
    require(again != nullptr && again[length] == '\0');
    require(std::string(again, length) == std::string(plain.begin(), plain.end()));
    free(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const bool as_text = data[0] & 1;
    ++data;
    --size;
    if (as_text) {
        check_text(std::vector<char>(data, data + size));
        return 0;
    }
    uint64_t length = 12345;
    char *text = core_base64_encode(size == 0 ? nullptr : data, size, &length);
    require(text != nullptr && text[length] == '\0');
    require(length == (size + 2) / 3 * 4);
    const std::vector<char> exact(text, text + length);
    free(text);
    for (char c : exact) require(in_alphabet(c) || c == '=');
    require(decode(exact) == std::vector<uint8_t>(data, data + size));
    check_text(exact);
    return 0;
}
