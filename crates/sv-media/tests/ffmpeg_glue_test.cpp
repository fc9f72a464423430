// The FFmpeg adapter over real encoders of this machine's libavcodec: libx265 for HEVC,
// rawvideo (which lists no pixel formats and hands its input back) for exact plane copies, and
// the hardware names with whatever this FFmpeg gives for them.
#include "sv-media/ffmpeg_glue.hpp"
#include "sv-media/bitstream.hpp"
#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-media-testing/hevc_decoder.hpp"
#include "sv-media-testing/test_pictures.hpp"
#include "sv-platform/d3d11_frames_sim.hpp"
#include "sv-platform/gpu.hpp"
#include "sv-platform/gpu_sim.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <vector>

namespace {

using namespace sv::media;
using Bytes = std::vector<std::uint8_t>;

// Fills in a valid request at 30 fps. It sets no device and no context lock, so a test that wants
// hardware frames has to add them.
HevcEncoderParams params_of(std::int32_t w, std::int32_t h, std::int32_t layout, std::int64_t bitrate = 2000000) {
    HevcEncoderParams p;
    p.width = w;
    p.height = h;
    p.fps = 30;
    p.bitrate = bitrate;
    p.layout = layout;
    // Derived from the layout so that the two cannot disagree: the three layouts with full chroma
    // set it, while NV12, planar 4:2:0, BGRA and D3D11 leave it 0.
    p.is_444 = (layout == LAYOUT_YUV444P || layout == LAYOUT_VUYX || layout == LAYOUT_NV24) ? 1 : 0;
    return p;
}

// Opens an encoder and passes the raw handle to an owning pointer that closes it. A failed open is
// only recorded here, so callers assert on the result before they use it.
HevcHandlePtr open_ok(const char* name, const HevcEncoderParams& p) {
    HevcEncoderHandle* h = nullptr;
    const std::int32_t r = hevc_glue_open(name, p, &h);
    EXPECT_EQ(r, GLUE_OK) << name;
    if (r == GLUE_OK) {
        EXPECT_NE(h, nullptr);
    }
    return HevcHandlePtr(h);
}

// Holds its own copy of the bytes, so packets can be compared long after the encoder has moved on.
struct Packet {
    Bytes data;
    std::int64_t pts = 0;
    bool key = false;
};

// Receives until the encoder wants more input or ends; gives the last code.
std::int32_t receive_all(HevcEncoderHandle* h, std::vector<Packet>& out) {
    // The limit turns an encoder that never stops giving packets into GLUE_FAILED instead of a
    // test that hangs.
    for (int guard = 0; guard < 1000; ++guard) {
        const std::uint8_t* data = nullptr;
        std::int32_t size = 0;
        Packet p;
        const std::int32_t r = hevc_glue_receive_packet(h, &data, &size, &p.pts, &p.key);
        // GLUE_AGAIN, GLUE_EOF and real failures all leave here, and the packets gathered so far
        // stay in out.
        if (r != GLUE_OK) return r;
        // The pointer is only lent by the handle, so the bytes are copied before the next receive.
        p.data.assign(data, data + size);
        out.push_back(std::move(p));
    }
    return GLUE_FAILED;
}

TEST(FfmpegGlueOpen, NamesThisFfmpegLacksAreNotFound) {
    for (const char* name : {"hevc_amf", "hevc_mf", "hevc_videotoolbox", "no_such_encoder"}) {
        // Starts as a non-null pointer that is no handle, so the check below proves that a failed
        // open writes null. It must never be used as a handle.
        HevcEncoderHandle* h = reinterpret_cast<HevcEncoderHandle*>(&name);
        EXPECT_EQ(hevc_glue_open(name, params_of(640, 360, LAYOUT_NV12), &h), GLUE_NOT_FOUND) << name;
        EXPECT_EQ(h, nullptr) << name;
    }
}

TEST(FfmpegGlueOpen, HardwareEncodersWithoutTheirHardwareFailToOpen) {
    // This FFmpeg has hevc_nvenc and hevc_qsv, but there is no GPU to open them on.
    for (const char* name : {"hevc_nvenc", "hevc_qsv"}) {
        HevcEncoderHandle* h = nullptr;
        const std::int32_t r = hevc_glue_open(name, params_of(640, 360, LAYOUT_NV12), &h);
        // The exact code depends on how the encoder fails on this machine, so the test asks only
        // for an error other than GLUE_NOT_FOUND, which would mean that the name itself is
        // missing.
        EXPECT_LT(r, 0) << name;
        EXPECT_NE(r, GLUE_NOT_FOUND) << name;
        EXPECT_EQ(h, nullptr) << name;
    }
}

// Each case spoils one field of a valid request, so the refusal can be traced to that field.
TEST(FfmpegGlueOpen, BadArgumentsAreRefused) {
    struct Case {
        const char* what;
        HevcEncoderParams p;
    };
    std::vector<Case> cases;
    auto p = params_of(64, 48, LAYOUT_YUV420P);
    // The table receives a copy and only that copy is spoiled. p stays valid for the next cases
    // and for the null checks at the end.
    cases.push_back({"width 0", p});
    cases.back().p.width = 0;
    cases.push_back({"height -2", p});
    cases.back().p.height = -2;
    cases.push_back({"fps 0", p});
    cases.back().p.fps = 0;
    cases.push_back({"bitrate 0", p});
    cases.back().p.bitrate = 0;
    // 0 and 8 lie directly beside the accepted range and test its edges; -1 and 100 lie further
    // out.
    for (std::int32_t layout : {0, 8, -1, 100}) {
        cases.push_back({"layout outside 1..7", p});
        cases.back().p.layout = layout;
    }
    for (const auto& c : cases) {
        HevcEncoderHandle* h = nullptr;
        EXPECT_EQ(hevc_glue_open("libx265", c.p, &h), GLUE_BAD_ARGUMENT) << c.what << " layout " << c.p.layout;
        EXPECT_EQ(h, nullptr);
    }
    HevcEncoderHandle* h = nullptr;
    EXPECT_EQ(hevc_glue_open("libx265", p, nullptr), GLUE_BAD_ARGUMENT);
    // A missing name counts as an unknown encoder, not as a bad argument like the missing output
    // pointer above.
    EXPECT_EQ(hevc_glue_open(nullptr, p, &h), GLUE_NOT_FOUND);
}

TEST(FfmpegGlueOpen, PixelFormatsTheEncoderDoesNotListAreNotSupported) {
    // These codes lie within the valid range, so the refusal comes from the encoder's own format
    // list. The D3D11 row has no device and still gives GLUE_UNSUPPORTED, so the format is checked
    // before the device.
    for (std::int32_t layout : {LAYOUT_NV12, LAYOUT_BGRA, LAYOUT_VUYX, LAYOUT_D3D11, LAYOUT_NV24}) {
        HevcEncoderHandle* h = nullptr;
        EXPECT_EQ(hevc_glue_open("libx265", params_of(64, 48, layout), &h), GLUE_UNSUPPORTED) << layout;
        EXPECT_EQ(h, nullptr);
    }
}

TEST(FfmpegGlueOpen, HardwareFramesNeedTheDeviceItsContextLockAndDirect3DVideo) {
    // rawvideo lists no pixel formats, so the D3D11 format passes the check and the frame pool
    // is what decides.
    const auto gpu = sv::platform::gpu_sim::create_device();
    // Supplies the context lock whose address the adapter must pass on unchanged.
    sv::platform::GpuContext context(gpu.context);
    struct Case {
        const char* name;
        sv::platform::D3d11Device* device;
        sv::platform::ContextLock* lock;
        std::int32_t result;
        std::size_t contexts_made;
    };
    // The last column counts the device contexts an open may create: none when an argument is
    // missing, and one when the open gets as far as the frame pool.
    const Case cases[] = {
        {"neither", nullptr, nullptr, GLUE_BAD_ARGUMENT, 0},
        {"no device", nullptr, &context.lock, GLUE_BAD_ARGUMENT, 0},
        {"no context lock", gpu.device, nullptr, GLUE_BAD_ARGUMENT, 0},
        // The device context is made with the caller's lock; no frame pool exists here.
        {"both", gpu.device, &context.lock, GLUE_UNSUPPORTED, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the simulation's records, so the counts below belong to this open alone.
        sv::platform::d3d11_frames_sim::reset();
        auto p = params_of(64, 48, LAYOUT_D3D11);
        p.device = c.device;
        p.context_lock = c.lock;
        HevcEncoderHandle* h = nullptr;
        EXPECT_EQ(hevc_glue_open("rawvideo", p, &h), c.result);
        EXPECT_EQ(h, nullptr);
        const auto made = sv::platform::d3d11_frames_sim::made_contexts();
        ASSERT_EQ(made.size(), c.contexts_made);
        for (const auto& m : made) {
            EXPECT_EQ(m.device, gpu.device);
            // It has to be the caller's own lock object, because a second lock would not keep
            // FFmpeg and other users of the same context apart.
            EXPECT_EQ(m.lock, &context.lock);
        }
        EXPECT_EQ(sv::platform::d3d11_frames_sim::live_contexts(), 0u) << "the failed open freed its device context";
    }
    sv::platform::gpu_release(gpu.device);
}

// Reads the values back from an opened encoder, so it covers what the planned settings alone
// cannot show: that they were really applied.
TEST(FfmpegGlueOpen, SettingsReachTheContext) {
    const auto p = params_of(64, 48, LAYOUT_YUV420P, 3000000);
    auto h = open_ok("libx265", p);
    ASSERT_TRUE(h);
    const auto s = hevc_glue_settings(h.get());
    const auto planned = hevc_glue_planned_settings("libx265", p);
    EXPECT_EQ(s.width, 64);
    EXPECT_EQ(s.height, 48);
    EXPECT_EQ(s.pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(s.bit_rate, 3000000);
    // One and a half times the bitrate of 3000000, as planned.
    EXPECT_EQ(s.rc_max_rate, 4500000);
    EXPECT_EQ(s.rc_buffer_size, 4500000);
    EXPECT_EQ(s.gop_size, planned.gop_size);
    EXPECT_EQ(s.max_b_frames, 0);
    EXPECT_EQ(s.refs, 1);
    EXPECT_TRUE(s.low_delay);
    EXPECT_EQ(s.colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(s.color_range, AVCOL_RANGE_MPEG);
    EXPECT_EQ(s.time_base_den, 1000000);
    EXPECT_EQ(hevc_glue_live_bitrate(h.get()), 0);

    // The pointer starts non-null and the size at -1, so the null and 0 expected below can only
    // have been written by the call.
    const std::uint8_t* extra = reinterpret_cast<const std::uint8_t*>(&p);
    std::int32_t extra_size = -1;
    EXPECT_EQ(hevc_glue_extradata(h.get(), &extra, &extra_size), GLUE_OK);
    EXPECT_EQ(extra, nullptr) << "libx265 writes its parameter sets in band";
    EXPECT_EQ(extra_size, 0);

    // No live bitrate: the change is refused and nothing moves.
    EXPECT_EQ(hevc_glue_set_bitrate(h.get(), 5000000), GLUE_UNSUPPORTED);
    // Comparing the whole structure shows that a refused change leaves no setting half altered.
    EXPECT_EQ(hevc_glue_settings(h.get()), s);
    // The value is checked before the encoder's ability: 0 gives GLUE_BAD_ARGUMENT even though
    // this encoder refuses a valid bitrate as unsupported.
    EXPECT_EQ(hevc_glue_set_bitrate(h.get(), 0), GLUE_BAD_ARGUMENT);
}

TEST(FfmpegGlueOpen, RextProfileFor444) {
    auto h = open_ok("libx265", params_of(64, 48, LAYOUT_YUV444P));
    ASSERT_TRUE(h);
    EXPECT_TRUE(hevc_glue_settings(h.get()).rext_profile);
}

// A handle opened for memory pictures has no hardware frames to lend, so both texture calls must
// return an error and leave the handle usable for the sends that follow.
TEST(FfmpegGlueFrames, TextureCallsOnAMemoryHandleAreRefused) {
    auto h = open_ok("libx265", params_of(64, 48, LAYOUT_YUV420P));
    ASSERT_TRUE(h);
    sv::platform::D3d11Texture* tex = nullptr;
    std::intptr_t index = 0;
    EXPECT_EQ(hevc_glue_get_hw_frame(h.get(), &tex, &index), GLUE_BAD_ARGUMENT);
    EXPECT_EQ(hevc_glue_send_hw_frame(h.get(), 0, false), GLUE_BAD_ARGUMENT);
    // A plane the format needs must be there.
    const Bytes y(64 * 48), c(32 * 24);
    // The first call lacks the V plane and the second gives U a line size of 0. Planar 4:2:0 needs
    // a pointer and a usable line size for all three planes.
    EXPECT_EQ(hevc_glue_send_frame(h.get(), {y.data(), c.data(), nullptr}, {64, 32, 32}, 0, false), GLUE_BAD_ARGUMENT);
    EXPECT_EQ(hevc_glue_send_frame(h.get(), {y.data(), c.data(), c.data()}, {64, 0, 32}, 0, false), GLUE_BAD_ARGUMENT);
    // Closing a null handle is allowed.
    hevc_glue_close(nullptr);
}

// rawvideo gives back exactly the picture it was sent, planes packed: a direct view of what the
// adapter copied out of the caller's planes.
struct CopyCase {
    const char* name;
    std::int32_t layout;
    std::int32_t w, h;
    // Per plane: bytes per row in the picture, rows, the caller's line size (row padding is
    // filled with 0xEE, which must not appear in the output).
    struct Plane {
        // row may be smaller than line, and the difference is padding: the padded NV12 luma has 40
        // - 32 = 8 such bytes in each row.
        int row, rows, line;
    };
    // At most three entries, since the pointer and line size arrays of a send hold three.
    std::vector<Plane> planes;
};

TEST(FfmpegGlueFrames, PlanesAreCopiedWithTheCallersLineSizes) {
    // For 33x17 NV12 the chroma has 17 pairs, or 34 bytes, in 9 rows, both rounded up. Planar
    // 4:2:0 of that size has 17 bytes per row instead, and its V plane is padded to 20 while U is
    // not, so using one line size for both would fail.
    const std::vector<CopyCase> cases = {
        {"NV12 of an odd size", LAYOUT_NV12, 33, 17, {{33, 17, 33}, {34, 9, 34}}},
        {"NV12 with padded rows", LAYOUT_NV12, 32, 16, {{32, 16, 40}, {32, 8, 48}}},
        {"planar 4:2:0", LAYOUT_YUV420P, 33, 17, {{33, 17, 33}, {17, 9, 17}, {17, 9, 20}}},
        {"planar 4:4:4", LAYOUT_YUV444P, 15, 9, {{15, 9, 15}, {15, 9, 16}, {15, 9, 15}}},
        {"NV24", LAYOUT_NV24, 15, 9, {{15, 9, 15}, {30, 9, 30}}},
        {"BGRA", LAYOUT_BGRA, 7, 5, {{28, 5, 32}}},
    };
    for (const auto& c : cases) {
        auto h = open_ok("rawvideo", params_of(c.w, c.h, c.layout));
        ASSERT_TRUE(h) << c.name;
        std::vector<Bytes> planes;
        // Collects the picture bytes plane by plane and row by row without padding, which is the
        // form rawvideo returns.
        Bytes expected;
        std::array<const std::uint8_t*, 3> ptrs{};
        std::array<std::int32_t, 3> lines{};
        for (std::size_t i = 0; i < c.planes.size(); ++i) {
            const auto& pl = c.planes[i];
            Bytes plane(static_cast<std::size_t>(pl.line) * pl.rows, 0xEE);
            for (int r = 0; r < pl.rows; ++r) {
                for (int x = 0; x < pl.row; ++x) {
                    // The remainder keeps values below 200, so the filler 0xEE (238) cannot be
                    // mistaken for picture data. Plane, row and column all count: plane 1, row 2,
                    // column 3 gives 67 + 26 + 21 = 114.
                    const auto v = static_cast<std::uint8_t>((i * 67 + r * 13 + x * 7) % 200);
                    plane[static_cast<std::size_t>(r) * pl.line + x] = v;
                    expected.push_back(v);
                }
            }
            planes.push_back(std::move(plane));
            // Taken after the move into planes. Later growth of the outer vector moves the inner
            // vectors but not their heap buffers, so the earlier pointers stay valid.
            ptrs[i] = planes.back().data();
            lines[i] = pl.line;
        }
        ASSERT_EQ(hevc_glue_send_frame(h.get(), ptrs, lines, 1234, false), GLUE_OK) << c.name;
        std::vector<Packet> packets;
        // GLUE_AGAIN after one packet means that the picture came out at once and the encoder is
        // waiting for the next.
        EXPECT_EQ(receive_all(h.get(), packets), GLUE_AGAIN) << c.name;
        ASSERT_EQ(packets.size(), 1u) << c.name;
        EXPECT_EQ(packets[0].data, expected) << c.name;
        EXPECT_EQ(packets[0].pts, 1234) << c.name;
    }
}

// Follows one encoder through its whole life: send and receive in turn, flush, drain to the end,
// then decode everything and compare it with the input.
TEST(FfmpegGlueHevc, EncodesForcesKeyframesAndDrainsToTheEnd) {
    const int w = 64, h = 48;
    auto handle = open_ok("libx265", params_of(w, h, LAYOUT_YUV420P));
    ASSERT_TRUE(handle);
    sv::media::testing::HevcDecoder decoder;
    std::vector<sv::media::testing::DecodedPicture> decoded;
    std::vector<YuvImage> inputs;
    std::vector<Packet> packets;

    for (int i = 0; i < 6; ++i) {
        inputs.push_back(sv::media::testing::moving_picture(w, h, ChromaFormat::Yuv420, static_cast<std::uint32_t>(i)));
        const auto& img = inputs.back();
        // Timestamps run 100, 133, 166 and so on. Pictures 0 and 4 ask for a keyframe; the first
        // would be one anyway, so picture 4 is the real test of forcing.
        const std::int32_t r = hevc_glue_send_frame(handle.get(), {img.y.data(), img.u.data(), img.v.data()},
                                                    {w, w / 2, w / 2}, 100 + i * 33, i == 0 || i == 4);
        ASSERT_EQ(r, GLUE_OK) << i;
        const std::size_t before = packets.size();
        ASSERT_EQ(receive_all(handle.get(), packets), GLUE_AGAIN);
        EXPECT_EQ(packets.size(), before + 1) << "one packet per picture without lookahead";
    }
    // After the flush the encoder takes no more pictures, and receiving ends with GLUE_EOF where
    // it gave GLUE_AGAIN before.
    ASSERT_EQ(hevc_glue_flush(handle.get()), GLUE_OK);
    EXPECT_EQ(receive_all(handle.get(), packets), GLUE_EOF);
    // A drained encoder stays at the end.
    const std::uint8_t* data = nullptr;
    std::int32_t size = 0;
    std::int64_t pts = 0;
    bool key = false;
    EXPECT_EQ(hevc_glue_receive_packet(handle.get(), &data, &size, &pts, &key), GLUE_EOF);
    // Valid planes of the right size, 3072 and 768 bytes, so the send below is refused because of
    // the ended stream and not because of its arguments.
    const Bytes y(w * h), c(w * h / 4);
    EXPECT_EQ(hevc_glue_send_frame(handle.get(), {y.data(), c.data(), c.data()}, {w, w / 2, w / 2}, 999, false),
              GLUE_EOF);

    ASSERT_EQ(packets.size(), inputs.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // Works from the packet's bytes alone, so the keyframe state found here is independent of
        // the key flag the adapter reported.
        const EncodedFrame f = collect_nal_units(packets[i].data);
        const bool forced = i == 0 || i == 4;
        EXPECT_EQ(packets[i].key, forced) << i;
        EXPECT_EQ(f.keyframe, forced) << i << ": a forced picture is an IDR picture";
        // A forced picture brings its VPS, SPS and PPS along, so decoding can begin there; the
        // other pictures carry none.
        EXPECT_EQ(f.parameter_sets.size(), forced ? 3u : 0u) << i;
        // Packets leave in the order the pictures went in, because B-frames are off, so index i
        // gives the timestamp directly.
        EXPECT_EQ(packets[i].pts, 100 + static_cast<std::int64_t>(i) * 33);
        ASSERT_TRUE(decoder.decode(packets[i].data, packets[i].pts, decoded)) << i;
    }
    // Brings out the pictures the decoder still holds; the count is complete only after this.
    ASSERT_TRUE(decoder.flush(decoded));
    ASSERT_EQ(decoded.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto p = sv::media::testing::compare(decoded[i], inputs[i]);
        // Encoding loses detail, so each plane has to be close to its input and not equal to it,
        // unlike the rawvideo copies above. Comparing by index would also expose pictures in the
        // wrong order.
        EXPECT_GT(p.y, 30.0) << i;
        EXPECT_GT(p.u, 30.0) << i;
        EXPECT_GT(p.v, 30.0) << i;
    }
}

}  // namespace
