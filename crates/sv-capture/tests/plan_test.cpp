// The encoder plan over fake encoders (what opens where, in which format) and over this
// machine's real ones (the hardware names fail, Kvazaar opens with memory input).
#include "sv-capture/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline_test_support.hpp"
#include "sim_gpu_device.hpp"
#include "sv-media-testing/fake_glue.hpp"
#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-media/testing.hpp"
#include "sv-platform/d3d11_frames_sim.hpp"
#include "sv-platform/process_setup.hpp"
#include "sv-platform/process_setup_sim.hpp"

namespace sv::capture {
namespace {

using namespace test;
using Kind = EncoderInputKind;

TEST(EncoderCandidates, TexturesFirstExceptForQuickSyncAndKvazaar) {
    const std::vector<EncoderCandidate> expected{{Kind::D3d11, B::Nvenc},
                                                 {Kind::Memory, B::Nvenc},
                                                 {Kind::Memory, B::Qsv},
                                                 {Kind::D3d11, B::Amf},
                                                 {Kind::Memory, B::Amf},
                                                 {Kind::D3d11, B::MediaFoundation},
                                                 {Kind::Memory, B::MediaFoundation},
                                                 {Kind::Memory, B::Kvazaar}};
    EXPECT_EQ(encoder_candidates(HOST_LIST), expected);
    EXPECT_TRUE(encoder_candidates({}).empty());
    const std::vector<EncoderCandidate> other{{Kind::D3d11, B::VideoToolbox},
                                              {Kind::Memory, B::VideoToolbox},
                                              {Kind::Memory, B::Kvazaar},
                                              {Kind::Memory, B::Qsv}};
    EXPECT_EQ(encoder_candidates(std::vector<B>{B::VideoToolbox, B::Kvazaar, B::Qsv}), other);
}

TEST(EncoderInputKind, PrintedNames) {
    EXPECT_EQ(input_kind_name(Kind::Memory), "memory");
    EXPECT_EQ(input_kind_name(Kind::D3d11), "D3D11");
}

// What a pretend PC opens: per backend and input kind, whether it opens at all and whether it
// can do 4:4:4 (asked for 4:4:4, an encoder that cannot opens in 4:2:0, as FFmpeg's does).
struct Capability {
    bool opens = false;
    bool does_444 = false;
    MediaErrorCode refusal = MediaErrorCode::CodecFailure;
};

class FakePc {
public:
    std::map<std::pair<B, Kind>, Capability> caps;
    std::shared_ptr<EncoderLog> log = std::make_shared<EncoderLog>();
    std::vector<EncoderRequest> requests;
    int max_alive = 0;

    EncoderOpener opener() {
        return [this](const EncoderRequest& r) -> MediaResult<VideoEncoderPtr> {
            requests.push_back(r);
            max_alive = std::max(max_alive, log->alive.load() + 1);
            const Kind kind = r.texture_input ? Kind::D3d11 : Kind::Memory;
            const auto it = caps.find({r.backends.at(0), kind});
            if (it == caps.end() || !it->second.opens) {
                return sv::unexpected(MediaError{it == caps.end() ? MediaErrorCode::CodecMissing : it->second.refusal});
            }
            const bool yuv444 = r.want_444 && it->second.does_444;
            const InputLayout layout =
                r.texture_input ? InputLayout::Texture : (yuv444 ? InputLayout::Planar444 : InputLayout::Nv12);
            return VideoEncoderPtr(
                std::make_unique<FakeEncoder>(EncoderInfo{yuv444, false, layout, r.backends.at(0)}, log));
        };
    }
};

TEST(OpenEncoder, BuildsASingleBackendRequestWithoutSoftwareFallback) {
    FakePc pc;
    pc.caps[{B::Amf, Kind::D3d11}] = {true, true};
    pc.caps[{B::Amf, Kind::Memory}] = {true, true};
    sv::platform::D3d11Device* const fake_device = reinterpret_cast<sv::platform::D3d11Device*>(0x1000);
    const GpuDevice device{"Adapter", fake_device, {}, nullptr};

    auto textured = open_encoder(&device, Kind::D3d11, B::Amf, true, 1280, 720, 60, 9000, pc.opener());
    ASSERT_TRUE(textured);
    EXPECT_EQ((*textured)->info().bytes(), (Info{1, 0, 3, 2}));
    auto memory = open_encoder(&device, Kind::Memory, B::Amf, false, 320, 200, 24, 1500, pc.opener());
    ASSERT_TRUE(memory);

    ASSERT_EQ(pc.requests.size(), 2u);
    const EncoderRequest& t = pc.requests[0];
    EXPECT_TRUE(t.texture_input);
    EXPECT_EQ(t.device, fake_device);
    EXPECT_EQ(t.backends, std::vector<B>{B::Amf});
    EXPECT_EQ((std::array<std::uint32_t, 4>{t.width, t.height, t.fps, t.kbps}),
              (std::array<std::uint32_t, 4>{1280, 720, 60, 9000}));
    EXPECT_TRUE(t.want_444);
    EXPECT_FALSE(t.allow_software);
    EXPECT_EQ(t.context_lock, nullptr) << "a device without a context has no lock to give";
    const EncoderRequest& m = pc.requests[1];
    EXPECT_FALSE(m.texture_input);
    EXPECT_EQ(m.device, nullptr) << "memory input hands no device to the encoder";
    EXPECT_EQ(m.context_lock, nullptr);
    EXPECT_FALSE(m.want_444);
    EXPECT_EQ((std::array<std::uint32_t, 4>{m.width, m.height, m.fps, m.kbps}),
              (std::array<std::uint32_t, 4>{320, 200, 24, 1500}));
}

TEST(OpenEncoder, AnEncoderInTheWrongChromaIsClosedAndRefused) {
    FakePc pc;
    pc.caps[{B::Nvenc, Kind::Memory}] = {true, false};  // 4:2:0 only, falls back when asked for 4:4:4
    auto refused = open_encoder(nullptr, Kind::Memory, B::Nvenc, true, 640, 360, 60, 4000, pc.opener());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, MediaErrorCode::Unsupported);
    EXPECT_EQ(pc.log->opened.load(), 1);
    EXPECT_EQ(pc.log->alive.load(), 0) << "the refused encoder is closed";

    auto plain = open_encoder(nullptr, Kind::Memory, B::Nvenc, false, 640, 360, 60, 4000, pc.opener());
    ASSERT_TRUE(plain);
    EXPECT_FALSE((*plain)->info().yuv444);

    // Failures come back with their own code; the kind None opens nothing.
    pc.caps[{B::Qsv, Kind::Memory}] = {false, false, MediaErrorCode::OutOfMemory};
    auto failed = open_encoder(nullptr, Kind::Memory, B::Qsv, false, 640, 360, 60, 4000, pc.opener());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, MediaErrorCode::OutOfMemory);
    const std::size_t before = pc.requests.size();
    auto none = open_encoder(nullptr, Kind::None, B::Nvenc, false, 640, 360, 60, 4000, pc.opener());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, MediaErrorCode::Unsupported);
    EXPECT_EQ(pc.requests.size(), before);
}

struct PlanCase {
    const char* name;
    std::vector<B> backends;
    std::map<std::pair<B, Kind>, Capability> caps;
    bool want_444;
    EncoderCandidate expect_444;
    EncoderCandidate expect_420;
};

TEST(PlanEncoders, ChoosesTheFirstCandidateThatOpensPerFormat) {
    const EncoderCandidate none{};
    const PlanCase cases[] = {
        {"first encoder takes textures in both formats",
         HOST_LIST,
         {{{B::Nvenc, Kind::D3d11}, {true, true}}, {{B::Nvenc, Kind::Memory}, {true, true}}},
         true,
         {Kind::D3d11, B::Nvenc},
         {Kind::D3d11, B::Nvenc}},
        {"no hardware encoder",
         HOST_LIST,
         {{{B::Kvazaar, Kind::Memory}, {true, false}}},
         true,
         none,
         {Kind::Memory, B::Kvazaar}},
        {"memory input but no textures",
         HOST_LIST,
         {{{B::Amf, Kind::D3d11}, {false, false}}, {{B::Amf, Kind::Memory}, {true, true}}},
         true,
         {Kind::Memory, B::Amf},
         {Kind::Memory, B::Amf}},
        {"4:2:0-only first backend, a later one does 4:4:4",
         HOST_LIST,
         {{{B::Nvenc, Kind::D3d11}, {true, false}},
          {{B::MediaFoundation, Kind::Memory}, {true, true}},
          {{B::Kvazaar, Kind::Memory}, {true, false}}},
         true,
         {Kind::Memory, B::MediaFoundation},
         {Kind::D3d11, B::Nvenc}},
        {"4:4:4 not wanted", HOST_LIST, {{{B::Qsv, Kind::Memory}, {true, true}}}, false, none, {Kind::Memory, B::Qsv}},
    };
    const auto device = std::make_shared<const GpuDevice>(GpuDevice{"Test GPU", nullptr, {}, nullptr});
    for (const PlanCase& c : cases) {
        FakePc pc;
        pc.caps = c.caps;
        PlanResult result = plan_encoders(device, c.backends, c.want_444, pc.opener());
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text;
        const EncoderPlan& plan = *result;
        EXPECT_EQ(plan.yuv444_choice.kind, c.expect_444.kind) << c.name;
        if (!c.expect_444.none()) {
            EXPECT_EQ(plan.yuv444_choice, c.expect_444) << c.name;
        }
        EXPECT_EQ(plan.yuv420_choice, c.expect_420) << c.name;
        EXPECT_EQ(plan.backends, c.backends) << c.name;
        EXPECT_EQ(plan.device, device) << c.name;

        // Probing opens one encoder at a time at the probe size, closes each, and runs the
        // 4:4:4 probe (if any) wholly before the 4:2:0 probe.
        EXPECT_EQ(pc.max_alive, 1) << c.name;
        EXPECT_EQ(pc.log->alive.load(), 0) << c.name;
        bool seen_420 = false;
        for (const EncoderRequest& r : pc.requests) {
            EXPECT_EQ((std::array<std::uint32_t, 4>{r.width, r.height, r.fps, r.kbps}),
                      (std::array<std::uint32_t, 4>{640, 360, 60, 4000}))
                << c.name;
            if (!r.want_444) seen_420 = true;
            EXPECT_FALSE(r.want_444 && seen_420) << c.name << ": a 4:4:4 try after the 4:2:0 probe";
            EXPECT_FALSE(r.want_444 && !c.want_444) << c.name << ": 4:4:4 probed although not wanted";
        }
    }
}

TEST(PlanEncoders, ProbingStopsAtTheFirstSuccess) {
    FakePc pc;
    pc.caps[{B::Qsv, Kind::Memory}] = {true, false};
    pc.caps[{B::Kvazaar, Kind::Memory}] = {true, false};
    PlanResult result = plan_encoders(nullptr, HOST_LIST, false, pc.opener());
    ASSERT_TRUE(result.has_value());
    // (D3D11, Nvenc), (memory, Nvenc), (memory, Qsv): nothing after the first that opened.
    ASSERT_EQ(pc.requests.size(), 3u);
    EXPECT_EQ(pc.requests.back().backends, std::vector<B>{B::Qsv});
}

TEST(PlanEncoders, NothingOpensNamesTheAdapterAndTheTriedList) {
    const auto device = std::make_shared<const GpuDevice>(GpuDevice{"Radeon Pretend", nullptr, {}, nullptr});
    FakePc pc;
    pc.caps[{B::Nvenc, Kind::Memory}] = {false, true, MediaErrorCode::OutOfMemory};
    PlanResult failed = plan_encoders(device, HOST_LIST, true, pc.opener());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text,
              "no HEVC encoder opens on Radeon Pretend (tried [Nvenc, Qsv, Amf, MediaFoundation, Kvazaar])");
    EXPECT_EQ(pc.requests.size(), 16u) << "every candidate once per format";

    FakePc empty;
    PlanResult nothing = plan_encoders(device, {}, true, empty.opener());
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error().text, "no HEVC encoder opens on Radeon Pretend (tried [])");
    EXPECT_TRUE(empty.requests.empty());
}

TEST(PlanEncoders, A444OnlySuccessIsNoPlan) {
    // Something that opens only when asked for 4:4:4 (and reports it) still leaves the plan
    // without the 4:2:0 path it cannot do without.
    FakePc pc;
    pc.caps[{B::Amf, Kind::D3d11}] = {true, true};
    const EncoderOpener only_444 = [&](const EncoderRequest& r) -> MediaResult<VideoEncoderPtr> {
        if (!r.want_444) return sv::unexpected(MediaError{MediaErrorCode::CodecFailure});
        return pc.opener()(r);
    };
    PlanResult failed = plan_encoders(nullptr, std::vector<B>{B::Amf}, true, only_444);
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(pc.log->opened.load(), 1) << "the 4:4:4 probe did open (D3D11, Amf)";
    EXPECT_EQ(failed.error().text, "no HEVC encoder opens on  (tried [Amf])");
}

// ---- this machine's real encoders ------------------------------------------------------

// The plan over the FFmpeg encoder itself, through adapters scripted as a hardware encoder's
// FFmpeg source behaves: an encoder that opens a texture path it then cannot encode on is not
// planned for it.
TEST(PlanEncoders, FourFourFourIsPlannedOnlyOnAPathThatEncodes) {
    using sv::media::testing::ScriptedEncoderSpec;
    ScriptedEncoderSpec textures_never_encode;
    textures_never_encode.registers = [](const sv::media::HevcEncoderParams& p) {
        return p.layout != sv::media::LAYOUT_D3D11;
    };
    struct Case {
        const char* name;
        B backend;
        ScriptedEncoderSpec spec;
        EncoderCandidate yuv444;
        EncoderCandidate yuv420;
    } cases[] = {
        // nvenc.c: the open takes a VUYX pool, nvenc_map_buffer_format cannot register it.
        {"hevc_nvenc", B::Nvenc, sv::media::testing::nvenc_like(), {Kind::Memory, B::Nvenc}, {Kind::D3d11, B::Nvenc}},
        // An encoder whose open takes textures that no frame can be encoded from.
        {"textures that open but never encode",
         B::Amf,
         textures_never_encode,
         {Kind::Memory, B::Amf},
         {Kind::Memory, B::Amf}},
    };
    sv::platform::D3d11Device* const stand_in = reinterpret_cast<sv::platform::D3d11Device*>(0x1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto glue = std::make_shared<sv::media::testing::ScriptedGlue>(c.spec);
        const EncoderOpener opener = [glue](const EncoderRequest& r) -> MediaResult<VideoEncoderPtr> {
            auto opened = sv::media::ffmpeg_encoder_try_open(r, glue);
            if (!opened) return sv::unexpected(opened.error());
            return VideoEncoderPtr(std::move(*opened));
        };
        auto device = std::make_shared<const GpuDevice>(GpuDevice{"Adapter", stand_in, {}, nullptr});
        auto plan = plan_encoders(device, {c.backend}, true, opener);
        ASSERT_TRUE(plan) << plan.error().text;
        EXPECT_EQ(plan->yuv444_choice, c.yuv444);
        EXPECT_EQ(plan->yuv420_choice, c.yuv420);
        EXPECT_EQ(glue->record()->alive, 0) << "every probe's encoder was closed";
        // What the plan offers encodes at a stream's size.
        for (const auto& [choice, yuv444] :
             {std::pair{plan->yuv444_choice, true}, std::pair{plan->yuv420_choice, false}}) {
            auto e = open_encoder(device.get(), choice.kind, choice.backend, yuv444, 1280, 720, 60, 9000, opener);
            ASSERT_TRUE(e) << e.error().text();
            EXPECT_TRUE(encodes_a_picture(**e, 1280, 720));
        }
    }
}

TEST(PlanEncoders, AProbeThatGetsNoFrameOutIsNoChoice) {
    // The first candidate opens and takes its picture but gives nothing out, even at the end of
    // the stream; the second encodes.
    FakePc pc;
    pc.caps[{B::Nvenc, Kind::D3d11}] = {true, true};
    pc.caps[{B::Nvenc, Kind::Memory}] = {true, true};
    const EncoderOpener base = pc.opener();
    const EncoderOpener opener = [base](const EncoderRequest& r) -> MediaResult<VideoEncoderPtr> {
        auto opened = base(r);
        if (!opened || !r.texture_input) return opened;
        // A texture encoder that never gives a frame out.
        class Silent final : public sv::media::VideoEncoder {
        public:
            explicit Silent(VideoEncoderPtr inner) : inner_(std::move(inner)) {}
            EncoderInfo info() const override { return inner_->info(); }
            MediaResult<EncodedFrames> encode(const sv::media::EncoderInput&, std::int64_t, bool) override {
                return EncodedFrames{};
            }
            MediaResult<sv::media::TextureSlot> acquire_texture() override { return inner_->acquire_texture(); }
            MediaResult<EncodedFrames> submit_texture(std::int64_t, bool) override { return EncodedFrames{}; }
            MediaResult<void> set_bitrate(std::uint32_t) override { return {}; }
            void request_keyframe() override {}
            MediaResult<EncodedFrames> flush() override { return EncodedFrames{}; }

        private:
            VideoEncoderPtr inner_;
        };
        return VideoEncoderPtr(std::make_unique<Silent>(std::move(*opened)));
    };
    sv::platform::D3d11Device* const stand_in = reinterpret_cast<sv::platform::D3d11Device*>(0x1000);
    auto device = std::make_shared<const GpuDevice>(GpuDevice{"Adapter", stand_in, {}, nullptr});
    auto plan = plan_encoders(device, {B::Nvenc}, true, opener);
    ASSERT_TRUE(plan) << plan.error().text;
    EXPECT_EQ(plan->yuv444_choice, (EncoderCandidate{Kind::Memory, B::Nvenc}));
    EXPECT_EQ(plan->yuv420_choice, (EncoderCandidate{Kind::Memory, B::Nvenc}));
}

// The host's log of FFmpeg's lines while a test runs.
class LibraryLines {
public:
    LibraryLines() {
        sv::media::hevc_glue_route_library_log([lines = lines_, mutex = mutex_](const std::string& line) {
            std::lock_guard lock(*mutex);
            lines->push_back(line);
        });
    }
    ~LibraryLines() { sv::media::hevc_glue_quiet_library_log(); }
    std::vector<std::string> lines() {
        EXPECT_TRUE(sv::media::hevc_glue_library_log_settled(10s));
        std::lock_guard lock(*mutex_);
        return *lines_;
    }

private:
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

std::size_t error_lines(const std::vector<std::string>& lines) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("FFmpeg error"); }));
}

TEST(PlanEncoders, EncodersThatAreNotThereLeaveOneInformationLineEachAndNoError) {
    // A PC without NVIDIA's driver or a Quick Sync runtime, with no hevc_amf in its FFmpeg: what
    // each one's source says at every open (the NVENC loader's "Cannot load", qsv.c's three
    // lines), and Media Foundation that opens but cannot do 4:4:4 and warns at its open.
    using sv::media::testing::ffmpeg_says;
    FakePc pc;
    pc.caps[{B::MediaFoundation, Kind::Memory}] = {true, false};
    pc.caps[{B::Kvazaar, Kind::Memory}] = {true, false};
    const EncoderOpener base = pc.opener();
    int opens = 0;
    const EncoderOpener opener = [&](const EncoderRequest& r) -> MediaResult<VideoEncoderPtr> {
        ++opens;
        switch (r.backends.at(0)) {
            case B::Nvenc:
                ffmpeg_says(true, "Cannot load nvcuda.dll");
                return sv::unexpected(MediaError{MediaErrorCode::Unsupported});
            case B::Qsv:
                ffmpeg_says(true, "Error creating a MFX session: -9.");
                ffmpeg_says(true, "The current mfx implementation is not supported, try next mfx implementation.");
                ffmpeg_says(true, "Error initializing an internal MFX session");
                return sv::unexpected(MediaError{MediaErrorCode::Unsupported});
            case B::MediaFoundation:
                if (!r.texture_input) ffmpeg_says(false, "stream format change");
                return base(r);
            default:
                return base(r);
        }
    };
    LibraryLines log;
    sv::platform::D3d11Device* const stand_in = reinterpret_cast<sv::platform::D3d11Device*>(0x1000);
    auto device = std::make_shared<const GpuDevice>(GpuDevice{"Radeon", stand_in, {}, nullptr});
    auto plan = plan_encoders(device, HOST_LIST, true, opener);
    ASSERT_TRUE(plan) << plan.error().text;
    EXPECT_EQ(plan->yuv420_choice, (EncoderCandidate{Kind::Memory, B::MediaFoundation}));
    EXPECT_GT(opens, 8) << "every candidate was opened, some twice";
    EXPECT_EQ(plan->unavailable, (std::vector<std::string>{
                                     "hevc_nvenc not available: Cannot load nvcuda.dll (NVENC needs NVIDIA driver "
                                     "531.61 or newer)",
                                     "hevc_qsv not available: Error creating a MFX session: -9.",
                                     "hevc_amf not available: not in this FFmpeg build",
                                 }))
        << "Media Foundation and Kvazaar opened (if not in 4:4:4)";
    const auto lines = log.lines();
    EXPECT_EQ(error_lines(lines), 0u) << (lines.empty() ? "" : lines.front());
    // What the working encoder said at the open that the plan took goes to the log as ever.
    EXPECT_EQ(lines, (std::vector<std::string>{"FFmpeg warning: stream format change"}));
}

// NVIDIA cards as nvenc.c meets them: a GeForce before the 20 series has no multiple reference
// frames, and on a laptop with two GPUs the captured display is on the integrated one, where no
// encode session opens on the capture device (the memory path opens on the NVIDIA card).
TEST(PlanEncoders, NvidiaCardsArePlannedAsTheirEncoderOpensAndARefusedTexturePathIsTold) {
    using sv::media::testing::NvencCard;
    struct Case {
        const char* name;
        NvencCard card;
        EncoderCandidate yuv420;
        std::vector<std::string> unavailable;
    } cases[] = {
        {"GeForce GTX 1080: no multiple reference frames",
         NvencCard{.multiple_refs = false},
         {Kind::D3d11, B::Nvenc},
         {}},
        {"laptop: the display on the integrated GPU",
         NvencCard{.session_on_capture_device = false},
         {Kind::Memory, B::Nvenc},
         {"hevc_nvenc (D3D11) not available: OpenEncodeSessionEx failed: unsupported device (2): (no details)"}},
    };
    sv::platform::D3d11Device* const stand_in = reinterpret_cast<sv::platform::D3d11Device*>(0x1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryLines log;
        auto glue = std::make_shared<sv::media::testing::ScriptedGlue>(sv::media::testing::nvenc_like(c.card));
        const EncoderOpener opener = [glue](const EncoderRequest& r) -> MediaResult<VideoEncoderPtr> {
            auto opened = sv::media::ffmpeg_encoder_try_open(r, glue);
            if (!opened) return sv::unexpected(opened.error());
            return VideoEncoderPtr(std::move(*opened));
        };
        auto device = std::make_shared<const GpuDevice>(GpuDevice{"GPU", stand_in, {}, nullptr});
        auto plan = plan_encoders(device, {B::Nvenc, B::Kvazaar}, true, opener);
        ASSERT_TRUE(plan) << plan.error().text;
        EXPECT_EQ(plan->yuv420_choice, c.yuv420);
        EXPECT_EQ(plan->yuv444_choice, (EncoderCandidate{Kind::Memory, B::Nvenc})) << "4:4:4 textures never register";
        EXPECT_EQ(plan->unavailable, c.unavailable);
        EXPECT_EQ(error_lines(log.lines()), 0u) << "what the probe was told goes into its notes";
    }
}

// A GeForce card runs only a few encode sessions at once, and workers left behind may hold
// some: nvEncOpenEncodeSessionEx then answers NV_ENC_ERR_OUT_OF_MEMORY (nvenc.c, ENOMEM on the
// texture path, "No capable devices found" on the CUDA one). That is no shortage of memory but
// a busy card: the plan takes the next candidate, and the line says what the card's limit is.
TEST(PlanEncoders, ARefusedNvencSessionIsToldAsTheCardsLimitAndTheNextCandidateIsTaken) {
    using sv::media::testing::NvencCard;
    auto nvenc =
        std::make_shared<sv::media::testing::ScriptedGlue>(sv::media::testing::nvenc_like(NvencCard{.sessions = 1}));
    FakePc pc;
    pc.caps[{B::MediaFoundation, Kind::Memory}] = {true, false};
    const EncoderOpener fakes = pc.opener();
    const EncoderOpener opener = [nvenc, fakes](const EncoderRequest& r) -> MediaResult<VideoEncoderPtr> {
        if (r.backends.at(0) != B::Nvenc) return fakes(r);
        auto opened = sv::media::ffmpeg_encoder_try_open(r, nvenc);
        if (!opened) return sv::unexpected(opened.error());
        return VideoEncoderPtr(std::move(*opened));
    };
    sv::platform::D3d11Device* const stand_in = reinterpret_cast<sv::platform::D3d11Device*>(0x1000);
    auto device = std::make_shared<const GpuDevice>(GpuDevice{"GeForce", stand_in, {}, nullptr});
    // The stream's encoder holds the card's one session.
    auto held = open_encoder(device.get(), Kind::D3d11, B::Nvenc, false, 1280, 720, 60, 9000, opener);
    ASSERT_TRUE(held) << held.error().text();

    // Asked on its own, the texture path's refusal is no encoder rather than out of memory.
    auto refused = open_encoder(device.get(), Kind::D3d11, B::Nvenc, false, 640, 360, 60, 4000, opener);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, MediaErrorCode::NoEncoder);

    LibraryLines log;
    auto plan = plan_encoders(device, {B::Nvenc, B::MediaFoundation}, true, opener);
    ASSERT_TRUE(plan) << plan.error().text;
    EXPECT_EQ(plan->yuv420_choice, (EncoderCandidate{Kind::Memory, B::MediaFoundation}));
    EXPECT_EQ(plan->unavailable,
              std::vector<std::string>{
                  "hevc_nvenc not available: no free NVENC session (the GPU's limit of encode sessions)"});
    EXPECT_EQ(error_lines(log.lines()), 0u) << "what the probe was told goes into its notes";
    {
        std::lock_guard lock(nvenc->record()->mutex);
        EXPECT_GE(nvenc->record()->open_refusals, 3u) << "both paths were refused, in both formats";
    }

    // With the session free again the plan takes NVENC's textures.
    held->reset();
    auto again = plan_encoders(device, {B::Nvenc, B::MediaFoundation}, true, opener);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->yuv420_choice, (EncoderCandidate{Kind::D3d11, B::Nvenc}));
    EXPECT_TRUE(again->unavailable.empty());
}

// A driver that wedges Media Foundation (a reset leaves its transform waiting for an event that
// never comes, mfenc.c mf_wait_events): the probe's open or its test picture never returns. The
// candidate costs the watch's bound, is not available, and its thread counts among the stuck
// ones; the plan goes on to the next backend, and every later plan leaves the backend out at
// once. When the call returns at last its encoder is closed.
TEST(PlanEncoders, ACandidateThatDoesNotAnswerIsNotAvailableAndLeftOutOfLaterPlans) {
    constexpr auto LIMIT = 300ms;
    struct Case {
        const char* name;
        bool in_open;  // else in the test picture
    } cases[] = {{"its open", true}, {"its test picture", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const sv::media::testing::HungBackendsForgottenAtEnd forget;
        auto latch = std::make_shared<sv::media::testing::SendLatch>();
        const sv::media::testing::ReleasedAtEnd release_at_end{latch};
        sv::media::testing::ScriptedEncoderSpec spec = sv::media::testing::mf_like();
        if (c.in_open) {
            spec.open_waits = [latch](std::uint32_t, const sv::media::HevcEncoderParams&) { latch->wait(); };
        } else {
            spec.send_waits = [latch](std::uint32_t, std::uint64_t) { latch->wait(); };
        }
        auto mf = std::make_shared<sv::media::testing::ScriptedGlue>(spec);
        FakePc pc;
        pc.caps[{B::Kvazaar, Kind::Memory}] = {true, false};
        const EncoderOpener fakes = pc.opener();
        const EncoderOpener opener = [mf, fakes](const EncoderRequest& r) -> MediaResult<VideoEncoderPtr> {
            if (r.backends.at(0) != B::MediaFoundation) return fakes(r);
            auto opened = sv::media::ffmpeg_encoder_try_open(r, mf);
            if (!opened) return sv::unexpected(opened.error());
            return VideoEncoderPtr(std::move(*opened));
        };
        sv::platform::D3d11Device* const stand_in = reinterpret_cast<sv::platform::D3d11Device*>(0x1000);
        auto device = std::make_shared<const GpuDevice>(GpuDevice{"Radeon", stand_in, {}, nullptr});
        const std::vector<B> list{B::MediaFoundation, B::Kvazaar};

        const auto began = std::chrono::steady_clock::now();
        auto plan = plan_encoders(device, list, true, opener, LIMIT);
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_TRUE(plan) << plan.error().text;
        EXPECT_EQ(plan->yuv420_choice, (EncoderCandidate{Kind::Memory, B::Kvazaar}));
        EXPECT_TRUE(plan->yuv444_choice.none());
        EXPECT_EQ(plan->unavailable, std::vector<std::string>{"hevc_mf not available: did not answer within 0.3 s"});
        EXPECT_GE(took, LIMIT);
        EXPECT_EQ(stuck_encoder_workers(), 1u) << "the candidate's thread is left behind";
        const auto asked = [&] {
            std::lock_guard lock(mf->record()->mutex);
            return mf->record()->opened_names.size() + mf->record()->open_refusals;
        };
        // The 4:4:4 probe: refused with textures (4:4:4, then 4:2:0; mfenc.c's pix_fmts), in
        // memory refused for 4:4:4 and opened for 4:2:0 by FFmpeg's fallback, which hangs in
        // its open; or, closed again as no 4:4:4 encoder, the 4:2:0 probe's textures refused
        // and its memory encoder opened, whose test picture hangs.
        EXPECT_EQ(asked(), c.in_open ? 3u : 6u);

        // A rebuild's plan does not ask it again.
        auto later = plan_encoders(device, list, true, opener, LIMIT);
        ASSERT_TRUE(later) << later.error().text;
        EXPECT_EQ(later->yuv420_choice, (EncoderCandidate{Kind::Memory, B::Kvazaar}));
        EXPECT_EQ(later->unavailable, plan->unavailable);
        EXPECT_EQ(stuck_encoder_workers(), 1u) << "nothing more was left behind";
        EXPECT_EQ(asked(), c.in_open ? 3u : 6u) << "only the first plan asked Media Foundation";

        latch->release();
        ASSERT_TRUE(wait_until([&] { return stuck_encoder_workers() == 0; }, 10000ms));
        EXPECT_EQ(mf->record()->alive, 0) << "the late encoder was closed";
        EXPECT_EQ(mf->record()->com_unbalanced, 0u) << "and on the thread that opened it";
    }
}

TEST(PlanEncoders, EveryProbeRunsOutsideASingleThreadedApartment) {
    namespace sim = sv::platform::process_setup_sim;
    struct Sta {
        Sta() { sim::reset(); }
        ~Sta() { sim::reset(); }
    } sta;
    // The tray's thread: in a single-threaded apartment.
    ASSERT_EQ(sv::platform::initialize_single_threaded_apartment(), sv::platform::HR_OK);
    auto glue = std::make_shared<sv::media::testing::ScriptedGlue>(sv::media::testing::mf_like());
    std::vector<bool> in_sta;
    const EncoderOpener opener = [&](const EncoderRequest& r) -> MediaResult<VideoEncoderPtr> {
        in_sta.push_back(sv::platform::thread_in_single_threaded_apartment());
        if (r.backends.at(0) != B::MediaFoundation) return sv::unexpected(MediaError{MediaErrorCode::CodecMissing});
        auto opened = sv::media::ffmpeg_encoder_try_open(r, glue);
        if (!opened) return sv::unexpected(opened.error());
        return VideoEncoderPtr(std::move(*opened));
    };
    LibraryLines log;
    sv::platform::D3d11Device* const stand_in = reinterpret_cast<sv::platform::D3d11Device*>(0x1000);
    auto device = std::make_shared<const GpuDevice>(GpuDevice{"Radeon", stand_in, {}, nullptr});
    auto plan = plan_encoders(device, HOST_LIST, true, opener);
    ASSERT_TRUE(plan) << plan.error().text;
    EXPECT_EQ(plan->yuv420_choice, (EncoderCandidate{Kind::Memory, B::MediaFoundation}))
        << "Media Foundation's open was not refused";
    ASSERT_FALSE(in_sta.empty());
    EXPECT_EQ(std::count(in_sta.begin(), in_sta.end(), true), 0) << "a probe ran in the apartment";
    EXPECT_EQ(glue->record()->closes_in_sta, 0u);
    EXPECT_EQ(glue->record()->alive, 0);
    EXPECT_TRUE(sv::platform::thread_in_single_threaded_apartment()) << "the caller's own apartment is untouched";
    for (const auto& line : plan->unavailable) EXPECT_EQ(line.find("STA mode"), std::string::npos) << line;
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("STA mode"), std::string::npos) << line;
}

TEST(PlanEncodersOnThisMachine, KvazaarWithMemoryInputIsThePlan) {
    const auto device = std::make_shared<const GpuDevice>(GpuDevice{"Simulated Adapter", nullptr, {}, nullptr});
    LibraryLines log;
    PlanResult result = plan_encoders(device, HOST_LIST, true);
    // Debian's FFmpeg has hevc_nvenc and hevc_qsv, which say why they do not open at error
    // level; none of that is an error of the host's.
    EXPECT_EQ(error_lines(log.lines()), 0u);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_TRUE(result->yuv444_choice.none());
    EXPECT_EQ(result->yuv420_choice, (EncoderCandidate{Kind::Memory, B::Kvazaar}));
    ASSERT_EQ(result->unavailable.size(), 4u) << "one line for each hardware encoder";
    const char* names[] = {"hevc_nvenc", "hevc_qsv", "hevc_amf", "hevc_mf"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(result->unavailable[i].starts_with(std::string(names[i]) + " not available: "))
            << result->unavailable[i];
    }

    PlanResult hardware_only = plan_encoders(device, {B::Nvenc, B::Qsv, B::Amf, B::MediaFoundation}, true);
    ASSERT_FALSE(hardware_only.has_value());
    EXPECT_EQ(hardware_only.error().text,
              "no HEVC encoder opens on Simulated Adapter (tried [Nvenc, Qsv, Amf, MediaFoundation])");
}

TEST(PlanEncodersOnThisMachine, KvazaarOpensOnlyWithMemoryInputIn420) {
    auto opened = open_encoder(nullptr, Kind::Memory, B::Kvazaar, false, 640, 360, 60, 4000);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ((*opened)->info().bytes(), (Info{0, 0, 0, 5}));

    auto as_444 = open_encoder(nullptr, Kind::Memory, B::Kvazaar, true, 640, 360, 60, 4000);
    ASSERT_FALSE(as_444);
    EXPECT_EQ(as_444.error().code, MediaErrorCode::Unsupported);
    auto textured = open_encoder(nullptr, Kind::D3d11, B::Kvazaar, false, 640, 360, 60, 4000);
    ASSERT_FALSE(textured);
    EXPECT_EQ(textured.error().code, MediaErrorCode::Unsupported);
    for (const B hardware : {B::Nvenc, B::Qsv, B::Amf, B::MediaFoundation}) {
        for (const Kind kind : {Kind::D3d11, Kind::Memory}) {
            EXPECT_FALSE(open_encoder(nullptr, kind, hardware, false, 640, 360, 60, 4000))
                << sv::media::backend_encoder_name(hardware) << " " << input_kind_name(kind);
        }
    }
}

TEST(PlanEncodersOnThisMachine, TextureInputGivesFfmpegTheCaptureDevicesContextLock) {
    // rawvideo takes any pixel format, so the open gets as far as the D3D11VA contexts: the
    // device context is made (and freed with the failed open) with the lock every copy,
    // conversion pass and read-back on the capture device holds.
    const auto device = test_support::sim_gpu_device();
    sv::platform::d3d11_frames_sim::reset();
    sv::media::testing::set_encoder_name_override(B::Amf, "rawvideo");
    auto textured = open_encoder(device.get(), Kind::D3d11, B::Amf, false, 64, 48, 30, 2000);
    auto memory = open_encoder(device.get(), Kind::Memory, B::Amf, false, 64, 48, 30, 2000);
    sv::media::testing::set_encoder_name_override(B::Amf, std::nullopt);
    ASSERT_FALSE(textured);
    EXPECT_EQ(textured.error().code, MediaErrorCode::NoEncoder) << "no frame pools here";
    const auto made = sv::platform::d3d11_frames_sim::made_contexts();
    ASSERT_EQ(made.size(), 1u) << "memory input makes no device context";
    EXPECT_EQ(made[0].device, device->device);
    EXPECT_EQ(made[0].lock, &device->context->lock);
    EXPECT_EQ(sv::platform::d3d11_frames_sim::live_contexts(), 0u);
}

}  // namespace
}  // namespace sv::capture
