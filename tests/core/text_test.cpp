#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/text.h"

namespace {

// Each contract at the edges where copies go wrong: an empty text, a text
// one short of the field, an exact fit and one byte over. The field starts
// filled with 'x' so that a missing or misplaced terminator shows.
struct Case {
    const char *purpose;
    std::string text;
    std::string truncated;                 // what a C-string reader sees
    std::string unterminated;              // the field's bytes, all of them
};

constexpr size_t kField = 4;

TEST(CoreText, CopiesByContractAtTheEdges)
{
    const Case cases[] = {
        {"empty", "", "", std::string("xxxx")},
        {"one short", "abc", "abc", std::string("abcx")},
        {"exact fit", "abcd", "abc", std::string("abcd")},
        {"one over", "abcde", "abc", std::string("abcd")},
        {"embedded terminator", std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0bx", 4)},
    };
    for (const Case &c : cases) {
        char field[kField];
        memset(field, 'x', sizeof(field));
        core_copy_text_truncated(field, c.text);
        const size_t kept = std::min(c.text.size(), kField - 1);
        EXPECT_EQ(std::string(field, kept), c.truncated.substr(0, kept)) << c.purpose;
        EXPECT_EQ(field[kept], '\0') << c.purpose;
        EXPECT_STREQ(field, c.truncated.c_str()) << c.purpose;

        memset(field, 'x', sizeof(field));
        core_copy_text_unterminated(field, c.text);
        EXPECT_EQ(std::string(field, sizeof(field)), c.unterminated) << c.purpose;
    }
}

TEST(CoreText, TruncatedCStringAndItsFailures)
{
    char out[kField];
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(core_copy_text_truncated(out, sizeof(out), "abcdef"), 0) << "a cut text is no failure";
    EXPECT_STREQ(out, "abc");

    memset(out, 'x', sizeof(out));
    EXPECT_EQ(core_copy_text_truncated(out, sizeof(out), static_cast<const char *>(nullptr)), 0);
    EXPECT_EQ(out[0], '\0') << "NULL copies as the empty text";

    memset(out, 'x', sizeof(out));
    EXPECT_EQ(core_copy_text_truncated(out, 0, "a"), -1);
    EXPECT_EQ(out[0], 'x') << "no room: nothing written";
    EXPECT_EQ(core_copy_text_truncated(nullptr, 4, "a"), -1);

    EXPECT_EQ(core_copy_text_truncated(out, 1, "abc"), 0);
    EXPECT_EQ(out[0], '\0') << "room for the terminator only";
}

}  // namespace
