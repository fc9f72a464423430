#include "sv-capture/yuv.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SV_YUV_X86 1
#else
#define SV_YUV_X86 0
#endif

namespace sv::capture {
namespace {

using sv::media::ChromaFormat;
using sv::media::Nv12Planes;
using sv::media::YuvImage;

// BT.709 limited range in Q16: each output is ((cR*R + cG*G + cB*B + 32768) >> 16) + offset,
// with an arithmetic shift of the signed 32-bit sum.
constexpr std::int32_t YR = 11966, YG = 40254, YB = 4064;
constexpr std::int32_t UR = -6596, UG = -22189, UB = 28785;
constexpr std::int32_t VR = 28785, VG = -26145, VB = -2639;
constexpr std::int32_t ROUND = 32768;

inline std::int32_t luma_of(std::int32_t r, std::int32_t g, std::int32_t b) {
    return ((YR * r + YG * g + YB * b + ROUND) >> 16) + 16;
}
inline std::int32_t cb_of(std::int32_t r, std::int32_t g, std::int32_t b) {
    return ((UR * r + UG * g + UB * b + ROUND) >> 16) + 128;
}
inline std::int32_t cr_of(std::int32_t r, std::int32_t g, std::int32_t b) {
    return ((VR * r + VG * g + VB * b + ROUND) >> 16) + 128;
}
inline std::uint8_t clamp_byte(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// True when every row r < rows, at r x stride, holds row_bytes bytes inside a buffer of
// `length` bytes (computed without overflow).
bool rows_fit(std::size_t length, std::size_t row_bytes, std::size_t rows, std::size_t stride) {
    if (rows == 0 || row_bytes == 0) return true;
    const std::size_t last = rows - 1;
    if (stride != 0 && last > std::numeric_limits<std::size_t>::max() / stride) return false;
    const std::size_t start = last * stride;
    if (start > length) return false;
    return row_bytes <= length - start;
}

// Sizes below 2^32 pixels a side multiply without overflow in a 64-bit size.
static_assert(sizeof(std::size_t) >= 8, "picture sizes are computed in 64 bits");

// Where a picture's (or a band's) output goes: its first luma row and its first chroma row.
struct Nv12Out {
    std::uint8_t* y;
    std::uint8_t* uv;
};
// The first row of each of three planes.
struct Out444 {
    std::uint8_t* y;
    std::uint8_t* u;
    std::uint8_t* v;
};

// ---- scalar rows ------------------------------------------------------------------------------

void i444_row_scalar(const std::uint8_t* src, std::size_t from, std::size_t to, std::uint8_t* y, std::uint8_t* u,
                     std::uint8_t* v) {
    for (std::size_t x = from; x < to; ++x) {
        const std::uint8_t* p = src + 4 * x;
        const std::int32_t b = p[0], g = p[1], r = p[2];
        y[x] = static_cast<std::uint8_t>(luma_of(r, g, b));
        u[x] = static_cast<std::uint8_t>(cb_of(r, g, b));
        v[x] = static_cast<std::uint8_t>(cr_of(r, g, b));
    }
}

void luma_row_scalar(const std::uint8_t* src, std::size_t from, std::size_t to, std::uint8_t* y) {
    for (std::size_t x = from; x < to; ++x) {
        const std::uint8_t* p = src + 4 * x;
        y[x] = static_cast<std::uint8_t>(luma_of(p[2], p[1], p[0]));
    }
}

// Chroma samples from..to of one sample row; row1 is null on the last row of an odd height.
void chroma_row_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::size_t width, std::size_t from,
                       std::size_t to, std::uint8_t* uv) {
    for (std::size_t j = from; j < to; ++j) {
        std::int32_t sb = 0, sg = 0, sr = 0, k = 0;
        const std::size_t x_end = std::min(2 * j + 2, width);
        for (const std::uint8_t* row : {row0, row1}) {
            if (row == nullptr) continue;
            for (std::size_t x = 2 * j; x < x_end; ++x) {
                sb += row[4 * x];
                sg += row[4 * x + 1];
                sr += row[4 * x + 2];
                ++k;
            }
        }
        const std::int32_t b = (sb + k / 2) / k, g = (sg + k / 2) / k, r = (sr + k / 2) / k;
        uv[2 * j] = clamp_byte(cb_of(r, g, b));
        uv[2 * j + 1] = clamp_byte(cr_of(r, g, b));
    }
}

void vuyx_row_scalar(const std::uint8_t* src, std::size_t from, std::size_t to, std::uint8_t* y, std::uint8_t* u,
                     std::uint8_t* v) {
    for (std::size_t x = from; x < to; ++x) {
        const std::uint8_t* p = src + 4 * x;
        y[x] = p[2];
        u[x] = p[1];
        v[x] = p[0];
    }
}

// Walks an NV12 picture two rows at a time for a vector kernel: `pair(r0, r1, y0, y1, uv)`
// converts both rows' luma and the chroma of their whole 2 x 2 blocks, `single(r0, y0)` the
// luma of the last row of an odd height. The blocks of an odd width's last column and of that
// last row go through the scalar chroma.
template <class Pair, class Single>
void nv12_rows(const std::uint8_t* data, std::size_t w, std::size_t h, std::size_t stride, Nv12Out out, Pair pair,
               Single single) {
    const std::size_t cw = (w + 1) / 2;
    std::size_t i = 0;
    for (; 2 * i + 1 < h; ++i) {
        const std::uint8_t* r0 = data + 2 * i * stride;
        std::uint8_t* y0 = out.y + 2 * i * w;
        std::uint8_t* uv = out.uv + 2 * i * cw;
        pair(r0, r0 + stride, y0, y0 + w, uv);
        chroma_row_scalar(r0, r0 + stride, w, w / 2, cw, uv);
    }
    if (2 * i < h) {  // blocks of one row
        const std::uint8_t* r0 = data + 2 * i * stride;
        single(r0, out.y + 2 * i * w);
        chroma_row_scalar(r0, nullptr, w, 0, cw, out.uv + 2 * i * cw);
    }
}

// ---- AVX2 rows ---------------------------------------------------------------------------------
//
// Thirty-two pixels a step, eight to a register, one pixel per 32-bit lane. Each pixel is
// widened into two 16-bit word pairs: (B, R), by masking the G and X bytes away, and (G, G), by
// one byte shuffle. Every weight then fits a signed 16-bit multiplier (the luma weight of G,
// 40254, is split into two halves of 20127). The chroma weights of each output sum to 0 (U) and
// to 1 (V), so U and V are the weighted (B - G, R - G) differences, V plus G: one multiply-add
// each instead of two, with the same exact sums. Each sum starts from a constant that holds the
// rounding term and the output's offset shifted up by 16, so bits 16..23 of each lane are
// already the output byte: the true result always lies in 0..255, which keeps the whole sum
// inside 0..2^24. With AVX-VNNI a multiply-add accumulates in one instruction (vpdpwssd);
// without it, it is vpmaddwd and an add. Both give the same exact 32-bit sums.
//
// NV12 takes two rows at once: both rows' luma and, from the same widened words, the 2 x 2
// block sums of the chroma, so every pixel is loaded once.
//
// The last step of a row (or of a packed picture, read as one long row) that is shorter than a
// whole step goes through a small buffer on the stack, so nothing outside the rows and the
// planes is read or written.

#if SV_YUV_X86
#define SV_AVX2 __attribute__((target("avx2")))

constexpr long long word_pair(std::int32_t lo, std::int32_t hi) {
    const std::uint32_t pair =
        std::uint32_t{static_cast<std::uint16_t>(lo)} | (std::uint32_t{static_cast<std::uint16_t>(hi)} << 16);
    return static_cast<long long>((std::uint64_t{pair} << 32) | pair);
}

// U's weights sum to 0 and V's to 1: what lets the chroma weigh (B - G, R - G) alone.
static_assert(UB + UG + UR == 0 && VB + VG + VR == 1);

struct Avx2Consts {
    __m256i low_bytes;         // pixel bytes to (B, R) word pairs
    __m256i widen_gg;          // pixel bytes to (G, G) word pairs
    __m256i y_br, y_gg;        // luma weights of those pairs
    __m256i u_d, v_d;          // chroma weights of (B - G, R - G)
    __m256i g_alone;           // (1, 0): the G of a (G, G) pair
    __m256i start_y, start_c;  // rounding term plus offset << 16
    __m256i quarter;           // the block means' rounded division by 4
    __m256i group;             // bytes of two interleaved sums to four-pixel groups, per 128-bit lane
    __m256i order;             // 32-bit groups of the two 128-bit lanes into pixel order
    __m256i split;             // V, U, Y, X pixels to Y0..3 U0..3 V0..3 X0..3 per 128-bit lane
};

SV_AVX2 inline Avx2Consts avx2_consts() {
    Avx2Consts c;
    c.low_bytes = _mm256_set1_epi32(0x00FF00FF);
    c.widen_gg = _mm256_setr_epi8(1, -1, 1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1,  //
                                  1, -1, 1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1);
    c.y_br = _mm256_set1_epi64x(word_pair(YB, YR));
    c.y_gg = _mm256_set1_epi64x(word_pair(YG / 2, YG - YG / 2));
    c.u_d = _mm256_set1_epi64x(word_pair(UB, UR));
    c.v_d = _mm256_set1_epi64x(word_pair(VB, VR));
    c.g_alone = _mm256_set1_epi64x(word_pair(1, 0));
    c.start_y = _mm256_set1_epi32(ROUND + (16 << 16));
    c.start_c = _mm256_set1_epi32(ROUND + (128 << 16));
    c.quarter = _mm256_set1_epi16(1 << 13);
    c.group = _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15,  //
                               0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
    c.order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    c.split = _mm256_setr_epi8(2, 6, 10, 14, 1, 5, 9, 13, 0, 4, 8, 12, 3, 7, 11, 15,  //
                               2, 6, 10, 14, 1, 5, 9, 13, 0, 4, 8, 12, 3, 7, 11, 15);
    return c;
}

// start + one pair's products, lane by lane. The VNNI form is written as an instruction of its
// own so that this code needs only AVX2 to build, and only the VNNI kernels ever run it.
template <bool Vnni>
SV_AVX2 inline __m256i weighted(__m256i start, __m256i pair, __m256i weights) {
    if constexpr (Vnni) {
        asm("%{vex%} vpdpwssd %2, %1, %0" : "+x"(start) : "x"(pair), "xm"(weights));
        return start;
    } else {
        return _mm256_add_epi32(_mm256_madd_epi16(pair, weights), start);
    }
}

// The (B, R) and (G, G) words of eight pixels.
struct Widened {
    __m256i br, gg;
};

SV_AVX2 inline Widened widen(__m256i pixels, const Avx2Consts& c) {
    return {_mm256_and_si256(pixels, c.low_bytes), _mm256_shuffle_epi8(pixels, c.widen_gg)};
}

template <bool Vnni>
SV_AVX2 inline __m256i luma_sums(Widened w, const Avx2Consts& c) {
    if constexpr (Vnni) {
        return weighted<true>(weighted<true>(c.start_y, w.br, c.y_br), w.gg, c.y_gg);
    } else {
        const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(w.br, c.y_br), _mm256_madd_epi16(w.gg, c.y_gg));
        return _mm256_add_epi32(sum, c.start_y);
    }
}

struct Chroma {
    __m256i u, v;
};

// U and V of eight lanes of (B, R) and (G, G) words.
template <bool Vnni>
SV_AVX2 inline Chroma chroma_sums(Widened w, const Avx2Consts& c) {
    const __m256i d = _mm256_sub_epi16(w.br, w.gg);
    // V's G as a product, (G, G) weighed (1, 0): on the multipliers rather than the shift unit,
    // which the shuffles already keep busy on many processors.
    return {weighted<Vnni>(c.start_c, d, c.u_d), weighted<Vnni>(weighted<Vnni>(c.start_c, w.gg, c.g_alone), d, c.v_d)};
}

// The two halves of collecting output bytes; AVX2 has sixteen registers, so the sums of each
// sixteen pixels are halved before the next ones are made.
// Bits 16..23 of the lanes of two registers of consecutive pixels (0..7, 8..15) as words, the
// two registers' pixels alternating. Bits 24..31 are 0, so the upper word of a lane is its byte.
SV_AVX2 inline __m256i words_of(__m256i t0, __m256i t1) {
    return _mm256_blend_epi16(_mm256_srli_epi32(t0, 16), t1, 0xAA);
}
// The bytes of words_of pixels 0..15 and 16..31, in pixel order.
SV_AVX2 inline __m256i bytes_of(__m256i w01, __m256i w23, const Avx2Consts& c) {
    // Per 128-bit lane the bytes of t0 and t1 alternate, then those of t2 and t3.
    const __m256i mixed = _mm256_packus_epi16(w01, w23);
    return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(mixed, c.group), c.order);
}

SV_AVX2 inline __m256i load32(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
SV_AVX2 inline void store32(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

constexpr std::size_t AVX2_STEP = 32;  // pixels

// Sixteen pixels of all three outputs, as words_of.
struct Words3 {
    __m256i y, u, v;
};

template <bool Vnni>
SV_AVX2 inline Words3 i444_words_avx2(const std::uint8_t* src, const Avx2Consts& c) {
    const Widened w0 = widen(load32(src), c), w1 = widen(load32(src + 32), c);
    const Chroma c0 = chroma_sums<Vnni>(w0, c), c1 = chroma_sums<Vnni>(w1, c);
    return {words_of(luma_sums<Vnni>(w0, c), luma_sums<Vnni>(w1, c)), words_of(c0.u, c1.u), words_of(c0.v, c1.v)};
}

template <bool Vnni>
SV_AVX2 inline void i444_step_avx2(const std::uint8_t* src, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v,
                                   const Avx2Consts& c) {
    const Words3 a = i444_words_avx2<Vnni>(src, c);
    const Words3 b = i444_words_avx2<Vnni>(src + 64, c);
    store32(y, bytes_of(a.y, b.y, c));
    store32(u, bytes_of(a.u, b.u, c));
    store32(v, bytes_of(a.v, b.v, c));
}

template <bool Vnni>
SV_AVX2 inline __m256i luma_words_avx2(const std::uint8_t* src, const Avx2Consts& c) {
    return words_of(luma_sums<Vnni>(widen(load32(src), c), c), luma_sums<Vnni>(widen(load32(src + 32), c), c));
}

template <bool Vnni>
SV_AVX2 inline void luma_step_avx2(const std::uint8_t* src, std::uint8_t* y, const Avx2Consts& c) {
    store32(y, bytes_of(luma_words_avx2<Vnni>(src, c), luma_words_avx2<Vnni>(src + 64, c), c));
}

// Sixteen pixels of two rows: each row's luma as words_of, and the U, V of their eight blocks
// as [U, V] word pairs with lanes holding blocks [0 1 4 5 | 2 3 6 7].
struct Nv12Words {
    __m256i y0, y1, uv;
};

template <bool Vnni>
SV_AVX2 inline Nv12Words nv12_words_avx2(const std::uint8_t* r0, const std::uint8_t* r1, const Avx2Consts& c) {
    __m256i l0[2], l1[2], br[2], gg[2];
#pragma GCC unroll 2
    for (int k = 0; k < 2; ++k) {
        const Widened a = widen(load32(r0 + 32 * k), c);
        const Widened b = widen(load32(r1 + 32 * k), c);
        l0[k] = luma_sums<Vnni>(a, c);
        l1[k] = luma_sums<Vnni>(b, c);
        br[k] = _mm256_add_epi16(a.br, b.br);
        gg[k] = _mm256_add_epi16(a.gg, b.gg);
    }
    // Neighbouring pixels' lanes added: no word of a four-pixel sum carries into the next.
    const __m256i sum_br = _mm256_hadd_epi32(br[0], br[1]);
    const __m256i sum_gg = _mm256_hadd_epi32(gg[0], gg[1]);
    // The means, rounded half up: (sum + 2) / 4, in one instruction as (sum x 2^13 + 2^14) >> 15.
    const Widened means{_mm256_mulhrs_epi16(sum_br, c.quarter), _mm256_mulhrs_epi16(sum_gg, c.quarter)};
    const Chroma uv = chroma_sums<Vnni>(means, c);
    return {words_of(l0[0], l0[1]), words_of(l1[0], l1[1]), words_of(uv.u, uv.v)};
}

// Thirty-two pixels of two rows: 32 luma bytes of each and the U, V pairs of 16 blocks.
template <bool Vnni>
SV_AVX2 inline void nv12_step_avx2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                                   std::uint8_t* uv, const Avx2Consts& c) {
    const Nv12Words a = nv12_words_avx2<Vnni>(r0, r1, c);            // pixels 0..15, blocks 0..7
    const Nv12Words b = nv12_words_avx2<Vnni>(r0 + 64, r1 + 64, c);  // pixels 16..31, blocks 8..15
    store32(y0, bytes_of(a.y0, b.y0, c));
    store32(y1, bytes_of(a.y1, b.y1, c));
    // Per 128-bit lane, pairs of blocks (0 1)(4 5)(8 9)(12 13) | (2 3)(6 7)(10 11)(14 15).
    store32(uv, _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a.uv, b.uv), c.order));
}

SV_AVX2 inline void vuyx_step_avx2(const std::uint8_t* src, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v,
                                   const Avx2Consts& c) {
    // Per 128-bit lane of four pixels: Y0..3 U0..3 V0..3 X0..3.
    const __m256i p0 = _mm256_shuffle_epi8(load32(src), c.split);
    const __m256i p1 = _mm256_shuffle_epi8(load32(src + 32), c.split);
    const __m256i p2 = _mm256_shuffle_epi8(load32(src + 64), c.split);
    const __m256i p3 = _mm256_shuffle_epi8(load32(src + 96), c.split);
    // Groups of four pixels from p0 and p1: Y Y U U and V V X X; then of all four registers.
    const __m256i yu01 = _mm256_unpacklo_epi32(p0, p1), vx01 = _mm256_unpackhi_epi32(p0, p1);
    const __m256i yu23 = _mm256_unpacklo_epi32(p2, p3), vx23 = _mm256_unpackhi_epi32(p2, p3);
    store32(y, _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi64(yu01, yu23), c.order));
    store32(u, _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi64(yu01, yu23), c.order));
    store32(v, _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi64(vx01, vx23), c.order));
}

// Frames larger than the last-level cache (a 4K frame is 33 MB) outrun the processor's own
// prefetching, so each step asks for the source bytes PREFETCH_AHEAD on in memory: past the end
// of a row those are the rows that follow. Near the end of the picture it asks for its last
// bytes instead, so nothing outside the picture is asked for (a prefetch is a hint that never
// faults, but nothing outside is needed).
constexpr std::size_t PREFETCH_AHEAD = 4096;

// Where the last 128 bytes of h rows of row_bytes, stride apart, start (or the first row, if
// the picture is smaller).
std::uintptr_t prefetch_limit(const std::uint8_t* data, std::size_t row_bytes, std::size_t h, std::size_t stride) {
    const std::size_t size = h == 0 ? 0 : (h - 1) * stride + row_bytes;
    return reinterpret_cast<std::uintptr_t>(data) + (size > 4 * AVX2_STEP ? size - 4 * AVX2_STEP : 0);
}

// The two cache lines of a step's source PREFETCH_AHEAD bytes on from `step`, or from `limit`.
// Always inlined: GCC takes a function that only prefetches for one without effects, and drops
// the calls it does not inline.
[[gnu::always_inline]] inline void prefetch_ahead(const std::uint8_t* step, std::uintptr_t limit) {
    const std::uintptr_t p = std::min(reinterpret_cast<std::uintptr_t>(step) + PREFETCH_AHEAD, limit);
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + 64), _MM_HINT_T0);
}

// A step over n < 32 pixels, through stack buffers: the pixels are copied in, the whole step
// runs on the copy, and the first n bytes of each output are copied out.
struct Avx2Tail {
    alignas(32) std::uint8_t in0[4 * AVX2_STEP] = {};
    alignas(32) std::uint8_t in1[4 * AVX2_STEP] = {};
    alignas(32) std::uint8_t out[3][AVX2_STEP] = {};
};

// n pixels of three-plane output from one row (or a packed picture read as one row).
template <class Step>
SV_AVX2 inline void planes_span_avx2(const std::uint8_t* src, std::size_t n, std::uint8_t* y, std::uint8_t* u,
                                     std::uint8_t* v, std::uintptr_t limit, Step step) {
    std::size_t x = 0;
    for (; x + AVX2_STEP <= n; x += AVX2_STEP) {
        prefetch_ahead(src + 4 * x, limit);
        step(src + 4 * x, y + x, u + x, v + x);
    }
    if (x == n) return;
    const std::size_t rest = n - x;
    Avx2Tail t;
    std::memcpy(t.in0, src + 4 * x, 4 * rest);
    step(t.in0, t.out[0], t.out[1], t.out[2]);
    std::memcpy(y + x, t.out[0], rest);
    std::memcpy(u + x, t.out[1], rest);
    std::memcpy(v + x, t.out[2], rest);
}

template <class Step>
SV_AVX2 void planes_picture_avx2(const std::uint8_t* data, std::size_t w, std::size_t h, std::size_t stride,
                                 Out444 out, Step step) {
    const std::uintptr_t limit = prefetch_limit(data, 4 * w, h, stride);
    if (stride == 4 * w) {
        planes_span_avx2(data, w * h, out.y, out.u, out.v, limit, step);
        return;
    }
    for (std::size_t r = 0; r < h; ++r) {
        planes_span_avx2(data + r * stride, w, out.y + r * w, out.u + r * w, out.v + r * w, limit, step);
    }
}

template <bool Vnni>
SV_AVX2 void i444_picture_avx2(const std::uint8_t* data, std::size_t w, std::size_t h, std::size_t stride,
                               Out444 out) {
    const Avx2Consts c = avx2_consts();
    planes_picture_avx2(data, w, h, stride, out,
                        [&c](const std::uint8_t* s, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v)
                            SV_AVX2 { i444_step_avx2<Vnni>(s, y, u, v, c); });
}

SV_AVX2 void vuyx_picture_avx2(const std::uint8_t* data, std::size_t w, std::size_t h, std::size_t stride,
                               Out444 out) {
    const Avx2Consts c = avx2_consts();
    planes_picture_avx2(data, w, h, stride, out,
                        [&c](const std::uint8_t* s, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v)
                            SV_AVX2 { vuyx_step_avx2(s, y, u, v, c); });
}

template <bool Vnni>
SV_AVX2 void nv12_picture_avx2(const std::uint8_t* data, std::size_t w, std::size_t h, std::size_t stride,
                               Nv12Out out) {
    const Avx2Consts c = avx2_consts();
    const std::size_t whole = w - w % AVX2_STEP;
    const std::size_t rest = w - whole;
    const std::uintptr_t limit = prefetch_limit(data, 4 * w, h, stride);
    const auto pair = [&](const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                          std::uint8_t* uv) SV_AVX2 {
        for (std::size_t x = 0; x < whole; x += AVX2_STEP) {
            prefetch_ahead(r0 + 4 * x, limit);
            prefetch_ahead(r1 + 4 * x, limit);
            nv12_step_avx2<Vnni>(r0 + 4 * x, r1 + 4 * x, y0 + x, y1 + x, uv + x, c);
        }
        if (rest == 0) return;
        Avx2Tail t;
        std::memcpy(t.in0, r0 + 4 * whole, 4 * rest);
        std::memcpy(t.in1, r1 + 4 * whole, 4 * rest);
        nv12_step_avx2<Vnni>(t.in0, t.in1, t.out[0], t.out[1], t.out[2], c);
        std::memcpy(y0 + whole, t.out[0], rest);
        std::memcpy(y1 + whole, t.out[1], rest);
        std::memcpy(uv + whole, t.out[2], rest & ~std::size_t{1});  // whole blocks only
    };
    const auto single = [&](const std::uint8_t* r0, std::uint8_t* y0) SV_AVX2 {
        for (std::size_t x = 0; x < whole; x += AVX2_STEP) {
            prefetch_ahead(r0 + 4 * x, limit);
            luma_step_avx2<Vnni>(r0 + 4 * x, y0 + x, c);
        }
        if (rest == 0) return;
        Avx2Tail t;
        std::memcpy(t.in0, r0 + 4 * whole, 4 * rest);
        luma_step_avx2<Vnni>(t.in0, t.out[0], c);
        std::memcpy(y0 + whole, t.out[0], rest);
    };
    nv12_rows(data, w, h, stride, out, pair, single);
}

bool cpu_has_avx2() noexcept {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// AVX-VNNI is CPUID leaf 7, sub-leaf 1, EAX bit 4, read directly: not every compiler's
// __builtin_cpu_supports knows its name.
bool cpu_has_avx_vnni() noexcept {
    static const bool has = [] {
        if (!cpu_has_avx2()) return false;
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) == 0) return false;
        return (eax & (1u << 4)) != 0;
    }();
    return has;
}

// ---- AVX-512 rows ------------------------------------------------------------------------------
//
// Sixty-four pixels a step, sixteen to a register, one pixel per 32-bit lane. The pixel words
// are widened as in the AVX2 rows and accumulate with VNNI (vpdpwssd) onto the same constant of
// rounding term and offset, so bits 16..23 of each lane are the output byte. One byte permute
// over two registers (vpermt2b) then collects those bytes in pixel order, with no shifts or
// packs.

#define SV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vnni")))

struct Avx512Consts {
    __m512i widen_bg, widen_rg;                        // pixel bytes to (B, G) and (R, G) words
    __m512i y_bg, y_rg, u_bg, u_rg, v_bg, v_rg;        // weights of those pairs
    __m512i round_y, round_c;                          // rounding term plus offset << 16
    __m512i pair, ones, two;                           // horizontal sums of the blocks' two pixels
    __m512i means_bg, means_rx, chroma_bg, chroma_rx;  // block means to (U, V) sums
    __m512i pick;                                      // byte 2 of each lane of two registers into bytes 0..31
};

// The same 128-bit pattern in all four lanes (through memory: the broadcast intrinsic trips
// g++ 12's uninitialised-value warning).
SV_AVX512 inline __m512i lanes_of(__m128i pattern) {
    alignas(64) std::uint8_t bytes[64];
    for (int lane = 0; lane < 4; ++lane) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 16 * lane), pattern);
    }
    return _mm512_load_si512(bytes);
}

SV_AVX512 inline Avx512Consts avx512_consts() {
    Avx512Consts c;
    c.widen_bg = lanes_of(_mm_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1));
    c.widen_rg = lanes_of(_mm_setr_epi8(2, -1, 1, -1, 6, -1, 5, -1, 10, -1, 9, -1, 14, -1, 13, -1));
    c.y_bg = _mm512_set1_epi64(word_pair(YB, YG / 2));
    c.y_rg = _mm512_set1_epi64(word_pair(YR, YG - YG / 2));
    c.u_bg = _mm512_set1_epi64(word_pair(UB, UG));
    c.u_rg = _mm512_set1_epi64(word_pair(UR, 0));
    c.v_bg = _mm512_set1_epi64(word_pair(VB, VG));
    c.v_rg = _mm512_set1_epi64(word_pair(VR, 0));
    c.round_y = _mm512_set1_epi32(ROUND + (16 << 16));
    c.round_c = _mm512_set1_epi32(ROUND + (128 << 16));
    // Per lane of four pixels (two blocks): B0 B1 G0 G1 R0 R1 X0 X1 | B2 B3 G2 G3 R2 R3 X2 X3.
    c.pair = lanes_of(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
    c.ones = _mm512_set1_epi8(1);
    c.two = _mm512_set1_epi16(2);
    // Block mean words B G R X to (B, G, B, G) and (R, X, R, X): the first 32-bit lane of a
    // block gathers U, the second V.
    c.means_bg = lanes_of(_mm_setr_epi8(0, 1, 2, 3, 0, 1, 2, 3, 8, 9, 10, 11, 8, 9, 10, 11));
    c.means_rx = lanes_of(_mm_setr_epi8(4, 5, 6, 7, 4, 5, 6, 7, 12, 13, 14, 15, 12, 13, 14, 15));
    c.chroma_bg = _mm512_set1_epi64(
        static_cast<long long>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(word_pair(VB, VG))) << 32) |
                               static_cast<std::uint32_t>(word_pair(UB, UG))));
    c.chroma_rx = _mm512_set1_epi64(
        static_cast<long long>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(word_pair(VR, 0))) << 32) |
                               static_cast<std::uint32_t>(word_pair(UR, 0))));
    alignas(64) std::uint8_t pick[64];
    for (int i = 0; i < 64; ++i) {
        const int k = i % 32;
        pick[i] = static_cast<std::uint8_t>((k < 16 ? 0 : 64) + 4 * (k % 16) + 2);
    }
    c.pick = _mm512_load_si512(pick);
    return c;
}

// Bits 16..23 of the sixty-four lanes of four registers, in order.
SV_AVX512 inline __m512i bytes_of(const __m512i (&lanes)[4], const Avx512Consts& c) {
    const __m512i lo = _mm512_permutex2var_epi8(lanes[0], c.pick, lanes[1]);
    const __m512i hi = _mm512_permutex2var_epi8(lanes[2], c.pick, lanes[3]);
    // The index repeats in both halves, so either register holds its 32 bytes in both.
    return _mm512_mask_blend_epi64(0xF0, lo, hi);
}

SV_AVX512 inline __m512i weighted(__m512i bg, __m512i rg, __m512i w_bg, __m512i w_rg, __m512i start) {
    return _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(start, bg, w_bg), rg, w_rg);
}

// Lanes from..from+15 of an n-lane step as a load mask.
SV_AVX512 inline __mmask16 lane_mask(std::size_t n, std::size_t from) {
    if (n <= from) return 0;
    const std::size_t k = n - from;
    return k >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << k) - 1);
}
SV_AVX512 inline __mmask64 byte_mask(std::size_t n) { return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1; }

// A step of n <= 64 pixels: whole steps use plain loads and stores, the last one of a row masks
// them, so nothing past the row is read or written.
template <bool Whole>
SV_AVX512 inline __m512i load16(const std::uint8_t* p, std::size_t n, std::size_t from) {
    if constexpr (Whole) {
        return _mm512_loadu_si512(p + 4 * from);
    } else {
        return _mm512_maskz_loadu_epi32(lane_mask(n, from), p + 4 * from);
    }
}
template <bool Whole>
SV_AVX512 inline void store64(std::uint8_t* p, std::size_t n, __m512i v) {
    if constexpr (Whole) {
        _mm512_storeu_si512(p, v);
    } else {
        _mm512_mask_storeu_epi8(p, byte_mask(n), v);
    }
}

template <bool Whole>
SV_AVX512 inline void i444_step_avx512(const std::uint8_t* src, std::size_t n, std::uint8_t* y, std::uint8_t* u,
                                       std::uint8_t* v, const Avx512Consts& c) {
    __m512i ys[4], us[4], vs[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const __m512i px = load16<Whole>(src, n, 16 * static_cast<std::size_t>(k));
        const __m512i bg = _mm512_shuffle_epi8(px, c.widen_bg);
        const __m512i rg = _mm512_shuffle_epi8(px, c.widen_rg);
        ys[k] = weighted(bg, rg, c.y_bg, c.y_rg, c.round_y);
        us[k] = weighted(bg, rg, c.u_bg, c.u_rg, c.round_c);
        vs[k] = weighted(bg, rg, c.v_bg, c.v_rg, c.round_c);
    }
    store64<Whole>(y, n, bytes_of(ys, c));
    store64<Whole>(u, n, bytes_of(us, c));
    store64<Whole>(v, n, bytes_of(vs, c));
}

// The four cache lines of a step's source, PREFETCH_AHEAD bytes on (as the AVX2 rows do).
[[gnu::always_inline]] inline void prefetch_step_avx512(const std::uint8_t* step, std::uintptr_t limit) {
    prefetch_ahead(step, limit);
    prefetch_ahead(step + 128, limit);
}

// n pixels of one row (or of a whole packed picture, read as one long row).
SV_AVX512 void i444_span_avx512(const std::uint8_t* src, std::size_t n, std::uint8_t* y, std::uint8_t* u,
                                std::uint8_t* v, std::uintptr_t limit, const Avx512Consts& c) {
    std::size_t x = 0;
    for (; x + 64 <= n; x += 64) {
        prefetch_step_avx512(src + 4 * x, limit);
        i444_step_avx512<true>(src + 4 * x, 64, y + x, u + x, v + x, c);
    }
    if (x < n) i444_step_avx512<false>(src + 4 * x, n - x, y + x, u + x, v + x, c);
}

template <bool Whole>
SV_AVX512 inline void luma_step_avx512(const std::uint8_t* src, std::size_t n, std::uint8_t* y, const Avx512Consts& c) {
    __m512i ys[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const __m512i px = load16<Whole>(src, n, 16 * static_cast<std::size_t>(k));
        ys[k] = weighted(_mm512_shuffle_epi8(px, c.widen_bg), _mm512_shuffle_epi8(px, c.widen_rg), c.y_bg, c.y_rg,
                         c.round_y);
    }
    store64<Whole>(y, n, bytes_of(ys, c));
}

// Two rows at once: both rows' luma and, from the same registers, the chroma of the pixel
// pairs' 2 x 2 blocks, so every pixel is loaded once. A step of n pixels writes n luma bytes
// per row and the U, V pairs of its n / 2 whole blocks.
template <bool Whole>
SV_AVX512 inline void nv12_step_avx512(const std::uint8_t* r0, const std::uint8_t* r1, std::size_t n, std::uint8_t* y0,
                                       std::uint8_t* y1, std::uint8_t* uv, const Avx512Consts& c) {
    __m512i l0[4], l1[4], ch[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const std::size_t from = 16 * static_cast<std::size_t>(k);
        const __m512i a = load16<Whole>(r0, n, from);
        const __m512i b = load16<Whole>(r1, n, from);
        l0[k] =
            weighted(_mm512_shuffle_epi8(a, c.widen_bg), _mm512_shuffle_epi8(a, c.widen_rg), c.y_bg, c.y_rg, c.round_y);
        l1[k] =
            weighted(_mm512_shuffle_epi8(b, c.widen_bg), _mm512_shuffle_epi8(b, c.widen_rg), c.y_bg, c.y_rg, c.round_y);
        // Words B, G, R, X of each block's four-pixel sum, then the means rounded half up.
        const __m512i sums = _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(a, c.pair), c.ones),
                                              _mm512_maddubs_epi16(_mm512_shuffle_epi8(b, c.pair), c.ones));
        const __m512i means = _mm512_srli_epi16(_mm512_add_epi16(sums, c.two), 2);
        ch[k] = weighted(_mm512_shuffle_epi8(means, c.means_bg), _mm512_shuffle_epi8(means, c.means_rx), c.chroma_bg,
                         c.chroma_rx, c.round_c);
    }
    store64<Whole>(y0, n, bytes_of(l0, c));
    store64<Whole>(y1, n, bytes_of(l1, c));
    store64<Whole>(uv, n & ~std::size_t{1}, bytes_of(ch, c));
}

SV_AVX512 void i444_picture_avx512(const std::uint8_t* data, std::size_t w, std::size_t h, std::size_t stride,
                                   Out444 out) {
    const Avx512Consts c = avx512_consts();
    const std::uintptr_t limit = prefetch_limit(data, 4 * w, h, stride);
    if (stride == 4 * w) {
        i444_span_avx512(data, w * h, out.y, out.u, out.v, limit, c);
        return;
    }
    for (std::size_t r = 0; r < h; ++r) {
        i444_span_avx512(data + r * stride, w, out.y + r * w, out.u + r * w, out.v + r * w, limit, c);
    }
}

SV_AVX512 void nv12_picture_avx512(const std::uint8_t* data, std::size_t w, std::size_t h, std::size_t stride,
                                   Nv12Out out) {
    const Avx512Consts c = avx512_consts();
    const std::uintptr_t limit = prefetch_limit(data, 4 * w, h, stride);
    const auto pair = [&](const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                          std::uint8_t* uv) SV_AVX512 {
        std::size_t x = 0;
        for (; x + 64 <= w; x += 64) {
            prefetch_step_avx512(r0 + 4 * x, limit);
            prefetch_step_avx512(r1 + 4 * x, limit);
            nv12_step_avx512<true>(r0 + 4 * x, r1 + 4 * x, 64, y0 + x, y1 + x, uv + x, c);
        }
        if (x < w) nv12_step_avx512<false>(r0 + 4 * x, r1 + 4 * x, w - x, y0 + x, y1 + x, uv + x, c);
    };
    const auto single = [&](const std::uint8_t* r0, std::uint8_t* y0) SV_AVX512 {
        std::size_t x = 0;
        for (; x + 64 <= w; x += 64) {
            prefetch_step_avx512(r0 + 4 * x, limit);
            luma_step_avx512<true>(r0 + 4 * x, 64, y0 + x, c);
        }
        if (x < w) luma_step_avx512<false>(r0 + 4 * x, w - x, y0 + x, c);
    };
    nv12_rows(data, w, h, stride, out, pair, single);
}

bool cpu_has_avx512() noexcept {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vnni");
    return has;
}
#else
bool cpu_has_avx2() noexcept { return false; }
bool cpu_has_avx_vnni() noexcept { return false; }
bool cpu_has_avx512() noexcept { return false; }
#endif

// The kernel a call runs: Auto picks the widest this processor has.
YuvKernel resolve(YuvKernel kernel) {
    if (kernel == YuvKernel::Auto) {
        return cpu_has_avx512()     ? YuvKernel::Avx512
               : cpu_has_avx_vnni() ? YuvKernel::Avx2Vnni
               : cpu_has_avx2()     ? YuvKernel::Avx2
                                    : YuvKernel::Scalar;
    }
    if (kernel == YuvKernel::Avx512 && !cpu_has_avx512()) return resolve(YuvKernel::Auto);
    if (kernel == YuvKernel::Avx2Vnni && !cpu_has_avx_vnni()) return resolve(YuvKernel::Avx2);
    if (kernel == YuvKernel::Avx2 && !cpu_has_avx2()) return YuvKernel::Scalar;
    return kernel;
}

// The unpacking has no AVX-512 or VNNI rows: it is a plain byte split that AVX2 already keeps
// at memory speed, and every processor with those runs AVX2.
[[maybe_unused]] bool use_avx2(YuvKernel kernel) { return resolve(kernel) != YuvKernel::Scalar; }

void prepare_i444(YuvImage& out, std::uint32_t width, std::uint32_t height, std::size_t size) {
    out.y.resize(size);
    out.u.resize(size);
    out.v.resize(size);
    out.width = width;
    out.height = height;
    out.chroma = ChromaFormat::Yuv444;
    out.format_flag = 0;
}

// Checks the rows of a 4-byte-per-pixel picture and sizes its planes.
bool check_picture(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height, std::size_t stride,
                   std::size_t& row_bytes, std::size_t& plane) {
    row_bytes = std::size_t{width} * 4;
    plane = std::size_t{width} * height;
    return rows_fit(data.size(), row_bytes, height, stride);
}

using Row444 = void (*)(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*, std::uint8_t*, std::uint8_t*);
using Picture444 = void (*)(const std::uint8_t*, std::size_t, std::size_t, std::size_t, Out444);

#if SV_YUV_X86
#define SV_IF_X86(expr) (expr)
#else
#define SV_IF_X86(expr) nullptr
#endif

// Rows first..end of a picture into three planes of the whole picture: the vector picture loop
// when given, else the scalar rows.
void rows_444(const std::uint8_t* data, std::size_t w, std::size_t first, std::size_t end, std::size_t stride,
              YuvImage& image, Row444 scalar_row, Picture444 vector_picture) {
    const std::uint8_t* const band = data + first * stride;
    const std::size_t h = end - first;
    const Out444 out{image.y.data() + first * w, image.u.data() + first * w, image.v.data() + first * w};
    if (vector_picture != nullptr) {
        vector_picture(band, w, h, stride, out);
        return;
    }
    for (std::size_t r = 0; r < h; ++r) {
        scalar_row(band + r * stride, 0, w, out.y + r * w, out.u + r * w, out.v + r * w);
    }
}

// A conversion into three full-size planes.
bool planes_444(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height, std::size_t stride,
                YuvImage& out, Row444 scalar_row, Picture444 vector_picture) {
    if (!prepare_i444_image(data, width, height, stride, out)) return false;
    rows_444(data.data(), width, 0, height, stride, out, scalar_row, vector_picture);
    return true;
}

Picture444 i444_picture_for([[maybe_unused]] YuvKernel kernel) {
#if SV_YUV_X86
    switch (resolve(kernel)) {
        case YuvKernel::Avx512:
            return i444_picture_avx512;
        case YuvKernel::Avx2Vnni:
            return i444_picture_avx2<true>;
        case YuvKernel::Avx2:
            return i444_picture_avx2<false>;
        default:
            break;
    }
#endif
    return nullptr;
}

std::size_t nv12_uv_size(std::size_t w, std::size_t h) { return 2 * ((w + 1) / 2) * ((h + 1) / 2); }

// Rows first..end (first even; end even or the last row) into NV12 planes of the whole picture.
void rows_nv12(const std::uint8_t* data, std::size_t w, std::size_t first, std::size_t end, std::size_t stride,
               Nv12Planes& planes, [[maybe_unused]] YuvKernel kernel) {
    const std::size_t cw = (w + 1) / 2;
    const std::uint8_t* const band = data + first * stride;
    const std::size_t h = end - first;
    const Nv12Out out{planes.y_plane.data() + first * w, planes.uv_plane.data() + first * cw};
#if SV_YUV_X86
    switch (resolve(kernel)) {
        case YuvKernel::Avx512:
            nv12_picture_avx512(band, w, h, stride, out);
            return;
        case YuvKernel::Avx2Vnni:
            nv12_picture_avx2<true>(band, w, h, stride, out);
            return;
        case YuvKernel::Avx2:
            nv12_picture_avx2<false>(band, w, h, stride, out);
            return;
        default:
            break;
    }
#endif
    for (std::size_t r = 0; r < h; ++r) {
        luma_row_scalar(band + r * stride, 0, w, out.y + r * w);
    }
    for (std::size_t i = 0; 2 * i < h; ++i) {
        const std::uint8_t* row0 = band + 2 * i * stride;
        const std::uint8_t* row1 = 2 * i + 1 < h ? row0 + stride : nullptr;
        chroma_row_scalar(row0, row1, w, 0, cw, out.uv + 2 * i * cw);
    }
}

[[noreturn]] void rows_outside(const char* what) {
    throw std::out_of_range(std::string(what) + ": a row lies outside the picture data");
}

}  // namespace

bool yuv_kernel_available(YuvKernel kernel) noexcept {
    switch (kernel) {
        case YuvKernel::Avx2:
            return cpu_has_avx2();
        case YuvKernel::Avx2Vnni:
            return cpu_has_avx_vnni();
        case YuvKernel::Avx512:
            return cpu_has_avx512();
        default:
            return true;
    }
}

bool prepare_i444_image(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                        std::size_t stride, YuvImage& out) {
    std::size_t row_bytes = 0, plane = 0;
    if (!check_picture(data, width, height, stride, row_bytes, plane)) return false;
    prepare_i444(out, width, height, plane);
    return true;
}

bool prepare_nv12_planes(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                         std::size_t stride, Nv12Planes& out) {
    std::size_t row_bytes = 0, plane = 0;
    if (!check_picture(data, width, height, stride, row_bytes, plane)) return false;
    out.y_plane.resize(plane);
    out.uv_plane.resize(nv12_uv_size(width, height));
    return true;
}

bool bgra_to_i444_into(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                       std::size_t stride, YuvImage& out, YuvKernel kernel) {
    return planes_444(data, width, height, stride, out, i444_row_scalar, i444_picture_for(kernel));
}

bool bgra_to_i444_rows_into(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                            std::size_t stride, std::uint32_t first_row, std::uint32_t end_row, YuvImage& out,
                            YuvKernel kernel) {
    std::size_t row_bytes = 0, plane = 0;
    if (!check_picture(data, width, height, stride, row_bytes, plane)) return false;
    if (first_row > end_row || end_row > height) return false;
    if (out.y.size() != plane || out.u.size() != plane || out.v.size() != plane) return false;
    rows_444(data.data(), width, first_row, end_row, stride, out, i444_row_scalar, i444_picture_for(kernel));
    return true;
}

YuvImage bgra_to_i444(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                      std::size_t stride) {
    YuvImage out;
    if (!bgra_to_i444_into(data, width, height, stride, out)) rows_outside("bgra_to_i444");
    return out;
}

bool bgra_to_nv12_into(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                       std::size_t stride, Nv12Planes& out, YuvKernel kernel) {
    if (!prepare_nv12_planes(data, width, height, stride, out)) return false;
    rows_nv12(data.data(), width, 0, height, stride, out, kernel);
    return true;
}

bool bgra_to_nv12_rows_into(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                            std::size_t stride, std::uint32_t first_row, std::uint32_t end_row, Nv12Planes& out,
                            YuvKernel kernel) {
    std::size_t row_bytes = 0, plane = 0;
    if (!check_picture(data, width, height, stride, row_bytes, plane)) return false;
    // A band owns whole chroma rows: it starts on a row pair and ends on one, or at the last row.
    if (first_row > end_row || end_row > height || first_row % 2 != 0 || (end_row % 2 != 0 && end_row != height)) {
        return false;
    }
    if (out.y_plane.size() != plane || out.uv_plane.size() != nv12_uv_size(width, height)) return false;
    rows_nv12(data.data(), width, first_row, end_row, stride, out, kernel);
    return true;
}

Nv12Planes bgra_to_nv12(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                        std::size_t stride) {
    Nv12Planes out;
    if (!bgra_to_nv12_into(data, width, height, stride, out)) rows_outside("bgra_to_nv12");
    return out;
}

bool unpack_vuyx_to_i444_into(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                              std::size_t stride, YuvImage& out, [[maybe_unused]] YuvKernel kernel) {
    return planes_444(data, width, height, stride, out, vuyx_row_scalar,
                      SV_IF_X86(use_avx2(kernel) ? vuyx_picture_avx2 : nullptr));
}

YuvImage unpack_vuyx_to_i444(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                             std::size_t stride) {
    YuvImage out;
    if (!unpack_vuyx_to_i444_into(data, width, height, stride, out)) {
        rows_outside("unpack_vuyx_to_i444");
    }
    return out;
}

bool copy_plane_rows_into(std::span<const std::uint8_t> data, std::size_t row_bytes, std::size_t rows,
                          std::size_t stride, std::vector<std::uint8_t>& out) {
    if (rows != 0 && row_bytes > std::numeric_limits<std::size_t>::max() / rows) return false;
    if (stride == row_bytes) {
        // One block: the first rows x stride bytes.
        const std::size_t total = row_bytes * rows;
        if (total > data.size()) return false;
        out.resize(total);
        if (total != 0) std::memcpy(out.data(), data.data(), total);
        return true;
    }
    if (!rows_fit(data.size(), row_bytes, rows, stride)) return false;
    out.resize(row_bytes * rows);
    if (row_bytes == 0) return true;
    for (std::size_t r = 0; r < rows; ++r) {
        std::memcpy(out.data() + r * row_bytes, data.data() + r * stride, row_bytes);
    }
    return true;
}

std::vector<std::uint8_t> copy_plane_rows(std::span<const std::uint8_t> data, std::size_t row_bytes, std::size_t rows,
                                          std::size_t stride) {
    std::vector<std::uint8_t> out;
    if (!copy_plane_rows_into(data, row_bytes, rows, stride, out)) rows_outside("copy_plane_rows");
    return out;
}

}  // namespace sv::capture
