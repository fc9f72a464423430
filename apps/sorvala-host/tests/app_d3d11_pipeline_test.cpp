// The screen's pipeline over the simulated PC: its description, what it assembles, its two
// kinds of failure, its capture source's display number, and start-up's box and exit code
// for each failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline.hpp"
#include "pipeline_test_home.hpp"
#include "startup.hpp"
#include "app_test_support.hpp"
#include "sv-capture/video_backend.hpp"
#include "sv-platform/audio_endpoint_sim.hpp"
#include "sv-platform/clipboard_sim.hpp"
#include "sv-platform/d3d11_device_sim.hpp"
#include "sv-platform/displays_sim.hpp"
#include "sv-platform/input_sim.hpp"

namespace sorvala {
namespace {

using namespace std::chrono_literals;
using sv::capture::EncoderCandidate;
using sv::capture::EncoderInputKind;
using sv::capture::EncoderPlan;
using sv::media::EncoderBackend;
using sv::platform::test_support::ScopedEnv;
namespace displays_sim = sv::platform::displays_sim;
namespace device_sim = sv::platform::d3d11_device_sim;

// ---------------------------------------------------------------- the description

EncoderPlan plan_of(EncoderCandidate yuv444, EncoderCandidate yuv420) {
    EncoderPlan plan;
    plan.yuv444_choice = yuv444;
    plan.yuv420_choice = yuv420;
    return plan;
}

constexpr EncoderCandidate NO_CHOICE{EncoderInputKind::None, EncoderBackend::Kvazaar};

TEST(D3d11Description, AdapterLabelsAndTheSoftwareEncodersSuffix) {
    struct Case {
        const char* adapter;
        EncoderPlan plan;
        std::string version;
        unsigned processors;
        std::string expected;
    };
    const std::string suffix_tail = ", capture at most 1920\u00D71080 at 30 fps";
    const Case cases[] = {
        {"Simulated GPU", plan_of(NO_CHOICE, {EncoderInputKind::Memory, EncoderBackend::Kvazaar}), "2.3.2", 8,
         "GPU Simulated GPU, 4:4:4 no, 4:2:0 kvazaar (memory) \u2014 software encoder Kvazaar 2.3.2 (7 threads)" +
             suffix_tail},
        {"NVIDIA GeForce RTX 4070", plan_of(NO_CHOICE, {EncoderInputKind::D3d11, EncoderBackend::Nvenc}), "2.3.2", 8,
         "GPU NVIDIA GeForce RTX 4070, 4:4:4 no, 4:2:0 hevc_nvenc (D3D11)"},
        {"Intel Arc",
         plan_of({EncoderInputKind::Memory, EncoderBackend::Qsv}, {EncoderInputKind::Memory, EncoderBackend::Qsv}),
         "2.3.2", 8, "GPU Intel Arc, 4:4:4 hevc_qsv (memory), 4:2:0 hevc_qsv (memory)"},
        // A hardware 4:4:4 encoder beside the software 4:2:0 one still names Kvazaar.
        {"Card",
         plan_of({EncoderInputKind::D3d11, EncoderBackend::Amf}, {EncoderInputKind::Memory, EncoderBackend::Kvazaar}),
         "2.4.0", 4,
         "GPU Card, 4:4:4 hevc_amf (D3D11), 4:2:0 kvazaar (memory) \u2014 software encoder Kvazaar 2.4.0 (3 threads)" +
             suffix_tail},
        // The thread count of the encoder: one processor left free, at least 1, at most 8.
        {"", plan_of(NO_CHOICE, {EncoderInputKind::Memory, EncoderBackend::Kvazaar}), "2.3.2", 0,
         "GPU , 4:4:4 no, 4:2:0 kvazaar (memory) \u2014 software encoder Kvazaar 2.3.2 (1 threads)" + suffix_tail},
        {"G", plan_of(NO_CHOICE, {EncoderInputKind::Memory, EncoderBackend::Kvazaar}), "2.3.2", 1,
         "GPU G, 4:4:4 no, 4:2:0 kvazaar (memory) \u2014 software encoder Kvazaar 2.3.2 (1 threads)" + suffix_tail},
        {"G", plan_of(NO_CHOICE, {EncoderInputKind::Memory, EncoderBackend::Kvazaar}), "2.3.2", 2,
         "GPU G, 4:4:4 no, 4:2:0 kvazaar (memory) \u2014 software encoder Kvazaar 2.3.2 (1 threads)" + suffix_tail},
        {"G", plan_of(NO_CHOICE, {EncoderInputKind::Memory, EncoderBackend::Kvazaar}), "2.3.2", 9,
         "GPU G, 4:4:4 no, 4:2:0 kvazaar (memory) \u2014 software encoder Kvazaar 2.3.2 (8 threads)" + suffix_tail},
        {"G", plan_of(NO_CHOICE, {EncoderInputKind::Memory, EncoderBackend::Kvazaar}), "2.3.2", 64,
         "GPU G, 4:4:4 no, 4:2:0 kvazaar (memory) \u2014 software encoder Kvazaar 2.3.2 (8 threads)" + suffix_tail},
        // A version that is not UTF-8 shows as "?"; one that is passes as it is.
        {"G", plan_of(NO_CHOICE, {EncoderInputKind::Memory, EncoderBackend::Kvazaar}), "2.3\xff", 8,
         "GPU G, 4:4:4 no, 4:2:0 kvazaar (memory) \u2014 software encoder Kvazaar ? (7 threads)" + suffix_tail},
        {"G", plan_of(NO_CHOICE, {EncoderInputKind::Memory, EncoderBackend::Kvazaar}), "2.3-\u00DF", 8,
         "GPU G, 4:4:4 no, 4:2:0 kvazaar (memory) \u2014 software encoder Kvazaar 2.3-\u00DF (7 threads)" +
             suffix_tail},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(d3d11_pipeline_description(c.adapter, c.plan, c.version, c.processors), c.expected) << c.expected;
    }
}

// ---------------------------------------------------------------- fakes of the PC's encoders

// An encoder that reports what it is and gives one frame for each picture (the plan's probe
// encodes one); the plan opens and closes it at once.
class LabelledEncoder final : public sv::media::VideoEncoder {
public:
    explicit LabelledEncoder(sv::media::EncoderInfo info) : info_(info) {}
    sv::media::EncoderInfo info() const override { return info_; }
    sv::media::MediaResult<sv::media::EncodedFrames> encode(const sv::media::EncoderInput&, std::int64_t pts,
                                                            bool) override {
        return frame_at(pts);
    }
    sv::media::MediaResult<sv::media::TextureSlot> acquire_texture() override {
        return sv::media::TextureSlot{reinterpret_cast<sv::platform::D3d11Texture*>(&stand_in_texture_), 0};
    }
    sv::media::MediaResult<sv::media::EncodedFrames> submit_texture(std::int64_t pts, bool) override {
        return frame_at(pts);
    }
    sv::media::MediaResult<void> set_bitrate(std::uint32_t) override { return {}; }
    void request_keyframe() override {}
    sv::media::MediaResult<sv::media::EncodedFrames> flush() override { return sv::media::EncodedFrames{}; }

private:
    static sv::media::EncodedFrames frame_at(std::int64_t pts) {
        sv::media::EncodedFrame frame;
        frame.pts = pts;
        frame.keyframe = true;
        frame.payload = {0, 0, 0, 3, 0x26, 0x01, 0xAF};
        return sv::media::EncodedFrames{frame};
    }

    sv::media::EncoderInfo info_;
    int stand_in_texture_ = 0;
};

struct OpenAttempt {
    EncoderBackend backend;
    bool texture;
    bool want_444;
    friend bool operator==(const OpenAttempt&, const OpenAttempt&) = default;
};

// A PC whose only encoder is NVIDIA's taking textures in 4:2:0 (or, with `nothing`, none at
// all); every attempt is recorded.
struct FakeEncoders {
    bool nothing = false;
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<OpenAttempt>> attempts = std::make_shared<std::vector<OpenAttempt>>();

    sv::capture::EncoderOpener opener() const {
        return [nothing = nothing, lock = lock, attempts = attempts](
                   const sv::media::EncoderRequest& r) -> sv::media::MediaResult<sv::media::VideoEncoderPtr> {
            {
                std::lock_guard g(*lock);
                attempts->push_back({r.backends.at(0), r.texture_input, r.want_444});
            }
            if (!nothing && r.backends.at(0) == EncoderBackend::Nvenc && r.texture_input && r.device != nullptr) {
                return sv::media::VideoEncoderPtr(std::make_unique<LabelledEncoder>(
                    sv::media::EncoderInfo{false, true, sv::media::InputLayout::Texture, EncoderBackend::Nvenc}));
            }
            return sv::unexpected(sv::media::MediaError{sv::media::MediaErrorCode::NoEncoder});
        };
    }
    std::vector<OpenAttempt> seen() const {
        std::lock_guard g(*lock);
        return *attempts;
    }
};

// ---------------------------------------------------------------- the simulated PC

displays_sim::SimMonitor screen_monitor(sv::platform::MonitorHandle handle, std::u16string device, std::int32_t x,
                                        std::int32_t width, std::int32_t height, bool primary) {
    displays_sim::SimMonitor m;
    m.handle = handle;
    m.device = std::move(device);
    m.rect = {x, 0, x + width, height};
    m.primary = primary;
    return m;
}

// Two monitors on one graphics card, the store and folders in a temporary home.
class D3d11Pipeline : public test::PipelineHome {
protected:
    void SetUp() override {
        displays_sim::reset();
        device_sim::reset();
        displays_sim::SimMachine machine;
        machine.adapters = {{u"NVIDIA GeForce RTX 4070", {7, 0}, false}};
        machine.monitors = {screen_monitor(0x100, u"\\\\.\\DISPLAY1", 0, 640, 360, true),
                            screen_monitor(0x200, u"\\\\.\\DISPLAY2", 640, 800, 600, false)};
        displays_sim::set_machine(machine);
    }
    void TearDown() override {
        displays_sim::reset();
        device_sim::reset();
    }

    D3d11PipelineOptions options() {
        D3d11PipelineOptions o = pipeline_basics<D3d11PipelineOptions>();
        // No thread is started for sound in these tests.
        o.audio_launcher = [](const std::string&, std::function<void()>) {};
        return o;
    }
};

// The lines the pipeline's loopback capture writes for the log; shared with its thread, which
// may outlive the test's frame by a poll.
struct AudioLogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::string> seen() {
        std::lock_guard g(lock);
        return lines;
    }
};

TEST_F(D3d11Pipeline, TheSoundsFailureIsLoggedOnceAndTheStreamItOpensNext) {
    namespace audio_sim = sv::platform::sim;
    auto system = std::make_shared<audio_sim::SimAudioSystem>();
    const std::shared_ptr<audio_sim::SimAudioSystem> before = audio_sim::install_audio_system(system);
    system->add_device(
        {u"old", audio_sim::wave_format_pcm(22050, 2, 8), {{440.0, 0.5}, {440.0, 0.5}}, audio_sim::Playing::sound});
    system->set_default(u"old");

    auto logged = std::make_shared<AudioLogLines>();
    FakeEncoders encoders;
    D3d11PipelineOptions o = options();
    o.opener = encoders.opener();
    o.audio_launcher = {};  // the real thread
    o.audio_log = [logged](const std::string& line) {
        std::lock_guard g(logged->lock);
        logged->lines.push_back(line);
    };
    std::expected<CapturePipeline, PipelineFailure> built = start_d3d11_pipeline(std::move(o));
    ASSERT_TRUE(built) << built.error().text;
    built->audio_control->set_enabled(true);

    // An 8-bit mix format, refused and retried once a second for ten seconds: one line.
    const std::string refused = "Audio: WASAPI loopback: unsupported mix format (0x88890008)";
    EXPECT_TRUE(test::eventually([&] { return system->calls(audio_sim::AudioCall::initialize) >= 11; }, 60s));
    EXPECT_EQ(logged->seen(), std::vector<std::string>{refused});

    // A 44.1 kHz 6-channel device becomes the default: the stream's description.
    system->add_device({u"surround",
                        audio_sim::wave_format_extensible(44100, 6, 24, 0x3F, false),
                        {{440.0, 0.5}, {440.0, 0.5}},
                        audio_sim::Playing::sound});
    system->set_default(u"surround");
    EXPECT_TRUE(test::eventually([&] { return logged->seen().size() >= 2; }, 10s));
    EXPECT_EQ(logged->seen(),
              (std::vector<std::string>{refused, "Audio: capturing 44100 Hz 6 ch s24 \u2192 48000 Hz"}));

    built->audio_control->set_enabled(false);
    EXPECT_TRUE(test::eventually(
        [&] { return system->open_streams() == 0 && system->com_initialized() == system->com_uninitialized(); }));
    built = std::unexpected(PipelineFailure{});
    audio_sim::install_audio_system(before);
}

TEST_F(D3d11Pipeline, AssemblesEveryPieceOverTheNvidiaTextureEncoder) {
    FakeEncoders encoders;
    D3d11PipelineOptions o = options();
    o.opener = encoders.opener();
    std::expected<CapturePipeline, PipelineFailure> built = start_d3d11_pipeline(std::move(o));
    ASSERT_TRUE(built) << built.error().text;
    CapturePipeline& p = *built;
    EXPECT_EQ(p.description, "GPU NVIDIA GeForce RTX 4070, 4:4:4 no, 4:2:0 hevc_nvenc (D3D11)");
    EXPECT_EQ(p.features, 0x0018);
    ASSERT_TRUE(p.capture_source && p.video_backend && p.input_sink && p.paired_registry && p.download_sink &&
                p.key_provider && p.clipboard_sink && p.audio_control);
    // The real clipboard writer, not the recording one.
    EXPECT_EQ(p.recorded_clipboard, nullptr);
    EXPECT_EQ(p.input_log, nullptr);
    // All four slots exist, all still empty.
    ASSERT_TRUE(p.frame_slot && p.encoded_slot && p.capture_event_slot && p.audio_slot);
    EXPECT_FALSE(p.frame_slot->is_set());
    EXPECT_FALSE(p.encoded_slot->is_set());
    EXPECT_FALSE(p.capture_event_slot->is_set());
    EXPECT_FALSE(p.audio_slot->is_set());
    ASSERT_TRUE(p.stats && p.clipboard_state && p.command_key_cell);
    EXPECT_FALSE(p.clipboard_state->sync_on.load());
    EXPECT_EQ(p.command_key_cell->load(), 0);
    ASSERT_TRUE(p.hooks.client_cursor_hook && p.hooks.stream_active_hook && p.hooks.network_facts_source);
    for (const std::string& note : test::notes_besides_encoders(p.notes)) ADD_FAILURE() << "a note: " << note;

    // The plan was made over the Windows encoders in their order, 4:4:4 tried first.
    const std::vector<OpenAttempt> attempts = encoders.seen();
    ASSERT_FALSE(attempts.empty());
    EXPECT_TRUE(attempts.front().want_444);
    EXPECT_EQ(attempts.front().backend, EncoderBackend::Nvenc);
    std::vector<EncoderBackend> tried_444;
    for (const OpenAttempt& a : attempts)
        if (a.want_444 && (tried_444.empty() || tried_444.back() != a.backend)) tried_444.push_back(a.backend);
    EXPECT_EQ(tried_444, (std::vector<EncoderBackend>{EncoderBackend::Nvenc, EncoderBackend::Qsv, EncoderBackend::Amf,
                                                      EncoderBackend::MediaFoundation, EncoderBackend::Kvazaar}));
    // The 4:2:0 probe stops at the first that opens.
    EXPECT_EQ(attempts.back(), (OpenAttempt{EncoderBackend::Nvenc, true, false}));

    // The video backend follows the plan: 4:2:0 alone, no software limit.
    EXPECT_EQ(p.video_backend->supported_choices(), (std::vector<sv::proto::Choice>{sv::proto::Choice::yuv420()}));
    EXPECT_FALSE(p.video_backend->capture_limit());

    // The capture source's start lists the PC's monitors, primary first.
    const sv::capture::StartOutcome started = test::started_capture(*p.capture_source);
    const std::vector<sv::capture::DisplayInfo>& displays = started.displays;
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].width, 640u);
    EXPECT_EQ(displays[0].height, 360u);
    EXPECT_EQ(displays[1].width, 800u);
    EXPECT_EQ(displays[1].id, sv::capture::display_id("\\\\.\\DISPLAY2"));

    // The registry goes through the store.
    DeviceKey key{};
    key.fill(0x17);
    p.paired_registry->add(key, "Phone");
    EXPECT_EQ(p.paired_registry->name_of(key), "Phone");

    // The stream hook may be switched on and off (the keep-awake thread starts and ends).
    p.hooks.stream_active_hook(true);
    p.hooks.stream_active_hook(false);
}

// With clipboard sync off the client's text waits; a paste writes it to the PC clipboard
// before the injector reaching Windows sends Ctrl+V.
TEST_F(D3d11Pipeline, APasteWritesTheHeldClientTextBeforeItsKeys) {
    namespace clipboard_sim = sv::platform::clipboard_sim;
    namespace input_sim = sv::platform::input_sim;
    clipboard_sim::reset();
    input_sim::reset();
    FakeEncoders encoders;
    D3d11PipelineOptions o = options();
    o.opener = encoders.opener();
    std::expected<CapturePipeline, PipelineFailure> built = start_d3d11_pipeline(std::move(o));
    ASSERT_TRUE(built) << built.error().text;
    const std::string text = "from the phone";
    built->clipboard_sink->set_text(
        sv::proto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(clipboard_sim::peek(sv::platform::kCfUnicodeText).empty());

    built->input_sink->paste();
    // The keys come from the input sink's own thread once the writer is done with the text.
    std::vector<std::uint16_t> keys;
    std::vector<std::uint8_t> on_the_clipboard;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (keys.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
        for (const sv::platform::InputRecord& r : input_sim::take_records())
            if (r.type == sv::platform::kInputKeyboard) keys.push_back(r.vk);
        if (!keys.empty()) on_the_clipboard = clipboard_sim::peek(sv::platform::kCfUnicodeText);
    }
    std::vector<std::uint8_t> expected;
    for (const char ch : text + '\0') {
        expected.push_back(static_cast<std::uint8_t>(ch));
        expected.push_back(0);
    }
    EXPECT_EQ(on_the_clipboard, expected) << "on the clipboard when the keys came";
    ASSERT_FALSE(keys.empty());
    EXPECT_NE(std::find(keys.begin(), keys.end(), 0x56), keys.end());  // V
    EXPECT_FALSE(built->clipboard_state->take_pending());
    clipboard_sim::reset();
}

// The software encoder of this build: on an eight-processor PC the description ends with
// Kvazaar's version, seven threads and the capture limit the backend holds the stream to.
TEST_F(D3d11Pipeline, KvazaarAloneGivesTheSoftwareSuffixAndTheLimit) {
    D3d11PipelineOptions o = options();
    o.processors = 8;
    o.kvazaar_version = "2.3.2";
    std::expected<CapturePipeline, PipelineFailure> built = start_d3d11_pipeline(std::move(o));
    ASSERT_TRUE(built) << built.error().text;
    EXPECT_EQ(built->description,
              "GPU NVIDIA GeForce RTX 4070, 4:4:4 no, 4:2:0 kvazaar (memory) \u2014 software encoder Kvazaar 2.3.2 (7 "
              "threads), capture at most 1920\u00D71080 at 30 fps");
    const auto limit = built->video_backend->capture_limit();
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->width, 1920);
    EXPECT_EQ(limit->height, 1080);
    EXPECT_EQ(limit->fps, 30);
}

TEST_F(D3d11Pipeline, FailuresTellCaptureFromEncoder) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool no_encoder;
        PipelineFailureKind kind;
        std::string text;
    };
    const Case cases[] = {
        // The simulated system has no message for these codes: the code alone follows.
        {"no graphics adapter", [] { displays_sim::set_machine({}); }, false, PipelineFailureKind::Capture,
         "Direct3D 11: 0x887A0004"},
        {"the device cannot be made",
         [] { device_sim::fail(device_sim::Call::CreateDevice, static_cast<sv::platform::HResult>(0x887A0005u), 2); },
         false, PipelineFailureKind::Capture, "Direct3D 11: 0x887A0005"},
        {"no encoder opens", [] {}, true, PipelineFailureKind::Encoder,
         "no HEVC encoder opens on NVIDIA GeForce RTX 4070 (tried [Nvenc, Qsv, Amf, MediaFoundation, Kvazaar])"},
    };
    for (const Case& c : cases) {
        SetUp();
        c.arrange();
        FakeEncoders encoders;
        encoders.nothing = c.no_encoder;
        D3d11PipelineOptions o = options();
        o.opener = encoders.opener();
        std::expected<CapturePipeline, PipelineFailure> built = start_d3d11_pipeline(std::move(o));
        ASSERT_FALSE(built) << c.name;
        EXPECT_EQ(built.error().kind, c.kind) << c.name;
        EXPECT_EQ(built.error().text, c.text) << c.name;
        // A failed device is never followed by an encoder probe.
        if (c.kind == PipelineFailureKind::Capture) {
            EXPECT_TRUE(encoders.seen().empty()) << c.name;
        }
    }
}

// ---------------------------------------------------------------- the capture source

// Capture back ends that start whatever is asked on the listed monitors and record it.
struct RecordingBackends {
    std::shared_ptr<std::vector<sv::platform::MonitorHandle>> started =
        std::make_shared<std::vector<sv::platform::MonitorHandle>>();

    sv::capture::CaptureBackends backends() const {
        sv::capture::CaptureBackends b;
        b.list_displays = [] { return sv::capture::list_displays(); };
        b.wgc_supported = [] { return false; };
        b.start_dxgi = [started = started](const std::shared_ptr<const sv::capture::GpuDevice>&,
                                           sv::platform::MonitorHandle monitor,
                                           const std::shared_ptr<sv::capture::ActiveCapture>&) {
            started->push_back(monitor);
            return sv::expected<sv::capture::StopFlag, sv::capture::PlatformError>(
                std::make_shared<std::atomic<bool>>(false));
        };
        return b;
    }
};

TEST_F(D3d11Pipeline, TheCaptureSourceTellsOnlyAMoveToAnotherDisplay) {
    RecordingBackends recording;
    auto captured = std::make_shared<CapturedDisplay>(0);
    std::vector<std::uint32_t> told;
    D3d11CaptureSource source(sv::capture::capture_manager_new(nullptr, sv::capture::BackendPreference::WgcThenDxgi,
                                                               std::make_shared<sv::capture::FrameSlot>(),
                                                               std::make_shared<sv::capture::CaptureEventSlot>(),
                                                               &host_clock_ns, recording.backends()),
                              captured, [&](std::uint32_t display) { told.push_back(display); });
    const std::uint32_t first = sv::capture::display_id("\\\\.\\DISPLAY1");
    const std::uint32_t second = sv::capture::display_id("\\\\.\\DISPLAY2");
    auto request = [](std::uint32_t display, std::uint32_t width) {
        sv::capture::CaptureRequest r;
        r.display_id = display;
        r.width = width;
        r.height = 360;
        r.fps = 30;
        return r;
    };
    struct Step {
        std::uint32_t display;
        std::uint32_t width;
        bool starts;
        std::uint32_t captured_after;
        std::vector<std::uint32_t> told_after;
    };
    const Step steps[] = {
        {first, 640, true, first, {first}},
        // The same display again (a new size only): no call.
        {first, 320, true, first, {first}},
        // A display that does not exist: the failure keeps the number.
        {12345, 640, false, first, {first}},
        {second, 800, true, second, {first, second}},
        {first, 640, true, first, {first, second, first}},
    };
    for (const Step& s : steps) {
        const sv::capture::StartResult started = source.start(request(s.display, s.width));
        EXPECT_EQ(started.has_value(), s.starts) << s.display;
        if (!s.starts) {
            EXPECT_EQ(started.error().text, "no display 12345");
        }
        EXPECT_EQ(captured->load(), s.captured_after) << s.display;
        EXPECT_EQ(told, s.told_after) << s.display;
    }
    // The manager started a back end only for the moves (the same display is adjusted in place).
    EXPECT_EQ(*recording.started, (std::vector<sv::platform::MonitorHandle>{0x100, 0x200, 0x100}));
    source.stop();
    EXPECT_FALSE(source.manager().current_display_id());
    EXPECT_EQ(captured->load(), first);
}

// A stream's start lists the displays afresh on the capture's start thread, never on the thread
// that asks for it (the server's, under its lock), so it finds the monitors as they are even
// right after a change. A display change empties the stored list (which the input's display
// lookup reads without listing) and reaches the starter's count of changes.
TEST_F(D3d11Pipeline, AStreamStartListsOnItsOwnThreadAndADisplayChangeReachesIt) {
    FakeEncoders encoders;
    D3d11PipelineOptions o = options();
    o.opener = encoders.opener();
    std::vector<std::string> lines;
    std::mutex lines_mutex;
    o.capture_log = [&](const std::string& line) {
        std::lock_guard lock(lines_mutex);
        lines.push_back(line);
    };
    std::expected<CapturePipeline, PipelineFailure> built = start_d3d11_pipeline(std::move(o));
    ASSERT_TRUE(built) << built.error().text;
    ASSERT_NE(built->display_watch, nullptr);
    sv::capture::CaptureStarter& starter = *built->capture_source;
    const std::uint32_t first = sv::capture::display_id("\\\\.\\DISPLAY1");
    const std::uint32_t second = sv::capture::display_id("\\\\.\\DISPLAY2");
    const std::uint32_t third = sv::capture::display_id("\\\\.\\DISPLAY3");
    const auto ids = [](const sv::capture::StartOutcome& outcome) {
        std::vector<std::uint32_t> out;
        for (const auto& d : outcome.displays) out.push_back(d.id);
        return out;
    };
    const auto plan_for = [](std::uint32_t display) {
        sv::capture::StartPlan plan;
        plan.display_id = display;
        plan.fps = 30;
        return plan;
    };
    const std::uint64_t here_before = displays_sim::enumerations_on_this_thread();
    const std::uint64_t changes_before = starter.display_changes();

    // A stream start, then the same asked again twice, as a client's resent requests would.
    for (int i = 0; i < 3; ++i) {
        const sv::capture::StartOutcome outcome = test::started_capture(starter, plan_for(first));
        EXPECT_TRUE(outcome.started()) << i << ": " << (outcome.error ? outcome.error->text : "");
        EXPECT_EQ(ids(outcome), (std::vector<std::uint32_t>{first, second}));
    }
    EXPECT_TRUE(locate_display(second).has_value());

    // The second monitor goes and a third comes.
    displays_sim::SimMachine machine = displays_sim::machine();
    machine.monitors = {screen_monitor(0x100, u"\\\\.\\DISPLAY1", 0, 640, 360, true),
                        screen_monitor(0x300, u"\\\\.\\DISPLAY3", 640, 1024, 768, false)};
    displays_sim::set_machine(machine);
    EXPECT_EQ(starter.display_changes(), changes_before + 1);
    {
        std::lock_guard lock(lines_mutex);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Displays changed"), 1);
    }
    EXPECT_FALSE(locate_display(second).has_value()) << "the stored list was not emptied";

    // The very next start lists them as they are: the display gone falls back to the first, and
    // the one come is there to start on.
    const sv::capture::StartOutcome fallback = test::started_capture(starter, plan_for(second));
    EXPECT_TRUE(fallback.started()) << (fallback.error ? fallback.error->text : "");
    EXPECT_EQ(ids(fallback), (std::vector<std::uint32_t>{first, third}));
    ASSERT_TRUE(fallback.choice);
    EXPECT_EQ(fallback.choice->display.id, first);
    const sv::capture::StartOutcome moved = test::started_capture(starter, plan_for(third));
    EXPECT_TRUE(moved.started()) << (moved.error ? moved.error->text : "");
    ASSERT_TRUE(moved.choice);
    EXPECT_EQ(moved.choice->display.id, third);
    EXPECT_EQ(moved.choice->request.width, 1024u);
    EXPECT_TRUE(locate_display(third).has_value());
    EXPECT_FALSE(locate_display(second).has_value());
    EXPECT_EQ(displays_sim::enumerations_on_this_thread(), here_before) << "the window manager was asked here";
    starter.stop();
}

// ---------------------------------------------------------------- start-up's ending

// The text as a POSIX extended regular expression that matches exactly it.
std::string literal_regex(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        if (std::string_view(".[]{}()\\*+?|^$").find(ch) != std::string_view::npos) out += '\\';
        out += ch;
    }
    return out;
}

std::string whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The real start-up without --synthetic, ended by the screen pipeline's failure: the box in
// the chosen language, the English line in the log, exit code 1, and no listening line.
TEST_F(D3d11Pipeline, StartUpShowsEachFailureLogsItAndEndsWithOne) {
    // Each ending runs in a new process that runs this test again up to its EXPECT_EXIT (no
    // other thread of this one comes along); the folders this process chose reach it through
    // the environment, so that the log it leaves is read here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* inherited = std::getenv("SV_TEST_STARTUP_ROOT");
    const std::filesystem::path root = inherited != nullptr ? std::filesystem::path(inherited) : home_.path();
    ScopedEnv root_env{"SV_TEST_STARTUP_ROOT", root.string()};
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (root / "run").string()};
    std::filesystem::create_directories(root / "run");
    struct Case {
        const char* name;
        UiLanguage language;
        bool no_adapter;
        std::string box_start;  // after "Sorvala Host: ", unless it names the program itself
        std::string box_end;
        std::string log_start;
    };
    const std::string encoder_text = "no HEVC encoder opens on NVIDIA GeForce RTX 4070 (tried ";
    const Case cases[] = {
        {"capture, English", UiLanguage::English, true, "Can't capture the screen: Direct3D 11: ", "",
         "Can't capture the screen: Direct3D 11: "},
        {"capture, Italian", UiLanguage::Italian, true, "Impossibile catturare lo schermo: Direct3D 11: ", "",
         "Can't capture the screen: Direct3D 11: "},
        {"encoder, English", UiLanguage::English, false,
         "Sorvala Host can't start any HEVC video encoder on this PC, not even the software one",
         "up-to-date drivers encode in hardware.\n\n" + encoder_text,
         "Sorvala Host can't start any HEVC video encoder on this PC"},
        {"encoder, Italian", UiLanguage::Italian, false,
         "Sorvala Host non riesce ad avviare alcun codificatore video HEVC su questo PC", "\n\n" + encoder_text,
         "Sorvala Host can't start any HEVC video encoder on this PC"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SetUp();
        if (c.no_adapter) displays_sim::set_machine({});
        const std::filesystem::path data = root / ("data-" + std::to_string(run++));
        LaunchOptions launch;
        launch.console = true;
        launch.announce = false;
        launch.port = 0;
        launch.data_dir = data;
        launch.downloads_dir = root / "downloads";
        launch.language = c.language;
        StartSeams seams;
        seams.d3d11_pipeline = [](D3d11PipelineOptions o) {
            FakeEncoders none;
            none.nothing = true;
            o.opener = none.opener();
            return start_d3d11_pipeline(std::move(o));
        };
        // A box that names the program does not get its name a second time in front.
        const std::string name = c.box_start.starts_with("Sorvala Host") ? "^" : "^Sorvala Host: ";
        const std::string box = name + literal_regex(c.box_start) + "(.|\n)*" + literal_regex(c.box_end);
        EXPECT_EXIT(run_host(launch, seams), ::testing::ExitedWithCode(1), box) << c.name;
        const std::string log = whole_file(data / "host.log");
        const auto at = log.find(c.log_start);
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << log;
        if (!c.no_adapter) {
            EXPECT_NE(log.find(encoder_text, at), std::string::npos) << c.name << "\n" << log;
        }
        EXPECT_EQ(log.find("Listening on UDP port"), std::string::npos) << c.name;
    }
}

}  // namespace
}  // namespace sorvala
