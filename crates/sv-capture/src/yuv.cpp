#include "sv-capture/yuv.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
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
constexpr std::int32_t kYR = 11966, kYG = 40254, kYB = 4064;
constexpr std::int32_t kUR = -6596, kUG = -22189, kUB = 28785;
constexpr std::int32_t kVR = 28785, kVG = -26145, kVB = -2639;
constexpr std::int32_t kRound = 32768;

inline std::int32_t luma_of(std::int32_t r, std::int32_t g, std::int32_t b) {
    return ((kYR * r + kYG * g + kYB * b + kRound) >> 16) + 16;
}
inline std::int32_t cb_of(std::int32_t r, std::int32_t g, std::int32_t b) {
    return ((kUR * r + kUG * g + kUB * b + kRound) >> 16) + 128;
}
inline std::int32_t cr_of(std::int32_t r, std::int32_t g, std::int32_t b) {
    return ((kVR * r + kVG * g + kVB * b + kRound) >> 16) + 128;
}
inline std::uint8_t clamp_byte(std::int32_t v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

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

// ---- scalar rows ------------------------------------------------------------------------------

void i444_row_scalar(const std::uint8_t* src, std::size_t from, std::size_t to, std::uint8_t* y,
                     std::uint8_t* u, std::uint8_t* v) {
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
void chroma_row_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::size_t width,
                       std::size_t from, std::size_t to, std::uint8_t* uv) {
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

void vuyx_row_scalar(const std::uint8_t* src, std::size_t from, std::size_t to, std::uint8_t* y,
                     std::uint8_t* u, std::uint8_t* v) {
    for (std::size_t x = from; x < to; ++x) {
        const std::uint8_t* p = src + 4 * x;
        y[x] = p[2];
        u[x] = p[1];
        v[x] = p[0];
    }
}

// ---- AVX2 rows ---------------------------------------------------------------------------------
//
// Each pixel is widened twice into 16-bit word pairs, (B, G) and (R, G), so that every weight
// fits a signed 16-bit multiplier (the luma weight of G, 40254, is split into two halves of
// 20127, and U and V weigh the second G with 0). Two multiply-adds and one vertical add then
// give each pixel's exact 32-bit sum, in pixel order within each 128-bit lane.

#if SV_YUV_X86
#define SV_AVX2 __attribute__((target("avx2")))

constexpr long long word_pair(std::int32_t lo, std::int32_t hi) {
    const std::uint32_t pair = std::uint32_t{static_cast<std::uint16_t>(lo)} |
                               (std::uint32_t{static_cast<std::uint16_t>(hi)} << 16);
    return static_cast<long long>((std::uint64_t{pair} << 32) | pair);
}

constexpr long long word_quad(std::int32_t w0, std::int32_t w1, std::int32_t w2) {
    return static_cast<long long>(std::uint64_t{static_cast<std::uint16_t>(w0)} |
                                  (std::uint64_t{static_cast<std::uint16_t>(w1)} << 16) |
                                  (std::uint64_t{static_cast<std::uint16_t>(w2)} << 32));
}

struct Avx2Consts {
    __m256i widen_bg, widen_rg;          // pixel bytes to (B, G) and (R, G) word pairs
    __m256i y_bg, y_rg, u_bg, u_rg, v_bg, v_rg;  // weights of those pairs
    __m256i mean_u, mean_v;              // weights of block means laid out B, G, R, X
    __m256i round, off_y, off_c, order;
};

SV_AVX2 inline Avx2Consts avx2_consts() {
    Avx2Consts c;
    c.widen_bg = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1,  //
                                  0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
    c.widen_rg = _mm256_setr_epi8(2, -1, 1, -1, 6, -1, 5, -1, 10, -1, 9, -1, 14, -1, 13, -1,  //
                                  2, -1, 1, -1, 6, -1, 5, -1, 10, -1, 9, -1, 14, -1, 13, -1);
    c.y_bg = _mm256_set1_epi64x(word_pair(kYB, kYG / 2));
    c.y_rg = _mm256_set1_epi64x(word_pair(kYR, kYG - kYG / 2));
    c.u_bg = _mm256_set1_epi64x(word_pair(kUB, kUG));
    c.u_rg = _mm256_set1_epi64x(word_pair(kUR, 0));
    c.v_bg = _mm256_set1_epi64x(word_pair(kVB, kVG));
    c.v_rg = _mm256_set1_epi64x(word_pair(kVR, 0));
    c.mean_u = _mm256_set1_epi64x(word_quad(kUB, kUG, kUR));
    c.mean_v = _mm256_set1_epi64x(word_quad(kVB, kVG, kVR));
    c.round = _mm256_set1_epi32(kRound);
    c.off_y = _mm256_set1_epi16(16);
    c.off_c = _mm256_set1_epi16(128);
    c.order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    return c;
}

// Eight pixels of one 256-bit load, widened.
struct Widened {
    __m256i bg, rg;
};

SV_AVX2 inline Widened widen(const std::uint8_t* p, const Avx2Consts& c) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return {_mm256_shuffle_epi8(px, c.widen_bg), _mm256_shuffle_epi8(px, c.widen_rg)};
}

// One output's shifted sums of eight pixels, lanes [p0..p3 | p4..p7].
SV_AVX2 inline __m256i sums8(const Widened& px, __m256i w_bg, __m256i w_rg, const Avx2Consts& c) {
    const __m256i sum =
        _mm256_add_epi32(_mm256_madd_epi16(px.bg, w_bg), _mm256_madd_epi16(px.rg, w_rg));
    return _mm256_srai_epi32(_mm256_add_epi32(sum, c.round), 16);
}

// Sixteen pixels of one output as words with the offset added,
// lanes [p0..3 p8..11 | p4..7 p12..15].
SV_AVX2 inline __m256i words16(const Widened& a, const Widened& b, __m256i w_bg, __m256i w_rg,
                               __m256i offset, const Avx2Consts& c) {
    return _mm256_add_epi16(_mm256_packs_epi32(sums8(a, w_bg, w_rg, c), sums8(b, w_bg, w_rg, c)),
                            offset);
}

SV_AVX2 void i444_row_avx2(const std::uint8_t* src, std::size_t width, std::uint8_t* y,
                           std::uint8_t* u, std::uint8_t* v, const Avx2Consts& c) {
    std::size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const Widened a = widen(src + 4 * x, c);
        const Widened b = widen(src + 4 * x + 32, c);
        const __m256i yw = words16(a, b, c.y_bg, c.y_rg, c.off_y, c);
        const __m256i uw = words16(a, b, c.u_bg, c.u_rg, c.off_c, c);
        const __m256i vw = words16(a, b, c.v_bg, c.v_rg, c.off_c, c);
        // Bytes of 4-pixel groups [Y0 Y8 U0 U8 | Y4 Y12 U4 U12] put in order.
        const __m256i yu = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(yw, uw), c.order);
        const __m256i vv = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(vw, vw), c.order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), _mm256_castsi256_si128(yu));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), _mm256_extracti128_si256(yu, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x), _mm256_castsi256_si128(vv));
    }
    i444_row_scalar(src, x, width, y, u, v);
}

SV_AVX2 void luma_row_avx2(const std::uint8_t* src, std::size_t width, std::uint8_t* y,
                           const Avx2Consts& c) {
    std::size_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const std::uint8_t* p = src + 4 * x;
        const __m256i a = words16(widen(p, c), widen(p + 32, c), c.y_bg, c.y_rg, c.off_y, c);
        const __m256i b = words16(widen(p + 64, c), widen(p + 96, c), c.y_bg, c.y_rg, c.off_y, c);
        // Lanes [a: p0..3 p8..11, b: p16..19 p24..27 | a: p4..7 p12..15, b: p20..23 p28..31].
        const __m256i ordered = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), c.order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), ordered);
    }
    for (; x + 16 <= width; x += 16) {
        const std::uint8_t* p = src + 4 * x;
        const __m256i a = words16(widen(p, c), widen(p + 32, c), c.y_bg, c.y_rg, c.off_y, c);
        const __m256i ordered = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, a), c.order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), _mm256_castsi256_si128(ordered));
    }
    luma_row_scalar(src, x, width, y);
}

// Per lane of four pixels (two blocks): B0 B1 G0 G1 R0 R1 X0 X1 | B2 B3 G2 G3 R2 R3 X2 X3.
SV_AVX2 inline __m256i block_means(const std::uint8_t* r0, const std::uint8_t* r1) {
    const __m256i pair = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                          0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1));
    const __m256i sa = _mm256_maddubs_epi16(_mm256_shuffle_epi8(a, pair), ones);
    const __m256i sb = _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, pair), ones);
    // Words B, G, R, X of each block's mean, rounded half up: (sum + 2) / 4.
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(sa, sb), _mm256_set1_epi16(2)), 2);
}

// Lanes [U b0, U b1, V b0, V b1 | U b2, U b3, V b2, V b3] of four block means.
SV_AVX2 inline __m256i block_uv(__m256i means, const Avx2Consts& c) {
    const __m256i su = _mm256_madd_epi16(means, c.mean_u);
    const __m256i sv = _mm256_madd_epi16(means, c.mean_v);
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(su, sv), c.round), 16);
}

// Full 2 x 2 blocks of two rows, eight blocks a step; returns the first sample not done.
SV_AVX2 std::size_t chroma_row_avx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                    std::size_t full_blocks, std::uint8_t* uv,
                                    const Avx2Consts& c) {
    // Within a lane after packing: U0 U1 V0 V1 U4 U5 V4 V5 -> U0 V0 U1 V1 U4 V4 U5 V5.
    const __m256i interleave = _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13,
                                                15, 0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14,
                                                13, 15);
    std::size_t j = 0;
    for (; j + 8 <= full_blocks; j += 8) {
        const std::size_t off = 8 * j;  // 2 pixels of 4 bytes per block
        const __m256i g0 = block_uv(block_means(row0 + off, row1 + off), c);
        const __m256i g1 = block_uv(block_means(row0 + off + 32, row1 + off + 32), c);
        const __m256i words = _mm256_add_epi16(_mm256_packs_epi32(g0, g1), c.off_c);
        const __m256i bytes = _mm256_shuffle_epi8(_mm256_packus_epi16(words, words), interleave);
        const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, c.order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * j), _mm256_castsi256_si128(ordered));
    }
    return j;
}

SV_AVX2 void vuyx_row_avx2(const std::uint8_t* src, std::size_t width, std::uint8_t* y,
                           std::uint8_t* u, std::uint8_t* v, const Avx2Consts& c) {
    // Per lane: Y0..3 U0..3 V0..3 X0..3.
    const __m256i split = _mm256_setr_epi8(2, 6, 10, 14, 1, 5, 9, 13, 0, 4, 8, 12, 3, 7, 11, 15,  //
                                           2, 6, 10, 14, 1, 5, 9, 13, 0, 4, 8, 12, 3, 7, 11, 15);
    std::size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x));
        const __m256i planes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(px, split), c.order);
        const __m128i lo = _mm256_castsi256_si128(planes);   // Y0..7, U0..7
        const __m128i hi = _mm256_extracti128_si256(planes, 1);  // V0..7, X0..7
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y + x), lo);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x), _mm_unpackhi_epi64(lo, lo));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x), hi);
    }
    vuyx_row_scalar(src, x, width, y, u, v);
}

// Whole pictures, so that no vector value crosses into code built without AVX2.
SV_AVX2 void i444_picture_avx2(const std::uint8_t* data, std::size_t w, std::size_t h,
                               std::size_t stride, YuvImage& out) {
    const Avx2Consts c = avx2_consts();
    for (std::size_t r = 0; r < h; ++r) {
        i444_row_avx2(data + r * stride, w, out.y.data() + r * w, out.u.data() + r * w,
                      out.v.data() + r * w, c);
    }
}

SV_AVX2 void nv12_picture_avx2(const std::uint8_t* data, std::size_t w, std::size_t h,
                               std::size_t stride, Nv12Planes& out) {
    const Avx2Consts c = avx2_consts();
    const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    // Two luma rows and then their chroma row, so the chroma pass reads rows still in cache.
    for (std::size_t i = 0; i < ch; ++i) {
        const std::uint8_t* row0 = data + 2 * i * stride;
        const std::uint8_t* row1 = 2 * i + 1 < h ? row0 + stride : nullptr;
        std::uint8_t* uv = out.uv_plane.data() + 2 * i * cw;
        std::size_t done = 0;
        luma_row_avx2(row0, w, out.y_plane.data() + 2 * i * w, c);
        if (row1 != nullptr) {
            luma_row_avx2(row1, w, out.y_plane.data() + (2 * i + 1) * w, c);
            done = chroma_row_avx2(row0, row1, w / 2, uv, c);
        }
        chroma_row_scalar(row0, row1, w, done, cw, uv);
    }
}

SV_AVX2 void vuyx_picture_avx2(const std::uint8_t* data, std::size_t w, std::size_t h,
                               std::size_t stride, YuvImage& out) {
    const Avx2Consts c = avx2_consts();
    for (std::size_t r = 0; r < h; ++r) {
        vuyx_row_avx2(data + r * stride, w, out.y.data() + r * w, out.u.data() + r * w,
                      out.v.data() + r * w, c);
    }
}

bool cpu_has_avx2() noexcept {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// ---- AVX-512 rows ------------------------------------------------------------------------------
//
// Sixty-four pixels a step, sixteen to a register, one pixel per 32-bit lane. The pixel words
// are widened as in the AVX2 rows, but the two multiply-adds accumulate straight onto a constant
// with VNNI (vpdpwssd). That constant holds the rounding term and the output's offset shifted
// up by 16, so bits 16..23 of each lane are already the output byte: the true result always
// lies in 0..255, which keeps the whole sum inside 0..2^24. One byte permute over two registers
// (vpermt2b) then collects those bytes in pixel order, with no shifts, packs or offset adds.

#define SV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vnni")))

struct Avx512Consts {
    __m512i widen_bg, widen_rg;                  // pixel bytes to (B, G) and (R, G) words
    __m512i y_bg, y_rg, u_bg, u_rg, v_bg, v_rg;  // weights of those pairs
    __m512i round_y, round_c;                    // rounding term plus offset << 16
    __m512i pair, ones, two;                     // horizontal sums of the blocks' two pixels
    __m512i means_bg, means_rx, chroma_bg, chroma_rx;  // block means to (U, V) sums
    __m512i pick;  // byte 2 of each lane of two registers into bytes 0..31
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
    c.y_bg = _mm512_set1_epi64(word_pair(kYB, kYG / 2));
    c.y_rg = _mm512_set1_epi64(word_pair(kYR, kYG - kYG / 2));
    c.u_bg = _mm512_set1_epi64(word_pair(kUB, kUG));
    c.u_rg = _mm512_set1_epi64(word_pair(kUR, 0));
    c.v_bg = _mm512_set1_epi64(word_pair(kVB, kVG));
    c.v_rg = _mm512_set1_epi64(word_pair(kVR, 0));
    c.round_y = _mm512_set1_epi32(kRound + (16 << 16));
    c.round_c = _mm512_set1_epi32(kRound + (128 << 16));
    // Per lane of four pixels (two blocks): B0 B1 G0 G1 R0 R1 X0 X1 | B2 B3 G2 G3 R2 R3 X2 X3.
    c.pair = lanes_of(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
    c.ones = _mm512_set1_epi8(1);
    c.two = _mm512_set1_epi16(2);
    // Block mean words B G R X to (B, G, B, G) and (R, X, R, X): the first 32-bit lane of a
    // block gathers U, the second V.
    c.means_bg = lanes_of(_mm_setr_epi8(0, 1, 2, 3, 0, 1, 2, 3, 8, 9, 10, 11, 8, 9, 10, 11));
    c.means_rx = lanes_of(_mm_setr_epi8(4, 5, 6, 7, 4, 5, 6, 7, 12, 13, 14, 15, 12, 13, 14, 15));
    c.chroma_bg = _mm512_set1_epi64(static_cast<long long>(
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(word_pair(kVB, kVG))) << 32) |
        static_cast<std::uint32_t>(word_pair(kUB, kUG))));
    c.chroma_rx = _mm512_set1_epi64(static_cast<long long>(
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(word_pair(kVR, 0))) << 32) |
        static_cast<std::uint32_t>(word_pair(kUR, 0))));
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

SV_AVX512 inline __m512i weighted(__m512i bg, __m512i rg, __m512i w_bg, __m512i w_rg,
                                  __m512i start) {
    return _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(start, bg, w_bg), rg, w_rg);
}

// Lanes from..from+15 of an n-lane step as a load mask.
SV_AVX512 inline __mmask16 lane_mask(std::size_t n, std::size_t from) {
    if (n <= from) return 0;
    const std::size_t k = n - from;
    return k >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << k) - 1);
}
SV_AVX512 inline __mmask64 byte_mask(std::size_t n) {
    return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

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
SV_AVX512 inline void i444_step_avx512(const std::uint8_t* src, std::size_t n, std::uint8_t* y,
                                       std::uint8_t* u, std::uint8_t* v, const Avx512Consts& c) {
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

// n pixels of one row (or of a whole packed picture, read as one long row).
SV_AVX512 void i444_span_avx512(const std::uint8_t* src, std::size_t n, std::uint8_t* y,
                                std::uint8_t* u, std::uint8_t* v, const Avx512Consts& c) {
    std::size_t x = 0;
    for (; x + 64 <= n; x += 64) i444_step_avx512<true>(src + 4 * x, 64, y + x, u + x, v + x, c);
    if (x < n) i444_step_avx512<false>(src + 4 * x, n - x, y + x, u + x, v + x, c);
}

template <bool Whole>
SV_AVX512 inline void luma_step_avx512(const std::uint8_t* src, std::size_t n, std::uint8_t* y,
                                       const Avx512Consts& c) {
    __m512i ys[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const __m512i px = load16<Whole>(src, n, 16 * static_cast<std::size_t>(k));
        ys[k] = weighted(_mm512_shuffle_epi8(px, c.widen_bg), _mm512_shuffle_epi8(px, c.widen_rg),
                         c.y_bg, c.y_rg, c.round_y);
    }
    store64<Whole>(y, n, bytes_of(ys, c));
}

// Two rows at once: both rows' luma and, from the same registers, the chroma of the pixel
// pairs' 2 x 2 blocks, so every pixel is loaded once. A step of n pixels writes n luma bytes
// per row and the U, V pairs of its n / 2 whole blocks.
template <bool Whole>
SV_AVX512 inline void nv12_step_avx512(const std::uint8_t* r0, const std::uint8_t* r1,
                                       std::size_t n, std::uint8_t* y0, std::uint8_t* y1,
                                       std::uint8_t* uv, const Avx512Consts& c) {
    __m512i l0[4], l1[4], ch[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const std::size_t from = 16 * static_cast<std::size_t>(k);
        const __m512i a = load16<Whole>(r0, n, from);
        const __m512i b = load16<Whole>(r1, n, from);
        l0[k] = weighted(_mm512_shuffle_epi8(a, c.widen_bg), _mm512_shuffle_epi8(a, c.widen_rg),
                         c.y_bg, c.y_rg, c.round_y);
        l1[k] = weighted(_mm512_shuffle_epi8(b, c.widen_bg), _mm512_shuffle_epi8(b, c.widen_rg),
                         c.y_bg, c.y_rg, c.round_y);
        // Words B, G, R, X of each block's four-pixel sum, then the means rounded half up.
        const __m512i sums =
            _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(a, c.pair), c.ones),
                             _mm512_maddubs_epi16(_mm512_shuffle_epi8(b, c.pair), c.ones));
        const __m512i means = _mm512_srli_epi16(_mm512_add_epi16(sums, c.two), 2);
        ch[k] = weighted(_mm512_shuffle_epi8(means, c.means_bg),
                         _mm512_shuffle_epi8(means, c.means_rx), c.chroma_bg, c.chroma_rx,
                         c.round_c);
    }
    store64<Whole>(y0, n, bytes_of(l0, c));
    store64<Whole>(y1, n, bytes_of(l1, c));
    store64<Whole>(uv, n & ~std::size_t{1}, bytes_of(ch, c));
}

SV_AVX512 void i444_picture_avx512(const std::uint8_t* data, std::size_t w, std::size_t h,
                                   std::size_t stride, YuvImage& out) {
    const Avx512Consts c = avx512_consts();
    if (stride == 4 * w) {
        i444_span_avx512(data, w * h, out.y.data(), out.u.data(), out.v.data(), c);
        return;
    }
    for (std::size_t r = 0; r < h; ++r) {
        i444_span_avx512(data + r * stride, w, out.y.data() + r * w, out.u.data() + r * w,
                         out.v.data() + r * w, c);
    }
}

SV_AVX512 void nv12_picture_avx512(const std::uint8_t* data, std::size_t w, std::size_t h,
                                   std::size_t stride, Nv12Planes& out) {
    const Avx512Consts c = avx512_consts();
    const std::size_t cw = (w + 1) / 2;
    std::uint8_t* const luma = out.y_plane.data();
    std::size_t i = 0;
    for (; 2 * i + 1 < h; ++i) {
        const std::uint8_t* r0 = data + 2 * i * stride;
        const std::uint8_t* r1 = r0 + stride;
        std::uint8_t* y0 = luma + 2 * i * w;
        std::uint8_t* y1 = y0 + w;
        std::uint8_t* uv = out.uv_plane.data() + 2 * i * cw;
        std::size_t x = 0;
        for (; x + 64 <= w; x += 64) {
            nv12_step_avx512<true>(r0 + 4 * x, r1 + 4 * x, 64, y0 + x, y1 + x, uv + x, c);
        }
        if (x < w) nv12_step_avx512<false>(r0 + 4 * x, r1 + 4 * x, w - x, y0 + x, y1 + x, uv + x, c);
        // The one-column block of an odd width.
        chroma_row_scalar(r0, r1, w, w / 2, cw, uv);
    }
    if (2 * i < h) {  // the last row of an odd height: blocks of one row
        const std::uint8_t* r0 = data + 2 * i * stride;
        std::uint8_t* y0 = luma + 2 * i * w;
        std::size_t x = 0;
        for (; x + 64 <= w; x += 64) luma_step_avx512<true>(r0 + 4 * x, 64, y0 + x, c);
        if (x < w) luma_step_avx512<false>(r0 + 4 * x, w - x, y0 + x, c);
        chroma_row_scalar(r0, nullptr, w, 0, cw, out.uv_plane.data() + 2 * i * cw);
    }
}

bool cpu_has_avx512() noexcept {
    static const bool has = __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi") &&
                            __builtin_cpu_supports("avx512vnni");
    return has;
}
#else
bool cpu_has_avx2() noexcept { return false; }
bool cpu_has_avx512() noexcept { return false; }
#endif

// The kernel a call runs: Auto picks the widest this processor has.
YuvKernel resolve(YuvKernel kernel) {
    if (kernel == YuvKernel::Auto) {
        return cpu_has_avx512() ? YuvKernel::Avx512
               : cpu_has_avx2() ? YuvKernel::Avx2
                                : YuvKernel::Scalar;
    }
    if (kernel == YuvKernel::Avx512 && !cpu_has_avx512()) return resolve(YuvKernel::Auto);
    if (kernel == YuvKernel::Avx2 && !cpu_has_avx2()) return YuvKernel::Scalar;
    return kernel;
}

// The unpacking has no AVX-512 rows: it is a plain byte split that AVX2 already keeps at
// memory speed, and every AVX-512 processor runs AVX2.
[[maybe_unused]] bool use_avx2(YuvKernel kernel) {
    const YuvKernel k = resolve(kernel);
    return k == YuvKernel::Avx2 || k == YuvKernel::Avx512;
}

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
bool check_picture(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                   std::size_t stride, std::size_t& row_bytes, std::size_t& plane) {
    row_bytes = std::size_t{width} * 4;
    plane = std::size_t{width} * height;
    return rows_fit(data.size(), row_bytes, height, stride);
}

using Row444 = void (*)(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*,
                       std::uint8_t*, std::uint8_t*);
using Picture444 = void (*)(const std::uint8_t*, std::size_t, std::size_t, std::size_t,
                            YuvImage&);

#if SV_YUV_X86
#define SV_IF_X86(expr) (expr)
#else
#define SV_IF_X86(expr) nullptr
#endif

// A conversion into three full-size planes: the vector picture loop when given, else the
// scalar rows.
bool planes_444(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                std::size_t stride, YuvImage& out, Row444 scalar_row, Picture444 vector_picture) {
    std::size_t row_bytes = 0, plane = 0;
    if (!check_picture(data, width, height, stride, row_bytes, plane)) return false;
    prepare_i444(out, width, height, plane);
    const std::size_t w = width;
    if (vector_picture != nullptr) {
        vector_picture(data.data(), w, height, stride, out);
        return true;
    }
    for (std::size_t r = 0; r < height; ++r) {
        scalar_row(data.data() + r * stride, 0, w, out.y.data() + r * w, out.u.data() + r * w,
                   out.v.data() + r * w);
    }
    return true;
}

[[noreturn]] void rows_outside(const char* what) {
    throw std::out_of_range(std::string(what) + ": a row lies outside the picture data");
}

}  // namespace

bool yuv_kernel_available(YuvKernel kernel) noexcept {
    switch (kernel) {
        case YuvKernel::Avx2: return cpu_has_avx2();
        case YuvKernel::Avx512: return cpu_has_avx512();
        default: return true;
    }
}

bool bgra_to_i444_into(std::span<const std::uint8_t> data, std::uint32_t width,
                       std::uint32_t height, std::size_t stride, YuvImage& out,
                       [[maybe_unused]] YuvKernel kernel) {
    Picture444 vector_picture = nullptr;
#if SV_YUV_X86
    switch (resolve(kernel)) {
        case YuvKernel::Avx512: vector_picture = i444_picture_avx512; break;
        case YuvKernel::Avx2: vector_picture = i444_picture_avx2; break;
        default: break;
    }
#endif
    return planes_444(data, width, height, stride, out, i444_row_scalar, vector_picture);
}

YuvImage bgra_to_i444(std::span<const std::uint8_t> data, std::uint32_t width,
                      std::uint32_t height, std::size_t stride) {
    YuvImage out;
    if (!bgra_to_i444_into(data, width, height, stride, out)) rows_outside("bgra_to_i444");
    return out;
}

bool bgra_to_nv12_into(std::span<const std::uint8_t> data, std::uint32_t width,
                       std::uint32_t height, std::size_t stride, Nv12Planes& out,
                       [[maybe_unused]] YuvKernel kernel) {
    std::size_t row_bytes = 0, plane = 0;
    if (!check_picture(data, width, height, stride, row_bytes, plane)) return false;
    const std::size_t w = width, h = height;
    const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    out.y_plane.resize(plane);
    out.uv_plane.resize(2 * cw * ch);
#if SV_YUV_X86
    switch (resolve(kernel)) {
        case YuvKernel::Avx512: nv12_picture_avx512(data.data(), w, h, stride, out); return true;
        case YuvKernel::Avx2: nv12_picture_avx2(data.data(), w, h, stride, out); return true;
        default: break;
    }
#endif
    for (std::size_t r = 0; r < h; ++r) {
        luma_row_scalar(data.data() + r * stride, 0, w, out.y_plane.data() + r * w);
    }
    for (std::size_t i = 0; i < ch; ++i) {
        const std::uint8_t* row0 = data.data() + 2 * i * stride;
        const std::uint8_t* row1 = 2 * i + 1 < h ? row0 + stride : nullptr;
        chroma_row_scalar(row0, row1, w, 0, cw, out.uv_plane.data() + 2 * i * cw);
    }
    return true;
}

Nv12Planes bgra_to_nv12(std::span<const std::uint8_t> data, std::uint32_t width,
                        std::uint32_t height, std::size_t stride) {
    Nv12Planes out;
    if (!bgra_to_nv12_into(data, width, height, stride, out)) rows_outside("bgra_to_nv12");
    return out;
}

bool unpack_vuyx_to_i444_into(std::span<const std::uint8_t> data, std::uint32_t width,
                              std::uint32_t height, std::size_t stride, YuvImage& out,
                              [[maybe_unused]] YuvKernel kernel) {
    return planes_444(data, width, height, stride, out, vuyx_row_scalar,
                      SV_IF_X86(use_avx2(kernel) ? vuyx_picture_avx2 : nullptr));
}

YuvImage unpack_vuyx_to_i444(std::span<const std::uint8_t> data, std::uint32_t width,
                             std::uint32_t height, std::size_t stride) {
    YuvImage out;
    if (!unpack_vuyx_to_i444_into(data, width, height, stride, out)) {
        rows_outside("unpack_vuyx_to_i444");
    }
    return out;
}

bool copy_plane_rows_into(std::span<const std::uint8_t> data, std::size_t row_bytes,
                          std::size_t rows, std::size_t stride, std::vector<std::uint8_t>& out) {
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

std::vector<std::uint8_t> copy_plane_rows(std::span<const std::uint8_t> data,
                                          std::size_t row_bytes, std::size_t rows,
                                          std::size_t stride) {
    std::vector<std::uint8_t> out;
    if (!copy_plane_rows_into(data, row_bytes, rows, stride, out)) rows_outside("copy_plane_rows");
    return out;
}

}  // namespace sv::capture
