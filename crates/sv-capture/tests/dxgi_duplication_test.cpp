#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "capture_machine.hpp"
#include "sv-capture/dxgi_duplication.hpp"
#include "sv-capture/gpu_convert.hpp"
#include "sv-capture/yuv.hpp"
#include "sv-platform/process_setup_sim.hpp"
#include "within_one.hpp"

namespace sv::capture {
namespace {

using namespace test_support;
using sv::platform::HResult;

constexpr HResult NOT_CURRENTLY_AVAILABLE = sv::platform::DXGI_ERROR_NOT_CURRENTLY_AVAILABLE_CODE;

class DuplicationTest : public CaptureMachineTest {
protected:
    void SetUp() override {
        CaptureMachineTest::SetUp();
        settings = std::make_shared<CaptureSettings>();
        settings->exchange({1280, 720, 60, false});
        capture = active_capture_new(device, settings, frame_slot, event_slot, clock);
    }
    void TearDown() override {
        for (auto& stop : stops) stop->store(true);
        // Every duplication thread lets go of its duplication before the next test.
        for (const auto m : {MAIN_MONITOR, OTHER_CARD, PLAIN_OUTPUT}) {
            EXPECT_TRUE(eventually([m] { return duplication_sim::counters(m).live_duplications == 0; }));
        }
        CaptureMachineTest::TearDown();
    }

    // Starts a duplication whose rebuild waits are counted and last 1 ms; `in_wait`, when set
    // before the start, runs in each of them.
    sv::expected<StopFlag, PlatformError> start(sv::platform::MonitorHandle monitor) {
        auto started = start_dxgi_duplication(device, monitor, capture, [this](std::chrono::milliseconds span) {
            EXPECT_EQ(span, std::chrono::milliseconds(100));
            waits.fetch_add(1);
            if (in_wait) in_wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        if (started) stops.push_back(*started);
        return started;
    }

    // Turns the main display, a panel of 64 x 36 in its own orientation, to a DXGI rotation.
    static void turn_display(std::uint32_t rotation) {
        namespace p = sv::platform;
        const bool sideways = rotation == p::DXGI_ROTATION_ROTATE90 || rotation == p::DXGI_ROTATION_ROTATE270;
        auto machine = displays_sim::machine();
        for (auto& m : machine.monitors) {
            if (m.handle != MAIN_MONITOR) continue;
            m.rect = {0, 0, sideways ? 36 : 64, sideways ? 64 : 36};
            m.rotation = rotation;
        }
        displays_sim::set_machine(machine);
    }

    std::shared_ptr<CaptureSettings> settings;
    std::shared_ptr<ActiveCapture> capture;
    std::vector<StopFlag> stops;
    std::atomic<int> waits{0};
    std::function<void()> in_wait;
};

TEST_F(DuplicationTest, StartFailuresCarryTheirTexts) {
    struct Case {
        const char* name;
        sv::platform::MonitorHandle monitor;
        std::function<void()> arrange;
        std::string text;
    } cases[] = {
        {"a monitor no output shows", 0x99, [] {}, "display not found (0x80070057)"},
        {"a monitor of the other card", OTHER_CARD, [] {}, "the display is on another graphics card (0x80004001)"},
        {"no factory", MAIN_MONITOR, [] { duplication_sim::fail_factory(sv::platform::HR_FAIL); },
         "Unspecified error (0x80004005)"},
        {"the device's adapter cannot be read", MAIN_MONITOR,
         [this] { sv::platform::gpu_sim::fail_adapter_queries(device->device, 1, sv::platform::HR_OUT_OF_MEMORY); },
         "Not enough memory resources are available to complete this operation. (0x8007000E)"},
        {"both duplication calls fail", MAIN_MONITOR,
         [] { duplication_sim::fail_duplications(MAIN_MONITOR, 2, NOT_CURRENTLY_AVAILABLE); }, "0x887A0022"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        duplication_sim::reset();
        c.arrange();
        auto started = start(c.monitor);
        ASSERT_FALSE(started);
        EXPECT_EQ(platform_error_text(started.error()), c.text);
    }
    duplication_sim::reset();
    EXPECT_TRUE(frames().empty());
}

TEST_F(DuplicationTest, OneLiveDuplicationPerOutput) {
    ASSERT_TRUE(start(MAIN_MONITOR));
    auto second = start(MAIN_MONITOR);
    ASSERT_FALSE(second);
    EXPECT_EQ(platform_error_text(second.error()), "The parameter is incorrect. (0x80070057)");
    // The first duplication still runs: its refusal is final, and not tried again.
    EXPECT_EQ(duplication_sim::counters(MAIN_MONITOR).duplicate_calls, 3u);
}

// A client that reconnects: its display is stopped and started again at once, while the stopped
// thread still waits for a frame with the output's duplication in hand. The new start's thread
// waits for it to let go and duplicates the output again; frames come on from the new capture.
TEST_F(DuplicationTest, AStartRightAfterAStopOfTheSameOutputWaitsForTheOldDuplicationToGo) {
    auto first = start(MAIN_MONITOR);
    ASSERT_TRUE(first);
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.picture_frame == 1; }));
    // Stopped while it waits for the next image (right after a wait ran out it waits anew, for
    // 100 ms): a thread stopped on its way back from handing a frame over would see the flag
    // before it waits and let go at once, leaving nothing to hand over.
    const std::uint64_t timeouts = duplication_sim::counters(MAIN_MONITOR).timeouts;
    ASSERT_TRUE(eventually([timeouts] { return duplication_sim::counters(MAIN_MONITOR).timeouts > timeouts; }));
    // As the manager stops: the capture no longer runs, then the flag is set.
    const std::shared_ptr<ActiveCapture> stopped = capture;
    stopped->running.store(false);
    (*first)->store(true);
    ASSERT_EQ(duplication_sim::counters(MAIN_MONITOR).live_duplications, 1) << "the stopped thread let go already";

    capture = active_capture_new(device, settings, frame_slot, event_slot, clock);
    auto second = start(MAIN_MONITOR);
    ASSERT_TRUE(second) << platform_error_text(second.error());
    ASSERT_TRUE(eventually([] { return duplication_sim::counters(MAIN_MONITOR).duplications_made == 2u; }));
    EXPECT_EQ(duplication_sim::counters(MAIN_MONITOR).live_duplications, 1);
    duplication_sim::present(MAIN_MONITOR);
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.picture_frame == 2; }));
    EXPECT_TRUE(texts().empty());
    EXPECT_TRUE(capture->running.load());
}

// The start never waits for the output: a stopped thread that cannot let go (here it is held
// inside the frame slot, as it would be by a server lock that the starting caller holds) does
// not hold the start up. The new thread's wait is bounded: after DUPLICATION_HANDOVER_WAIT the
// new capture ends with the refusal, and the old thread is only released after that.
TEST_F(DuplicationTest, AStoppedThreadThatDoesNotLetGoNeitherHoldsTheStartNorKeepsTheNewCaptureWaiting) {
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool hold = false;
    bool held = false;
    bool released = false;
    const auto release = [&] {
        {
            std::lock_guard lock(gate_mutex);
            released = true;
        }
        gate_changed.notify_all();
    };
    // Released whichever way the test ends, so that a failure cannot leave the old thread held.
    const std::shared_ptr<void> release_at_end(nullptr, [&](void*) { release(); });
    auto holding_slot = std::make_shared<FrameSlot>();
    ASSERT_TRUE(holding_slot->set([&](CaptureFrame) {
        std::unique_lock lock(gate_mutex);
        if (!hold) return;
        held = true;
        gate_changed.notify_all();
        gate_changed.wait(lock, [&] { return released; });
    }));
    auto fast = std::make_shared<CaptureSettings>();
    fast->exchange({1280, 720, 1'000'000, false});  // every frame goes at once
    capture = active_capture_new(device, fast, holding_slot, event_slot, clock);
    auto first = start(MAIN_MONITOR);
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([] { return duplication_sim::counters(MAIN_MONITOR).frames_released >= 1; }));
    {
        std::lock_guard lock(gate_mutex);
        hold = true;
    }
    duplication_sim::present(MAIN_MONITOR);
    {
        std::unique_lock lock(gate_mutex);
        ASSERT_TRUE(gate_changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }
    capture->running.store(false);
    (*first)->store(true);

    capture = active_capture_new(device, settings, frame_slot, event_slot, clock);
    const auto began = std::chrono::steady_clock::now();
    auto second = start(MAIN_MONITOR);
    // Started while the old thread is still held: a start that waited for the output would have
    // come back with the refusal here.
    ASSERT_TRUE(second) << platform_error_text(second.error());
    // The capture's end is told by its text, which comes after `running` goes false: wait for
    // the text, or the test could read none and end while the thread still delivers it.
    const bool ended = eventually([this] { return !texts().empty(); });
    const auto waited = std::chrono::steady_clock::now() - began;
    release();
    ASSERT_TRUE(ended);
    EXPECT_EQ(texts(), std::vector<std::string>{"desktop duplication: The parameter is incorrect. (0x80070057)"});
    EXPECT_GE(waited, DUPLICATION_HANDOVER_WAIT);
    // One try of the start and one of its thread (DuplicateOutput1, then DuplicateOutput each):
    // once the wait ran out with the output still held, another try would only be refused again.
    EXPECT_EQ(duplication_sim::counters(MAIN_MONITOR).duplicate_calls, 5u);
}

// Windows refuses DuplicateOutput1 to a process that is not per-monitor DPI-aware; the start
// then duplicates the plain way, and frames arrive at the monitor's full size.
TEST_F(DuplicationTest, WithoutPerMonitorAwarenessTheOutputIsDuplicatedThePlainWay) {
    sv::platform::process_setup_sim::reset();
    (void)sv::platform::increment_mta_usage();
    ASSERT_TRUE(start(MAIN_MONITOR));
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.content_width == 1280 && f.picture_frame == 1; }));
    const auto c = duplication_sim::counters(MAIN_MONITOR);
    EXPECT_EQ(c.duplicate_output1_calls, 1u);
    EXPECT_EQ(c.duplicate_calls, 2u);
    EXPECT_EQ(c.duplications_made, 1u);
}

// Only the capture device's adapter can duplicate its outputs: a duplication asked with a
// device of another card is refused by DXGI itself.
TEST_F(DuplicationTest, DuplicatingWithADeviceOfAnotherCardIsRefused) {
    const auto second_card = sim_gpu_device({2, 0});
    DxgiRef<sv::platform::DxgiOutput1> output;
    {
        DxgiRef<sv::platform::DxgiFactory> factory;
        ASSERT_EQ(sv::platform::dxgi_create_factory(factory.put()), sv::platform::HR_OK);
        DxgiRef<sv::platform::DxgiAdapter> adapter;
        ASSERT_EQ(sv::platform::dxgi_enum_adapters(factory.get(), 0, adapter.put()), sv::platform::HR_OK);
        DxgiRef<sv::platform::DxgiOutput> first;
        ASSERT_EQ(sv::platform::dxgi_enum_outputs(adapter.get(), 0, first.put()), sv::platform::HR_OK);
        ASSERT_EQ(sv::platform::dxgi_output1(first.get(), output.put()), sv::platform::HR_OK);
    }
    auto refused = duplicate_output(*second_card, output.get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(platform_error_text(refused.error()), "The parameter is incorrect. (0x80070057)");
    auto made = duplicate_output(*device, output.get());
    ASSERT_TRUE(made);
    EXPECT_EQ(duplication_sim::counters(MAIN_MONITOR).duplications_made, 1u);
}

// A frame that only moves the pointer (LastPresentTime 0) is not delivered, and goes back to
// the system like any other: holding it would make the next acquisition fail and end capture.
TEST_F(DuplicationTest, PointerOnlyFramesAreReleasedWithoutDelivery) {
    ASSERT_TRUE(start(MAIN_MONITOR));
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.picture_frame == 1; }));
    for (int i = 0; i < 3; ++i) duplication_sim::move_pointer(MAIN_MONITOR);
    ASSERT_TRUE(eventually([] { return duplication_sim::counters(MAIN_MONITOR).pointer_frames >= 1; }));
    duplication_sim::present(MAIN_MONITOR);
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.picture_frame == 2; }));
    EXPECT_TRUE(eventually([] {
        const auto now = duplication_sim::counters(MAIN_MONITOR);
        return now.frames_released == now.frames_acquired + now.pointer_frames;
    }));
    const auto c = duplication_sim::counters(MAIN_MONITOR);
    EXPECT_GE(c.pointer_frames, 1u);
    EXPECT_EQ(c.frames_acquired, 2u);
    // Each delivered image is copied into a pool texture once: the two images, no pointer move.
    EXPECT_EQ(sv::platform::gpu_sim::counters(device->device).copies, 2u);
    EXPECT_TRUE(texts().empty());
    EXPECT_TRUE(capture->running.load());
}

TEST_F(DuplicationTest, TheCurrentImageArrivesAtOnceAndPresentedImagesFollow) {
    ASSERT_TRUE(start(MAIN_MONITOR));
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.picture_frame == 1; }));
    duplication_sim::present(MAIN_MONITOR);
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.picture_frame == 2; }));
    const auto f = frames().back();
    EXPECT_EQ(f.content_width, 1280u);
    EXPECT_EQ(f.content_height, 720u);
    EXPECT_EQ(f.target_width, 1280u);
    EXPECT_EQ(f.target_height, 720u);
    // Each image went back to the system once it was copied.
    EXPECT_TRUE(eventually([] {
        const auto c = duplication_sim::counters(MAIN_MONITOR);
        return c.frames_released == c.frames_acquired && c.frames_acquired == 2;
    }));
    EXPECT_EQ(duplication_sim::counters(MAIN_MONITOR).duplicate_output1_calls, 1u);
}

TEST_F(DuplicationTest, AnOutputWithoutOutput5IsDuplicatedThePlainWay) {
    ASSERT_TRUE(start(PLAIN_OUTPUT));
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.content_width == 640 && f.content_height == 480; }));
    const auto c = duplication_sim::counters(PLAIN_OUTPUT);
    EXPECT_EQ(c.duplicate_output1_calls, 0u);
    EXPECT_EQ(c.duplications_made, 1u);
}

TEST_F(DuplicationTest, AModeChangeRebuildsAndFramesResumeAtTheNewSize) {
    ASSERT_TRUE(start(MAIN_MONITOR));
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.content_width == 1280; }));
    set_monitor_size(MAIN_MONITOR, 1920, 1080);
    duplication_sim::present(MAIN_MONITOR);
    ASSERT_TRUE(
        frame_arrives([](const ArrivedFrame& f) { return f.content_width == 1920 && f.content_height == 1080; }));
    const auto c = duplication_sim::counters(MAIN_MONITOR);
    EXPECT_EQ(c.duplications_made, 2u);
    EXPECT_EQ(c.live_duplications, 1);
    EXPECT_GE(waits.load(), 1);
    EXPECT_TRUE(texts().empty());
    EXPECT_TRUE(capture->running.load());
}

// The withdrawn duplication is let go before each rebuild: Windows refuses a new duplication
// of an output while the old one lives, so holding it would make every rebuild fail.
TEST_F(DuplicationTest, RebuildsGiveUpAfterTwentyFailuresInARow) {
    // An output without IDXGIOutput5: one DuplicateOutput call per rebuild.
    struct Case {
        int failures;
        bool ends;
    } cases[] = {{20, false}, {21, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        duplication_sim::reset();
        displays_sim::set_machine(two_card_machine());
        {
            std::lock_guard lock(mutex);
            arrived.clear();
            events.clear();
        }
        waits = 0;
        capture = active_capture_new(device, settings, frame_slot, event_slot, clock);
        ASSERT_TRUE(start(PLAIN_OUTPUT));
        ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.content_width == 640; }));
        duplication_sim::fail_duplications(PLAIN_OUTPUT, c.failures, NOT_CURRENTLY_AVAILABLE);
        set_monitor_size(PLAIN_OUTPUT, 1024, 768);
        if (c.ends) {
            ASSERT_TRUE(eventually([this] { return !texts().empty(); }));
            EXPECT_EQ(texts(), std::vector<std::string>{"desktop duplication lost: 0x887A0022"});
            EXPECT_FALSE(capture->running.load());
            EXPECT_GE(waits.load(), 21);
            EXPECT_TRUE(eventually([] { return duplication_sim::counters(PLAIN_OUTPUT).live_duplications == 0; }));
        } else {
            duplication_sim::present(PLAIN_OUTPUT);
            ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.content_width == 1024; }));
            EXPECT_TRUE(texts().empty());
            EXPECT_EQ(waits.load(), 21);
            EXPECT_TRUE(capture->running.load());
        }
        for (auto& stop : stops) stop->store(true);
        stops.clear();
        ASSERT_TRUE(eventually([] { return duplication_sim::counters(PLAIN_OUTPUT).live_duplications == 0; }));
    }
}

TEST_F(DuplicationTest, DeviceRemovalEndsTheCaptureWithOneText) {
    ASSERT_TRUE(start(MAIN_MONITOR));
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame&) { return true; }));
    duplication_sim::fail_next_acquire(MAIN_MONITOR, sv::platform::DXGI_ERROR_DEVICE_REMOVED_CODE);
    ASSERT_TRUE(eventually([this] { return !texts().empty(); }));
    EXPECT_TRUE(eventually([] { return duplication_sim::counters(MAIN_MONITOR).live_duplications == 0; }));
    EXPECT_EQ(texts(), std::vector<std::string>{"desktop duplication: 0x887A0005"});
    EXPECT_FALSE(capture->running.load());
}

// A turned display: its duplication hands out the picture in the output's own orientation and
// says how the display is turned. Each frame carries the turn, and the conversion gives the
// picture the display shows, at the display's size. Turning the display withdraws the
// duplication; the rebuilt one reads the new turn.
TEST_F(DuplicationTest, ATurnedDisplaysFramesComeOutAsTheDisplayShowsThem) {
    namespace p = sv::platform;
    keep_last_frame = true;
    auto made = gpu_converter_new(device);
    ASSERT_TRUE(made) << made.error().text;
    GpuConverter& converter = **made;
    struct Case {
        std::uint32_t dxgi;
        PictureRotation rotation;
    } cases[] = {{p::DXGI_ROTATION_ROTATE90, PictureRotation::Clockwise90},
                 {p::DXGI_ROTATION_ROTATE180, PictureRotation::Half},
                 {p::DXGI_ROTATION_ROTATE270, PictureRotation::Clockwise270},
                 {p::DXGI_ROTATION_IDENTITY, PictureRotation::None}};
    bool started = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dxgi);
        const bool sideways = c.rotation == PictureRotation::Clockwise90 || c.rotation == PictureRotation::Clockwise270;
        const std::uint32_t shown_width = sideways ? 36 : 64;
        const std::uint32_t shown_height = sideways ? 64 : 36;
        // At 1000 fps the pacer lets each rebuilt duplication's first frame through at once (no
        // pacer thread runs here to send a held one later).
        settings->exchange({shown_width, shown_height, 1000, false});
        // Counted before the turn: the rebuilt duplication's one frame may arrive before the
        // turn's call has even returned here, and no other frame follows it.
        const std::size_t seen = frames().size();
        turn_display(c.dxgi);
        if (!started) {
            ASSERT_TRUE(start(MAIN_MONITOR));
            started = true;
        }
        // The turn withdraws the duplication; the rebuilt one hands out the picture at once.
        ASSERT_TRUE(eventually([&] {
            const auto all = frames();
            return all.size() > seen && all.back().rotation == c.rotation;
        }));
        const ArrivedFrame arrived = frames().back();
        EXPECT_EQ(arrived.content_width, 64u);  // the output's own orientation
        EXPECT_EQ(arrived.content_height, 36u);
        const auto frame = newest_frame();
        ASSERT_TRUE(frame && frame->texture());
        const TextureFrame& t = *frame->texture();
        ASSERT_EQ(t.rotation, c.rotation);
        auto* native = static_cast<const PoolTexture&>(*t.texture).native();
        auto converted = convert_and_read_back(converter, native, t.content_width, t.content_height, shown_width,
                                               shown_height, true, t.rotation);
        ASSERT_TRUE(converted) << converted.error().text();
        const auto shown = displays_sim::picture(MAIN_MONITOR, shown_width, shown_height, 1);
        const auto expected = bgra_to_i444(shown, shown_width, shown_height, shown_width * 4);
        const auto& image = std::get<sv::media::YuvImage>(*converted);
        EXPECT_TRUE(test_support::within_one(image.y, expected.y));
        EXPECT_TRUE(test_support::within_one(image.u, expected.u));
        EXPECT_TRUE(test_support::within_one(image.v, expected.v));
    }
    EXPECT_TRUE(texts().empty());
    EXPECT_GE(duplication_sim::counters(MAIN_MONITOR).duplications_made, 4u);
}

// A display turned twice in quick succession: the second turn may come while the duplication
// the first one withdrew is being rebuilt, or after the rebuilt one was made with the first
// turn. Either way a duplication lives only as long as the turn it was made with, so the
// frames end at the second turn, each carrying the turn of the duplication that gave it.
TEST_F(DuplicationTest, ADisplayTurnedTwiceInQuickSuccessionComesOutAtTheSecondTurn) {
    namespace p = sv::platform;
    struct Case {
        const char* name;
        bool second_in_rebuild;  // the second turn comes in the first rebuild's wait
    } cases[] = {{"the second turn while the first one's rebuild waits", true},
                 {"the second turn right after the first", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        duplication_sim::reset();
        turn_display(p::DXGI_ROTATION_IDENTITY);
        {
            std::lock_guard lock(mutex);
            arrived.clear();
        }
        // Held by the hook too: a failed case leaves its thread running until the test ends.
        auto turned_in_wait = std::make_shared<std::atomic<bool>>(false);
        in_wait = [turned_in_wait, in_rebuild = c.second_in_rebuild] {
            if (in_rebuild && !turned_in_wait->exchange(true)) turn_display(p::DXGI_ROTATION_ROTATE180);
        };
        // At 1000 fps each rebuilt duplication's first frame goes through at once.
        settings->exchange({64, 36, 1000, false});
        capture = active_capture_new(device, settings, frame_slot, event_slot, clock);
        ASSERT_TRUE(start(MAIN_MONITOR));
        ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.rotation == PictureRotation::None; }));
        const std::uint64_t made_before = duplication_sim::counters(MAIN_MONITOR).duplications_made;
        turn_display(p::DXGI_ROTATION_ROTATE90);
        if (!c.second_in_rebuild) turn_display(p::DXGI_ROTATION_ROTATE180);
        ASSERT_TRUE(eventually([&] {
            const auto all = frames();
            return !all.empty() && all.back().rotation == PictureRotation::Half;
        }));
        const auto counts = duplication_sim::counters(MAIN_MONITOR);
        EXPECT_GT(counts.duplications_made, made_before);
        EXPECT_EQ(counts.live_duplications, 1);
        // The turns in their order, each frame in the output's own orientation: no frame of an
        // older turn after one of a newer.
        const auto order = [](PictureRotation r) {
            return r == PictureRotation::None ? 0 : r == PictureRotation::Clockwise90 ? 1 : 2;
        };
        int latest = 0;
        for (const auto& f : frames()) {
            EXPECT_GE(order(f.rotation), latest);
            latest = std::max(latest, order(f.rotation));
            EXPECT_EQ(f.content_width, 64u);
            EXPECT_EQ(f.content_height, 36u);
            // The rebuild after the wait read the second turn: no frame of the first.
            if (c.second_in_rebuild) {
                EXPECT_NE(f.rotation, PictureRotation::Clockwise90);
            }
        }
        if (c.second_in_rebuild) {
            EXPECT_TRUE(turned_in_wait->load());
        }
        EXPECT_TRUE(texts().empty());
        EXPECT_TRUE(capture->running.load());
        for (auto& stop : stops) stop->store(true);
        stops.clear();
        ASSERT_TRUE(eventually([] { return duplication_sim::counters(MAIN_MONITOR).live_duplications == 0; }));
        in_wait = nullptr;
    }
}

TEST_F(DuplicationTest, AfterAStopNothingArrivesAndNoTextIsSent) {
    auto stop = start(MAIN_MONITOR);
    ASSERT_TRUE(stop);
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame&) { return true; }));
    // As the manager stops: running first, then the flag.
    capture->running.store(false);
    (*stop)->store(true);
    duplication_sim::fail_next_acquire(MAIN_MONITOR, sv::platform::DXGI_ERROR_DEVICE_REMOVED_CODE);
    const auto before = frames().size();
    duplication_sim::present(MAIN_MONITOR);
    EXPECT_TRUE(eventually([] { return duplication_sim::counters(MAIN_MONITOR).live_duplications == 0; }));
    EXPECT_EQ(frames().size(), before);
    EXPECT_TRUE(texts().empty());
}

}  // namespace
}  // namespace sv::capture
