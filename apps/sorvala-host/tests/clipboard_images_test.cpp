/*
 * Checks the conversions between clipboard bitmaps, RGBA pixels and PNG files against bytes
 * written out by hand, then holds each one-step conversion to the result of the two steps it
 * replaces. The tables of bitmaps, malformed bitmaps and PNG files each serve more than one test,
 * so an entry added to one must suit all its users. Matching the two steps alone would miss a
 * mistake common to both ways, which is why the expected pixels are also compared directly. Every
 * test builds its own data and none depends on another having run.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "clipboard/images.hpp"
#include "clipboard_fixtures.hpp"

namespace sorvala {
namespace {

using test::Bytes;
using test::DibSpec;
using test::make_dib;

// The expected pixels run top row first without padding, as red, green, blue, alpha, whatever
// order the bitmap stores.
struct DibCase {
    std::string name;
    Bytes dib;
    std::uint32_t width;
    std::uint32_t height;
    Bytes rgba;
};

// Every entry must convert, since the PNG test also asserts that both of its steps succeed on it.
std::vector<DibCase> bitmap_kinds() {
    // 3 × 2, 24 bits, rows padded to 12 bytes; stored bottom row first.
    const Bytes rows24{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0};
    // The second stored row is the top one: its first pixel 11, 12, 13 is blue, green, red and
    // comes out as 13, 12, 11 with alpha 255.
    const Bytes rgba24{13, 12, 11, 255, 16, 15, 14, 255, 19, 18, 17, 255, 3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255};
    // In the 5-6-5 case the first pixel reads as 0xFFFF, which fills all three masks and gives
    // white; the second, 0x1F, fills only blue. A mask of 0 gives 0 for a colour but 255 for
    // alpha. In the last case two table entries push the pixel to offset 48, so reading it at 40
    // would give zeros.
    return {
        {"bottom-up 24-bit", make_dib({40, 3, 2, 24}, rows24), 3, 2, rgba24},
        {"top-down 24-bit", make_dib({40, 3, -2, 24}, rows24), 3, 2,
         Bytes{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 13, 12, 11, 255, 16, 15, 14, 255, 19, 18, 17, 255}},
        {"32-bit, all fourth bytes 0, comes out opaque", make_dib({40, 2, 1, 32}, {1, 2, 3, 0, 4, 5, 6, 0}), 2, 1,
         Bytes{3, 2, 1, 255, 6, 5, 4, 255}},
        {"32-bit, one fourth byte set, alpha kept", make_dib({40, 2, 1, 32}, {1, 2, 3, 0, 4, 5, 6, 9}), 2, 1,
         Bytes{3, 2, 1, 0, 6, 5, 4, 9}},
        {"bit fields 5-6-5 in a 40-byte header",
         make_dib({40, 2, 1, 32, 3, 0, {0xF800, 0x07E0, 0x001F}}, {0xFF, 0xFF, 0, 0, 0x1F, 0, 0, 0}), 2, 1,
         Bytes{255, 255, 255, 255, 0, 0, 255, 255}},
        {"DIBV5 with an alpha mask",
         make_dib({124, 1, 1, 32, 3, 0, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}}, {1, 2, 3, 4}), 1, 1, Bytes{3, 2, 1, 4}},
        {"masks of 32 bits do not overflow",
         make_dib({56, 1, 1, 32, 3, 0, {0xFFFFFFFF, 0, 0, 0}}, {0xFF, 0xFF, 0xFF, 0xFF}), 1, 1, Bytes{255, 0, 0, 255}},
        {"a 52-byte header has no alpha mask", make_dib({52, 1, 1, 32, 3, 0, {0xFF, 0xFF00, 0xFF0000}}, {1, 2, 3, 4}),
         1, 1, Bytes{1, 2, 3, 255}},
        {"colour table entries are skipped", make_dib({40, 1, 1, 24, 0, 2}, {7, 8, 9, 0}), 1, 1, Bytes{9, 8, 7, 255}},
    };
}

TEST(DibToRgba, ConvertsTheBitmapKinds) {
    const std::vector<DibCase> cases = bitmap_kinds();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = dib_to_rgba(c.dib);
        // Stops the test here, because the lines below dereference the image.
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        EXPECT_EQ(image->pixels, c.rgba);
    }
}

// Most entries start from one valid 44-byte bitmap and spoil a single thing. Both the RGBA and the
// PNG conversion must refuse the whole list.
std::vector<std::pair<std::string, Bytes>> malformed_bitmaps() {
    const Bytes px4{1, 2, 3, 4};
    Bytes short_by_one = make_dib({40, 1, 1, 32}, px4);
    short_by_one.pop_back();
    Bytes size_past_end = make_dib({40, 1, 1, 32}, px4);
    // Claims a 45-byte header in a 44-byte buffer.
    test::put32(size_past_end, 0, static_cast<std::uint32_t>(size_past_end.size() + 1));
    Bytes small_size = make_dib({40, 1, 1, 32}, px4);
    test::put32(small_size, 0, 12);
    Bytes wrapping_table = make_dib({40, 1, 1, 32}, px4);
    // Patched in afterwards because make_dib would otherwise allocate the table for this count,
    // about 16 GiB. Offset 32 holds the number of colours.
    test::put32(wrapping_table, 32, 0xFFFFFFFF);
    // The bitmap 32,769 wide brings all its pixel bytes, so only the width can be the reason to
    // refuse it. INT32_MIN is listed because its positive counterpart does not fit in 32 signed
    // bits.
    return {
        {"empty", {}},
        {"shorter than a header", Bytes(39, 0)},
        {"biSize below 40", small_size},
        {"biSize past the data", size_past_end},
        {"width 32,769", make_dib({40, 32769, 1, 32}, Bytes(32769 * 4, 0))},
        {"width 0", make_dib({40, 0, 1, 32}, px4)},
        {"height 0", make_dib({40, 1, 0, 32}, px4)},
        {"height 32,769 rows", make_dib({40, 1, -32769, 32}, px4)},
        {"height INT32_MIN", make_dib({40, 1, INT32_MIN, 32}, px4)},
        {"8 bits", make_dib({40, 1, 1, 8}, px4)},
        {"16 bits", make_dib({40, 1, 1, 16}, px4)},
        {"run-length", make_dib({40, 1, 1, 32, 1}, px4)},
        {"one byte short of the rows", short_by_one},
        {"bit fields in a 44-byte header", make_dib({44, 1, 1, 32, 3, 0, {0xFF}}, px4)},
        {"bit fields cut before the masks", make_dib({40, 1, 1, 32, 3}, {})},
        // 32,768 × 32,768 at 32 bits: stride × rows is 2^32, which wraps to 0 in 32 bits.
        {"rows whose size wraps 32 bits", make_dib({40, 32768, 32768, 32}, px4)},
        // 4 × 0xFFFFFFFF wraps to a small number in 32 bits.
        {"colour table count that wraps", wrapping_table},
    };
}

TEST(DibToRgba, RefusesMalformedAndOverflowingBitmaps) {
    const auto cases = malformed_bitmaps();
    for (const auto& [name, dib] : cases) EXPECT_FALSE(dib_to_rgba(dib)) << name;
}

// The reader's one step gives the PNG of the two steps byte for byte, and refuses what they
// refuse; beside the small kinds, pictures of many rows whose fourth bytes are all 0 or not.
TEST(DibToPng, IsThePngOfTheTwoSteps) {
    std::vector<std::pair<std::string, Bytes>> bitmaps;
    for (const DibCase& c : bitmap_kinds()) bitmaps.emplace_back(c.name, c.dib);
    Bytes gradient;
    // The three colour values stay below 256 (at most 192, 240 and 156), so none wraps. The fourth
    // byte is 0 where x * y divides by 3 and 200 elsewhere, a mix that must be kept as alpha.
    for (std::uint32_t y = 0; y < 61; ++y)
        for (std::uint32_t x = 0; x < 97; ++x)
            for (const std::uint32_t v : {x * 2, y * 4, x + y, (x * y) % 3 == 0 ? 0u : 200u})
                gradient.push_back(static_cast<std::uint8_t>(v));
    bitmaps.emplace_back("97 x 61 with alpha", make_dib({40, 97, 61, 32}, gradient));
    // Clears just the fourth bytes, so the same picture now has to come out opaque; the negative
    // height below also covers rows stored top first.
    for (std::size_t i = 3; i < gradient.size(); i += 4) gradient[i] = 0;
    bitmaps.emplace_back("97 x 61, fourth bytes 0", make_dib({40, 97, -61, 32}, gradient));
    for (const auto& [name, dib] : bitmaps) {
        SCOPED_TRACE(name);
        const auto rgba = dib_to_rgba(dib);
        ASSERT_TRUE(rgba);
        const auto two_steps = rgba_to_png(*rgba);
        // Without this, two empty results would compare equal and the case would pass with nothing
        // encoded.
        ASSERT_TRUE(two_steps);
        EXPECT_EQ(dib_to_png(dib), two_steps);
    }
    for (const auto& [name, dib] : malformed_bitmaps()) EXPECT_FALSE(dib_to_png(dib)) << name;
}

TEST(RgbaToDib, OnePixelIsABottomUpBitmapOf44Bytes) {
    const auto dib = rgba_to_dib(RgbaImage{{10, 20, 30, 40}, 1, 1});
    ASSERT_TRUE(dib);
    ASSERT_EQ(dib->size(), 44u);
    // Little-endian fields: header size 40, width 1, height 1, one plane, 32 bits, no compression,
    // 4 bytes of pixels, then 0x0B13 = 2835 pixels per metre both ways (about 72 per inch) and no
    // colour table.
    const Bytes expected_header{40, 0, 0, 0, 1,    0,    0, 0, 1,    0,    0, 0, 1, 0, 32, 0, 0, 0, 0, 0,
                                4,  0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(dib->begin(), dib->begin() + 40), expected_header);
    // Red and blue change places, 10, 20, 30 becoming 30, 20, 10, and the alpha 40 stays last.
    EXPECT_EQ(Bytes(dib->begin() + 40, dib->end()), (Bytes{30, 20, 10, 40}));
}

TEST(RgbaToDib, RoundTripsThroughDibToRgbaAndRefusesOversize) {
    RgbaImage image{{}, 3, 2};
    // Values run from 1 to 231, so no alpha is 0; with all of them 0, dib_to_rgba would return the
    // picture opaque and the round trip would differ.
    for (int i = 0; i < 24; ++i) image.pixels.push_back(static_cast<std::uint8_t>(i * 10 + 1));
    const auto dib = rgba_to_dib(image);
    ASSERT_TRUE(dib);
    const auto back = dib_to_rgba(*dib);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixels, image.pixels);
    // 11,586 × 11,586 × 4 + 40 is just above 536,870,912 bytes; the pixels are not needed to
    // refuse it.
    EXPECT_FALSE(rgba_to_dib(RgbaImage{{}, 11586, 11586}));
}

// Holds no size: the tests compare the pixels alone.
struct PngCase {
    std::string name;
    Bytes png;
    Bytes rgba;
};

std::vector<PngCase> png_cases() {
    using test::make_png;
    using test::PngSpec;
    // An interlaced picture, odd-sized so that every Adam7 pass has rows and some are short.
    Bytes odd(7 * 5 * 4);
    // Because 37 is odd, the values repeat only after 256 steps, so all 140 bytes differ and a
    // misplaced pixel shows.
    for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<std::uint8_t>(i * 37 + 11);
    PngSpec interlaced{7, 5};
    // The constructor takes no argument for this, so it is set on the finished spec.
    interlaced.interlaced = true;
    // The 16-bit sample has two equal bytes, so its byte order cannot affect the result. The
    // palette has two entries but one alpha value: the first entry becomes transparent and the
    // second stays opaque, although the fourth field of both is 0.
    return {
        {"RGBA", make_png({2, 1}, {1, 2, 3, 4, 5, 6, 7, 8}), {1, 2, 3, 4, 5, 6, 7, 8}},
        {"grey with alpha",
         make_png({2, 1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8}, {9, 100, 200, 0}),
         {9, 9, 9, 100, 200, 200, 200, 0}},
        {"16-bit grey", make_png({1, 1, SPNG_COLOR_TYPE_GRAYSCALE, 16}, {0xAB, 0xAB}), {0xAB, 0xAB, 0xAB, 255}},
        {"palette with transparency",
         make_png({2, 1, SPNG_COLOR_TYPE_INDEXED, 8, {{10, 20, 30, 0}, {40, 50, 60, 0}}, {0}}, {0, 1}),
         {10, 20, 30, 0, 40, 50, 60, 255}},
        {"RGB", make_png({1, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8}, {7, 8, 9}), {7, 8, 9, 255}},
        {"interlaced RGBA 7 x 5", make_png(interlaced, odd), odd},
    };
}

TEST(PngToRgba, DecodesTheColourTypesToRgba) {
    for (const auto& c : png_cases()) {
        SCOPED_TRACE(c.name);
        // make_png returns nothing when encoding fails; this tells a broken fixture from a decoder
        // that refuses a good file.
        ASSERT_FALSE(c.png.empty());
        const auto image = png_to_rgba(c.png);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->pixels, c.rgba);
    }
}

// The writer's one-step decode gives the bitmap of the two steps, byte for byte: bottom-up,
// blue before red, the alpha kept. A tall picture of distinct rows shows a row out of place.
TEST(PngToDib, IsTheBitmapOfTheTwoSteps) {
    auto cases = png_cases();
    Bytes rows(3 * 300 * 4);
    // A row is 12 bytes, so i / 12 is the row number and each row is one higher than the row
    // above. Values wrap at 256, so row 256 repeats row 0, but neighbouring rows always differ.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i / 12 + i % 4 * 50);
    cases.push_back({"3 x 300 of distinct rows", test::make_png({3, 300}, rows), rows});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = png_to_rgba(c.png);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->pixels, c.rgba);  // the same decoder serves both: hold it to the source
        const auto two_steps = rgba_to_dib(*image);
        ASSERT_TRUE(two_steps);
        const auto dib = png_to_dib(c.png);
        ASSERT_TRUE(dib);
        EXPECT_EQ(*dib, *two_steps);
        // And against the source itself: the bottom row's first pixel ends the header.
        const std::size_t last_row = (image->height - 1) * std::size_t{image->width} * 4;
        ASSERT_GE(dib->size(), 44u);
        // Blue comes first in the bitmap and third in the source, hence + 2 here and + 0 for the
        // red at offset 42.
        EXPECT_EQ((*dib)[40], c.rgba[last_row + 2]);
        EXPECT_EQ((*dib)[42], c.rgba[last_row + 0]);
        EXPECT_EQ((*dib)[43], c.rgba[last_row + 3]);
    }
}

TEST(PngToRgba, RefusesDamagedAndOversizedFiles) {
    Bytes good;
    {
        Bytes raw(64 * 64 * 4);
        for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7);
        good = test::make_png({64, 64}, raw);
    }
    // The refusals below mean something only if the undamaged file decodes.
    ASSERT_TRUE(png_to_rgba(good));
    Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    Bytes bad_crc = good;
    bad_crc[40] ^= 0x55;  // inside the image data
    const Bytes not_png{'G', 'I', 'F', '8', '9', 'a'};
    for (const auto& [name, png] : std::vector<std::pair<std::string, Bytes>>{
             {"truncated", truncated}, {"bad CRC", bad_crc}, {"not a PNG", not_png}, {"empty", {}}}) {
        EXPECT_FALSE(png_to_rgba(png)) << name;
        EXPECT_FALSE(png_to_dib(png)) << name;
    }
    std::string why;
    // A refusal must also name the declared size, which shows that the dimensions were the reason
    // and not the image data that ends too early.
    ASSERT_FALSE(png_to_rgba(test::png_bomb(), &why));
    EXPECT_NE(why.find("30000×30000"), std::string::npos) << why;
    // Emptied so that the next check cannot pass on the first decoder's message.
    why.clear();
    ASSERT_FALSE(png_to_dib(test::png_bomb(), &why));
    EXPECT_NE(why.find("30000×30000"), std::string::npos) << why;
}

// Relies on png_to_rgba, which the hand-written PNG cases check separately.
TEST(RgbaToPng, RoundTripsThroughTheDecoder) {
    RgbaImage image{{}, 5, 3};
    // 5 × 3 pixels give unequal sides, so a swapped width and height would show. The alpha varies
    // too, starting at 39, so losing it would change the pixels.
    for (int i = 0; i < 5 * 3 * 4; ++i) image.pixels.push_back(static_cast<std::uint8_t>(i * 13));
    const auto png = rgba_to_png(image);
    ASSERT_TRUE(png);
    const auto back = png_to_rgba(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 5u);
    EXPECT_EQ(back->height, 3u);
    EXPECT_EQ(back->pixels, image.pixels);
}

}  // namespace
}  // namespace sorvala
