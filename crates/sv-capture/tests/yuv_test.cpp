/*
 * Checks the BGRA to 4:4:4 and NV12 converters, the VUYX unpacker and the plane row copier, kernel
 * by kernel, against slow reference code written here. Pictures are built as plain byte vectors,
 * either uniform or random from a fixed seed; ref_yuv turns one colour into Y, U and V, and
 * ref_i444 and ref_nv12 build whole planes from it for byte-for-byte comparison. Most tests loop
 * over kernels(), which leaves out vector kernels that are not available. The global allocation
 * functions are replaced for the whole test program, so that the last test can count allocations
 * between two switches of a thread-local flag.
 */
#include "sv-capture/yuv.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "sv-capture/synthetic.hpp"

// Counts heap allocations made by the current thread while counting is on.
namespace {
thread_local bool g_counting = false;
// Turning counting on or off leaves this total as it is, so a measurement has to zero it first and
// may read it after counting has stopped.
thread_local std::size_t g_allocations = 0;
}  // namespace

// Replacing the global operator reaches std::vector too, because its default allocator gets memory
// here. That is how growth inside a converter becomes visible to the test.
void* operator new(std::size_t size) {
    if (g_counting) ++g_allocations;
    // malloc(0) may return null, which would look like a failed allocation, so a request for zero
    // bytes asks for one.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory comes from malloc in the operator new above, so both delete forms must hand it to free.
// The sized form is replaced as well because the compiler may call either.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace sv::capture {
namespace {

using sv::media::ChromaFormat;
using sv::media::Nv12Planes;
using sv::media::YuvImage;
using Bytes = std::vector<std::uint8_t>;

// ---- reference: the BT.709 formulas written out with floor division ----------------------

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // C++ division truncates toward zero, while the formulas need rounding toward minus infinity.
    // For -7 / 2 the quotient is -3 with remainder -1; the signs differ, so the next line lowers
    // it to -4. Exact quotients are left alone.
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Holds plain ints, so a reference value is compared before any narrowing to a byte could hide one
// that is out of range.
struct Yuv {
    int y, u, v;
    friend bool operator==(const Yuv&, const Yuv&) = default;
};

// The weights are scaled by 65536, and adding 32768 before the floor division rounds to nearest.
// White gives 56284 * 255 + 32768 = 14385188, which floors to 219, and 16 more makes 235.
Yuv ref_yuv(int r, int g, int b) {
    const auto y = floor_div(11966LL * r + 40254LL * g + 4064LL * b + 32768, 65536) + 16;
    // Negative sums are why the division must floor. Pure green gives -22189 * 255 + 32768 =
    // -5625427, about -85.84 after division: floor gives -86 and U = 42, truncation would give 43.
    const auto u = floor_div(-6596LL * r - 22189LL * g + 28785LL * b + 32768, 65536) + 128;
    // The V weights add up to 1 and the U weights to 0, so a grey adds at most 255 to the 32768.
    // That still floors to 0 and leaves both chroma values at 128.
    const auto v = floor_div(28785LL * r - 26145LL * g - 2639LL * b + 32768, 65536) + 128;
    return {static_cast<int>(y), static_cast<int>(u), static_cast<int>(v)};
}

int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Builds tightly packed planes, w bytes per row, whatever the input stride is. Only the size and
// the planes are filled in, so callers compare those and not the other fields.
YuvImage ref_i444(const Bytes& d, std::uint32_t w, std::uint32_t h, std::size_t stride) {
    YuvImage out;
    out.width = w;
    out.height = h;
    // Widening w first makes the product a size_t, so it cannot wrap at 32 bits.
    out.y.assign(std::size_t{w} * h, 0);
    out.u = out.y;
    out.v = out.y;
    for (std::size_t r = 0; r < h; ++r) {
        for (std::size_t x = 0; x < w; ++x) {
            // Pixels lie in memory as B, G, R, X, hence the reversed indices in the call below.
            // The unchecked index relies on the data holding (h - 1) * stride + 4 * w bytes.
            const std::uint8_t* p = &d[r * stride + 4 * x];
            const Yuv c = ref_yuv(p[2], p[1], p[0]);
            // For byte input the formula stays within 16..235 for Y and 16..240 for U and V, so
            // these casts lose nothing.
            out.y[r * w + x] = static_cast<std::uint8_t>(c.y);
            out.u[r * w + x] = static_cast<std::uint8_t>(c.u);
            out.v[r * w + x] = static_cast<std::uint8_t>(c.v);
        }
    }
    return out;
}

// Luma is taken unchanged from the 4:4:4 reference. Chroma is computed from the mean colour of
// each 2 x 2 block, not by averaging the U and V values that ref_i444 has already rounded.
Nv12Planes ref_nv12(const Bytes& d, std::uint32_t w, std::uint32_t h, std::size_t stride) {
    Nv12Planes out;
    const YuvImage full = ref_i444(d, w, h, stride);
    out.y_plane = full.y;
    // Rounding up gives an odd last column or row its own chroma sample: a 3 x 3 picture has 2 x 2
    // samples, or 8 interleaved bytes.
    const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    out.uv_plane.assign(2 * cw * ch, 0);
    for (std::size_t i = 0; i < ch; ++i) {
        for (std::size_t j = 0; j < cw; ++j) {
            int sr = 0, sg = 0, sb = 0, k = 0;
            // The extra bounds on y and x cut blocks at the right and bottom edges, so k ends as
            // 1, 2 or 4 and is never zero.
            for (std::size_t y = 2 * i; y < 2 * i + 2 && y < h; ++y) {
                for (std::size_t x = 2 * j; x < 2 * j + 2 && x < w; ++x) {
                    const std::uint8_t* p = &d[y * stride + 4 * x];
                    sb += p[0];
                    sg += p[1];
                    sr += p[2];
                    ++k;
                }
            }
            // Adding k / 2 rounds the mean half up. Blues 101, 101, 102, 102 sum to 406, and (406
            // + 2) / 4 = 102. With a single pixel k / 2 is 0 and the colour passes unchanged.
            const Yuv c = ref_yuv((sr + k / 2) / k, (sg + k / 2) / k, (sb + k / 2) / k);
            // Samples are interleaved with U at the even byte and V right after it, so sample (i,
            // j) starts at 2 * (i * cw + j).
            out.uv_plane[2 * (i * cw + j)] = static_cast<std::uint8_t>(clamp255(c.u));
            out.uv_plane[2 * (i * cw + j) + 1] = static_cast<std::uint8_t>(clamp255(c.v));
        }
    }
    return out;
}

Bytes random_picture(std::mt19937& rng, std::uint32_t w, std::uint32_t h, std::size_t stride) {
    // The last row gets no padding, so the vector ends with the final pixel: 3 x 3 with stride 16
    // makes 2 * 16 + 12 = 44 bytes. The test for h == 0 keeps the unsigned h - 1 from wrapping.
    Bytes d(stride * (h == 0 ? 0 : h - 1) + 4 * std::size_t{w});
    std::uniform_int_distribution<int> byte(0, 255);
    // A mix of uniform noise and extremes, so saturation and the weights' signs are covered.
    for (auto& b : d) {
        // The first draw only picks the kind of byte: 20 of its 256 values force 0, another 20
        // force 255, and the rest take a second, independent draw.
        const int pick = byte(rng);
        b = static_cast<std::uint8_t>(pick < 20 ? 0 : pick > 235 ? 255 : byte(rng));
    }
    return d;
}

// Takes the colour as r, g, b but stores it as B, G, R, X, in rows without padding, so callers
// pass a stride of 4 * w.
Bytes uniform_picture(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Bytes d(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < d.size(); i += 4) {
        d[i] = b;
        d[i + 1] = g;
        d[i + 2] = r;
        d[i + 3] = 0x77;  // never read
    }
    return d;
}

// Scalar and Auto are listed unconditionally; the vector kernels are added only when
// yuv_kernel_available says so. The tests therefore cover different kernels on different machines.
std::vector<YuvKernel> kernels() {
    std::vector<YuvKernel> ks{YuvKernel::Scalar, YuvKernel::Auto};
    for (YuvKernel k : {YuvKernel::Avx2, YuvKernel::Avx2Vnni, YuvKernel::Avx512})
        if (yuv_kernel_available(k)) ks.push_back(k);
    return ks;
}

const char* kernel_name(YuvKernel k) {
    switch (k) {
        case YuvKernel::Auto:
            return "auto";
        case YuvKernel::Scalar:
            return "scalar";
        case YuvKernel::Avx2:
            return "avx2";
        case YuvKernel::Avx512:
            return "avx512";
        case YuvKernel::Avx2Vnni:
            return "avx2-vnni";
    }
    // Reached only for a value that no case names; it gives the function a result on that path
    // too.
    return "?";
}

// want holds Y, U and V in that order and applies to every pixel and every chroma sample of a
// picture in this one colour.
struct ColourCase {
    const char* name;
    std::uint8_t r, g, b;
    Yuv want;
};

// These expected values are written as literals instead of being taken from ref_yuv, so they check
// the reference as well as the kernels.
const ColourCase COLOURS[] = {
    {"black", 0, 0, 0, {16, 128, 128}},       {"white", 255, 255, 255, {235, 128, 128}},
    {"grey", 128, 128, 128, {126, 128, 128}}, {"red", 255, 0, 0, {63, 102, 240}},
    {"green", 0, 255, 0, {173, 42, 26}},      {"blue", 0, 0, 255, {32, 240, 118}},
    {"yellow", 255, 255, 0, {219, 16, 138}},
};

TEST(Yuv, PureColoursGiveTheirBt709LimitedRangeValues) {
    for (const auto& c : COLOURS) {
        SCOPED_TRACE(c.name);
        // The other tests trust ref_yuv, so it is held against the literals before any kernel is.
        EXPECT_EQ(ref_yuv(c.r, c.g, c.b), c.want) << "reference formula";
        // 37 x 3 covers vector steps and a scalar tail on every kernel.
        const Bytes pic = uniform_picture(37, 3, c.r, c.g, c.b);
        for (YuvKernel k : kernels()) {
            SCOPED_TRACE(kernel_name(k));
            YuvImage img;
            ASSERT_TRUE(bgra_to_i444_into(pic, 37, 3, 37 * 4, img, k));
            for (std::size_t i = 0; i < img.y.size(); ++i) {
                ASSERT_EQ((Yuv{img.y[i], img.u[i], img.v[i]}), c.want) << "pixel " << i;
            }
            // In a picture of one colour every block mean is that colour, even in the edge blocks
            // of one or two pixels, so NV12 must give the same U and V as 4:4:4.
            Nv12Planes nv;
            ASSERT_TRUE(bgra_to_nv12_into(pic, 37, 3, 37 * 4, nv, k));
            for (std::uint8_t y : nv.y_plane) ASSERT_EQ(y, c.want.y);
            for (std::size_t i = 0; i < nv.uv_plane.size(); i += 2) {
                ASSERT_EQ(nv.uv_plane[i], c.want.u);
                ASSERT_EQ(nv.uv_plane[i + 1], c.want.v);
            }
        }
    }
}

TEST(Yuv, GreyAlwaysHasNeutralChroma) {
    for (int v = 0; v < 256; ++v) {
        const Yuv c = ref_yuv(v, v, v);
        ASSERT_EQ(c.u, 128);
        ASSERT_EQ(c.v, 128);
    }
    // One row with all 256 greys places each at a different x, so both vector steps and their
    // lanes see varying values. The fourth byte stays 0.
    Bytes ramp(256 * 4);
    for (int v = 0; v < 256; ++v) {
        ramp[4 * v] = ramp[4 * v + 1] = ramp[4 * v + 2] = static_cast<std::uint8_t>(v);
    }
    for (YuvKernel k : kernels()) {
        YuvImage img;
        ASSERT_TRUE(bgra_to_i444_into(ramp, 256, 1, 1024, img, k));
        for (int v = 0; v < 256; ++v) {
            EXPECT_EQ(img.u[v], 128) << kernel_name(k) << " grey " << v;
            EXPECT_EQ(img.v[v], 128) << kernel_name(k) << " grey " << v;
            EXPECT_EQ(img.y[v], ref_yuv(v, v, v).y);
        }
    }
}

TEST(Yuv, ValueFormsDescribeTheirImages) {
    // The colour does not matter here: the checks look only at sizes and descriptive fields, and 5
    // x 3 must give 15 bytes in each 4:4:4 plane.
    const Bytes pic = uniform_picture(5, 3, 1, 2, 3);
    const YuvImage img = bgra_to_i444(pic, 5, 3, 20);
    EXPECT_EQ(img.width, 5u);
    EXPECT_EQ(img.height, 3u);
    EXPECT_EQ(img.chroma, ChromaFormat::Yuv444);
    EXPECT_EQ(img.format_flag, 0);
    EXPECT_EQ(img.y.size(), 15u);
    EXPECT_EQ(img.u.size(), 15u);
    EXPECT_EQ(img.v.size(), 15u);
    // The same bytes are simply read as V, U, Y, X this time; the unpacker must describe its image
    // in the same way as the converter.
    const YuvImage unpacked = unpack_vuyx_to_i444(pic, 5, 3, 20);
    EXPECT_EQ(unpacked.chroma, ChromaFormat::Yuv444);
    EXPECT_EQ(unpacked.format_flag, 0);
    EXPECT_EQ(unpacked.width, 5u);
}

// The tests derive the stride as 4 * w + pad, so pad 0 means packed rows.
struct SizeCase {
    std::uint32_t w, h;
    std::size_t pad;  // bytes after each row
};

// Widths sit just below, at and just above 16, 32 and 64, where a vector loop hands over to its
// tail. Odd widths and heights give the cut-off chroma blocks.
const SizeCase SIZES[] = {
    {1, 1, 0},   {2, 2, 4},  {3, 3, 0},  {15, 3, 12}, {16, 2, 0},   {17, 5, 4},     {31, 7, 0}, {32, 4, 8},
    {33, 9, 60}, {48, 6, 0}, {63, 1, 0}, {64, 4, 4},  {127, 13, 0}, {200, 101, 36}, {1, 17, 8}, {16, 16, 0},
};

TEST(Yuv, EveryKernelGivesTheFormulaBytesForOddSizesAndStrides) {
    // The fixed seed makes a failing picture come back on the next run. All sizes draw from one
    // generator, so adding or moving an entry in SIZES changes the pictures that follow it.
    std::mt19937 rng(20240611);
    for (const auto& s : SIZES) {
        const std::size_t stride = 4 * std::size_t{s.w} + s.pad;
        const Bytes pic = random_picture(rng, s.w, s.h, stride);
        // References are computed once per picture and shared by the kernels, so agreeing with
        // them also means that the kernels agree with one another.
        const YuvImage want444 = ref_i444(pic, s.w, s.h, stride);
        const Nv12Planes want12 = ref_nv12(pic, s.w, s.h, stride);
        for (YuvKernel k : kernels()) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " stride " << stride << " " << kernel_name(k));
            YuvImage img;
            ASSERT_TRUE(bgra_to_i444_into(pic, s.w, s.h, stride, img, k));
            EXPECT_EQ(img.y, want444.y);
            EXPECT_EQ(img.u, want444.u);
            EXPECT_EQ(img.v, want444.v);
            Nv12Planes nv;
            ASSERT_TRUE(bgra_to_nv12_into(pic, s.w, s.h, stride, nv, k));
            EXPECT_EQ(nv.y_plane, want12.y_plane);
            EXPECT_EQ(nv.uv_plane, want12.uv_plane);
        }
    }
}

// Row cuts of a picture of height h: three bands of whole row pairs (one may be empty), a last
// band of one row pair or the odd last row, and one band of every row. NV12 takes these; 4:4:4
// also takes the odd cuts.
std::vector<std::vector<std::uint32_t>> band_cuts(std::uint32_t h, bool odd_cuts) {
    // With h = 13 there are ch = 7 chroma rows. The first cut is 0, 4, 8, 13 and the second 0, 12,
    // 13, so inner bounds are even and only the final one may be odd.
    const std::uint32_t ch = (h + 1) / 2;
    std::vector<std::vector<std::uint32_t>> cuts{{0, 2 * (ch / 3), 2 * (2 * ch / 3), h}, {0, 2 * ((h - 1) / 2), h}};
    // Starting a band at row 1 splits a pair of rows that share chroma, which is possible only in
    // 4:4:4. For h = 13 this cut is 0, 1, 7, 13.
    if (odd_cuts && h >= 3) cuts.push_back({0, 1, h / 2 + 1, h});
    for (auto& c : cuts) {
        // No bound may exceed h, because the band converters refuse an end past the last row.
        for (auto& row : c) row = std::min(row, h);
    }
    return cuts;
}

// Every byte outside rows first..end of each plane still holds the sentinel, every byte inside
// equals the reference's.
template <class Plane>
void expect_only_band_written(const Plane& got, const Plane& want, std::size_t row_bytes, std::size_t first,
                              std::size_t end, std::uint8_t sentinel, const char* plane) {
    // A fatal assertion in a helper leaves only the helper, so the calling test goes on. Here it
    // keeps the loop from indexing past a plane of the wrong size.
    ASSERT_EQ(got.size(), want.size()) << plane;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Planes are packed, so the row follows from the byte index alone. row_bytes is the
        // plane's own row length: w for Y, U and V in 4:4:4, but twice the chroma width for the
        // interleaved plane.
        const std::size_t row = i / row_bytes;
        const bool inside = row >= first && row < end;
        if (inside ? got[i] != want[i] : got[i] != sentinel) {
            ADD_FAILURE() << plane << ": byte " << i << " (row " << row << ") is " << int{got[i]}
                          << (inside ? ", not the whole conversion's byte" : ", outside the band, overwritten");
            // One report per plane is enough; a misplaced band would otherwise flood the log with
            // a failure for each byte.
            return;
        }
    }
}

TEST(Yuv, BandsConvertedApartGiveTheWholePicturesBytesAndWriteOnlyTheirOwnRows) {
    std::mt19937 rng(20261216);
    // 0xEE is 238, above the highest luma value of 235, so a luma byte that a band failed to write
    // cannot pass for a right one. Chroma reaches 240 and can equal it by chance.
    constexpr std::uint8_t SENTINEL = 0xEE;
    for (const auto& s : SIZES) {
        // A single row offers no place to cut.
        if (s.h < 2) continue;
        const std::size_t stride = 4 * std::size_t{s.w} + s.pad;
        const std::size_t cw = (s.w + 1) / 2;
        const Bytes pic = random_picture(rng, s.w, s.h, stride);
        const YuvImage want444 = ref_i444(pic, s.w, s.h, stride);
        const Nv12Planes want12 = ref_nv12(pic, s.w, s.h, stride);
        for (YuvKernel k : kernels()) {
            for (const bool nv12 : {true, false}) {
                // The odd cuts are asked for only in the 4:4:4 pass, since NV12 refuses a band
                // that starts in the middle of a row pair.
                for (const auto& cut : band_cuts(s.h, !nv12)) {
                    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " stride " << stride << " "
                                                    << kernel_name(k) << (nv12 ? " NV12" : " 4:4:4") << " cut at "
                                                    << testing::PrintToString(cut));
                    // Each band alone on sentinel planes: its own rows right, nothing else touched.
                    for (std::size_t b = 0; b + 1 < cut.size(); ++b) {
                        if (nv12) {
                            Nv12Planes nv;
                            // The order matters: preparing sizes the planes, the fills then mark
                            // every byte, and the band call writes into planes that must already
                            // have the right size.
                            ASSERT_TRUE(prepare_nv12_planes(pic, s.w, s.h, stride, nv));
                            std::fill(nv.y_plane.begin(), nv.y_plane.end(), SENTINEL);
                            std::fill(nv.uv_plane.begin(), nv.uv_plane.end(), SENTINEL);
                            ASSERT_TRUE(bgra_to_nv12_rows_into(pic, s.w, s.h, stride, cut[b], cut[b + 1], nv, k));
                            expect_only_band_written(nv.y_plane, want12.y_plane, s.w, cut[b], cut[b + 1], SENTINEL,
                                                     "Y");
                            // Luma rows map to chroma rows by halving, with the end rounded up so
                            // that an odd last row keeps its sample. Rows 8..13 of a 13-row
                            // picture own chroma rows 4..7.
                            expect_only_band_written(nv.uv_plane, want12.uv_plane, 2 * cw, cut[b] / 2,
                                                     (cut[b + 1] + 1) / 2, SENTINEL, "UV");
                        } else {
                            YuvImage img;
                            ASSERT_TRUE(prepare_i444_image(pic, s.w, s.h, stride, img));
                            for (auto* plane : {&img.y, &img.u, &img.v}) {
                                std::fill(plane->begin(), plane->end(), SENTINEL);
                            }
                            ASSERT_TRUE(bgra_to_i444_rows_into(pic, s.w, s.h, stride, cut[b], cut[b + 1], img, k));
                            expect_only_band_written(img.y, want444.y, s.w, cut[b], cut[b + 1], SENTINEL, "Y");
                            expect_only_band_written(img.u, want444.u, s.w, cut[b], cut[b + 1], SENTINEL, "U");
                            expect_only_band_written(img.v, want444.v, s.w, cut[b], cut[b + 1], SENTINEL, "V");
                        }
                    }
                    // All bands, last first, into one prepared picture: the whole conversion.
                    Nv12Planes nv;
                    // Both outputs are declared because the calls below choose between them at run
                    // time; only the one for the current format is prepared and checked.
                    YuvImage img;
                    ASSERT_TRUE(nv12 ? prepare_nv12_planes(pic, s.w, s.h, stride, nv)
                                     : prepare_i444_image(pic, s.w, s.h, stride, img));
                    // The condition tests b before lowering it, so the body runs from cut.size() -
                    // 2 down to 0 without the unsigned index wrapping. Going backwards shows that
                    // a band does not rely on the ones above it.
                    for (std::size_t b = cut.size() - 1; b-- > 0;) {
                        ASSERT_TRUE(nv12 ? bgra_to_nv12_rows_into(pic, s.w, s.h, stride, cut[b], cut[b + 1], nv, k)
                                         : bgra_to_i444_rows_into(pic, s.w, s.h, stride, cut[b], cut[b + 1], img, k));
                    }
                    if (nv12) {
                        EXPECT_EQ(nv.y_plane, want12.y_plane);
                        EXPECT_EQ(nv.uv_plane, want12.uv_plane);
                    } else {
                        EXPECT_EQ(img.y, want444.y);
                        EXPECT_EQ(img.u, want444.u);
                        EXPECT_EQ(img.v, want444.v);
                        // No whole-picture call has touched img, so these fields can only come
                        // from preparing it or from the band calls.
                        EXPECT_EQ(img.chroma, sv::media::ChromaFormat::Yuv444);
                        EXPECT_EQ(img.width, s.w);
                        EXPECT_EQ(img.height, s.h);
                    }
                }
            }
        }
    }
}

TEST(Yuv, BandsOutsideTheRulesAreRefusedWithoutTouchingAnything) {
    const std::uint32_t w = 8, h = 6;
    const std::size_t stride = 4 * w;
    std::mt19937 rng(6);
    const Bytes pic = random_picture(rng, w, h, stride);
    // Drops the last byte of the last row, leaving 191 of the 192 bytes that the picture needs.
    const Bytes short_by_one(pic.begin(), pic.end() - 1);
    // Gives one band and whether each format accepts it; the two differ only where a row pair
    // would be split.
    struct Case {
        const char* what;
        std::uint32_t first, end;
        bool nv12_ok, i444_ok;
    };
    // The picture has 6 rows, so an end of 5 is odd without being the last row and NV12 must
    // refuse it. An empty band is valid and reports success.
    const Case cases[] = {
        {"a band of the whole picture", 0, 6, true, true},
        {"an empty band", 4, 4, true, true},
        {"an odd first row", 1, 4, false, true},
        {"an odd end that is not the last row", 2, 5, false, true},
        {"an end past the last row", 4, 7, false, false},
        {"a first row after the end", 4, 2, false, false},
    };
    for (YuvKernel k : kernels()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << kernel_name(k));
            Nv12Planes nv;
            ASSERT_TRUE(prepare_nv12_planes(pic, w, h, stride, nv));
            // Marks the luma after preparing, so a refused call can be shown to have left it
            // alone. Accepted bands are checked only for their result here.
            std::fill(nv.y_plane.begin(), nv.y_plane.end(), 0xEE);
            EXPECT_EQ(bgra_to_nv12_rows_into(pic, w, h, stride, c.first, c.end, nv, k), c.nv12_ok);
            if (!c.nv12_ok) {
                EXPECT_EQ(nv.y_plane, Bytes(std::size_t{w} * h, 0xEE));
            }
            YuvImage img;
            ASSERT_TRUE(prepare_i444_image(pic, w, h, stride, img));
            std::fill(img.y.begin(), img.y.end(), 0xEE);
            EXPECT_EQ(bgra_to_i444_rows_into(pic, w, h, stride, c.first, c.end, img, k), c.i444_ok);
            if (!c.i444_ok) {
                EXPECT_EQ(img.y, Bytes(std::size_t{w} * h, 0xEE));
            }
        }
        // Planes not prepared for this picture's size, and data that lacks a row.
        Nv12Planes unprepared;
        unprepared.y_plane.assign(std::size_t{w} * h, 7);  // the right luma, no chroma
        EXPECT_FALSE(bgra_to_nv12_rows_into(pic, w, h, stride, 0, 2, unprepared, k));
        EXPECT_EQ(unprepared.y_plane, Bytes(std::size_t{w} * h, 7));
        YuvImage small;
        // Prepared for 5 rows, this image has 40 luma bytes where 48 are needed. Rows 0..2 would
        // fit, yet the call must refuse, because the planes have to match the whole picture.
        ASSERT_TRUE(prepare_i444_image(pic, w, h - 1, stride, small));
        EXPECT_FALSE(bgra_to_i444_rows_into(pic, w, h, stride, 0, 2, small, k));
        Nv12Planes nv;
        ASSERT_TRUE(prepare_nv12_planes(pic, w, h, stride, nv));
        const Nv12Planes before = nv;
        // The band 0..2 lies well inside the shortened data, but the input is checked against the
        // whole picture's size and not just the band's rows.
        EXPECT_FALSE(bgra_to_nv12_rows_into(short_by_one, w, h, stride, 0, 2, nv, k));
        EXPECT_EQ(nv.y_plane, before.y_plane);
        Nv12Planes kept;
        // A failed prepare must not even resize its output, so a one-byte plane serves as the
        // marker.
        kept.uv_plane = {9};
        EXPECT_FALSE(prepare_nv12_planes(short_by_one, w, h, stride, kept));
        EXPECT_EQ(kept.uv_plane, (Bytes{9}));
        YuvImage kept444;
        kept444.y = {9};
        EXPECT_FALSE(prepare_i444_image(short_by_one, w, h, stride, kept444));
        EXPECT_EQ(kept444.y, (Bytes{9}));
    }
}

// Every one of the 2^24 colours through every kernel, one strip of all blue and green values per
// red value, with X cycling so that no kernel can lean on it: the vector kernels regroup the
// formula's products, and only the whole colour cube shows that no regrouping changes a byte.
TEST(Yuv, EveryColourGivesTheFormulaBytes) {
    constexpr std::uint32_t SIDE = 256;
    // The vector kernels (the scalar one is the formula itself, checked on random pictures).
    std::vector<YuvKernel> ks;
    for (YuvKernel k : kernels()) {
        if (k != YuvKernel::Scalar && k != YuvKernel::Auto) ks.push_back(k);
    }
    // Without vector kernels the list would be empty and the test would pass without converting
    // anything, so the scalar kernel stands in.
    if (ks.empty()) ks.push_back(YuvKernel::Scalar);
    // One strip buffer is refilled for each red value, which keeps memory at 256 KiB instead of
    // holding all 2^24 pixels at once.
    Bytes pic(std::size_t{SIDE} * SIDE * 4);
    std::vector<Yuv> want(std::size_t{SIDE} * SIDE);
    std::vector<std::size_t> wrong(ks.size(), 0);
    std::vector<int> first_wrong(ks.size(), -1);  // (R << 16) | (G << 8) | B
    YuvImage img;
    for (int r = 0; r < 256; ++r) {
        for (std::size_t i = 0; i < want.size(); ++i) {
            // The index encodes the colour as i = g * 256 + b, so i = 515 is green 2 and blue 3.
            const int b = static_cast<int>(i % SIDE), g = static_cast<int>(i / SIDE);
            pic[4 * i] = static_cast<std::uint8_t>(b);
            pic[4 * i + 1] = static_cast<std::uint8_t>(g);
            pic[4 * i + 2] = static_cast<std::uint8_t>(r);
            pic[4 * i + 3] = static_cast<std::uint8_t>(b * 7 + g + r);
            want[i] = ref_yuv(r, g, b);
        }
        for (std::size_t k = 0; k < ks.size(); ++k) {
            ASSERT_TRUE(bgra_to_i444_into(pic, SIDE, SIDE, SIDE * 4, img, ks[k]));
            for (std::size_t i = 0; i < want.size(); ++i) {
                // Mismatches are counted instead of asserted one by one, as a broken kernel could
                // produce millions of messages.
                if (img.y[i] == want[i].y && img.u[i] == want[i].u && img.v[i] == want[i].v) continue;
                // Since i is below 2^16 and already equals (g << 8) | b, joining it with the
                // shifted red gives the packed colour. Red 1 with i = 515 becomes 0x010203.
                if (wrong[k]++ == 0) first_wrong[k] = (r << 16) | static_cast<int>(i);
            }
        }
    }
    for (std::size_t k = 0; k < ks.size(); ++k) {
        // The message is built only on failure, when first_wrong has been set, so the shifts never
        // decode the initial -1.
        EXPECT_EQ(wrong[k], 0u) << kernel_name(ks[k]) << ": first wrong colour (R, G, B) = (" << (first_wrong[k] >> 16)
                                << ", " << ((first_wrong[k] >> 8) & 255) << ", " << (first_wrong[k] & 255) << ")";
    }
}

// A picture whose last byte is the last readable byte before an inaccessible page, so a kernel
// that loads past the end of the data (a whole vector over a short tail) faults.
class GuardedPicture {
public:
    // Maps the pages, locks the last one and copies the pixels up against it. A failure in any
    // step returns early with size_ still 0, which callers must detect through ok().
    explicit GuardedPicture(const Bytes& pixels) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages and adds one more, so there is readable room before the data.
        // With 4096-byte pages, 68 bytes take 2 pages, plus the guard page mapped behind them.
        data_pages_ = (pixels.size() + page_ - 1) / page_ + 1;
        void* m = mmap(nullptr, (data_pages_ + 1) * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        base_ = static_cast<std::uint8_t*>(m);
        // base_ is already set at this point, so the destructor still unmaps the memory if
        // protecting the guard page fails.
        if (mprotect(base_ + data_pages_ * page_, page_, PROT_NONE) != 0) return;
        // Counts back from the guard so that the last pixel byte touches it: with 2 data pages of
        // 4096 bytes, 68 bytes start at offset 8124. The start is therefore often not aligned to a
        // vector.
        data_ = base_ + data_pages_ * page_ - pixels.size();
        std::copy(pixels.begin(), pixels.end(), data_);
        // Set last, because a nonzero size is what marks the picture as usable.
        size_ = pixels.size();
    }
    ~GuardedPicture() {
        // The length must include the guard page, as in the mmap call; a null base_ means that
        // nothing was mapped.
        if (base_ != nullptr) munmap(base_, (data_pages_ + 1) * page_);
    }
    // The object owns its mapping, and a copy would unmap the same pages a second time.
    GuardedPicture(const GuardedPicture&) = delete;
    GuardedPicture& operator=(const GuardedPicture&) = delete;
    // An empty picture also reports false, since its size is 0.
    bool ok() const { return size_ != 0; }
    // Points into the mapping, so the view must not outlive this object.
    std::span<const std::uint8_t> span() const { return {data_, size_}; }

private:
    std::size_t page_ = 0, data_pages_ = 0, size_ = 0;
    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
};

TEST(Yuv, NoKernelReadsPastTheLastRow) {
    std::mt19937 rng(404);
    // Widths around the vector steps, with the last row ending exactly at the guard.
    const SizeCase sizes[] = {{1, 1, 0},  {3, 3, 4},   {15, 2, 0},  {17, 3, 8},
                              {63, 3, 0}, {65, 2, 12}, {100, 5, 0}, {129, 4, 4}};
    for (const auto& s : sizes) {
        const std::size_t stride = 4 * std::size_t{s.w} + s.pad;
        // random_picture ends its data at the last pixel, without row padding, which puts that
        // pixel directly against the guard. Reading into the padding of earlier rows stays
        // possible.
        const Bytes pic = random_picture(rng, s.w, s.h, stride);
        const GuardedPicture guarded(pic);
        ASSERT_TRUE(guarded.ok());
        const YuvImage want444 = ref_i444(pic, s.w, s.h, stride);
        const Nv12Planes want12 = ref_nv12(pic, s.w, s.h, stride);
        for (YuvKernel k : kernels()) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " stride " << stride << " " << kernel_name(k));
            YuvImage img;
            ASSERT_TRUE(bgra_to_i444_into(guarded.span(), s.w, s.h, stride, img, k));
            EXPECT_EQ(img.y, want444.y);
            EXPECT_EQ(img.v, want444.v);
            Nv12Planes nv;
            ASSERT_TRUE(bgra_to_nv12_into(guarded.span(), s.w, s.h, stride, nv, k));
            EXPECT_EQ(nv.y_plane, want12.y_plane);
            EXPECT_EQ(nv.uv_plane, want12.uv_plane);
            ASSERT_TRUE(unpack_vuyx_to_i444_into(guarded.span(), s.w, s.h, stride, img, k));
            // In V, U, Y, X order the luma of the last pixel is the second byte from the end, so
            // this checks the pixel next to the guard.
            EXPECT_EQ(img.y.back(), pic[pic.size() - 2]);
        }
    }
}

// Compares each kernel with itself: a pixel's result must not depend on its position in the row or
// on its neighbours. Converted alone, a pixel can only go through the handling for short rows.
TEST(Yuv, SeventeenPixelsMatchSeventeenSinglePixelConversions) {
    std::mt19937 rng(17);
    const Bytes row = random_picture(rng, 17, 1, 68);
    for (YuvKernel k : kernels()) {
        YuvImage whole;
        ASSERT_TRUE(bgra_to_i444_into(row, 17, 1, 68, whole, k));
        for (std::size_t x = 0; x < 17; ++x) {
            const Bytes one(row.begin() + 4 * x, row.begin() + 4 * x + 4);
            YuvImage single;
            ASSERT_TRUE(bgra_to_i444_into(one, 1, 1, 4, single, k));
            EXPECT_EQ(whole.y[x], single.y[0]) << kernel_name(k) << " pixel " << x;
            EXPECT_EQ(whole.u[x], single.u[0]) << kernel_name(k) << " pixel " << x;
            EXPECT_EQ(whole.v[x], single.v[0]) << kernel_name(k) << " pixel " << x;
        }
    }
}

// Stores the colour as B, G, R and leaves the fourth byte alone; x and y count pixels, stride
// counts bytes.
void put(Bytes& d, std::size_t stride, std::size_t x, std::size_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    d[y * stride + 4 * x] = b;
    d[y * stride + 4 * x + 1] = g;
    d[y * stride + 4 * x + 2] = r;
}

TEST(Yuv, Nv12EdgeBlocksAverageOnlyThePixelsInside) {
    // 3 x 3 black except: bottom-right pure red (its block has one pixel), the right column's
    // top block blue over black (two pixels).
    Bytes pic(3 * 3 * 4, 0);
    put(pic, 12, 2, 2, 255, 0, 0);
    put(pic, 12, 2, 0, 0, 0, 255);
    for (YuvKernel k : kernels()) {
        SCOPED_TRACE(kernel_name(k));
        Nv12Planes nv;
        ASSERT_TRUE(bgra_to_nv12_into(pic, 3, 3, 12, nv, k));
        EXPECT_EQ(nv.y_plane.size(), 9u);
        // Two by two blocks with two bytes each. Block (row, column) starts at byte 2 * (row * 2 +
        // column), so (0, 1) is at 2 and (1, 1) at 6.
        ASSERT_EQ(nv.uv_plane.size(), 8u);
        // Block (1, 1): red alone.
        EXPECT_EQ(nv.uv_plane[6], 102);
        // Counting the three places outside the picture as black would make the mean red 64 and
        // give U 122 and V 156, so 102 and 240 prove that only one pixel was averaged.
        EXPECT_EQ(nv.uv_plane[7], 240);
        // Block (0, 1): mean blue (255 + 0 + 1) / 2 = 128: U 184, V 123.
        EXPECT_EQ(nv.uv_plane[2], 184);
        EXPECT_EQ(nv.uv_plane[3], 123);
        // Blocks of black only.
        EXPECT_EQ(nv.uv_plane[0], 128);
        EXPECT_EQ(nv.uv_plane[4], 128);
    }
}

TEST(Yuv, OnePixelPicture) {
    // The smallest block: one pixel supplies the luma byte and also, as its own mean, the single U
    // and V pair.
    Bytes pic{0, 255, 0, 9};  // green
    const Nv12Planes nv = bgra_to_nv12(pic, 1, 1, 4);
    EXPECT_EQ(nv.y_plane, (Bytes{173}));
    EXPECT_EQ(nv.uv_plane, (Bytes{42, 26}));
}

// blues holds w * h values while red and green stay 0, so U depends on nothing but the rounded
// mean of blue.
struct MeanCase {
    const char* name;
    std::uint32_t w, h;
    std::vector<std::uint8_t> blues;  // row by row
    std::uint8_t want_u;
};

TEST(Yuv, BlockMeansRoundHalfUp) {
    // U steps from 172 to 173 between blue 101 and 102, so the rounding of the mean shows.
    ASSERT_EQ(ref_yuv(0, 0, 101).u, 172);
    // Without this step between neighbouring blues, a wrongly rounded mean could still give the
    // expected U.
    ASSERT_EQ(ref_yuv(0, 0, 102).u, 173);
    const MeanCase cases[] = {
        {"two pixels, half rounds up", 2, 1, {101, 102}, 173},
        {"four pixels, .5 rounds up", 2, 2, {101, 101, 102, 102}, 173},
        {"four pixels, .25 rounds down", 2, 2, {101, 101, 101, 102}, 172},
        {"four pixels, .75 rounds up", 2, 2, {101, 102, 102, 102}, 173},
    };
    for (const auto& c : cases) {
        Bytes pic(std::size_t{c.w} * c.h * 4, 0);
        for (std::size_t i = 0; i < c.blues.size(); ++i) pic[4 * i] = c.blues[i];
        // The same block repeated over a wide picture reaches the vector loop as well.
        const std::uint32_t reps = 20;
        // Each case is two pixels wide, so the copies line up with the chroma blocks and all
        // samples of the 40-pixel-wide picture have the same mean.
        Bytes wide(std::size_t{c.w} * reps * c.h * 4, 0);
        for (std::size_t y = 0; y < c.h; ++y) {
            for (std::size_t x = 0; x < c.w * reps; ++x) {
                wide[(y * c.w * reps + x) * 4] = c.blues[y * c.w + x % c.w];
            }
        }
        for (YuvKernel k : kernels()) {
            SCOPED_TRACE(testing::Message() << c.name << " " << kernel_name(k));
            Nv12Planes nv;
            ASSERT_TRUE(bgra_to_nv12_into(pic, c.w, c.h, c.w * 4, nv, k));
            // The small picture is exactly one block and has a single U. In the .25 case the blues
            // sum to 405, and (405 + 2) / 4 = 101 leads to 172.
            EXPECT_EQ(nv.uv_plane[0], c.want_u);
            ASSERT_TRUE(bgra_to_nv12_into(wide, c.w * reps, c.h, c.w * reps * 4, nv, k));
            for (std::size_t i = 0; i < nv.uv_plane.size(); i += 2) {
                ASSERT_EQ(nv.uv_plane[i], c.want_u) << "sample " << i / 2;
            }
        }
    }
}

TEST(Yuv, RowPaddingIsSkippedAndOutputsArePacked) {
    std::mt19937 rng(5);
    const std::uint32_t w = 21, h = 6;
    const Bytes packed = random_picture(rng, w, h, w * 4);
    const std::size_t stride = w * 4 + 20;
    // The 0xEE filler differs from the random pixels in most places, so a kernel that read padding
    // as pixels would give other planes than the packed picture does.
    Bytes padded(stride * h, 0xEE);
    for (std::size_t r = 0; r < h; ++r) {
        std::copy_n(packed.begin() + static_cast<std::ptrdiff_t>(r * w * 4), w * 4,
                    padded.begin() + static_cast<std::ptrdiff_t>(r * stride));
    }
    for (YuvKernel k : kernels()) {
        YuvImage a, b;
        ASSERT_TRUE(bgra_to_i444_into(packed, w, h, w * 4, a, k));
        ASSERT_TRUE(bgra_to_i444_into(padded, w, h, stride, b, k));
        EXPECT_EQ(a.y, b.y);
        EXPECT_EQ(a.u, b.u);
        EXPECT_EQ(a.v, b.v);
        Nv12Planes c, d;
        ASSERT_TRUE(bgra_to_nv12_into(packed, w, h, w * 4, c, k));
        ASSERT_TRUE(bgra_to_nv12_into(padded, w, h, stride, d, k));
        EXPECT_EQ(c.y_plane, d.y_plane);
        EXPECT_EQ(c.uv_plane, d.uv_plane);
        YuvImage e, f;
        ASSERT_TRUE(unpack_vuyx_to_i444_into(packed, w, h, w * 4, e, k));
        ASSERT_TRUE(unpack_vuyx_to_i444_into(padded, w, h, stride, f, k));
        EXPECT_EQ(e.y, f.y);
        EXPECT_EQ(e.v, f.v);
    }
}

TEST(Yuv, RowsOutsideTheDataAreRefusedWithoutTouchingAnything) {
    const std::uint32_t w = 8, h = 4;
    const std::size_t stride = 40;
    // That is 40 * 3 + 32 = 152 bytes. Asking for stride * h = 160 would wrongly refuse a picture
    // whose last row stops at its final pixel.
    const std::size_t exact = stride * (h - 1) + 4 * w;  // the last row needs no padding
    const Bytes fits(exact, 1);
    const Bytes short_by_one(exact - 1, 1);

    YuvImage img;
    EXPECT_TRUE(bgra_to_i444_into(fits, w, h, stride, img));
    Nv12Planes nv;
    EXPECT_TRUE(bgra_to_nv12_into(fits, w, h, stride, nv));

    for (YuvKernel k : kernels()) {
        YuvImage untouched;
        // Marks the output with one byte, since a refused call must neither resize nor overwrite
        // it. Both 4:4:4 functions are tried on the same object.
        untouched.y = {42};
        EXPECT_FALSE(bgra_to_i444_into(short_by_one, w, h, stride, untouched, k));
        EXPECT_FALSE(unpack_vuyx_to_i444_into(short_by_one, w, h, stride, untouched, k));
        EXPECT_EQ(untouched.y, (Bytes{42}));
        Nv12Planes nv_untouched;
        nv_untouched.uv_plane = {7};
        EXPECT_FALSE(bgra_to_nv12_into(short_by_one, w, h, stride, nv_untouched, k));
        EXPECT_EQ(nv_untouched.uv_plane, (Bytes{7}));
    }
    // The value forms have no flag to return, so they report the same refusal by throwing.
    EXPECT_THROW((void)bgra_to_i444(short_by_one, w, h, stride), std::out_of_range);
    EXPECT_THROW((void)bgra_to_nv12(short_by_one, w, h, stride), std::out_of_range);
    EXPECT_THROW((void)unpack_vuyx_to_i444(short_by_one, w, h, stride), std::out_of_range);
    // A stride so large that the row offsets overflow.
    EXPECT_THROW((void)bgra_to_nv12(fits, w, h, SIZE_MAX / 2), std::out_of_range);
    // Nothing to read: empty outputs.
    EXPECT_TRUE(bgra_to_nv12(Bytes{}, 0, 0, 0).y_plane.empty());
}

TEST(Yuv, UnpackVuyxSplitsThePlanes) {
    // Distinct bytes show the order: V is 10, U is 20, Y is 30, and the fourth byte goes nowhere.
    const YuvImage one = unpack_vuyx_to_i444(Bytes{10, 20, 30, 40}, 1, 1, 4);
    EXPECT_EQ(one.y, (Bytes{30}));
    EXPECT_EQ(one.u, (Bytes{20}));
    EXPECT_EQ(one.v, (Bytes{10}));

    std::mt19937 rng(99);
    for (const auto& s : SIZES) {
        const std::size_t stride = 4 * std::size_t{s.w} + s.pad;
        const Bytes pic = random_picture(rng, s.w, s.h, stride);
        for (YuvKernel k : kernels()) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " " << kernel_name(k));
            YuvImage img;
            ASSERT_TRUE(unpack_vuyx_to_i444_into(pic, s.w, s.h, stride, img, k));
            for (std::size_t r = 0; r < s.h; ++r) {
                for (std::size_t x = 0; x < s.w; ++x) {
                    // No colour arithmetic takes place when unpacking, so the input bytes
                    // themselves are the reference.
                    const std::uint8_t* p = &pic[r * stride + 4 * x];
                    ASSERT_EQ(img.y[r * s.w + x], p[2]);
                    ASSERT_EQ(img.u[r * s.w + x], p[1]);
                    ASSERT_EQ(img.v[r * s.w + x], p[0]);
                }
            }
        }
    }
}

TEST(Yuv, CopyPlaneRows) {
    // The arguments after the data are bytes per row, number of rows and stride. The 9 at every
    // fourth byte acts as padding when the row is 3 bytes long.
    const Bytes data{1, 2, 3, 9, 4, 5, 6, 9, 7, 8, 10, 9};
    // Stride equal to the row: one block.
    EXPECT_EQ(copy_plane_rows(data, 4, 3, 4), data);
    EXPECT_EQ(copy_plane_rows(data, 6, 2, 6), (Bytes{1, 2, 3, 9, 4, 5, 6, 9, 7, 8, 10, 9}));
    // Larger stride: the padding of every row is dropped.
    EXPECT_EQ(copy_plane_rows(data, 3, 3, 4), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 10}));
    // The last row needs only its own bytes.
    EXPECT_EQ(copy_plane_rows(Bytes{1, 2, 9, 3, 4}, 2, 2, 3), (Bytes{1, 2, 3, 4}));
    // Zero rows need no data and give an empty result instead of an error.
    EXPECT_TRUE(copy_plane_rows(data, 4, 0, 4).empty());

    // Four rows of 4 need 16 bytes and there are 12. The next call needs 3 * 4 + 3 = 15, so
    // leaving out the last row's padding does not rescue it.
    EXPECT_THROW((void)copy_plane_rows(data, 4, 4, 4), std::out_of_range);
    EXPECT_THROW((void)copy_plane_rows(data, 3, 4, 4), std::out_of_range);
    Bytes out{5};
    // The variant that writes into an existing vector returns false instead of throwing and leaves
    // the old content in place.
    EXPECT_FALSE(copy_plane_rows_into(data, 4, 4, 4, out));
    EXPECT_EQ(out, (Bytes{5}));
}

TEST(Yuv, ConvertingIntoWarmOutputsAllocatesNothing) {
    std::mt19937 rng(3);
    const std::uint32_t w = 333, h = 47;
    const Bytes pic = random_picture(rng, w, h, w * 4);
    for (YuvKernel k : kernels()) {
        Nv12Planes nv;
        YuvImage img, unpacked;
        Bytes rows;
        PixelBuffer pattern;
        // Warm up: the first call sizes the outputs.
        ASSERT_TRUE(bgra_to_nv12_into(pic, w, h, w * 4, nv, k));
        ASSERT_TRUE(bgra_to_i444_into(pic, w, h, w * 4, img, k));
        ASSERT_TRUE(unpack_vuyx_to_i444_into(pic, w, h, w * 4, unpacked, k));
        // Copying w * 3 bytes of each w * 4 stride forces the row-by-row path, where padding is
        // dropped, instead of one block copy.
        ASSERT_TRUE(copy_plane_rows_into(pic, w * 3, h, w * 4, rows));
        render_test_pattern(w, h, 0, pattern);

        // Reset right before counting starts, so the warm-up allocations are left out.
        g_allocations = 0;
        g_counting = true;
        // Between the two switches the results are discarded instead of asserted, so that the test
        // framework adds no allocations of its own to the count.
        for (int frame = 1; frame < 4; ++frame) {
            (void)bgra_to_nv12_into(pic, w, h, w * 4, nv, k);
            (void)bgra_to_i444_into(pic, w, h, w * 4, img, k);
            (void)unpack_vuyx_to_i444_into(pic, w, h, w * 4, unpacked, k);
            (void)copy_plane_rows_into(pic, w * 3, h, w * 4, rows);
            render_test_pattern(w, h, static_cast<std::uint64_t>(frame), pattern);
        }
        // Switched off before the check below, whose failure message would allocate.
        g_counting = false;
        EXPECT_EQ(g_allocations, 0u) << kernel_name(k);
        // The counter does see allocations.
        g_counting = true;
        // A fresh output has no storage yet, so converting into it must allocate. Without this, a
        // counter that never worked would make the zero above meaningless.
        Nv12Planes fresh;
        (void)bgra_to_nv12_into(pic, w, h, w * 4, fresh, k);
        g_counting = false;
        EXPECT_GT(g_allocations, 0u);
    }
}

}  // namespace
}  // namespace sv::capture
