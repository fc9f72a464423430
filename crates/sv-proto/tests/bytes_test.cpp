/*
 * Checks the byte-level building blocks: a cursor that reads big-endian integers, writers that
 * append them, lossy text reading and the sealed-header test. Writer output is compared with
 * literal bytes before the reader consumes it, so a byte-order mistake shared by both sides would
 * still show.
 */
#include "sv-proto/bytes.hpp"

#include <gtest/gtest.h>

using namespace sv::proto;

TEST(ByteReader, ReadsBigEndianAndRefusesShortReadsWithoutMoving) {
    const Bytes data{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    ByteReader r(data);
    EXPECT_EQ(r.read_u16_be(), 0x0102);
    EXPECT_EQ(r.read_u32_be(), 0x03040506u);
    // Two reads have used 6 of the 9 bytes. The failed 8-byte read must leave the position at 6,
    // or the next read would not give 0x0708.
    EXPECT_EQ(r.read_u64_be(), std::nullopt);
    EXPECT_EQ(r.position(), 6u);
    EXPECT_EQ(r.read_u16_be(), 0x0708);
    EXPECT_EQ(r.read_bytes(2), std::nullopt);
    EXPECT_EQ(r.read_u8(), 0x09);
    EXPECT_EQ(r.read_u8(), std::nullopt);
    EXPECT_TRUE(r.read_rest().empty());
}

TEST(ByteWriters, WriteBigEndian) {
    Bytes out;
    put_u16_be(out, 0xABCD);
    put_u32_be(out, 0x01020304);
    put_u64_be(out, 0x1122334455667788ull);
    EXPECT_EQ(out, (Bytes{0xAB, 0xCD, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    ByteReader r(out);
    // Skips the 2 + 4 bytes written first, so the next read starts at the 64-bit value.
    r.read_bytes(6);
    EXPECT_EQ(r.read_u64_be(), 0x1122334455667788ull);
}

TEST(LossyString, ReplacesEachIllFormedSequence) {
    struct Case {
        Bytes in;
        std::string out;
    };
    const Case cases[] = {
        {{'a', 'b'}, "ab"},
        {{0xC3, 0xA8}, "\xC3\xA8"},
        {{0xFF}, "\xEF\xBF\xBD"},
        {{'x', 0xE2, 0x82}, "x\xEF\xBF\xBD"},  // a cut-short sequence is one replacement
        {{0xE2, 0x82, 'y'},
         "\xEF\xBF\xBD"
         "y"},
        {{0xC0, 0xAF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong: two replacements
        {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_lossy_string(c.in), c.out);
}

TEST(SealedHeader, FastPathNeedsAllFourBytes) {
    EXPECT_TRUE(is_sealed_datagram(Bytes{'T', 'L', 2, 0x30}));
    EXPECT_FALSE(is_sealed_datagram(Bytes{'T', 'L', 2}));
    EXPECT_FALSE(is_sealed_datagram(Bytes{'L', 'T', 2, 0x30}));
    EXPECT_FALSE(is_sealed_datagram(Bytes{'T', 'L', 2, 0x20}));
}
