// A few-kilobyte PNG that declares 30,000 × 30,000 pixels is refused before its picture is
// allocated: no allocation anywhere near its 3.6 GB (or even a large one) is made.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/images.hpp"
#include "clipboard_fixtures.hpp"
#include "counting_new.hpp"

namespace sorvala {
namespace {

TEST(PngBomb, IsRefusedWithoutALargeAllocation) {
    const auto bomb = test::png_bomb();
    ASSERT_LT(bomb.size(), 64u * 1024);
    // Both decoders: to RGBA, and straight into the bitmap the clipboard writer places.
    const std::vector<std::pair<std::string, std::function<bool(const test::Bytes&)>>> decoders{
        {"png_to_rgba", [](const test::Bytes& png) { return png_to_rgba(png).has_value(); }},
        {"png_to_dib", [](const test::Bytes& png) { return png_to_dib(png).has_value(); }},
    };
    test::Bytes raw(512 * 512 * 4, 3);
    const auto png = test::make_png({512, 512}, raw);
    for (const auto& [name, decodes] : decoders) {
        SCOPED_TRACE(name);
        sv::proto::test::largest_allocation.store(0);
        EXPECT_FALSE(decodes(bomb));
        EXPECT_LT(sv::proto::test::largest_allocation.load(), std::size_t{1} << 20);

        // The watch sees the picture of a PNG that is decoded.
        sv::proto::test::largest_allocation.store(0);
        ASSERT_TRUE(decodes(png));
        EXPECT_GE(sv::proto::test::largest_allocation.load(), raw.size());
    }
}

}  // namespace
}  // namespace sorvala
