// A screenshot-like picture for the clipboard's image tests and benchmarks: a title bar, a
// side panel and a document with lines of "text" strokes, and a photo-like gradient with
// noise in one corner. Deterministic for its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "clipboard/images.hpp"

namespace sorvala::test {

inline RgbaImage screenshot_like(std::uint32_t w = 3840, std::uint32_t h = 2160) {
    RgbaImage img{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
    const std::uint32_t photo_x = w * 5 / 8, photo_y = h * 35 / 54;
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 4];
            std::uint8_t r, g, b;
            if (y < 60) {  // title bar
                r = 32, g = 36, b = 48;
            } else if (x < 600) {  // side panel with lines of "text"
                const bool stroke = (y % 28) > 8 && (y % 28) < 20 && ((x * 7 + y / 28 * 13) % 11) < 6 && x % 600 < 520;
                r = g = b = stroke ? 30 : 240;
            } else if (y > photo_y && x > photo_x) {  // a photo: gradient with noise
                seed = seed * 1103515245 + 12345;
                const std::uint8_t n = static_cast<std::uint8_t>((seed >> 16) & 15);
                r = static_cast<std::uint8_t>((x - photo_x) / 6 + n);
                g = static_cast<std::uint8_t>((y - photo_y) / 3 + n);
                b = static_cast<std::uint8_t>(128 + n);
            } else {  // document area with text
                const bool stroke = (y % 36) > 10 && (y % 36) < 26 && ((x * 5 + y / 36 * 7) % 13) < 7;
                r = g = b = stroke ? 20 : 255;
                if ((x / 400 + y / 300) % 7 == 0 && !stroke) r = 220, g = 235, b = 255;
            }
            p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
        }
    }
    return img;
}

}  // namespace sorvala::test
