// The tray icon's renderer: equal to the plain evaluator for every state, theme and size,
// equal to the golden pictures (the same bytes from every compiler), and the landmarks of
// the drawing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "png.hpp"
#include "tray_icon_scalar.hpp"
#include "ui/icon.hpp"
#include "ui/icon_names.hpp"

namespace sorvala {
namespace {

constexpr bool THEMES[2] = {false, true};

// Coverage of one pixel, with the column before the row. The checked at() turns a coordinate
// outside the picture into an exception instead of a stray read.
std::uint8_t alpha_at(const std::vector<std::uint8_t>& rgba, std::uint32_t size, std::uint32_t column,
                      std::uint32_t row) {
    return rgba.at((static_cast<std::size_t>(row) * size + column) * 4 + 3);
}

// The evaluator's w, repeated here so that the tests can aim at the middle of a stroke. The two
// formulas must change together.
float outline_width(std::uint32_t size) { return 1.05F * std::max(0.0625F * static_cast<float>(size), 1.0F); }

TEST(TrayIcon, VectorRendererEqualsThePlainEvaluatorEverywhere) {
    for (const IconState state : TRAY_ICON_STATES) {
        for (const bool light : THEMES) {
            for (std::uint32_t size = TRAY_ICON_MIN_SIZE; size <= TRAY_ICON_MAX_SIZE; ++size) {
                const auto drawn = render_tray_icon(state, size, light);
                // The cast relies on the enumerators having the evaluator's numbers: 0 sharing
                // off, 1 waiting, 2 connected. Renumbering them would compare different drawings.
                const auto expected = test::scalar_render_tray_icon(static_cast<int>(state), size, light);
                ASSERT_EQ(drawn, expected) << tray_icon_file_name(state, light, size);
            }
        }
    }
}

TEST(TrayIcon, EqualsTheGoldenPictures) {
    const std::filesystem::path dir = SORVALA_TRAY_ICON_GOLDEN_DIR;
    for (const IconState state : TRAY_ICON_STATES) {
        for (const bool light : THEMES) {
            for (const std::uint32_t size : TRAY_ICON_GOLDEN_SIZES) {
                const std::string name = tray_icon_file_name(state, light, size);
                std::ifstream in(dir / name, std::ios::binary);
                ASSERT_TRUE(in) << "missing golden picture " << (dir / name).string();
                // The empty braces make the end-of-stream iterator, so the whole file is read.
                const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(in), {}};
                const auto golden = decode_png_rgba(png, PngLimits{});
                // Asserted, not expected, because the lines below dereference the optional.
                ASSERT_TRUE(golden.has_value()) << name;
                ASSERT_EQ(golden->width, size) << name;
                ASSERT_EQ(golden->height, size) << name;
                // A differing picture doesn't end the loop, so one run names all that changed.
                EXPECT_EQ(render_tray_icon(state, size, light), golden->rgba) << name;
            }
        }
    }
}

TEST(TrayIcon, OnlyAlphaVariesAndTakesTheSixteenthSteps) {
    std::set<int> steps;
    // The 17 alphas that 0 to 16 covered samples can give: 1 gives 15, 8 gives 127, 15 gives 239
    // and 16 gives 255.
    for (int c = 0; c <= 16; ++c) {
        steps.insert((c * 255) >> 4);
    }
    EXPECT_EQ(*steps.rbegin(), 255);
    EXPECT_TRUE(steps.contains(15) && steps.contains(127) && steps.contains(239));
    for (const IconState state : TRAY_ICON_STATES) {
        for (const std::uint32_t size : TRAY_ICON_GOLDEN_SIZES) {
            const auto dark = render_tray_icon(state, size, false);
            const auto light = render_tray_icon(state, size, true);
            ASSERT_EQ(dark.size(), std::size_t{size} * size * 4);
            std::set<int> seen;
            for (std::size_t p = 0; p < dark.size(); p += 4) {
                ASSERT_EQ(dark[p], 255);
                ASSERT_EQ(dark[p + 1], 255);
                ASSERT_EQ(dark[p + 2], 255);
                ASSERT_EQ(light[p], 0);
                ASSERT_EQ(light[p + 1], 0);
                ASSERT_EQ(light[p + 2], 0);
                // The theme may change the colour only, so both pictures must have the same
                // coverage.
                ASSERT_EQ(dark[p + 3], light[p + 3]);
                ASSERT_TRUE(steps.contains(dark[p + 3])) << int{dark[p + 3]};
                seen.insert(dark[p + 3]);
            }
            // Something is drawn, fully and partly covered.
            EXPECT_TRUE(seen.contains(0) && seen.contains(255)) << tray_icon_file_name(state, false, size);
            // More than two values means at least one partly covered pixel besides the empty and
            // full ones, so the edges are smoothed.
            EXPECT_GT(seen.size(), 2u) << tray_icon_file_name(state, false, size);
        }
    }
}

// The centre check has little room at the small end: at 16 pixels the farthest sample of pixel (8,
// 8) lies about 0.56 from the diagonal, and the slash reaches about 0.58.
TEST(TrayIcon, LandmarksAtEverySize) {
    for (std::uint32_t size = TRAY_ICON_MIN_SIZE; size <= TRAY_ICON_MAX_SIZE; ++size) {
        const float n = static_cast<float>(size);
        const auto off = render_tray_icon(IconState::SharingOff, size, false);
        const auto waiting = render_tray_icon(IconState::Waiting, size, false);
        const auto connected = render_tray_icon(IconState::Connected, size, true);
        // Inside the front pane: filled when connected, empty while waiting.
        const auto inside_x = static_cast<std::uint32_t>(std::floor(0.38F * n));
        // (0.38, 0.61) is the middle of the front pane, which spans 0.06 to 0.70 across and 0.32
        // to 0.90 down. At 16 pixels that is column 6, row 9.
        const auto inside_y = static_cast<std::uint32_t>(std::floor(0.61F * n));
        EXPECT_EQ(alpha_at(connected, size, inside_x, inside_y), 255) << size;
        EXPECT_EQ(alpha_at(waiting, size, inside_x, inside_y), 0) << size;
        // The centre lies on the diagonal.
        EXPECT_EQ(alpha_at(off, size, size / 2, size / 2), 255) << size;
        for (const auto* picture : {&off, &waiting, &connected}) {
            for (const auto& [x, y] : {std::pair{0u, 0u}, {size - 1, 0u}, {0u, size - 1}, {size - 1, size - 1}}) {
                EXPECT_EQ(alpha_at(*picture, size, x, y), 0) << size << " corner " << x << "," << y;
            }
        }
    }
}

// The back pane's outline stops short of the front pane: its left edge is drawn well above
// the front pane, missing in the gap just above it and inside it.
TEST(TrayIcon, BackOutlineKeepsItsGapToTheFrontPane) {
    // At 32 pixels w is 2.1 and the probes fall in column 10, the middle of the back pane's left
    // edge: row 6 is drawn, row 8 is in the gap and row 16 is inside the front pane.
    for (const std::uint32_t size : {32u, 48u, 64u}) {
        const float n = static_cast<float>(size);
        const float w = outline_width(size);
        const auto column = static_cast<std::uint32_t>(std::floor(0.30F * n + w / 2));
        const auto open_row = static_cast<std::uint32_t>(std::floor(0.32F * n - 2 * w));
        const auto gap_row = static_cast<std::uint32_t>(std::floor(0.32F * n - 0.6F * w));
        const auto inside_row = static_cast<std::uint32_t>(std::floor(0.5F * n));
        const auto waiting = render_tray_icon(IconState::Waiting, size, false);
        EXPECT_EQ(alpha_at(waiting, size, column, open_row), 255) << size;
        EXPECT_EQ(alpha_at(waiting, size, column, gap_row), 0) << size;
        EXPECT_EQ(alpha_at(waiting, size, column, inside_row), 0) << size;
        const auto connected = render_tray_icon(IconState::Connected, size, false);
        // The same pixel is full once connected, because the front pane is then filled.
        EXPECT_EQ(alpha_at(connected, size, column, inside_row), 255) << size;
    }
}

// "Sharing off" cuts the outlines on both sides of the diagonal: along the front pane's top
// edge (a row) and its right edge (a column), a pixel drawn while waiting is empty on
// either side of the crossing, while the crossing itself is drawn.
TEST(TrayIcon, DiagonalInterruptsTheOutlinesOnBothSides) {
    for (const std::uint32_t size : {32u, 48u, 64u}) {
        const float n = static_cast<float>(size);
        const float w = outline_width(size);
        // 0.88 / 0.80 = 1.1, so the diagonal is a little steeper than 45 degrees.
        const float slope = (0.94F - 0.06F) / (0.90F - 0.10F);  // dy / dx
        const auto off = render_tray_icon(IconState::SharingOff, size, false);
        const auto waiting = render_tray_icon(IconState::Waiting, size, false);
        // True where the slash's margin removed a pixel that is fully drawn while waiting. Partly
        // covered pixels don't count on either side.
        const auto cut = [&](std::uint32_t x, std::uint32_t y) {
            return alpha_at(waiting, size, x, y) == 255 && alpha_at(off, size, x, y) == 0;
        };
        // One straight walk along an outline: the row or column held fixed, and the place along it
        // where the diagonal crosses.
        struct Scan {
            bool along_row;
            std::uint32_t fixed;
            float crossing;
        };
        // Both scans run along the middle of a stroke. At 32 pixels the top edge is row 11,
        // crossed at about 11.7, and the right edge is column 21, crossed at about 21.9.
        const float top_y = 0.32F * n + w / 2;
        const float right_x = 0.70F * n - w / 2;
        const Scan scans[] = {
            {true, static_cast<std::uint32_t>(top_y), 0.10F * n + (top_y - 0.06F * n) / slope},
            {false, static_cast<std::uint32_t>(right_x), 0.06F * n + (right_x - 0.10F * n) * slope},
        };
        for (const Scan& scan : scans) {
            const auto at = [&](std::uint32_t along) {
                return scan.along_row ? cut(along, scan.fixed) : cut(scan.fixed, along);
            };
            const auto centre = static_cast<std::uint32_t>(scan.crossing);
            bool before = false;
            bool after = false;
            // The empty band ends about 2.2 w from the crossing along a row and 2.4 w along a
            // column, so 4 w + 2 pixels reach past it. At 32 pixels that is 10 steps each way.
            for (std::uint32_t k = 1; k <= static_cast<std::uint32_t>(4 * w) + 2; ++k) {
                // The coordinates are unsigned: without centre >= k the subtraction would wrap
                // around to a huge index.
                before = before || (centre >= k && at(centre - k));
                after = after || (centre + k < size && at(centre + k));
            }
            EXPECT_TRUE(before && after) << size << (scan.along_row ? " row " : " column ") << scan.fixed;
            const std::uint32_t x = scan.along_row ? centre : scan.fixed;
            const std::uint32_t y = scan.along_row ? scan.fixed : centre;
            // Only more than 0 is asked for, since the crossing is rounded down to a pixel that
            // the slash may cover in part.
            EXPECT_GT(alpha_at(off, size, x, y), 0) << size;
        }
    }
}

}  // namespace
}  // namespace sorvala
