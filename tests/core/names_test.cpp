/*
 * Pins down how 32-byte name keys are built, shown and read back, and how sequence numbers travel
 * through them. A case fills a key by hand or through a formatter, runs one conversion and
 * compares the result byte by byte. Several output buffers start with a non-zero fill, so that
 * bytes a function fails to write show up. The sequence cases go round the full path: a number
 * becomes a prefixed hex name and is parsed back to the same number. The cases share no state and
 * may run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/names.h"

namespace {

TEST(CoreName, TextMasksUnprintableBytesAndHexShowsAll)
{
    CoreName n = {};
    // The key is complete before core_name_make runs, because the text and hex copies are derived
    // from it. 'a' is 0x61 and 'z' is 0x7A, hence the expected "6101807A".
    n.key[0] = 'a';
    n.key[1] = 0x01;
    n.key[2] = 0x80;
    n.key[3] = 'z';
    core_name_make(&n);
    EXPECT_STREQ(n.text, "a??z");
    EXPECT_EQ(std::string(n.hex).substr(0, 8), "6101807A");
    // The hex form covers all 32 key bytes at two digits each, although the text ended after four.
    EXPECT_EQ(strlen(n.hex), 64u);

    CoreName leading_zero = {};
    // A zero first byte ends the text at once, while the hex still shows the 'x' (0x78) behind it.
    leading_zero.key[1] = 'x';
    core_name_make(&leading_zero);
    EXPECT_STREQ(leading_zero.text, "");
    EXPECT_EQ(strlen(leading_zero.hex), 64u);
    EXPECT_EQ(std::string(leading_zero.hex).substr(0, 4), "0078");
}

TEST(CoreName, FormatCutsToThirtyTwoBytes)
{
    CoreName n;
    core_name_format(&n, "%s", "0123456789012345678901234567890123456789");  // 40 characters
    EXPECT_EQ(memcmp(n.key, "01234567890123456789012345678901", 32), 0);
    // Comparing as a C string also proves that a terminator follows the 32 characters that were
    // kept.
    EXPECT_EQ(std::string(n.text), "01234567890123456789012345678901");

    uint8_t key[32];
    // The formatted text takes 15 bytes. With the 0xAA fill, a byte left unzeroed after it would
    // make the key longer than the text and break the comparison.
    memset(key, 0xAA, sizeof(key));
    core_key_format(key, "stream.%08X", 0x12u);
    EXPECT_EQ(core_name_cmp_str(key, "stream.00000012"), 0);
}

TEST(CoreName, FromU64IsBigEndian)
{
    CoreName n;
    core_name_from_u64(&n, 0x0102030405060708ull);
    // With the most significant byte first, comparing such keys with memcmp gives the numeric
    // order of their values.
    const uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(memcmp(n.key, expected, 8), 0);
    for (int i = 8; i < 32; ++i) EXPECT_EQ(n.key[i], 0);
    EXPECT_FALSE(core_name_is_empty(&n));
    CoreName empty = {};
    EXPECT_TRUE(core_name_is_empty(&empty));
}

TEST(CoreName, CmpStr)
{
    uint8_t key[32] = {};
    // The text fills the key completely, so there is no zero byte in it to mark the end.
    memcpy(key, "0123456789ABCDEF0123456789ABCDEF", 32);
    EXPECT_EQ(core_name_cmp_str(key, "0123456789ABCDEF0123456789ABCDEF"), 0);
    EXPECT_EQ(core_name_cmp_str(key, "0123456789ABCDEF0123456789ABCDEFX"), -1);  // 33 characters
    // A prefix is no match: the key goes on with '4' where the text ends.
    EXPECT_NE(core_name_cmp_str(key, "0123"), 0);
}

TEST(CoreName, HexToBytes)
{
    // Digits pair up from the left, and a last odd digit becomes a byte of its own: "ABC" gives
    // 0xAB, then 0x0C.
    struct Case {
        const char *text;
        uint8_t first[3];
    } cases[] = {
        {"ABC", {0xAB, 0x0C, 0x00}},
        {"", {0, 0, 0}},
        {"zz12", {0x00, 0x12, 0x00}},  // a non-digit counts as 0
        {"ff00ee", {0xFF, 0x00, 0xEE}},
    };
    for (const Case &c : cases) {
        uint8_t out[32];
        // The fill shows that all 32 bytes are written, even for the empty text.
        memset(out, 0x55, sizeof(out));
        core_hex_to_bytes(out, c.text);
        EXPECT_EQ(memcmp(out, c.first, 3), 0) << c.text;
        for (int i = 3; i < 32; ++i) EXPECT_EQ(out[i], 0) << c.text;
    }
    // 65 digits: only the first 64 count.
    std::string long_text(64, 'F');
    // The 65th digit would belong to out[32], one past the end of the buffer.
    long_text += "1";
    uint8_t out[32];
    core_hex_to_bytes(out, long_text.c_str());
    for (uint8_t b : out) EXPECT_EQ(b, 0xFF);
}

TEST(CoreName, ToHexRespectsBufferSize)
{
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    // Seven bytes hold three digit pairs and the terminator, so the output stops after byte 2 of
    // the key.
    char small[7];
    core_name_to_hex(key, small, sizeof(small));
    EXPECT_STREQ(small, "000102");
    char full[65];
    core_name_to_hex(key, full, sizeof(full));
    // Digit 56 is where byte 28 (0x1C) begins, so this checks the last four bytes.
    EXPECT_EQ(std::string(full).substr(56), "1C1D1E1F");
}

// A log line shows a name as its text only when every key byte is printable
// up to the first zero and nothing hides behind it; otherwise the first four
// bytes in hex. Only the key counts: the names are built raw, text copy zero.
TEST(CoreName, LogTextIsTheNameWhenPrintableElseShortHex)
{
    // The copy has no bound of its own, so a list may hold at most 32 bytes.
    const auto key_of = [](std::initializer_list<uint8_t> bytes) {
        CoreName name = {};
        std::copy(bytes.begin(), bytes.end(), name.key);
        return name;
    };
    const auto text_key = [](const char *text) {
        CoreName name = {};
        // strnlen stops at the key size, so a 32-character text fills the key without a
        // terminator.
        memcpy(name.key, text, strnlen(text, CORE_NAME_KEY_SIZE));
        return name;
    };
    const struct {
        const char *purpose;
        CoreName name;
        const char *expected;
    } cases[] = {
        {"sequence name", text_key("bnd.seq.0123456789abcdef"), "bnd.seq.0123456789abcdef"},
        {"formatted name", text_key("codec.0000000A.stream.00000001"), "codec.0000000A.stream.00000001"},
        {"32 printable bytes, no terminator", text_key("p2m.bnd.00000003.chnl.0123456789"),
         "p2m.bnd.00000003.chnl.0123456789"},
        {"random session id", key_of({0x9C, '3', 'd', 0x01, 0xF0, '(', 0x80, 'p', '}'}), "9C336401"},
        {"text then a control byte", key_of({'a', 'b', 0x07, 'c'}), "61620763"},
        {"text, a zero, then more bytes", key_of({'a', 'b', 0, 0, 0x7F}), "61620000"},
        {"leading zero", key_of({0, 'x'}), "00780000"},
        {"all zero", CoreName{}, "00000000"},
        {"32 bytes, the last one binary", [&] {
             CoreName name = text_key("p2m.bnd.00000003.chnl.0123456789");
             // One binary byte at the very end turns the whole name to hex, so the check has to
             // reach byte 31. The output is then 'p', '2', 'm', '.' as 70 32 6D 2E.
             name.key[31] = 0xC3;
             return name;
         }(), "70326D2E"},
    };
    for (const auto &c : cases) {
        char text[CORE_NAME_KEY_SIZE + 1];
        memset(text, 'Z', sizeof(text));
        EXPECT_STREQ(core_name_log_text(c.name, text), c.expected) << c.purpose;
    }
}

TEST(CoreName, XorAndReverse)
{
    uint8_t a[32], b[32];
    for (int i = 0; i < 32; ++i) {
        a[i] = static_cast<uint8_t>(i);
        b[i] = 0xFF;
    }
    core_xor32(a, b);
    EXPECT_EQ(a[0], 0xFF);
    // 31 is 0x1F, and 0x1F ^ 0xFF is 0xE0.
    EXPECT_EQ(a[31], 0xE0);
    core_xor32(a, a);  // overlapping: the whole buffer becomes zero
    for (uint8_t v : a) EXPECT_EQ(v, 0);

    for (int i = 0; i < 32; ++i) a[i] = static_cast<uint8_t>(i);
    core_reverse32(a);
    EXPECT_EQ(a[0], 31);
    EXPECT_EQ(a[31], 0);
}

TEST(CoreName, ParseHexRanges)
{
    CoreName n;
    // The prefix fills bytes 0 to 7 and the 16 digits bytes 8 to 23; bytes 24 to 31 stay zero. The
    // range {8, 24} thus ends exactly at the key's end and takes in zeros, which stop the number
    // without failing it.
    core_name_format(&n, "ops.seq.%016llx", 0xABCull);
    uint64_t out = 0;
    struct Case {
        uint32_t offset, count;
        CoreResult result;
    } cases[] = {
        {8, 24, CORE_OK},
        {33, 0, CORE_FAIL},   // offset past the key
        {20, 13, CORE_FAIL},  // range past the key
        {24, 8, CORE_FAIL},   // starts on a zero byte
    };
    for (const Case &c : cases) EXPECT_EQ(core_name_parse_hex(&out, n.key, c.offset, c.count), c.result);
    // Parsed again because the refused ranges ran after the good one, and this value must come
    // from a successful call.
    ASSERT_EQ(core_name_parse_hex(&out, n.key, 8, 24), CORE_OK);
    EXPECT_EQ(out, 0xABCull);

    // 24 hex digits do not fit in 64 bits: refused rather than wrapped.
    core_name_format(&n, "ops.seq.%s", "ffffffffffffffffffffffff");
    // The digits fill bytes 8 to 31 exactly, so the range itself is valid and only the 96-bit
    // value can cause the refusal.
    EXPECT_EQ(core_name_parse_hex(&out, n.key, 8, 24), CORE_FAIL);
}

TEST(CoreSeq, ParseRecognisesTheEightPrefixes)
{
    const char *prefixes[] = {CORE_SEQ_SSN, CORE_SEQ_OPS, CORE_SEQ_HST, CORE_SEQ_MSG,
                              CORE_SEQ_FTR, CORE_SEQ_BND, CORE_SEQ_UIN, CORE_SEQ_GRL};
    for (const char *p : prefixes) {
        CoreName n;
        core_name_format(&n, "%s%016llx", p, 0x1234ull);
        uint64_t out = 0;
        EXPECT_EQ(core_seq_parse(&out, &n), CORE_OK) << p;
        EXPECT_EQ(out, 0x1234u) << p;
    }
    CoreName n;
    core_name_format(&n, "ops.seq.00000000000000ff");
    uint64_t out = 0;
    EXPECT_EQ(core_seq_parse(&out, &n), CORE_OK);
    EXPECT_EQ(out, 255u);

    // The digits are as good as before; only the unknown prefix makes this fail.
    core_name_format(&n, "xyz.seq.00000000000000ff");
    EXPECT_EQ(core_seq_parse(&out, &n), CORE_FAIL);
}

TEST(CoreSeq, ConsecutiveValuesOnOneThread)
{
    // Within one millisecond two values differ by exactly one; across a
    // millisecond boundary by more. Either way they increase.
    uint64_t a = core_seq_next();
    uint64_t b = core_seq_next();
    EXPECT_GE(b, a + 1);
    CoreName n;
    uint64_t value = 0;
    // The call draws a new number itself and reports it through value, so the name can be checked
    // against it. It must also exceed b, as it comes after the two direct draws.
    core_seq_name(&n, CORE_SEQ_BND, &value);
    uint64_t parsed = 0;
    ASSERT_EQ(core_seq_parse(&parsed, &n), CORE_OK);
    EXPECT_EQ(parsed, value);
    EXPECT_GT(value, b);
}

TEST(CoreResultName, KnownAndUnknown)
{
    EXPECT_STREQ(core_result_name(CORE_ERR_NOT_FOUND), "CORE_ERR_NOT_FOUND");
    EXPECT_STREQ(core_result_name(-3), "CORE_RESULT_UNKNOWN");
}

}  // namespace
