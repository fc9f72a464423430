// What the encoder worker really produces: BGRA pictures go through the synthetic backend's
// worker (CPU conversion, Kvazaar), and every delivered frame is decoded again and compared,
// plane by plane, with the BT.709 limited-range form of its own input. The pictures have
// blue rising down and red rising to the right, so U and V differ everywhere and a swapped,
// shifted or stale plane shows; a square moves from picture to picture so that a frame
// matched to the wrong input shows too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "pipeline_test_support.hpp"
#include "sv-capture/backend.hpp"
#include "sv-media-testing/hevc_decoder.hpp"

namespace sv::capture {
namespace {

using namespace test;
using sv::media::YuvImage;
using sv::media::testing::compare;
using sv::media::testing::DecodedPicture;
using sv::media::testing::HevcDecoder;
using sv::media::testing::PlanePsnr;
using sv::media::testing::psnr;

// Off the 8-pixel block grid in height, so the encoder's cropping is exercised as well.
constexpr std::uint32_t WIDTH = 104;
constexpr std::uint32_t HEIGHT = 60;
constexpr std::uint32_t SQUARE = 16;

struct RgbF {
    double r, g, b;
};

RgbF colour_at(std::uint32_t x, std::uint32_t y, std::uint32_t index) {
    const std::uint32_t sx = (index * 7) % (WIDTH - SQUARE);
    const std::uint32_t sy = (index * 3) % (HEIGHT - SQUARE);
    if (x >= sx && x < sx + SQUARE && y >= sy && y < sy + SQUARE) return {230, 200, 40};
    return {30.0 + 190.0 * x / (WIDTH - 1), 110.0, 30.0 + 190.0 * y / (HEIGHT - 1)};
}

std::shared_ptr<PixelBuffer> bgra_picture(std::uint32_t index) {
    auto pixels = std::make_shared<PixelBuffer>(std::size_t{WIDTH} * HEIGHT * 4);
    for (std::uint32_t y = 0; y < HEIGHT; ++y) {
        for (std::uint32_t x = 0; x < WIDTH; ++x) {
            const RgbF c = colour_at(x, y, index);
            std::uint8_t* p = pixels->data() + (std::size_t{y} * WIDTH + x) * 4;
            p[0] = static_cast<std::uint8_t>(c.b);
            p[1] = static_cast<std::uint8_t>(c.g);
            p[2] = static_cast<std::uint8_t>(c.r);
            p[3] = 255;
        }
    }
    return pixels;
}

// BT.709 limited range straight from its definition, in double precision; chroma from the
// mean colour of each 2 x 2 block.
std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

YuvImage expected_picture(const PixelBuffer& bgra) {
    constexpr double kr = 0.2126, kb = 0.0722, kg = 1.0 - kr - kb;
    const auto rgb = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = bgra.data() + (std::size_t{y} * WIDTH + x) * 4;
        return RgbF{double(p[2]), double(p[1]), double(p[0])};
    };
    YuvImage out;
    out.width = WIDTH;
    out.height = HEIGHT;
    out.chroma = sv::media::ChromaFormat::Yuv420;
    for (std::uint32_t y = 0; y < HEIGHT; ++y) {
        for (std::uint32_t x = 0; x < WIDTH; ++x) {
            const RgbF c = rgb(x, y);
            out.y.push_back(to_byte(16.0 + 219.0 * (kr * c.r + kg * c.g + kb * c.b) / 255.0));
        }
    }
    for (std::uint32_t y = 0; y < HEIGHT; y += 2) {
        for (std::uint32_t x = 0; x < WIDTH; x += 2) {
            RgbF m{0, 0, 0};
            for (std::uint32_t dy = 0; dy < 2; ++dy) {
                for (std::uint32_t dx = 0; dx < 2; ++dx) {
                    const RgbF c = rgb(x + dx, y + dy);
                    m = {m.r + c.r / 4, m.g + c.g / 4, m.b + c.b / 4};
                }
            }
            const double luma = kr * m.r + kg * m.g + kb * m.b;
            out.u.push_back(to_byte(128.0 + 224.0 / 255.0 * (m.b - luma) / (2.0 * (1.0 - kb))));
            out.v.push_back(to_byte(128.0 + 224.0 / 255.0 * (m.r - luma) / (2.0 * (1.0 - kr))));
        }
    }
    return out;
}

sv::media::EncodedFrame as_encoded(const sv::proto::DeliveredFrame& f) {
    sv::media::EncodedFrame e;
    e.parameter_sets = f.parameter_sets;
    e.payload = f.payload;
    e.keyframe = f.keyframe;
    e.pts = static_cast<std::int64_t>(f.timestamp_us);
    return e;
}

// Quality floors for 104 x 60 at 2 Mbit/s. Kvazaar reaches 50 dB and more on these smooth
// pictures; a plane shifted by one sample or taken from the neighbouring frame falls below
// 45 dB, a swapped or stale plane far below 30 dB.
constexpr double MIN_LUMA_DB = 45.0;
constexpr double MIN_CHROMA_DB = 45.0;

TEST(EncoderWorkerOutput, DecodesToItsInputPlaneByPlane) {
    HevcDecoder decoder;
    ASSERT_TRUE(decoder.ok()) << "this libavcodec has no HEVC decoder";

    Deliveries deliveries;
    auto stats = std::make_shared<PipelineStats>();
    JoiningLauncher threads;
    SyntheticVideoBackend backend(
        probe_of(HOST_LIST, B::Kvazaar), deliveries.slot(), stats, [] { return std::uint64_t{0}; }, {},
        threads.launcher());
    SpawnResult spawned = backend.spawn_encoder(EncoderSpawnRequest{
        .generation = 4, .width = WIDTH, .height = HEIGHT, .kbps = 2000, .fps = 30, .first_frame_number = 100});
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text;
    auto& handle = static_cast<EncoderWorkerHandle&>(**spawned);

    // The server's first keyframe, ordinary frames, a client keyframe in the middle (which
    // makes Kvazaar start over with new parameter sets), then ordinary frames again.
    constexpr std::uint32_t FRAMES = 10;
    constexpr std::uint32_t CLIENT_KEYFRAME_AT = 5;
    std::vector<YuvImage> inputs;
    for (std::uint32_t i = 0; i < FRAMES; ++i) {
        auto pixels = bgra_picture(i);
        inputs.push_back(expected_picture(*pixels));
        const std::uint64_t capture_ns = (i + 1) * 33'000'000ull;
        const CaptureFrame frame(CpuFrame{std::move(pixels), i, WIDTH, HEIGHT, capture_ns});
        const std::uint8_t mode = i == 0                    ? SUBMIT_KEYFRAME_SERVER
                                  : i == CLIENT_KEYFRAME_AT ? SUBMIT_KEYFRAME_CLIENT
                                                            : SUBMIT_NORMAL;
        ASSERT_EQ(handle.submit_frame(frame, WIDTH, HEIGHT, capture_ns, mode), SubmitOutcome::Taken) << i;
        ASSERT_TRUE(wait_until([&] { return handle.pending() == 0; }, 10000ms)) << "frame " << i;
    }
    ASSERT_TRUE(deliveries.wait_for(FRAMES));
    spawned->reset();
    const auto items = deliveries.items();
    ASSERT_EQ(items.size(), FRAMES);

    double worst_y = 100, worst_u = 100, worst_v = 100;
    for (std::uint32_t i = 0; i < FRAMES; ++i) {
        SCOPED_TRACE(::testing::Message() << "frame " << i);
        const auto& f = items[i].frame;
        EXPECT_EQ(f.frame_number, 100 + i);
        EXPECT_EQ(f.keyframe, i == 0 || i == CLIENT_KEYFRAME_AT);
        std::vector<DecodedPicture> pictures;
        ASSERT_TRUE(decoder.decode_frame(as_encoded(f), pictures));
        ASSERT_EQ(pictures.size(), 1u) << "one picture per access unit";
        const DecodedPicture& picture = pictures[0];
        ASSERT_EQ(picture.width, WIDTH);
        ASSERT_EQ(picture.height, HEIGHT);
        ASSERT_EQ(picture.chroma, sv::media::ChromaFormat::Yuv420);
        EXPECT_EQ(picture.keyframe, f.keyframe);

        const PlanePsnr p = compare(picture, inputs[i]);
        EXPECT_GE(p.y, MIN_LUMA_DB);
        EXPECT_GE(p.u, MIN_CHROMA_DB);
        EXPECT_GE(p.v, MIN_CHROMA_DB);
        worst_y = std::min(worst_y, p.y);
        worst_u = std::min(worst_u, p.u);
        worst_v = std::min(worst_v, p.v);

        // The planes are not interchangeable, and the picture is this frame's, not a
        // neighbour's.
        EXPECT_LT(psnr(picture.u, inputs[i].v), 25.0);
        EXPECT_LT(psnr(picture.v, inputs[i].u), 25.0);
        for (std::uint32_t j : {i - 1, i + 1}) {
            if (j >= FRAMES) continue;
            EXPECT_GT(p.y, compare(picture, inputs[j]).y + 6.0) << "against frame " << j;
        }
    }
    RecordProperty("worst_psnr_y", std::to_string(worst_y));
    RecordProperty("worst_psnr_u", std::to_string(worst_u));
    RecordProperty("worst_psnr_v", std::to_string(worst_v));
    std::printf("worst PSNR over %u frames: Y %.2f dB, U %.2f dB, V %.2f dB\n", FRAMES, worst_y, worst_u, worst_v);
    EXPECT_EQ(pipeline_stats_snapshot(*stats).errors, 0u);
}

}  // namespace
}  // namespace sv::capture
