/*
 * Runs the GPU colour conversion against a simulated Direct3D 11 device and shader compiler and
 * checks its output against the CPU conversion, most often allowing each byte to differ by one.
 * The shader tests look at the compiler calls and error texts alone; the converter tests build a
 * device and converter in SetUp, feed in source textures, and read the planes back or have them
 * written into a given texture. Simulator counters show what the pixels cannot: textures and views
 * created, draws, copies, and context calls made outside the lock. Failures are armed on the
 * device or the compiler just before the call that should meet them. Compiler state is shared by
 * the whole process, so the fixtures reset it around every test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim_gpu_device.hpp"
#include "sv-capture/gpu_convert.hpp"
#include "sv-capture/yuv.hpp"
#include "sv-platform/d3d11_frames_sim.hpp"
#include "sv-platform/gpu_sim.hpp"
#include "sv-platform/shader_compiler_sim.hpp"
#include "turned_picture.hpp"
#include "within_one.hpp"

extern "C" {
#include <libavutil/buffer.h>
}

namespace sv::capture {
namespace {

using test_support::within_one;

namespace compiler_sim = sv::platform::shader_compiler_sim;

class ShaderCompilerTest : public ::testing::Test {
protected:
    // Clears the recorded calls and any scripted result, which is what lets a test below demand
    // exactly one recorded call.
    void SetUp() override { compiler_sim::reset(); }
    void TearDown() override { compiler_sim::reset(); }
};

TEST_F(ShaderCompilerTest, OneCallWithTheWholeSourceItsNameAndStrictness) {
    auto code = compile_shader("ps_uv", PIXEL_PROFILE);
    ASSERT_TRUE(code) << code.error().text;
    const auto calls = compiler_sim::calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].source_size, conversion_shader_source().size());
    EXPECT_EQ(calls[0].source_name, "sv-capture");
    EXPECT_EQ(calls[0].entry_point, "ps_uv");
    EXPECT_EQ(calls[0].target, "ps_4_0");
    EXPECT_EQ(calls[0].flags1, 0x800u);
    EXPECT_EQ(calls[0].flags2, 0u);
    const auto parsed = compiler_sim::parse_bytecode(*code);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->entry_point, "ps_uv");
    EXPECT_EQ(parsed->target, "ps_4_0");
}

// An error text is the result's description, its code in brackets where it has one, then a colon,
// a space and the compiler's messages. With no messages the text still ends in the colon and
// space, and a successful result that brings no code is an error too, described as "None".
TEST_F(ShaderCompilerTest, FailureTexts) {
    using sv::platform::ShaderCompileOutput;
    // Takes the length from the view, so zero bytes inside it survive. A plain literal would stop
    // at its first zero, hence the explicit 11 in the terminator case: ten bytes of text, counting
    // the ill-formed one, and one zero. That case also supplies code along with a failing result,
    // and the code must be ignored.
    auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    struct Case {
        const char* name;
        // Left empty, the simulated compiler judges the entry point and target by itself;
        // otherwise this result is handed out for the next compile.
        std::optional<ShaderCompileOutput> scripted;
        const char* entry;
        const char* target;
        std::string text;
    } cases[] = {
        {"a missing entry point", std::nullopt, "ps_missing", PIXEL_PROFILE,
         "Unspecified error (0x80004005): sv-capture(1,1): error X3501: 'ps_missing': entrypoint not found\n"},
        {"an unknown profile", std::nullopt, "ps_y", "ps_9_9",
         "Unspecified error (0x80004005): sv-capture(1,1): error X3523: Invalid target 'ps_9_9'\n"},
        {"success without code or messages", ShaderCompileOutput{sv::platform::HR_OK, std::nullopt, std::nullopt},
         "ps_y", PIXEL_PROFILE, "None: "},
        {"a failure without messages", ShaderCompileOutput{sv::platform::HR_OUT_OF_MEMORY, std::nullopt, std::nullopt},
         "ps_y", PIXEL_PROFILE, "Not enough memory resources are available to complete this operation. (0x8007000E): "},
        // The blob's terminator goes; an ill-formed byte becomes U+FFFD.
        {"messages with a bad byte and a terminator",
         ShaderCompileOutput{sv::platform::HR_FAIL, bytes("x\xff y"), bytes(std::string_view("bad \xc3 line\0\0", 11))},
         "ps_y", PIXEL_PROFILE, "Unspecified error (0x80004005): bad \xef\xbf\xbd line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps a scripted result that one case did not use up from answering the compile of the
        // next.
        compiler_sim::reset();
        if (c.scripted) compiler_sim::fail_next(*c.scripted);
        auto code = compile_shader(c.entry, c.target);
        ASSERT_FALSE(code);
        EXPECT_EQ(code.error().text, c.text);
    }
}

// ---------------------------------------------------------------- the converter

class GpuConverterTest : public ::testing::Test {
protected:
    // The compiler is reset first because making the converter compiles shaders; a result left
    // armed elsewhere would make construction fail here.
    void SetUp() override {
        compiler_sim::reset();
        device = test_support::sim_gpu_device();
        auto made = gpu_converter_new(device);
        ASSERT_TRUE(made) << made.error().text;
        converter = std::move(*made);
    }
    // Lets go of the converter and the test textures while the fixture still holds the device they
    // were made on.
    void TearDown() override {
        converter.reset();
        textures.clear();
        compiler_sim::reset();
    }

    // Returns a snapshot for the whole device, including what SetUp and the source textures
    // caused. Tests interested in one step therefore subtract a value taken just before it.
    sv::platform::gpu_sim::Counters counters() const { return sv::platform::gpu_sim::counters(device->device); }

    // A source texture of the given size holding `bgra` (tight rows of its width).
    sv::platform::D3d11Texture* source(std::uint32_t width, std::uint32_t height,
                                       const std::vector<std::uint8_t>& bgra) {
        sv::platform::D3d11Texture* t = test_support::bgra_source_texture(device->device, width, height, bgra);
        // The fixture keeps the reference, so callers get a borrowed pointer that stays good until
        // TearDown and must not release it.
        textures.emplace_back(t);
        return t;
    }
    sv::platform::D3d11Texture* texture(const sv::platform::Texture2dDesc& desc) {
        sv::platform::D3d11Texture* t = nullptr;
        // EXPECT is used because ASSERT needs a function returning void. A failed creation is
        // recorded and the test carries on with whatever pointer it got.
        EXPECT_EQ(sv::platform::gpu_create_texture_2d(device->device, desc, &t), sv::platform::HR_OK);
        textures.emplace_back(t);
        return t;
    }

    std::shared_ptr<const GpuDevice> device;
    std::unique_ptr<GpuConverter> converter;
    std::vector<GpuRef<sv::platform::D3d11Texture>> textures;
};

// The fixed seed gives the same picture on every run, so a mismatch can be reproduced. The fourth
// byte of each pixel is random as well, unlike the constant 255 in flat_picture.
std::vector<std::uint8_t> random_picture(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    std::mt19937 random(seed);
    // Widening before the multiplication keeps the byte count from wrapping in 32 bits.
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
    for (auto& b : bgra) b = static_cast<std::uint8_t>(random());
    return bgra;
}

// The parameters come in red, green, blue order but are stored as blue, green, red, 255. Red (255,
// 0, 0) thus becomes the bytes 0, 0, 255, 255.
std::vector<std::uint8_t> flat_picture(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                       std::uint8_t b) {
    std::vector<std::uint8_t> bgra;
    for (std::uint32_t i = 0; i < width * height; ++i) bgra.insert(bgra.end(), {b, g, r, 255});
    return bgra;
}

// Every byte within one of the CPU conversion's.

struct NamedPicture {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> bgra;
};

// All sizes are even in both directions, so every NV12 chroma sample covers a full 2 x 2 block of
// pixels. The random pictures exercise edges between neighbouring pixels; the flat ones pin the
// extremes of luma and chroma.
std::vector<NamedPicture> pictures() {
    std::vector<NamedPicture> list = {
        {"random", 64, 36, random_picture(64, 36, 7)},
        {"random, another size", 30, 18, random_picture(30, 18, 11)},
        {"black", 16, 8, flat_picture(16, 8, 0, 0, 0)},
        {"white", 16, 8, flat_picture(16, 8, 255, 255, 255)},
        {"mid grey", 16, 8, flat_picture(16, 8, 128, 128, 128)},
        {"red", 16, 8, flat_picture(16, 8, 255, 0, 0)},
        {"green", 16, 8, flat_picture(16, 8, 0, 255, 0)},
        {"blue", 16, 8, flat_picture(16, 8, 0, 0, 255)},
        {"yellow", 16, 8, flat_picture(16, 8, 255, 255, 0)},
    };
    return list;
}

TEST_F(GpuConverterTest, ReadBackGivesTheCpuConversionsBytesWithinOne) {
    for (const auto& p : pictures()) {
        SCOPED_TRACE(p.name);
        auto* src = source(p.width, p.height, p.bgra);
        // The output size equals the content size, so nothing is scaled and each output pixel can
        // be held against the CPU's. The last argument picks the format: false yields the
        // Nv12Planes alternative of the result, true the YuvImage one, and std::get throws if the
        // other is held.
        auto nv12 = convert_and_read_back(*converter, src, p.width, p.height, p.width, p.height, false);
        ASSERT_TRUE(nv12) << nv12.error().text();
        const auto& planes = std::get<sv::media::Nv12Planes>(*nv12);
        const auto cpu = bgra_to_nv12(p.bgra, p.width, p.height, p.width * 4);
        EXPECT_TRUE(within_one(planes.y_plane, cpu.y_plane));
        EXPECT_TRUE(within_one(planes.uv_plane, cpu.uv_plane));

        auto i444 = convert_and_read_back(*converter, src, p.width, p.height, p.width, p.height, true);
        ASSERT_TRUE(i444) << i444.error().text();
        const auto& image = std::get<sv::media::YuvImage>(*i444);
        const auto cpu444 = bgra_to_i444(p.bgra, p.width, p.height, p.width * 4);
        EXPECT_EQ(image.chroma, sv::media::ChromaFormat::Yuv444);
        EXPECT_EQ(image.width, p.width);
        EXPECT_EQ(image.height, p.height);
        EXPECT_TRUE(within_one(image.y, cpu444.y));
        EXPECT_TRUE(within_one(image.u, cpu444.u));
        EXPECT_TRUE(within_one(image.v, cpu444.v));
    }
    // Covers every picture and both formats at once: no context call in the whole loop may have
    // been made without the lock.
    EXPECT_EQ(counters().unlocked_context_calls, 0u);
}

TEST_F(GpuConverterTest, InitialDataMustHoldEveryRow) {
    sv::platform::Texture2dDesc desc;
    desc.width = 4;
    desc.height = 3;
    desc.format = sv::platform::GPU_FORMAT_B8G8R8A8_UNORM;
    // Three rows at a pitch of 16 bytes need 48 bytes; this holds 47, so only the last row is
    // short, and by a single byte.
    const std::vector<std::uint8_t> short_rows(4 * 4 * 3 - 1);
    sv::platform::D3d11Texture* t = nullptr;
    EXPECT_EQ(sv::platform::gpu_create_texture_2d_with_data(device->device, desc, short_rows, 16, &t),
              sv::platform::HR_INVALID_ARG);
    EXPECT_EQ(t, nullptr);
    // No source texture has been made in this test, so zero shows both that the refused call left
    // nothing behind and that the converter holds no textures before its first conversion.
    EXPECT_EQ(counters().live_textures, 0);
    // A padded pitch skips each row's padding.
    std::vector<std::uint8_t> padded(20 * 3, 0xEE);
    // Rows are filled with 1, 2 and 3 over their 16 pixel bytes, while the 4 padding bytes stay
    // 0xEE. A copy that ignored the pitch would put 0xEE at byte 16 of the tight result, where row
    // 1 must begin with 2.
    for (int y = 0; y < 3; ++y) std::fill_n(padded.begin() + y * 20, 16, static_cast<std::uint8_t>(y + 1));
    ASSERT_EQ(sv::platform::gpu_create_texture_2d_with_data(device->device, desc, padded, 20, &t), sv::platform::HR_OK);
    const auto pixels = sv::platform::gpu_sim::read_pixels(t);
    for (int y = 0; y < 3; ++y) {
        for (int i = 0; i < 16; ++i) ASSERT_EQ(pixels[y * 16 + i], y + 1);
    }
    // Created directly rather than through the fixture's helpers, so nothing else will release it.
    sv::platform::gpu_release(t);
}

// With red, green and blue equal, the colour differences cancel whatever the grey level, so the
// result is demanded exactly instead of within one. Neighbouring pixels have different greys,
// which also shows that averaging a block for NV12 brings in no tint.
TEST_F(GpuConverterTest, GreysHaveChromaOfExactly128) {
    std::mt19937 random(3);
    std::vector<std::uint8_t> bgra;
    for (int i = 0; i < 32 * 16; ++i) {
        const auto g = static_cast<std::uint8_t>(random());
        bgra.insert(bgra.end(), {g, g, g, 255});
    }
    auto* src = source(32, 16, bgra);
    auto nv12 = convert_and_read_back(*converter, src, 32, 16, 32, 16, false);
    ASSERT_TRUE(nv12);
    for (const auto c : std::get<sv::media::Nv12Planes>(*nv12).uv_plane) ASSERT_EQ(c, 128);
    auto i444 = convert_and_read_back(*converter, src, 32, 16, 32, 16, true);
    ASSERT_TRUE(i444);
    for (const auto c : std::get<sv::media::YuvImage>(*i444).u) ASSERT_EQ(c, 128);
    for (const auto c : std::get<sv::media::YuvImage>(*i444).v) ASSERT_EQ(c, 128);
}

TEST_F(GpuConverterTest, ATextureLargerThanItsContentGivesOnlyTheContent) {
    // 48 x 20 of picture in the top-left corner of an 80 x 32 texture whose rest is magenta.
    const auto content = random_picture(48, 20, 5);
    auto whole = flat_picture(80, 32, 255, 0, 255);
    // Copied row by row because the strides differ: 192 bytes for a row of content, 320 for a row
    // of the texture. Magenta then starts at column 48 and row 20, so a sample reaching past the
    // content would pull in a strong colour and miss the expected bytes.
    for (std::uint32_t y = 0; y < 20; ++y) {
        std::memcpy(whole.data() + y * 80 * 4, content.data() + y * 48 * 4, 48 * 4);
    }
    auto* src = source(80, 32, whole);
    auto nv12 = convert_and_read_back(*converter, src, 48, 20, 48, 20, false);
    ASSERT_TRUE(nv12);
    const auto cpu = bgra_to_nv12(content, 48, 20, 48 * 4);
    EXPECT_TRUE(within_one(std::get<sv::media::Nv12Planes>(*nv12).y_plane, cpu.y_plane));
    EXPECT_TRUE(within_one(std::get<sv::media::Nv12Planes>(*nv12).uv_plane, cpu.uv_plane));
}

// A display that is turned hands out its picture in the output's orientation: the conversion
// turns the texture's content area so that the output shows what the display shows.
TEST_F(GpuConverterTest, ATurnedPictureComesOutAsTheDisplayShowsIt) {
    // 30 x 18 of picture in the top-left corner of a 40 x 24 texture whose rest is magenta.
    constexpr std::uint32_t CW = 30, CH = 18, TW = 40, TH = 24;
    const auto content = random_picture(CW, CH, 21);
    auto whole = flat_picture(TW, TH, 255, 0, 255);
    for (std::uint32_t y = 0; y < CH; ++y) {
        std::memcpy(whole.data() + y * TW * 4, content.data() + y * CW * 4, CW * 4);
    }
    auto* src = source(TW, TH, whole);
    // The content is not square, so a quarter turn changes the output from 30 x 18 to 18 x 30, and
    // mixing up width and height cannot go unnoticed. Both sides are even, which keeps the NV12
    // chroma blocks whole after the turn.
    for (const PictureRotation rotation :
         {PictureRotation::None, PictureRotation::Clockwise90, PictureRotation::Half, PictureRotation::Clockwise270}) {
        SCOPED_TRACE(static_cast<int>(rotation));
        // The reference turns the BGRA pixels first and converts afterwards, so its chroma is
        // averaged over blocks of the turned picture.
        const auto shown = test_support::turned_picture(content, CW, CH, rotation);
        // The content size stays in the texture's own orientation whatever the rotation; only the
        // output size follows the display.
        auto i444 = convert_and_read_back(*converter, src, CW, CH, shown.width, shown.height, true, rotation);
        ASSERT_TRUE(i444) << i444.error().text();
        const auto& image = std::get<sv::media::YuvImage>(*i444);
        const auto cpu444 = bgra_to_i444(shown.bgra, shown.width, shown.height, shown.width * 4);
        ASSERT_EQ(image.width, shown.width);
        ASSERT_EQ(image.height, shown.height);
        EXPECT_TRUE(within_one(image.y, cpu444.y));
        EXPECT_TRUE(within_one(image.u, cpu444.u));
        EXPECT_TRUE(within_one(image.v, cpu444.v));

        auto nv12 = convert_and_read_back(*converter, src, CW, CH, shown.width, shown.height, false, rotation);
        ASSERT_TRUE(nv12) << nv12.error().text();
        const auto cpu = bgra_to_nv12(shown.bgra, shown.width, shown.height, shown.width * 4);
        EXPECT_TRUE(within_one(std::get<sv::media::Nv12Planes>(*nv12).y_plane, cpu.y_plane));
        EXPECT_TRUE(within_one(std::get<sv::media::Nv12Planes>(*nv12).uv_plane, cpu.uv_plane));
    }
}

TEST_F(GpuConverterTest, AnotherOutputSizeScalesThePicture) {
    // Left half red, right half blue; scaled down to half and up to double, each side keeps
    // its colour away from the seam.
    std::vector<std::uint8_t> bgra;
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 32; ++x) {
            if (x < 16) {
                bgra.insert(bgra.end(), {0, 0, 255, 255});
            } else {
                bgra.insert(bgra.end(), {255, 0, 0, 255});
            }
        }
    }
    auto* src = source(32, 16, bgra);
    // The seam lies at half the output width: column 8 of 16, or column 32 of 64. The columns
    // checked, 1 and w - 2, are well clear of it, so filtering across the seam does not disturb
    // them.
    for (const auto& [w, h] : {std::pair{16u, 8u}, std::pair{64u, 32u}}) {
        SCOPED_TRACE(w);
        auto i444 = convert_and_read_back(*converter, src, 32, 16, w, h, true);
        ASSERT_TRUE(i444);
        const auto& image = std::get<sv::media::YuvImage>(*i444);
        ASSERT_EQ(image.y.size(), std::size_t(w) * h);
        for (std::uint32_t y = 0; y < h; ++y) {
            // The expected values agree with BT.709 in limited range: red gives 16 + 219 x 0.2126
            // = 62.6, so 63, and blue gives 16 + 219 x 0.0722 = 31.8, so 32. The chroma channel
            // belonging to each colour reaches its upper limit of 240.
            EXPECT_NEAR(image.y[y * w + 1], 63, 1);  // red
            EXPECT_NEAR(image.v[y * w + 1], 240, 1);
            EXPECT_NEAR(image.y[y * w + w - 2], 32, 1);  // blue
            EXPECT_NEAR(image.u[y * w + w - 2], 240, 1);
        }
    }
}

TEST_F(GpuConverterTest, TheTexturePathWritesOnlyTheEncodersArraySlice) {
    const auto bgra = random_picture(32, 18, 9);
    auto* src = source(32, 18, bgra);
    sv::platform::Texture2dDesc desc;
    desc.width = 32;
    desc.height = 18;
    // Three slices leave one on either side of slice 1, so a write that lands one slice off in
    // either direction is seen.
    desc.array_size = 3;
    desc.format = sv::platform::GPU_FORMAT_NV12;
    desc.bind_flags = sv::platform::GPU_BIND_RENDER_TARGET;
    auto* nv12 = texture(desc);
    ASSERT_TRUE(convert_into_texture(*converter, src, 32, 18, nv12, 1, 32, 18, false));
    const auto cpu = bgra_to_nv12(bgra, 32, 18, 32 * 4);
    EXPECT_TRUE(within_one(sv::platform::gpu_sim::read_plane(nv12, 1, 0), cpu.y_plane));
    EXPECT_TRUE(within_one(sv::platform::gpu_sim::read_plane(nv12, 1, 1), cpu.uv_plane));
    // Slices not asked for must still hold the zeros the texture was created with, in the luma
    // plane and the chroma plane alike.
    for (const std::uint32_t other : {0u, 2u}) {
        for (const std::uint32_t plane : {0u, 1u}) {
            const auto untouched = sv::platform::gpu_sim::read_plane(nv12, other, plane);
            EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](std::uint8_t b) { return b == 0; }));
        }
    }

    // The description is reused, so this texture also has three slices; only the format changes.
    // Slice 2 is now the target, and 4:4:4 goes into a single plane.
    desc.format = sv::platform::GPU_FORMAT_R8G8B8A8_UNORM;
    auto* packed = texture(desc);
    ASSERT_TRUE(convert_into_texture(*converter, src, 32, 18, packed, 2, 32, 18, true));
    const auto bytes = sv::platform::gpu_sim::read_plane(packed, 2, 0);
    const auto cpu444 = bgra_to_i444(bgra, 32, 18, 32 * 4);
    // The packed layout stores V in red, U in green, Y in blue and 255 in alpha. A neutral pixel
    // with luma 63 would be the bytes 128, 128, 63, 255.
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < cpu444.y.size(); ++i)
        expected.insert(expected.end(), {cpu444.v[i], cpu444.u[i], cpu444.y[i], 255});
    EXPECT_TRUE(within_one(bytes, expected));
    EXPECT_EQ(counters().unlocked_context_calls, 0u);
}

// In this sequence a conversion creates nothing only when both size and format match the step
// before. A rebuild costs four textures for NV12 and two for 4:4:4, so going from 32 x 16 to 16 x
// 8 in 4:4:4 costs two, and changing to NV12 at that size costs four.
TEST_F(GpuConverterTest, ReadBackPlanesAreKeptUntilTheSizeOrFormatChanges) {
    auto* src = source(32, 16, random_picture(32, 16, 1));
    struct Step {
        std::uint32_t width;
        std::uint32_t height;
        bool yuv444;
        std::uint64_t new_textures;  // render and staging textures made by the step
    } steps[] = {{32, 16, false, 4}, {32, 16, false, 0}, {32, 16, true, 2},
                 {32, 16, true, 0},  {16, 8, true, 2},   {16, 8, false, 4}};
    for (const auto& s : steps) {
        const auto before = counters().textures_created;
        ASSERT_TRUE(convert_and_read_back(*converter, src, 32, 16, s.width, s.height, s.yuv444));
        EXPECT_EQ(counters().textures_created - before, s.new_textures) << s.width << " " << s.yuv444;
    }
    // A failed rebuild keeps the planes that were there.
    sv::platform::gpu_sim::fail_texture_creations(device->device, 1, sv::platform::HR_OUT_OF_MEMORY);
    // A size not used before forces a rebuild, which meets the armed failure.
    auto failed = convert_and_read_back(*converter, src, 32, 16, 24, 12, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, sv::media::MediaErrorCode::Unsupported);
    const auto before = counters().textures_created;
    // This is the size and format of the last successful step. It can create nothing only if the
    // failed rebuild left the old planes in place, so new planes may replace the old ones only
    // once all of them exist.
    ASSERT_TRUE(convert_and_read_back(*converter, src, 32, 16, 16, 8, false));
    EXPECT_EQ(counters().textures_created, before);
}

TEST_F(GpuConverterTest, TheViewCacheIsEmptiedWhenItHoldsMoreThan256) {
    sv::platform::Texture2dDesc desc;
    desc.width = 2;
    desc.height = 2;
    desc.array_size = 300;
    desc.format = sv::platform::GPU_FORMAT_R8G8B8A8_UNORM;
    desc.bind_flags = sv::platform::GPU_BIND_RENDER_TARGET;
    auto* target = texture(desc);
    // The slice is the only part of the request that varies, so each new slice needs a view of its
    // own and a repeated one can be answered from the cache.
    auto view = [&](std::uint32_t slice) {
        auto v = plane_render_target_view(*converter, target, slice, 0, sv::platform::GPU_FORMAT_R8G8B8A8_UNORM);
        EXPECT_TRUE(v);
    };
    // Slices 0 to 256 make 257 entries. The limit is tested before an insertion, when the cache
    // held at most 256, so nothing has been dropped yet.
    for (std::uint32_t slice = 0; slice < 257; ++slice) view(slice);
    EXPECT_EQ(converter->view_cache.size(), 257u);
    EXPECT_EQ(counters().render_target_views_created, 257u);
    view(0);  // a hit
    EXPECT_EQ(counters().render_target_views_created, 257u);
    view(257);  // the 258th empties the cache before it is stored
    // The request found 257 entries, more than 256, so the cache was cleared and then received the
    // new view alone. The single live view shows that clearing releases the old ones and does not
    // merely forget them.
    EXPECT_EQ(converter->view_cache.size(), 1u);
    EXPECT_EQ(counters().live_views, 1);
    view(0);  // made again
    // 257 views from the loop, one for slice 257 and one for slice 0 made over again.
    EXPECT_EQ(counters().render_target_views_created, 259u);
    EXPECT_EQ(converter->view_cache.size(), 2u);
}

TEST_F(GpuConverterTest, PerFrameFailuresAreUnsupportedAndTheChromaPassWaitsForTheLuma) {
    using sv::platform::gpu_sim::DrawCall;
    auto* src = source(16, 8, random_picture(16, 8, 2));
    sv::platform::Texture2dDesc desc;
    desc.width = 16;
    desc.height = 8;
    desc.format = sv::platform::GPU_FORMAT_NV12;
    desc.bind_flags = sv::platform::GPU_BIND_RENDER_TARGET;
    auto* nv12 = texture(desc);
    struct Case {
        const char* name;
        // The device call that is made to fail. Paired with HR_OK, it reports success but hands
        // back no object, which must count as a failure too.
        DrawCall call;
        sv::platform::HResult code;
        bool into_texture;
        // Draws expected before the error. A missing view stops the conversion before the luma
        // pass, so neither pass draws; a failing map comes after luma and chroma have both been
        // drawn, hence 2.
        std::uint64_t draws;
    } cases[] = {
        {"no source view, read back", DrawCall::ShaderResourceView, sv::platform::HR_OUT_OF_MEMORY, false, 0},
        {"no source view, into the texture", DrawCall::ShaderResourceView, sv::platform::HR_OUT_OF_MEMORY, true, 0},
        {"no target view", DrawCall::RenderTargetView, sv::platform::HR_INVALID_ARG, true, 0},
        {"a target view call without a view", DrawCall::RenderTargetView, sv::platform::HR_OK, true, 0},
        {"the map fails", DrawCall::Map, sv::platform::HR_FAIL, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cached views and kept planes from the previous case would spare the device calls, and an
        // armed failure would never be reached.
        converter->view_cache.clear();
        converter->readback_planes.reset();
        // The read-back planes' own views are made before the failure is armed.
        if (!c.into_texture) {
            // After this warm-up the planes and their target views exist, so the armed failure
            // meets the source view or the map. The source view case must still fail here, which
            // means that view is made for each conversion and not reused.
            ASSERT_TRUE(convert_and_read_back(*converter, src, 16, 8, 16, 8, false));
        }
        sv::platform::gpu_sim::fail_draw_calls(device->device, c.call, 1, c.code);
        const auto draws = counters().draws;
        sv::media::MediaError error;
        if (c.into_texture) {
            auto r = convert_into_texture(*converter, src, 16, 8, nv12, 0, 16, 8, false);
            ASSERT_FALSE(r);
            error = r.error();
        } else {
            auto r = convert_and_read_back(*converter, src, 16, 8, 16, 8, false);
            ASSERT_FALSE(r);
            error = r.error();
        }
        EXPECT_EQ(error.code, sv::media::MediaErrorCode::Unsupported);
        EXPECT_EQ(counters().draws - draws, c.draws);
        // A count of zero disarms the call, so an injected failure that was not used up cannot
        // spoil the retry.
        sv::platform::gpu_sim::fail_draw_calls(device->device, c.call, 0, sv::platform::HR_OK);
        // The next frame is tried afresh and works.
        EXPECT_TRUE(convert_into_texture(*converter, src, 16, 8, nv12, 0, 16, 8, false));
    }
}

TEST_F(GpuConverterTest, ConstructionFailuresGiveTheirTexts) {
    using sv::platform::ShaderCompileOutput;
    using sv::platform::gpu_sim::DrawCall;
    struct Case {
        const char* name;
        // Arms one failure on a device that has no converter yet. The compiler case ignores the
        // device, because its scripted result belongs to the process.
        std::function<void(sv::platform::D3d11Device*)> arrange;
        // A failing result gives the system's description and code. A successful result without an
        // object has no such description, so the text names the missing object instead.
        std::string text;
    } cases[] = {
        {"the vertex shader fails",
         [](auto* d) { sv::platform::gpu_sim::fail_draw_calls(d, DrawCall::VertexShader, 1, sv::platform::HR_FAIL); },
         "Unspecified error (0x80004005)"},
        {"no vertex shader object",
         [](auto* d) { sv::platform::gpu_sim::fail_draw_calls(d, DrawCall::VertexShader, 1, sv::platform::HR_OK); },
         "vertex shader"},
        {"a pixel shader fails",
         [](auto* d) {
             sv::platform::gpu_sim::fail_draw_calls(d, DrawCall::PixelShader, 1, sv::platform::HR_OUT_OF_MEMORY);
         },
         "Not enough memory resources are available to complete this operation. (0x8007000E)"},
        {"no pixel shader object",
         [](auto* d) { sv::platform::gpu_sim::fail_draw_calls(d, DrawCall::PixelShader, 1, sv::platform::HR_OK); },
         "pixel shader"},
        {"the sampler fails",
         [](auto* d) { sv::platform::gpu_sim::fail_draw_calls(d, DrawCall::Sampler, 1, sv::platform::HR_INVALID_ARG); },
         "The parameter is incorrect. (0x80070057)"},
        {"no sampler object",
         [](auto* d) { sv::platform::gpu_sim::fail_draw_calls(d, DrawCall::Sampler, 1, sv::platform::HR_OK); },
         "sampler"},
        {"no constant buffer object",
         [](auto* d) { sv::platform::gpu_sim::fail_draw_calls(d, DrawCall::Buffer, 1, sv::platform::HR_OK); },
         "constant buffer"},
        {"the compiler fails",
         [](auto*) {
             compiler_sim::fail_next(ShaderCompileOutput{sv::platform::HR_FAIL, std::nullopt,
                                                         std::vector<std::uint8_t>{'o', 'o', 'p', 's'}});
         },
         "Unspecified error (0x80004005): oops"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case confines its armed failure to that case and leaves the
        // fixture's device and converter alone.
        auto fresh = test_support::sim_gpu_device();
        c.arrange(fresh->device);
        auto made = gpu_converter_new(fresh);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().text, c.text);
    }
}

TEST_F(GpuConverterTest, TwoConvertersOnTwoThreadsShareTheContextUnderItsLock) {
    // Each thread gets its own converter, because the view cache and read-back planes belong to
    // the converter. The device and its immediate context are what the two threads share.
    auto made = gpu_converter_new(device);
    ASSERT_TRUE(made);
    std::unique_ptr<GpuConverter> second = std::move(*made);
    const auto red = flat_picture(16, 8, 255, 0, 0);
    const auto blue = flat_picture(16, 8, 0, 0, 255);
    // Both sources are made before the threads start, as the helper appends to the fixture's
    // unguarded vector.
    auto* red_src = source(16, 8, red);
    auto* blue_src = source(16, 8, blue);
    // Worker threads only count bad frames; the assertion waits until both have been joined.
    std::atomic<int> wrong{0};
    // Each source is one flat colour, so every luma byte must be the same: 63 for red, 32 for
    // blue. State leaking from one converter's pass into the other's would show as the wrong luma.
    // A bad frame counts once, however many of its bytes are off.
    auto run = [&](GpuConverter& c, sv::platform::D3d11Texture* src, std::uint8_t luma) {
        for (int i = 0; i < 40; ++i) {
            auto r = convert_and_read_back(c, src, 16, 8, 16, 8, false);
            if (!r) {
                ++wrong;
                continue;
            }
            for (const auto y : std::get<sv::media::Nv12Planes>(*r).y_plane) {
                if (std::abs(int(y) - int(luma)) > 1) {
                    ++wrong;
                    break;
                }
            }
        }
    };
    std::thread a([&] { run(*converter, red_src, 63); });
    std::thread b([&] { run(*second, blue_src, 32); });
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(counters().unlocked_context_calls, 0u);
}

TEST_F(GpuConverterTest, FfmpegsContextCallsNeverFallInsideAConversionPass) {
    // FFmpeg's D3D11VA context brackets its own calls on the immediate context (here a copy, as
    // its frame transfer makes) with the lock pair it was given. Given the device's context lock
    // they are serialised with the converter's passes; a lock of FFmpeg's own would let them run
    // in the middle of a pass, which the simulated GPU counts as unlocked context calls.
    constexpr int CALLS = 40;
    // Declared outside the loop because the FFmpeg context is given a pointer to it and must be
    // released before the lock goes away.
    sv::platform::ContextLock lock_of_its_own;
    struct Case {
        const char* name;
        sv::platform::ContextLock* lock;
        // Expected unlocked context calls. With a separate lock, each of the 40 copies is made
        // without the device's lock and is counted whether or not it happens to meet a pass, so
        // the number does not depend on thread timing.
        std::uint64_t unlocked;
    };
    const Case cases[] = {
        {"the device's context lock", &device->context->lock, 0},
        {"a lock of FFmpeg's own", &lock_of_its_own, CALLS},
    };
    const auto red = flat_picture(16, 8, 255, 0, 0);
    auto* red_src = source(16, 8, red);
    auto* copy_src = source(16, 8, flat_picture(16, 8, 0, 0, 255));
    // Taking over the source's description gives the destination the same size and format, so a
    // whole picture can be copied across.
    sv::platform::Texture2dDesc staging_desc = sv::platform::gpu_sim::describe(copy_src);
    auto* staging = texture(staging_desc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AVBufferRef* ffmpeg = nullptr;
        ASSERT_EQ(sv::platform::d3d11va_device_context_new(device->device, c.lock, &ffmpeg), 0);
        // Taken before the converting thread starts, so the differences below cover both threads
        // and leave out the previous case.
        const auto before = counters();
        std::atomic<int> wrong{0};
        std::thread converting([&] {
            for (int i = 0; i < CALLS; ++i) {
                auto r = convert_and_read_back(*converter, red_src, 16, 8, 16, 8, false);
                if (!r || std::ranges::any_of(std::get<sv::media::Nv12Planes>(*r).y_plane,
                                              [](std::uint8_t y) { return std::abs(int(y) - 63) > 1; })) {
                    ++wrong;
                }
            }
        });
        for (int i = 0; i < CALLS; ++i) {
            sv::platform::d3d11_frames_sim::context_call(ffmpeg, [&] {
                // The null box selects the whole source picture. The callback takes no lock
                // itself; locking is left to the pair held by the FFmpeg context.
                sv::platform::gpu_copy_subresource_region(*device->context, staging, 0, 0, 0, 0, copy_src, 0, nullptr);
            });
        }
        // The final counters are read only after the join, when neither thread can still add to
        // them.
        converting.join();
        av_buffer_unref(&ffmpeg);
        const auto after = counters();
        EXPECT_EQ(wrong.load(), 0);
        // Exactly 40 copies shows that every FFmpeg call reached the device, so zero unlocked
        // calls in the first case cannot come from calls that never ran.
        EXPECT_EQ(after.copies - before.copies, std::uint64_t{CALLS}) << "the converter makes no region copies";
        EXPECT_EQ(after.unlocked_context_calls - before.unlocked_context_calls, c.unlocked);
    }
}

}  // namespace
}  // namespace sv::capture
