// The FFmpeg encoder's pure pieces: picture forms per input layout, packets to frames with the
// parameter-set cache, and the adapter's tables.
#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-media/ffmpeg_glue.hpp"
#include "sv-media/testing.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixfmt.h>
}

#include <cerrno>
#include <string>
#include <vector>

namespace {

using namespace sv::media;
using Bytes = std::vector<std::uint8_t>;
using Options = std::vector<std::pair<std::string, std::string>>;

// Builds a picture with tightly packed planes whose bytes count up from different starts: Y from
// 0, U from 100, V from 200. In a small picture a byte found in an output therefore tells which
// plane and which position it came from.
YuvImage image_of(std::uint32_t w, std::uint32_t h, ChromaFormat chroma) {
    YuvImage image;
    image.width = w;
    image.height = h;
    image.chroma = chroma;
    // 4:4:4 has one chroma sample per pixel, while 4:2:0 halves each dimension and rounds up, so
    // 5x3 gives 3x2, that is 6 samples in U and 6 in V. The size_t operand makes the product a
    // size_t multiplication rather than a 32-bit one.
    const std::size_t c = chroma == ChromaFormat::Yuv444 ? std::size_t{w} * h : std::size_t{half_up(w)} * half_up(h);
    image.y.resize(std::size_t{w} * h);
    image.u.resize(c);
    image.v.resize(c);
    for (std::size_t i = 0; i < image.y.size(); ++i) image.y[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < c; ++i) {
        image.u[i] = static_cast<std::uint8_t>(100 + i);
        image.v[i] = static_cast<std::uint8_t>(200 + i);
    }
    return image;
}

// Both dimensions are odd, so any place that halves by truncation shows up either as a wrong line
// size or as a short buffer that gets accepted.
TEST(MemoryPlanes, Nv12OfAnOddSizeUsesRoundedUpChroma) {
    const std::uint32_t w = 1919;
    const std::uint32_t h = 1079;
    const Bytes y(std::size_t{w} * h, 16);
    // 1919 pixels need 960 UV pairs per row and 1079 rows need 540 chroma rows. A pair takes two
    // bytes, so a chroma row is 1920 bytes, one more than a luma row.
    const Bytes uv(960u * 540u * 2u, 128);
    std::vector<std::uint8_t> scratch;

    const auto planes = memory_planes_for(InputLayout::Nv12, EncoderInput::nv12(y, uv), w, h, scratch);
    ASSERT_TRUE(planes.has_value());
    // Equal pointers prove that NV12 input is handed on in place and not copied, so the caller's
    // buffers must stay alive as long as the planes are used.
    EXPECT_EQ(planes->planes[0], y.data());
    EXPECT_EQ(planes->planes[1], uv.data());
    EXPECT_EQ(planes->planes[2], nullptr);
    EXPECT_EQ(planes->line_sizes[0], 1919);
    EXPECT_EQ(planes->line_sizes[1], 1920);

    // One byte less than the exact size is refused, first for chroma and then for luma. A check
    // based on 959x539 pairs would let the short chroma buffer through.
    const Bytes uv_short(960u * 540u * 2u - 1, 128);
    EXPECT_FALSE(memory_planes_for(InputLayout::Nv12, EncoderInput::nv12(y, uv_short), w, h, scratch));
    const Bytes y_short(std::size_t{w} * h - 1, 16);
    EXPECT_FALSE(memory_planes_for(InputLayout::Nv12, EncoderInput::nv12(y_short, uv), w, h, scratch));
}

// Only chroma needs work here: the Y plane is referenced where it lies, and U and V are woven
// together into scratch. The result borrows from both the image and scratch, so neither may be
// changed or freed while the planes are in use.
TEST(MemoryPlanes, Yuv420ImageIsInterleavedForNv12) {
    const YuvImage image = image_of(5, 3, ChromaFormat::Yuv420);
    std::vector<std::uint8_t> scratch;
    const auto planes = memory_planes_for(InputLayout::Nv12, EncoderInput::image(image), 5, 3, scratch);
    ASSERT_TRUE(planes.has_value());
    EXPECT_EQ(planes->planes[0], image.y.data());
    EXPECT_EQ(planes->line_sizes[0], 5);
    // A width of 5 gives 3 chroma pairs, or 6 bytes per row, and the 2 chroma rows make up the 12
    // bytes of scratch.
    EXPECT_EQ(planes->line_sizes[1], 6);
    ASSERT_EQ(scratch.size(), 12u);
    EXPECT_EQ(planes->planes[1], scratch.data());
    // U comes first in each pair, as NV12 demands. The values 100 to 105 come from U and 200 to
    // 205 from V, so swapped planes would show at once.
    EXPECT_EQ(scratch, (Bytes{100, 200, 101, 201, 102, 202, 103, 203, 104, 204, 105, 205}));
}

// Each row of the table pairs an input with a layout or size it cannot serve, and the answer has
// to be an empty optional.
TEST(MemoryPlanes, RefusesPicturesThatDoNotFit) {
    std::vector<std::uint8_t> scratch;
    const YuvImage i420 = image_of(8, 8, ChromaFormat::Yuv420);
    const YuvImage i444 = image_of(8, 8, ChromaFormat::Yuv444);
    // The flagged copies differ from good pictures only in format_flag, so that field alone must
    // cause their refusal.
    YuvImage flagged = i444;
    flagged.format_flag = 1;
    YuvImage flagged420 = i420;
    flagged420.format_flag = 1;
    YuvImage short_v = i444;
    short_v.v.pop_back();
    YuvImage short_u420 = i420;
    short_u420.u.pop_back();
    // 64 and 32 bytes are exactly an 8x8 NV12 picture, so these planes are turned down because of
    // the requested layout and not because of their size.
    const Bytes y(64), uv(32);

    struct Case {
        const char* name;
        InputLayout layout;
        EncoderInput input;
        std::uint32_t w, h;
    };
    // The inputs refer to the pictures and buffers above without copying them, so those locals
    // must outlive this table. The two wrong-size rows ask for less than the picture holds (8x6
    // from 8x8, 7x8 from 8x8), so a check of the buffer sizes alone would pass them; the picture's
    // own dimensions have to match.
    const std::vector<Case> cases = {
        {"4:4:4 image for NV12", InputLayout::Nv12, EncoderInput::image(i444), 8, 8},
        {"4:2:0 image of another size", InputLayout::Nv12, EncoderInput::image(i420), 8, 6},
        {"4:2:0 image marked 1", InputLayout::Nv12, EncoderInput::image(flagged420), 8, 8},
        {"4:2:0 image with a short U plane", InputLayout::Nv12, EncoderInput::image(short_u420), 8, 8},
        {"NV12 planes for planar 4:4:4", InputLayout::Planar444, EncoderInput::nv12(y, uv), 8, 8},
        {"4:2:0 image for planar 4:4:4", InputLayout::Planar444, EncoderInput::image(i420), 8, 8},
        {"4:4:4 image marked 1", InputLayout::Planar444, EncoderInput::image(flagged), 8, 8},
        {"4:4:4 image with a short V plane", InputLayout::Planar444, EncoderInput::image(short_v), 8, 8},
        {"4:4:4 image of another width", InputLayout::Planar444, EncoderInput::image(i444), 7, 8},
        {"NV12 planes for VUYX", InputLayout::Vuyx, EncoderInput::nv12(y, uv), 8, 8},
        {"4:2:0 image for VUYX", InputLayout::Vuyx, EncoderInput::image(i420), 8, 8},
        {"4:4:4 image marked 1 for VUYX", InputLayout::Vuyx, EncoderInput::image(flagged), 8, 8},
        {"any picture for textures", InputLayout::Texture, EncoderInput::image(i444), 8, 8},
        {"NV12 planes for textures", InputLayout::Texture, EncoderInput::nv12(y, uv), 8, 8},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(memory_planes_for(c.layout, c.input, c.w, c.h, scratch).has_value()) << c.name;
    }
    // A second format byte other than 1 is accepted.
    YuvImage flag2 = i444;
    flag2.format_flag = 2;
    EXPECT_TRUE(memory_planes_for(InputLayout::Planar444, EncoderInput::image(flag2), 8, 8, scratch).has_value());
}

// Planar 4:4:4 already has the form the encoder wants, so all three pointers lead straight into
// the image and nothing is repacked.
TEST(MemoryPlanes, Planar444GoesOutAsItIs) {
    const YuvImage image = image_of(6, 4, ChromaFormat::Yuv444);
    std::vector<std::uint8_t> scratch;
    const auto planes = memory_planes_for(InputLayout::Planar444, EncoderInput::image(image), 6, 4, scratch);
    ASSERT_TRUE(planes.has_value());
    EXPECT_EQ(planes->planes[0], image.y.data());
    EXPECT_EQ(planes->planes[1], image.u.data());
    EXPECT_EQ(planes->planes[2], image.v.data());
    // Chroma is as wide as luma in 4:4:4, so all three line sizes equal the width of 6.
    EXPECT_EQ(planes->line_sizes, (std::array<std::int32_t, 3>{6, 6, 6}));
}

// VUYX is a single packed plane built in scratch with four bytes per pixel, in the order V, U, Y
// and a constant 255. The planes therefore depend on scratch and not on the image's own buffers.
TEST(MemoryPlanes, VuyxPacksVUYAndOpaqueX) {
    const YuvImage image = image_of(3, 2, ChromaFormat::Yuv444);
    std::vector<std::uint8_t> scratch;
    const auto planes = memory_planes_for(InputLayout::Vuyx, EncoderInput::image(image), 3, 2, scratch);
    ASSERT_TRUE(planes.has_value());
    EXPECT_EQ(planes->planes[0], scratch.data());
    EXPECT_EQ(planes->planes[1], nullptr);
    // 3 pixels of 4 bytes make a 12-byte row, and 2 rows give the 24 bytes checked below.
    EXPECT_EQ(planes->line_sizes[0], 12);
    ASSERT_EQ(scratch.size(), 24u);
    for (std::size_t i = 0; i < 6; ++i) {
        // For pixel 0 this reads 200, 100, 0, 255, and for pixel 5 it reads 205, 105, 5, 255.
        EXPECT_EQ(scratch[4 * i], image.v[i]);
        EXPECT_EQ(scratch[4 * i + 1], image.u[i]);
        EXPECT_EQ(scratch[4 * i + 2], image.y[i]);
        EXPECT_EQ(scratch[4 * i + 3], 255);
    }
}

// Packets in Annex-B form.
const Bytes VPS = {0x40, 0x01, 0x0C};
// HEVC keeps the unit type in the six bits above the lowest bit of the first byte: 0x42 >> 1 is
// 33, an SPS. The VPS above gives 32 and the PPS below 34.
const Bytes SPS = {0x42, 0x01, 0x01};
const Bytes PPS = {0x44, 0x01, 0xC1};
// Joins units into one packet by putting a start code before each. Two 3-byte units give 14 bytes.
Bytes annexb(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}
// 0x26 >> 1 is 19, an IDR type, so the unit itself marks a random access point whatever the packet
// flag says.
const Bytes IDR = {0x26, 0x01, 0xAF};
// 0x02 >> 1 is 1, an ordinary trailing picture that nothing in the unit type marks as a keyframe.
const Bytes TRAIL = {0x02, 0x01, 0xD0};
// It has the same unit type as TRAIL, so only the packet's key flag can make a keyframe of it.
const Bytes I_SLICE_TRAIL = {0x02, 0x01, 0xE0};  // an intra picture the encoder flags as key

// The cache is passed by reference and lives across packets: a key packet with parameter sets of
// its own fills it, and a later key packet without any is completed from it.
TEST(FrameFromPacket, InBandParameterSetsRefreshTheCacheAndLaterKeyframesGetThem) {
    std::vector<Bytes> cache;
    // The last argument is the extradata. It is empty here, so the parameter sets can only come
    // from the packet or the cache.
    const EncodedFrame first = frame_from_packet(annexb({VPS, SPS, PPS, IDR}), true, 1000, cache, {});
    EXPECT_TRUE(first.keyframe);
    EXPECT_EQ(first.pts, 1000);
    EXPECT_EQ(first.parameter_sets, (std::vector<Bytes>{VPS, SPS, PPS}));
    EXPECT_EQ(cache, first.parameter_sets);

    // This packet holds a single slice unit, so its three parameter sets must come from the cache.
    const EncodedFrame later = frame_from_packet(annexb({I_SLICE_TRAIL}), true, 2000, cache, {});
    EXPECT_TRUE(later.keyframe);
    EXPECT_EQ(later.parameter_sets, (std::vector<Bytes>{VPS, SPS, PPS}));
    EXPECT_EQ(later.pts, 2000);

    // New in-band parameter sets replace the cached ones.
    const Bytes SPS2 = {0x42, 0x01, 0x02};
    // Only the SPS differs. The cache ends up with three entries and not six, so a new group
    // replaces the old one instead of being appended.
    frame_from_packet(annexb({VPS, SPS2, PPS, IDR}), true, 3000, cache, {});
    EXPECT_EQ(cache, (std::vector<Bytes>{VPS, SPS2, PPS}));
}

// Parameter sets are taken over only from keyframes. On any other packet they are cut from the
// payload as well, and the cache keeps its earlier sets.
TEST(FrameFromPacket, ParameterSetsOfANonKeyPacketAreDroppedAndNotCached) {
    std::vector<Bytes> cache = {VPS, SPS, PPS};
    const Bytes SPS2 = {0x42, 0x01, 0x02};
    const EncodedFrame f = frame_from_packet(annexb({SPS2, TRAIL}), false, 5, cache, {});
    EXPECT_FALSE(f.keyframe);
    EXPECT_TRUE(f.parameter_sets.empty());
    // The payload carries length prefixes in place of start codes: 0, 0, 0, 3 is the big-endian
    // size of the 3-byte slice unit that follows. Nothing of SPS2 is left.
    EXPECT_EQ(f.payload, (Bytes{0, 0, 0, 3, 0x02, 0x01, 0xD0}));
    EXPECT_EQ(cache, (std::vector<Bytes>{VPS, SPS, PPS}));
}

// The keyframe state follows from either source, the packet flag or the unit type. The flag is
// false here, so the IDR unit decides.
TEST(FrameFromPacket, RandomAccessUnitMakesAKeyframeWithoutThePacketFlag) {
    std::vector<Bytes> cache = {VPS};
    const EncodedFrame f = frame_from_packet(annexb({IDR}), false, 7, cache, {});
    EXPECT_TRUE(f.keyframe);
    // The frame gets just what the cache holds, here a lone VPS; no complete group of three is
    // required.
    EXPECT_EQ(f.parameter_sets, (std::vector<Bytes>{VPS}));
}

// With no sets in the packet or the cache, a keyframe takes them from the extradata, which is
// itself in Annex-B form.
TEST(FrameFromPacket, EmptyCacheFallsBackToExtradataEveryTime) {
    std::vector<Bytes> cache;
    const Bytes extradata = annexb({VPS, SPS, PPS});
    // The second round repeats the first with the cache still empty, which shows that the fallback
    // does not work only once.
    for (int i = 0; i < 2; ++i) {
        const EncodedFrame f = frame_from_packet(annexb({IDR}), true, i, cache, extradata);
        EXPECT_EQ(f.parameter_sets, (std::vector<Bytes>{VPS, SPS, PPS}));
        EXPECT_TRUE(cache.empty()) << "extradata must not enter the cache";
    }
    // Without extradata a keyframe has nothing to carry.
    EXPECT_TRUE(frame_from_packet(annexb({IDR}), true, 9, cache, {}).parameter_sets.empty());
}

// The planned settings follow from the encoder name and the parameters alone, so names that this
// machine cannot open can be checked too.
TEST(FfmpegGlueTables, ContextSettingsPerEncoder) {
    HevcEncoderParams p;
    p.width = 640;
    p.height = 360;
    p.fps = 60;
    p.bitrate = 3000000;
    p.layout = LAYOUT_NV12;

    const auto nvenc = hevc_glue_planned_settings("hevc_nvenc", p);
    EXPECT_EQ(nvenc.width, 640);
    EXPECT_EQ(nvenc.height, 360);
    EXPECT_EQ(nvenc.pix_fmt, AV_PIX_FMT_NV12);
    // A time base of 1/1000000 makes a pts count microseconds.
    EXPECT_EQ(nvenc.time_base_num, 1);
    EXPECT_EQ(nvenc.time_base_den, 1000000);
    EXPECT_EQ(nvenc.framerate_num, 60);
    EXPECT_EQ(nvenc.framerate_den, 1);
    EXPECT_EQ(nvenc.bit_rate, 3000000);
    // The peak rate is one and a half times the bitrate: 3000000 * 3 / 2 = 4500000. The buffer
    // gets the same number.
    EXPECT_EQ(nvenc.rc_max_rate, 4500000);
    EXPECT_EQ(nvenc.rc_buffer_size, 4500000);
    EXPECT_EQ(nvenc.max_b_frames, 0);
    // The distance between automatic keyframes is so large that they hardly occur: 1000000 frames
    // at 60 fps last more than four and a half hours. In practice keyframes come from being
    // forced.
    EXPECT_EQ(nvenc.gop_size, 1000000);
    EXPECT_EQ(nvenc.keyint_min, 1);
    EXPECT_EQ(nvenc.refs, 0) << "hevc_nvenc's own choice: the only count a GPU without multiple references takes";
    for (const char* name : {"hevc_qsv", "hevc_amf", "hevc_mf", "libx265"})
        EXPECT_EQ(hevc_glue_planned_settings(name, p).refs, 1) << name;
    EXPECT_TRUE(nvenc.low_delay);
    EXPECT_EQ(nvenc.color_primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(nvenc.color_trc, AVCOL_TRC_BT709);
    EXPECT_EQ(nvenc.colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(nvenc.color_range, AVCOL_RANGE_MPEG);
    EXPECT_FALSE(nvenc.rext_profile);

    // QSV gets 65535, the largest unsigned 16-bit value, where the others get 1000000. At 60 fps
    // that is still about 18 minutes.
    EXPECT_EQ(hevc_glue_planned_settings("hevc_qsv", p).gop_size, 65535);
    for (const char* name : {"hevc_amf", "hevc_mf", "hevc_videotoolbox", "libx265"}) {
        EXPECT_EQ(hevc_glue_planned_settings(name, p).gop_size, 1000000) << name;
    }

    // One and a half times 1500000000 is 2250000000, more than a signed 32-bit integer holds. The
    // peak rate keeps the full value, while the buffer size is held at 2147483647 instead of
    // wrapping to a negative number.
    p.bitrate = 1500000000;
    const auto big = hevc_glue_planned_settings("hevc_amf", p);
    EXPECT_EQ(big.rc_max_rate, 2250000000);
    EXPECT_EQ(big.rc_buffer_size, 2147483647);

    // is_444 selects the profile and layout selects the pixel format. They are separate fields, so
    // a caller has to set both consistently.
    p.is_444 = 1;
    p.layout = LAYOUT_YUV444P;
    const auto rext = hevc_glue_planned_settings("hevc_nvenc", p);
    EXPECT_TRUE(rext.rext_profile);
    EXPECT_EQ(rext.pix_fmt, AV_PIX_FMT_YUV444P);

    const std::pair<std::int32_t, int> formats[] = {
        {LAYOUT_YUV420P, AV_PIX_FMT_YUV420P}, {LAYOUT_NV12, AV_PIX_FMT_NV12},   {LAYOUT_YUV444P, AV_PIX_FMT_YUV444P},
        {LAYOUT_BGRA, AV_PIX_FMT_BGRA},       {LAYOUT_D3D11, AV_PIX_FMT_D3D11}, {LAYOUT_NV24, AV_PIX_FMT_NV24}};
    // is_444 stays 1 throughout, yet the 4:2:0 layouts still give their own formats, so the pixel
    // format depends on the layout alone.
    for (const auto& [layout, format] : formats) {
        p.layout = layout;
        EXPECT_EQ(hevc_glue_planned_settings("libx265", p).pix_fmt, format) << layout;
    }
}

// Comparing whole vectors also fixes the order of the options, which the indexed checks further
// down rely on.
TEST(FfmpegGlueTables, PrivateOptionsInOrder) {
    HevcEncoderParams p;
    p.is_444 = 0;
    // Option names belong to each FFmpeg encoder and are not interchangeable: it is forced-idr
    // with a hyphen here, but forced_idr with an underscore for QSV and AMF.
    EXPECT_EQ(hevc_glue_private_options("hevc_nvenc", p), (Options{{"preset", "p4"},
                                                                   {"tune", "ull"},
                                                                   {"rc", "cbr"},
                                                                   {"zerolatency", "1"},
                                                                   {"delay", "0"},
                                                                   {"forced-idr", "1"},
                                                                   {"no-scenecut", "1"},
                                                                   {"aud", "0"},
                                                                   {"profile", "main"}}));
    EXPECT_EQ(hevc_glue_private_options("hevc_qsv", p), (Options{{"async_depth", "1"},
                                                                 {"look_ahead_depth", "0"},
                                                                 {"forced_idr", "1"},
                                                                 {"low_delay_brc", "1"},
                                                                 {"profile", "main"},
                                                                 {"scenario", "displayremoting"}}));
    EXPECT_EQ(hevc_glue_private_options("hevc_amf", p), (Options{{"usage", "ultralowlatency"},
                                                                 {"quality", "speed"},
                                                                 {"rc", "cbr"},
                                                                 {"forced_idr", "1"},
                                                                 {"header_insertion_mode", "idr"},
                                                                 {"async_depth", "1"},
                                                                 {"skip_frame", "0"}}));
    EXPECT_EQ(hevc_glue_private_options("hevc_mf", p),
              (Options{{"scenario", "display_remoting"}, {"rate_control", "cbr"}, {"hw_encoding", "1"}}));
    EXPECT_EQ(hevc_glue_private_options("hevc_videotoolbox", p),
              (Options{{"realtime", "1"}, {"prio_speed", "1"}, {"allow_sw", "0"}, {"profile", "main"}}));
    // A name without a table of its own yields an empty list and no error.
    EXPECT_TRUE(hevc_glue_private_options("hevc_vaapi", p).empty());

    // Both switches are turned on together: is_444 moves the NVENC and QSV profile to rext, and
    // allow_software turns VideoToolbox's allow_sw from 0 to 1.
    p.is_444 = 1;
    p.allow_software = 1;
    EXPECT_EQ(hevc_glue_private_options("hevc_nvenc", p).back(),
              (std::pair<std::string, std::string>{"profile", "rext"}));
    EXPECT_EQ(hevc_glue_private_options("hevc_qsv", p)[4], (std::pair<std::string, std::string>{"profile", "rext"}));
    EXPECT_EQ(hevc_glue_private_options("hevc_videotoolbox", p)[2],
              (std::pair<std::string, std::string>{"allow_sw", "1"}));
    // VideoToolbox asks for main even for 4:4:4.
    EXPECT_EQ(hevc_glue_private_options("hevc_videotoolbox", p)[3],
              (std::pair<std::string, std::string>{"profile", "main"}));
}

TEST(FfmpegGlueTables, LiveBitrateOnlyForNvencAndQsv) {
    EXPECT_EQ(hevc_glue_name_live_bitrate("hevc_nvenc"), 1);
    EXPECT_EQ(hevc_glue_name_live_bitrate("hevc_qsv"), 1);
    // hevc_nvenc2 is there to prove that the whole name is compared and not just its beginning.
    for (const char* name : {"hevc_amf", "hevc_mf", "hevc_videotoolbox", "libx265", "hevc_nvenc2"}) {
        EXPECT_EQ(hevc_glue_name_live_bitrate(name), 0) << name;
    }
}

// Two steps are checked: FFmpeg's return values fold into the few glue codes, and those turn into
// the error codes callers see.
TEST(FfmpegGlueTables, ErrorFolding) {
    // FFmpeg reports success with zero or a positive number, so 17 counts as GLUE_OK. EINVAL from
    // FFmpeg becomes GLUE_FAILED and not GLUE_BAD_ARGUMENT, so it reaches callers as a codec
    // failure and not as a mismatch.
    const std::pair<int, std::int32_t> map[] = {
        {0, GLUE_OK},
        {17, GLUE_OK},
        {AVERROR(EAGAIN), GLUE_AGAIN},
        {AVERROR_EOF, GLUE_EOF},
        {AVERROR(ENOMEM), GLUE_NO_MEMORY},
        {AVERROR_ENCODER_NOT_FOUND, GLUE_NOT_FOUND},
        {AVERROR_DECODER_NOT_FOUND, GLUE_NOT_FOUND},
        {AVERROR(ENOSYS), GLUE_UNSUPPORTED},
        {AVERROR_PATCHWELCOME, GLUE_UNSUPPORTED},
        {AVERROR(EINVAL), GLUE_FAILED},
        {AVERROR_EXTERNAL, GLUE_FAILED},
        {AVERROR_UNKNOWN, GLUE_FAILED},
    };
    for (const auto& [ffmpeg, code] : map) EXPECT_EQ(hevc_glue_map_error(ffmpeg), code) << ffmpeg;

    // The bare -9 lands on CodecFailure just as GLUE_FAILED does.
    const std::pair<std::int32_t, MediaErrorCode> to_media[] = {
        {GLUE_BAD_ARGUMENT, MediaErrorCode::Mismatch},  {GLUE_UNSUPPORTED, MediaErrorCode::Unsupported},
        {GLUE_NOT_FOUND, MediaErrorCode::CodecMissing}, {GLUE_NO_MEMORY, MediaErrorCode::OutOfMemory},
        {GLUE_FAILED, MediaErrorCode::CodecFailure},    {-9, MediaErrorCode::CodecFailure}};
    for (const auto& [glue, media] : to_media) EXPECT_EQ(media_error_from_glue(glue).code, media) << glue;

    EXPECT_EQ(glue_layout_code(InputLayout::Nv12), LAYOUT_NV12);
    EXPECT_EQ(glue_layout_code(InputLayout::Planar444), LAYOUT_YUV444P);
    EXPECT_EQ(glue_layout_code(InputLayout::Vuyx), LAYOUT_VUYX);
    EXPECT_EQ(glue_layout_code(InputLayout::Texture), LAYOUT_D3D11);
}

// The override changes the name of one backend for as long as the object lives, and its destructor
// brings the usual name back.
TEST(EncoderNames, OverrideIsScopedToOneBackend) {
    EXPECT_EQ(ffmpeg_encoder_name(EncoderBackend::Nvenc), "hevc_nvenc");
    {
        // It has to be a named variable: a temporary would be destroyed at the semicolon, before
        // the checks below.
        sv::media::testing::EncoderNameOverride use_x265(EncoderBackend::Nvenc, "libx265");
        EXPECT_EQ(ffmpeg_encoder_name(EncoderBackend::Nvenc), "libx265");
        EXPECT_EQ(ffmpeg_encoder_name(EncoderBackend::Qsv), "hevc_qsv");
    }
    EXPECT_EQ(ffmpeg_encoder_name(EncoderBackend::Nvenc), "hevc_nvenc");
}

}  // namespace
