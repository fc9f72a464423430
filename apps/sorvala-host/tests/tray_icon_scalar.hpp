// A plain evaluator of the tray icon, one sample at a time, written straight from the
// geometry: the reference the vector renderer must equal byte for byte, and the scalar
// side of the renderer's benchmark. Compiled with -ffp-contract=off like the renderer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace sorvala::test {

struct ScalarIconGeometry {
    float n;
    float w;
};

// Signed distance from a sample to the edge of a rounded box: negative inside, 0 on the edge,
// positive outside. The box spans a to b across and c to d down, and the fabs calls fold its four
// corners into one by symmetry.
inline float rounded_rect_distance(float x, float y, float a, float b, float c, float d, float r) {
    const float cx = (a + b) * 0.5F;
    const float cy = (c + d) * 0.5F;
    const float qx = std::fabs(x - cx) + (r - (b - a) * 0.5F);
    const float qy = std::fabs(y - cy) + (r - (d - c) * 0.5F);
    const float mx = std::max(qx, 0.0F);
    const float my = std::max(qy, 0.0F);
    return std::sqrt(mx * mx + my * my) + std::min(std::max(qx, qy), 0.0F) - r;
}

inline float diagonal_distance(float x, float y, float n) {
    const float x0 = 0.10F * n;
    const float y0 = 0.06F * n;
    // Left as a difference of two products, because 0.8F * n could round differently and move a
    // sample across a threshold.
    const float dx = 0.9F * n - 0.1F * n;
    const float dy = 0.94F * n - 0.06F * n;
    // The clamp keeps the nearest point on the segment, so the stroke has round ends instead of
    // running on past them.
    const float t = std::clamp(((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy), 0.0F, 1.0F);
    const float ex = x - x0 - t * dx;
    const float ey = y - y0 - t * dy;
    return std::sqrt(ex * ex + ey * ey);
}

// state: 0 sharing off, 1 waiting, 2 connected.
inline bool scalar_sample_covered(int state, float n, float x, float y) {
    // The floor of 1 takes effect below 16 pixels. At 16 w is 1.05, at 64 it is 4.2.
    const float base = std::max(0.0625F * n, 1.0F);
    const float w = 1.05F * base;
    const float d_back = rounded_rect_distance(x, y, 0.30F * n, 0.94F * n, 0.10F * n, 0.68F * n, 0.12F * n);
    const float d_front = rounded_rect_distance(x, y, 0.06F * n, 0.70F * n, 0.32F * n, 0.90F * n, 0.12F * n);
    const bool front_outline = -w < d_front && d_front <= 0.0F;
    // The last condition keeps a gap of 1.2 w between the back outline and the front pane.
    const bool back_outline = -w < d_back && d_back <= 0.0F && d_front > 1.2F * w;
    if (state == 1) {
        return back_outline || front_outline;
    }
    if (state == 2) {
        return d_front <= 0.0F || back_outline;
    }
    const float e = diagonal_distance(x, y, n);
    // At 32 pixels w is 2.1: the slash reaches 1.155 to either side of its line, then nothing is
    // drawn up to 3.36, where the outlines resume.
    return e < 0.55F * w || (e >= 1.6F * w && (back_outline || front_outline));
}

inline std::vector<std::uint8_t> scalar_render_tray_icon(int state, std::uint32_t size, bool light) {
    static constexpr float OFFSETS[4] = {0.125F, 0.375F, 0.625F, 0.875F};
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4, 0);
    const float n = static_cast<float>(size);
    const std::uint8_t colour = light ? 0 : 255;
    for (std::uint32_t i = 0; i < size; ++i) {
        for (std::uint32_t j = 0; j < size; ++j) {
            int covered = 0;
            for (const float sy : OFFSETS) {
                for (const float sx : OFFSETS) {
                    covered += scalar_sample_covered(state, n, static_cast<float>(j) + sx, static_cast<float>(i) + sy);
                }
            }
            std::uint8_t* px = rgba.data() + (static_cast<std::size_t>(i) * size + j) * 4;
            px[0] = px[1] = px[2] = colour;
            // Of the 16 samples, 8 covered give 2040 >> 4 = 127, and all 16 give exactly 255.
            px[3] = static_cast<std::uint8_t>((covered * 255) >> 4);
        }
    }
    return rgba;
}

}  // namespace sorvala::test
