/*
 * Checks the big-endian loads and stores of 16, 32 and 64 bits. One test compares them with fixed
 * bytes at shifting offsets, the other stores edge values, loads them back and looks at single
 * bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/bytes.h"

namespace {

// Each value against the bytes the wire carries for it, read and written
// at every offset of a word so that an aligned-only access would show.
TEST(Bytes, BigEndianAgainstKnownBytesAtEveryOffset)
{
    const uint8_t wire[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    for (size_t offset = 0; offset < 8; ++offset) {
        // The largest offset, 7, plus 8 bytes ends at index 14, so index 15 is left as a guard.
        uint8_t buffer[16] = {};
        memcpy(buffer + offset, wire, sizeof(wire));
        const uint8_t *in = buffer + offset;
        EXPECT_EQ(core_load_be16(in), 0x0123u) << offset;
        EXPECT_EQ(core_load_be32(in), 0x01234567u) << offset;
        EXPECT_EQ(core_load_be64(in), 0x0123456789ABCDEFull) << offset;

        uint8_t out[16];
        memset(out, 0x5A, sizeof(out));
        // The stores go from narrow to wide, so a wider one overwrites the bytes checked before
        // it.
        core_store_be16(out + offset, 0x0123);
        EXPECT_EQ(memcmp(out + offset, wire, 2), 0) << offset;
        core_store_be32(out + offset, 0x01234567u);
        EXPECT_EQ(memcmp(out + offset, wire, 4), 0) << offset;
        core_store_be64(out + offset, 0x0123456789ABCDEFull);
        EXPECT_EQ(memcmp(out + offset, wire, 8), 0) << offset;
        // Nothing written past the width.
        EXPECT_EQ(out[offset + 8], 0x5A) << offset;
        if (offset > 0) {
            EXPECT_EQ(out[offset - 1], 0x5A) << offset;
        }
    }
}

TEST(Bytes, RoundTripsTheEdgeValues)
{
    // The casts below cut wide values: 0x100000000 is stored as 0 in 16 and 32 bits.
    const uint64_t values[] = {0, 1, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x80000000u, 0xFFFFFFFFu,
                               0x100000000ull, 0x8000000000000000ull, ~0ull};
    for (const uint64_t v : values) {
        uint8_t b[8];
        core_store_be16(b, static_cast<uint16_t>(v));
        EXPECT_EQ(core_load_be16(b), static_cast<uint16_t>(v)) << v;
        // A load and store that swapped bytes alike would still round-trip; looking at the byte
        // itself shows it.
        EXPECT_EQ(b[1], static_cast<uint8_t>(v)) << v;
        core_store_be32(b, static_cast<uint32_t>(v));
        EXPECT_EQ(core_load_be32(b), static_cast<uint32_t>(v)) << v;
        EXPECT_EQ(b[3], static_cast<uint8_t>(v)) << v;
        core_store_be64(b, v);
        EXPECT_EQ(core_load_be64(b), v) << v;
        EXPECT_EQ(b[0], static_cast<uint8_t>(v >> 56)) << v;
        EXPECT_EQ(b[7], static_cast<uint8_t>(v)) << v;
    }
}

}  // namespace
