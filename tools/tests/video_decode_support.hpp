// Reading the synthetic test pattern back out of a decoded picture: where the moving bar
// stands, which frame counter the digits show, and the picture the source rendered for that
// counter in the YUV form the encoder was given. With these an end-to-end test can say which
// captured frame a decoded picture is and how close it came through.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sv-capture/synthetic.hpp"
#include "sv-capture/yuv.hpp"
#include "sv-media-testing/hevc_decoder.hpp"
#include "sv-testclient/video_receiver.hpp"

namespace sv::testclient::decode {

using sv::media::testing::DecodedPicture;

// Luma above this is the white of the digits or the light grey of the bar; the darkest of
// those is about 218, the brightest background (the grid) about 71.
inline constexpr int BRIGHT_LUMA = 145;

// The pattern's layout for a picture size, with the pattern's own rounding.
struct PatternGeometry {
    std::uint32_t width = 0, height = 0;
    std::uint32_t top = 0;        // first row below the colour bars
    std::uint32_t grid = 0;       // grid step
    std::uint32_t bar_width = 0;  // width of the moving bar
    std::uint32_t cell = 0;       // side of one glyph block
    std::uint32_t text_top = 0;   // first row of the counter

    static PatternGeometry of(std::uint32_t w, std::uint32_t h) {
        PatternGeometry g;
        g.width = w;
        g.height = h;
        g.top = h / 3;
        g.grid = h / 18 >= 9 ? h / 18 : 8;
        g.bar_width = w / 64 >= 3 ? w / 64 : 2;
        g.cell = h / 60 >= 3 ? h / 60 : 2;
        g.text_top = h >= 8 * g.cell ? h - 8 * g.cell : 0;
        return g;
    }
    // Column span [first, end) of glyph column c of digit i.
    std::uint32_t cell_x(std::uint32_t digit, std::uint32_t column) const { return (4 * digit + 2 + column) * cell; }
};

// The glyphs the pattern draws its frame counter with.
using sv::capture::SYNTHETIC_DIGIT_GLYPHS;

inline int luma_at(const DecodedPicture& p, std::uint32_t x, std::uint32_t y) {
    return p.y[std::size_t{y} * p.width + x];
}

// The first column of the moving bar: the one run of bright columns in the grey area between
// the separator and the counter (grid rows left out), about as wide as the bar (cut short at
// the right edge). None when there is no such single run.
inline std::optional<std::uint32_t> find_bar(const DecodedPicture& p) {
    const PatternGeometry g = PatternGeometry::of(p.width, p.height);
    std::vector<std::uint32_t> rows;
    for (std::uint32_t y = g.top + 3; y < g.text_top && rows.size() < 12; ++y)
        if ((y - g.top) % g.grid != 0) rows.push_back(y);
    if (rows.empty()) return std::nullopt;
    std::optional<std::uint32_t> start;
    std::uint32_t length = 0;
    int runs = 0;
    bool in_run = false;
    for (std::uint32_t x = 0; x < p.width; ++x) {
        int sum = 0;
        for (std::uint32_t y : rows) sum += luma_at(p, x, y);
        const bool bright = sum / static_cast<int>(rows.size()) > BRIGHT_LUMA;
        if (bright && !in_run) {
            ++runs;
            if (!start) start = x;
        }
        if (bright && runs == 1) ++length;
        in_run = bright;
    }
    if (runs != 1 || !start) return std::nullopt;
    const bool cut_at_edge = *start + g.bar_width > p.width;
    if (!cut_at_edge && (length + 1 < g.bar_width || length > g.bar_width + 1)) return std::nullopt;
    return start;
}

// The counter the digits show, reading `digits` digits (six for counters below a million).
// A glyph block under the bar is not read; a digit is taken when exactly one glyph agrees
// with every block that was read. None when a digit cannot be told.
inline std::optional<std::uint64_t> read_counter(const DecodedPicture& p, std::optional<std::uint32_t> bar,
                                                 std::uint32_t digits = 6) {
    const PatternGeometry g = PatternGeometry::of(p.width, p.height);
    if (g.cell_x(digits, 0) > p.width || g.text_top + 5 * g.cell > p.height) return std::nullopt;
    const auto under_bar = [&](std::uint32_t x0) { return bar && x0 < *bar + g.bar_width && *bar < x0 + g.cell; };
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i < digits; ++i) {
        std::optional<int> found;
        int matches = 0;
        for (int d = 0; d < 10; ++d) {
            bool agrees = true;
            for (std::uint32_t r = 0; r < 5 && agrees; ++r) {
                for (std::uint32_t c = 0; c < 3 && agrees; ++c) {
                    const std::uint32_t x0 = g.cell_x(i, c);
                    if (under_bar(x0)) continue;
                    const bool lit = luma_at(p, x0 + g.cell / 2, g.text_top + r * g.cell + g.cell / 2) > BRIGHT_LUMA;
                    const bool drawn = (SYNTHETIC_DIGIT_GLYPHS[d][r] >> (2 - c)) & 1;
                    agrees = lit == drawn;
                }
            }
            if (agrees) {
                ++matches;
                found = d;
            }
        }
        if (matches != 1) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(*found);
    }
    return value;
}

// The picture the source renders for `counter`, converted to 4:2:0 as the encode sink does.
inline sv::media::YuvImage rendered_picture(std::uint32_t w, std::uint32_t h, std::uint64_t counter) {
    capture::PixelBuffer bgra;
    capture::render_test_pattern(w, h, counter, bgra);
    const sv::media::Nv12Planes nv12 = capture::bgra_to_nv12(bgra, w, h, std::size_t{w} * 4);
    sv::media::YuvImage out;
    out.width = w;
    out.height = h;
    out.chroma = sv::media::ChromaFormat::Yuv420;
    out.y = nv12.y_plane;
    for (std::size_t i = 0; i + 1 < nv12.uv_plane.size(); i += 2) {
        out.u.push_back(nv12.uv_plane[i]);
        out.v.push_back(nv12.uv_plane[i + 1]);
    }
    return out;
}

// A received frame as the decoder takes it.
inline sv::media::EncodedFrame as_encoded(const ReceivedFrame& f) {
    sv::media::EncodedFrame e;
    e.parameter_sets = f.parameter_sets;
    e.payload = f.frame_data;
    e.keyframe = f.keyframe;
    e.pts = static_cast<std::int64_t>(f.timestamp_us);
    return e;
}

}  // namespace sv::testclient::decode
