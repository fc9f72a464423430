// The in-memory reader of an outgoing clipboard image.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "sv-transfer/memory_reader.hpp"

namespace sv::transfer {
namespace {

TEST(MemoryFileReader, RangesInsideTheBytesAreCopiedAndOthersFail) {
    const Bytes bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
        std::optional<Bytes> want;
    };
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {0, 10, bytes},         // the whole buffer
        {0, 11, std::nullopt},  // one byte more
        {9, 1, Bytes{10}},      // the last byte
        {10, 0, Bytes{}},       // nothing, at the end
        {11, 0, std::nullopt},  // past the end
        {3, 4, Bytes{4, 5, 6, 7}},
        {MAX, 2, std::nullopt},  // the sum overflows
        {2, MAX, std::nullopt},
    };
    MemoryFileReader reader{bytes};
    EXPECT_EQ(reader.size(), 10u);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
        EXPECT_EQ(memory_read_at(bytes, c.offset, c.length), c.want);
        if (c.length > 64) continue;  // the reader's buffer is the caller's: only small ones here
        Bytes out(static_cast<std::size_t>(c.length), 0xEE);
        EXPECT_EQ(reader.read_at(c.offset, out), c.want.has_value());
        if (c.want) {
            EXPECT_EQ(out, *c.want);
        }
    }
    // Closing changes nothing for an owned buffer: the engine closes once it is done.
    reader.close();
    Bytes again(10);
    EXPECT_TRUE(reader.read_at(0, again));
    EXPECT_EQ(again, bytes);
}

}  // namespace
}  // namespace sv::transfer
