// The GPU encode sink over the simulated GPU and fake encoders: which candidates it tries and
// the texts it gives, and each frame path (into the encoder's texture, read back to memory).
#include "sv-capture/gpu_sink.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "gpu_test_frames.hpp"
#include "pipeline_test_support.hpp"
#include "sim_gpu_device.hpp"
#include "sv-capture/active_capture.hpp"
#include "sv-capture/yuv.hpp"
#include "sv-platform/gpu_sim.hpp"
#include "within_one.hpp"

namespace sv::capture {
namespace {

using test_support::encoder_plan_of;
using test_support::within_one;

using namespace test;
using Kind = EncoderInputKind;
namespace gpu_sim = sv::platform::gpu_sim;

// The host list's hardware candidates in their order.
const std::vector<EncoderCandidate> HARDWARE{{Kind::D3d11, B::Nvenc},
                                             {Kind::Memory, B::Nvenc},
                                             {Kind::Memory, B::Qsv},
                                             {Kind::D3d11, B::Amf},
                                             {Kind::Memory, B::Amf},
                                             {Kind::D3d11, B::MediaFoundation},
                                             {Kind::Memory, B::MediaFoundation}};

// `first`, then the hardware candidates without it, then `last` when given.
std::vector<EncoderCandidate> trials(EncoderCandidate first, std::optional<EncoderCandidate> last = std::nullopt) {
    // A hardware `first` is moved to the front, not repeated: {D3d11, Amf} gives seven entries
    // with the other six in their old order. Kvazaar is not in HARDWARE, so as `first` it gives
    // eight.
    std::vector<EncoderCandidate> list{first};
    for (const auto& c : HARDWARE) {
        if (!(c == first)) list.push_back(c);
    }
    if (last) list.push_back(*last);
    return list;
}

TEST(GpuSinkTrialList, PlannedFirstThenThePlansCandidatesWithKvazaarOnlyWhenPlanned) {
    const EncoderCandidate kvazaar{Kind::Memory, B::Kvazaar};
    struct Case {
        const char* name;
        EncoderCandidate yuv420;
        EncoderCandidate yuv444;
        // Decides which of the two choices leads the list. In the last row that is Qsv from
        // memory, then come the other six hardware candidates, and the 4:2:0 choice Kvazaar closes
        // the list as the eighth.
        bool want_444;
        std::vector<EncoderCandidate> expected;
    } cases[] = {
        {"a hardware 4:2:0 choice", {Kind::D3d11, B::Amf}, {}, false, trials({Kind::D3d11, B::Amf})},
        {"Kvazaar planned for 4:2:0", kvazaar, {}, false, trials(kvazaar)},
        {"4:4:4 without a 4:4:4 choice", {Kind::D3d11, B::Nvenc}, {}, true, HARDWARE},
        {"4:4:4 with Kvazaar planned for 4:2:0 keeps Kvazaar",
         kvazaar,
         {Kind::Memory, B::Qsv},
         true,
         trials({Kind::Memory, B::Qsv}, kvazaar)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gpu_sink_trial_list(encoder_plan_of(nullptr, HOST_LIST, c.yuv420, c.yuv444), c.want_444), c.expected);
    }
    // No backends and no choices give nothing to try; build_gpu_encode_sink answers such a plan
    // with "no plan".
    EXPECT_TRUE(gpu_sink_trial_list(encoder_plan_of(nullptr, {}, {}), false).empty());
}

// The opener fills `tried` and `texture_encoder` while build_gpu_encode_sink searches, and the
// tests read them afterwards. It captures the fixture, so it must not be called after the test has
// ended.
class GpuSinkTest : public ::testing::Test {
protected:
    // Call counters and armed draw failures are kept per device, so a new device keeps one test's
    // failures out of the next.
    void SetUp() override { device = test_support::sim_gpu_device(); }

    // A captured frame: the picture in the top-left 32 x 18 of a 40 x 24 pool texture.
    CaptureFrame captured(const std::vector<std::uint8_t>& picture) {
        // The texture is larger than the picture on purpose: a conversion that sampled the whole
        // texture, or took 40 texels for the picture's width, would pick up the filler and miss
        // the expected planes.
        return test_support::captured_texture_frame(device->device, picture, 32, 18, 40, 24);
    }

    // Opens what the table says; everything else is missing.
    EncoderOpener opener(std::set<std::pair<B, Kind>> opens, bool texture_hands_out = true) {
        return [this, opens, texture_hands_out](const EncoderRequest& r) -> MediaResult<VideoEncoderPtr> {
            const Kind kind = r.texture_input ? Kind::D3d11 : Kind::Memory;
            // Recorded before the decision, so refused candidates count as tried too. Each request
            // is expected to name its backend first; at() throws on an empty list.
            tried.emplace_back(r.backends.at(0), kind);
            if (!opens.count({r.backends.at(0), kind})) return sv::unexpected(MediaError{MediaErrorCode::Unsupported});
            if (r.texture_input) {
                auto e =
                    std::make_unique<test_support::SimTextureEncoder>(device->device, r.want_444, texture_hands_out);
                // Kept before the move, as the sink owns the encoder from then on.
                texture_encoder = e.get();
                return VideoEncoderPtr(std::move(e));
            }
            // The layout follows the requested chroma, which decides the planes that reach the
            // log: Y and interleaved UV for NV12, separate planes for 4:4:4.
            const InputLayout layout = r.want_444 ? InputLayout::Planar444 : InputLayout::Nv12;
            return VideoEncoderPtr(
                std::make_unique<FakeEncoder>(EncoderInfo{r.want_444, false, layout, r.backends.at(0)}, log));
        };
    }

    static EncoderSpawnRequest request(std::uint8_t chroma) {
        EncoderSpawnRequest r;
        r.width = 32;
        r.height = 18;
        r.kbps = 4000;
        r.fps = 60;
        // 0 asks for 4:2:0 and 1 for 4:4:4.
        r.chroma = chroma;
        return r;
    }

    std::shared_ptr<const GpuDevice> device;
    std::shared_ptr<EncoderLog> log = std::make_shared<EncoderLog>();
    std::vector<std::pair<B, Kind>> tried;
    // Not owned: valid only while the sink holding the encoder lives, and replaced whenever
    // another texture encoder is opened.
    test_support::SimTextureEncoder* texture_encoder = nullptr;
};

TEST_F(GpuSinkTest, BuildTextsAndTheCandidatesTried) {
    // Nothing opens in 4:4:4: the last candidate's text.
    auto none =
        build_gpu_encode_sink(encoder_plan_of(device, HOST_LIST, {Kind::D3d11, B::Nvenc}), request(1), opener({}));
    EXPECT_FALSE(none.has_value());
    // Each refusal replaces the one before it, so the text names the seventh and last candidate,
    // Media Foundation from memory.
    EXPECT_EQ(none.error().text, "hevc_mf (memory): non supportato");
    EXPECT_EQ(tried.size(), 7u);
    EXPECT_EQ(build_gpu_encode_sink(encoder_plan_of(device, {}, {}), request(0), opener({})).error().text, "no plan");

    // The first that opens wins; a memory encoder gets the read-back path.
    tried.clear();
    auto built = build_gpu_encode_sink(encoder_plan_of(device, HOST_LIST, {Kind::D3d11, B::Nvenc}), request(0),
                                       opener({{B::Qsv, Kind::Memory}}));
    ASSERT_TRUE(built.has_value()) << built.error().text;
    // The search follows the list and stops at its third entry; the four candidates behind Qsv are
    // never opened.
    EXPECT_EQ(tried, (std::vector<std::pair<B, Kind>>{
                         {B::Nvenc, Kind::D3d11}, {B::Nvenc, Kind::Memory}, {B::Qsv, Kind::Memory}}));
    auto& sink = static_cast<GpuEncodeSink&>(**built);
    EXPECT_FALSE(sink.texture_input());
    EXPECT_FALSE(sink.yuv444());

    // A converter that cannot be made ends the search at the first encoder that opened.
    tried.clear();
    // Makes the sampler creation fail once while it returns HR_OK, so the error text is the bare
    // name of the step.
    gpu_sim::fail_draw_calls(device->device, gpu_sim::DrawCall::Sampler, 1, sv::platform::HR_OK);
    auto no_converter = build_gpu_encode_sink(encoder_plan_of(device, HOST_LIST, {Kind::D3d11, B::Nvenc}), request(0),
                                              opener({{B::Nvenc, Kind::D3d11}, {B::Nvenc, Kind::Memory}}));
    EXPECT_FALSE(no_converter.has_value());
    EXPECT_EQ(no_converter.error().text, "sampler");
    // Nvenc from memory would open as well, but a converter failure is not treated as a refused
    // candidate, so the search does not go on to it.
    EXPECT_EQ(tried.size(), 1u);
}

TEST_F(GpuSinkTest, EachFramePathGivesTheCpuConversionsPicture) {
    const auto picture = [] {
        std::vector<std::uint8_t> p(32 * 18 * 4);
        // A row is 32 * 4 = 128 bytes, so i / 128 is the row number. Without it rows would repeat
        // in pairs, because 256 * 37 wraps to 0; with it rows 0, 1 and 2 start with 0, 129 and 2,
        // and a swapped or shifted row shows.
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 37 + i / 128);
        return p;
    }();
    const auto cpu_nv12 = bgra_to_nv12(picture, 32, 18, 32 * 4);
    const auto cpu_444 = bgra_to_i444(picture, 32, 18, 32 * 4);
    // One frame serves all four pushes, so a path that changed the source texture would spoil the
    // ones after it.
    const CaptureFrame frame = captured(picture);
    for (const std::uint8_t chroma : {0, 1}) {
        SCOPED_TRACE(int(chroma));
        // Read back to memory.
        {
            auto built = build_gpu_encode_sink(encoder_plan_of(device, {B::Qsv}, {Kind::Memory, B::Qsv}),
                                               request(chroma), opener({{B::Qsv, Kind::Memory}}));
            ASSERT_TRUE(built.has_value()) << built.error().text;
            // A value that no measured time can have: 0 or more afterwards proves that push wrote
            // it.
            std::chrono::nanoseconds spent{-1};
            auto out = (*built)->push(frame, 5000, true, spent);
            ASSERT_TRUE(out);
            EXPECT_GE(spent.count(), 0);
            // Held for as long as `call` is used, since it refers into the shared log. The log
            // also spans both chroma passes, hence back() for the entry of this push.
            std::lock_guard lock(log->mutex);
            ASSERT_FALSE(log->calls.empty());
            const auto& call = log->calls.back();
            EXPECT_EQ(call.pts, 5000);
            EXPECT_TRUE(call.force_keyframe);
            EXPECT_EQ(call.nv12, chroma == 0);
            // Compared with a tolerance, because the GPU's arithmetic can round differently from
            // the CPU's.
            EXPECT_TRUE(within_one(call.y, chroma == 0 ? cpu_nv12.y_plane : cpu_444.y));
            EXPECT_TRUE(within_one(call.u_or_uv, chroma == 0 ? cpu_nv12.uv_plane : cpu_444.u));
        }
        // Into the encoder's texture.
        {
            auto built = build_gpu_encode_sink(encoder_plan_of(device, {B::Nvenc}, {Kind::D3d11, B::Nvenc}),
                                               request(chroma), opener({{B::Nvenc, Kind::D3d11}}));
            ASSERT_TRUE(built.has_value()) << built.error().text;
            ASSERT_NE(texture_encoder, nullptr);
            std::chrono::nanoseconds spent{-1};
            auto out = (*built)->push(frame, 7000, false, spent);
            ASSERT_TRUE(out);
            EXPECT_GE(spent.count(), 0);
            // Comparing the whole list also proves that the frame was submitted exactly once.
            EXPECT_EQ(texture_encoder->submitted, std::vector<std::int64_t>{7000});
            if (chroma == 0) {
                // The encoder hands out slice 1 of its three-slice array, so the picture has to be
                // there. Plane 0 is the full-size Y, plane 1 the interleaved UV at half the
                // height.
                EXPECT_TRUE(within_one(gpu_sim::read_plane(texture_encoder->texture(), 1, 0), cpu_nv12.y_plane));
                EXPECT_TRUE(within_one(gpu_sim::read_plane(texture_encoder->texture(), 1, 1), cpu_nv12.uv_plane));
            } else {
                std::vector<std::uint8_t> packed;
                for (std::size_t i = 0; i < cpu_444.y.size(); ++i) {
                    // 4:4:4 goes into a single RGBA texture: V in red, U in green, Y in blue and a
                    // constant 255 in alpha.
                    packed.insert(packed.end(), {cpu_444.v[i], cpu_444.u[i], cpu_444.y[i], 255});
                }
                EXPECT_TRUE(within_one(gpu_sim::read_plane(texture_encoder->texture(), 1, 0), packed));
            }
        }
    }
    // Covers building the sinks and all four pushes: each context call was made with the context's
    // lock held.
    EXPECT_EQ(gpu_sim::counters(device->device).unlocked_context_calls, 0u);
}

TEST_F(GpuSinkTest, AnEncoderWithoutATextureOrAFrameInMemoryIsUnsupported) {
    // With false the encoder opens normally but its acquire_texture returns an empty slot, so the
    // build succeeds and the trouble appears only at the first push.
    auto built = build_gpu_encode_sink(encoder_plan_of(device, {B::Nvenc}, {Kind::D3d11, B::Nvenc}), request(0),
                                       opener({{B::Nvenc, Kind::D3d11}}, false));
    ASSERT_TRUE(built.has_value());
    std::chrono::nanoseconds spent{-1};
    auto out = (*built)->push(captured(std::vector<std::uint8_t>(32 * 18 * 4, 9)), 1, false, spent);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, MediaErrorCode::Unsupported);
    EXPECT_EQ(spent.count(), -1);  // no conversion time
    // The push gives up before submitting, so the encoder never sees a timestamp without a
    // picture.
    EXPECT_TRUE(texture_encoder->submitted.empty());
    // The failed push leaves the sink callable. This frame lies in memory instead of in a texture,
    // and it also comes back as an error value.
    auto cpu = (*built)->push(pattern_frame(32, 18, 1, 0), 2, false, spent);
    ASSERT_FALSE(cpu);
    EXPECT_EQ(cpu.error().code, MediaErrorCode::Unsupported);
}

}  // namespace
}  // namespace sv::capture
