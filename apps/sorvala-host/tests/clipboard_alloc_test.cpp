// A few-kilobyte PNG that declares 30,000 × 30,000 pixels is refused before its picture is
// allocated: no allocation anywhere near its 3.6 GB (or even a large one) is made.
#include <gtest/gtest.h>

#include "clipboard/images.hpp"
#include "clipboard_fixtures.hpp"
#include "counting_new.hpp"

namespace sorvala {
namespace {

TEST(PngBomb, IsRefusedWithoutALargeAllocation) {
    const auto bomb = test::png_bomb();
    ASSERT_LT(bomb.size(), 64u * 1024);
    sv::proto::test::largest_allocation.store(0);
    const auto decoded = png_to_rgba(bomb);
    EXPECT_FALSE(decoded);
    EXPECT_LT(sv::proto::test::largest_allocation.load(), std::size_t{1} << 20);

    // The watch sees the picture of a PNG that is decoded.
    test::Bytes raw(512 * 512 * 4, 3);
    const auto png = test::make_png({512, 512}, raw);
    sv::proto::test::largest_allocation.store(0);
    ASSERT_TRUE(png_to_rgba(png));
    EXPECT_GE(sv::proto::test::largest_allocation.load(), raw.size());
}

}  // namespace
}  // namespace sorvala
