// The tray icon's drawing. Built with -ffp-contract=off and never with fast-math: the
// samples must be the results of plain single-precision operations in the order written
// (the golden pictures and the scalar evaluator of the tests hold every compiler to them).
//
// The four vertical samples of a pixel (y = i + 0.125, 0.375, 0.625, 0.875) are one SSE
// vector; everything that depends only on y is computed once per pixel row.
#include "ui/icon.hpp"

#include <xmmintrin.h>

#include <algorithm>
#include <bit>

namespace sorvala {
namespace {

using Lanes = __m128;

Lanes splat(float value) { return _mm_set1_ps(value); }
Lanes abs_lanes(Lanes v) { return _mm_andnot_ps(_mm_set1_ps(-0.0F), v); }
Lanes max_lanes(Lanes a, Lanes b) { return _mm_max_ps(a, b); }
Lanes min_lanes(Lanes a, Lanes b) { return _mm_min_ps(a, b); }

// A rounded rectangle's signed distance split into its column part and its row part:
// q = |p − centre| + (r − half extent) on each axis.
struct Pane {
    float centre_x;
    float centre_y;
    float offset_x;  // r − (right − left) · 0.5
    float offset_y;  // r − (bottom − top) · 0.5
    float radius;
};

Pane make_pane(float left, float right, float top, float bottom, float radius) {
    return Pane{(left + right) * 0.5F, (top + bottom) * 0.5F, radius - (right - left) * 0.5F,
                radius - (bottom - top) * 0.5F, radius};
}

// sqrt(max(qx, 0)² + max(qy, 0)²) + min(max(qx, qy), 0) − r, with qx the same in all lanes.
Lanes pane_distance(const Pane& pane, float qx_value, Lanes qy) {
    const Lanes zero = _mm_setzero_ps();
    const Lanes qx = splat(qx_value);
    const Lanes mx = max_lanes(qx, zero);
    const Lanes my = max_lanes(qy, zero);
    return _mm_sub_ps(
        _mm_add_ps(_mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(mx, mx), _mm_mul_ps(my, my))), min_lanes(max_lanes(qx, qy), zero)),
        splat(pane.radius));
}

constexpr float SAMPLE_OFFSETS[4] = {0.125F, 0.375F, 0.625F, 0.875F};

}  // namespace

std::vector<std::uint8_t> render_tray_icon(IconState state, std::uint32_t size, bool light) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4, 0);
    if (size == 0) {
        return rgba;
    }
    const float n = static_cast<float>(size);
    const Pane back = make_pane(0.30F * n, 0.94F * n, 0.10F * n, 0.68F * n, 0.12F * n);
    const Pane front = make_pane(0.06F * n, 0.70F * n, 0.32F * n, 0.90F * n, 0.12F * n);
    const float base = std::max(0.0625F * n, 1.0F);
    const float w = 1.05F * base;
    const float gap = 1.2F * w;
    const float half_width = 0.55F * w;
    const float clearance = 1.6F * w;

    // The diagonal from (0.10·N, 0.06·N) to (0.90·N, 0.94·N).
    const float x0 = 0.10F * n;
    const float y0 = 0.06F * n;
    const float dx = 0.9F * n - 0.1F * n;
    const float dy = 0.94F * n - 0.06F * n;
    const float length_sq = dx * dx + dy * dy;

    const std::uint8_t colour = light ? 0 : 255;
    const Lanes zero = _mm_setzero_ps();
    const Lanes one = splat(1.0F);
    const Lanes minus_w = splat(-w);
    const Lanes gap_lanes = splat(gap);
    const Lanes half_lanes = splat(half_width);
    const Lanes clearance_lanes = splat(clearance);
    const Lanes dx_lanes = splat(dx);
    const Lanes dy_lanes = splat(dy);
    const Lanes length_lanes = splat(length_sq);

    for (std::uint32_t i = 0; i < size; ++i) {
        // Once per row: the four sample rows and everything that depends on them alone.
        const float fi = static_cast<float>(i);
        const Lanes y =
            _mm_setr_ps(fi + SAMPLE_OFFSETS[0], fi + SAMPLE_OFFSETS[1], fi + SAMPLE_OFFSETS[2], fi + SAMPLE_OFFSETS[3]);
        const Lanes qy_back = _mm_add_ps(abs_lanes(_mm_sub_ps(y, splat(back.centre_y))), splat(back.offset_y));
        const Lanes qy_front = _mm_add_ps(abs_lanes(_mm_sub_ps(y, splat(front.centre_y))), splat(front.offset_y));
        const Lanes ry = _mm_sub_ps(y, splat(y0));
        const Lanes ry_dy = _mm_mul_ps(ry, dy_lanes);

        std::uint8_t* out = rgba.data() + static_cast<std::size_t>(i) * size * 4;
        for (std::uint32_t j = 0; j < size; ++j) {
            const float fj = static_cast<float>(j);
            int covered = 0;
            for (const float sx : SAMPLE_OFFSETS) {
                const float x = fj + sx;
                const Lanes d_back = pane_distance(back, std::abs(x - back.centre_x) + back.offset_x, qy_back);
                const Lanes d_front = pane_distance(front, std::abs(x - front.centre_x) + front.offset_x, qy_front);
                const Lanes front_outline = _mm_and_ps(_mm_cmplt_ps(minus_w, d_front), _mm_cmple_ps(d_front, zero));
                const Lanes back_outline =
                    _mm_and_ps(_mm_and_ps(_mm_cmplt_ps(minus_w, d_back), _mm_cmple_ps(d_back, zero)),
                               _mm_cmpgt_ps(d_front, gap_lanes));
                Lanes hit;
                switch (state) {
                    case IconState::Waiting:
                        hit = _mm_or_ps(back_outline, front_outline);
                        break;
                    case IconState::Connected:
                        hit = _mm_or_ps(_mm_cmple_ps(d_front, zero), back_outline);
                        break;
                    case IconState::SharingOff:
                    default: {
                        const float rx = x - x0;
                        const Lanes t = min_lanes(
                            max_lanes(_mm_div_ps(_mm_add_ps(splat(rx * dx), ry_dy), length_lanes), zero), one);
                        const Lanes ex = _mm_sub_ps(splat(rx), _mm_mul_ps(t, dx_lanes));
                        const Lanes ey = _mm_sub_ps(ry, _mm_mul_ps(t, dy_lanes));
                        const Lanes e = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(ex, ex), _mm_mul_ps(ey, ey)));
                        hit = _mm_or_ps(
                            _mm_cmplt_ps(e, half_lanes),
                            _mm_and_ps(_mm_cmpge_ps(e, clearance_lanes), _mm_or_ps(back_outline, front_outline)));
                        break;
                    }
                }
                covered += std::popcount(static_cast<unsigned>(_mm_movemask_ps(hit)));
            }
            out[0] = colour;
            out[1] = colour;
            out[2] = colour;
            out[3] = static_cast<std::uint8_t>((covered * 255) >> 4);
            out += 4;
        }
    }
    return rgba;
}

}  // namespace sorvala
