#include "sv-capture/wgc_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_machine.hpp"
#include "sv-platform/d3d11_device.hpp"
#include "sv-platform/d3d11_device_sim.hpp"
#include "sv-platform/graphics_capture_sim.hpp"

namespace sv::capture {
namespace {

using namespace test_support;
namespace wgc_sim = sv::platform::graphics_capture_sim;
using wgc_sim::Call;

class WgcTest : public CaptureMachineTest {
protected:
    void SetUp() override {
        CaptureMachineTest::SetUp();
        wgc_sim::reset();
        settings = std::make_shared<CaptureSettings>();
        // A pacing interval below a microsecond: every frame is delivered on arrival.
        settings->exchange({1280, 720, 1'000'000, false});
        capture = active_capture_new(device, settings, frame_slot, event_slot, clock);
        notes = std::make_shared<WgcNotes>([this](const std::string& line) {
            std::lock_guard lock(mutex);
            log.push_back(line);
        });
    }
    void TearDown() override {
        if (started) started->close();
        started.reset();
        wgc_sim::settle();
        const auto c = wgc_sim::counters();
        EXPECT_EQ(c.frame_handlers, 0);
        EXPECT_EQ(c.closed_handlers, 0);
        EXPECT_EQ(c.live_sessions, 0);
        EXPECT_EQ(c.live_pools, 0);
        wgc_sim::reset();
        CaptureMachineTest::TearDown();
    }
    void start() {
        auto result = start_wgc_capture(device, MAIN_MONITOR, settings, capture, notes);
        ASSERT_TRUE(result) << platform_error_text(result.error());
        started = *result;
    }
    // One compositor image, and its handlers run to their end.
    void present() {
        wgc_sim::present(MAIN_MONITOR);
        wgc_sim::settle();
    }
    std::uint64_t copies_outside() const {
        return sv::platform::gpu_sim::counters(device->device).copies_outside_source;
    }

    std::vector<std::string> log_lines() {
        std::lock_guard lock(mutex);
        return log;
    }
    std::size_t lines_starting(const std::string& prefix) {
        const auto all = log_lines();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }
    // The main display whole, at 60 fps.
    static CaptureRequest main_display_request() {
        CaptureRequest request;
        request.display_id = display_id("\\\\.\\DISPLAY1");
        request.width = 1280;
        request.height = 720;
        request.fps = 60;
        return request;
    }
    void restart() {
        started->close();
        started.reset();
        start();
    }

    std::shared_ptr<CaptureSettings> settings;
    std::shared_ptr<ActiveCapture> capture;
    std::shared_ptr<WgcCapture> started;
    std::shared_ptr<WgcNotes> notes;
    std::vector<std::string> log;  // under `mutex`
};

constexpr const char* ACCESS_LINE = "Windows.Graphics.Capture borderless access";
constexpr const char* INTERVAL_MISSING_LINE = "Windows.Graphics.Capture cannot set a minimum update interval";

TEST_F(WgcTest, TheSessionTakesTheSettingsOfTheStart) {
    settings->exchange({1280, 720, 60, true});
    start();
    const auto c = wgc_sim::counters();
    EXPECT_TRUE(c.last_cursor);
    EXPECT_FALSE(c.last_border_required);
    EXPECT_EQ(c.last_min_update_interval, 166'666);
    EXPECT_EQ(c.pools_created, 1u);
    started->close();
    started.reset();
    // fps 0 keeps the system's own interval.
    wgc_sim::reset();
    settings->exchange({1280, 720, 0, false});
    start();
    EXPECT_EQ(wgc_sim::counters().last_min_update_interval, 0);
}

// Each start logs what the session took, with each setting's answer.
TEST_F(WgcTest, EachStartLogsWhichSessionSettingsTookEffect) {
    using sv::platform::HR_NO_INTERFACE;
    struct Case {
        const char* name;
        CaptureSettingsValues values;
        std::vector<std::pair<Call, sv::platform::HResult>> lacking;  // properties the system lacks
        std::string line;
    } cases[] = {
        {"all three",
         {1280, 720, 60, true},
         {},
         "Windows.Graphics.Capture session: cursor capture on (0x00000000), border required off (0x00000000), "
         "minimum update interval 16.6666 ms (0x00000000)"},
        {"fps 0 keeps the system's interval",
         {1280, 720, 0, false},
         {},
         "Windows.Graphics.Capture session: cursor capture off (0x00000000), border required off (0x00000000), "
         "minimum update interval not set"},
        {"a system before the border and the interval",
         {1280, 720, 30, false},
         {{Call::SetBorderRequired, HR_NO_INTERFACE}, {Call::SetMinUpdateInterval, HR_NO_INTERFACE}},
         "Windows.Graphics.Capture session: cursor capture off (0x00000000), border required off (0x80004002), "
         "minimum update interval 33.3333 ms (0x80004002)"},
        {"a system without any of them",
         {1280, 720, 144, true},
         {{Call::SetCursorCapture, HR_NO_INTERFACE},
          {Call::SetBorderRequired, HR_NO_INTERFACE},
          {Call::SetMinUpdateInterval, HR_NO_INTERFACE}},
         "Windows.Graphics.Capture session: cursor capture on (0x80004002), border required off (0x80004002), "
         "minimum update interval 6.9444 ms (0x80004002)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wgc_sim::reset();
        {
            std::lock_guard lock(mutex);
            log.clear();
        }
        for (const auto& [call, code] : c.lacking) wgc_sim::fail(call, 1, code);
        settings->exchange(c.values);
        start();  // the capture starts without them
        present();
        EXPECT_FALSE(frames().empty());
        EXPECT_EQ(lines_starting("Windows.Graphics.Capture session: "), 1u);
        const auto all = log_lines();
        EXPECT_NE(std::find(all.begin(), all.end(), c.line), all.end()) << ::testing::PrintToString(all);
        started->close();
        started.reset();
        wgc_sim::settle();
    }
}

// A system without MinUpdateInterval is told once, whether a start or an fps change of the
// running capture finds it out, and the capture goes on paced by the pacer alone.
TEST_F(WgcTest, AMissingUpdateIntervalIsLoggedOnce) {
    wgc_sim::fail(Call::SetMinUpdateInterval, 1000, sv::platform::HR_NO_INTERFACE);
    settings->exchange({1280, 720, 60, false});
    start();
    started->set_min_update_interval(10'000'000 / 30);
    restart();
    EXPECT_EQ(lines_starting(INTERVAL_MISSING_LINE), 1u);
    const auto all = log_lines();
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "Windows.Graphics.Capture cannot set a minimum update interval here (No such interface "
                        "supported (0x80004002)): the frame pacer alone limits the frame rate"),
              all.end())
        << ::testing::PrintToString(all);
    EXPECT_EQ(wgc_sim::counters().last_min_update_interval, 0);
    present();
    EXPECT_EQ(frames().size(), 1u);
}

TEST_F(WgcTest, AnFpsChangeOfTheRunningCaptureSetsTheIntervalAndTellsNothingWhenItWorks) {
    settings->exchange({1280, 720, 60, false});
    start();
    started->set_min_update_interval(10'000'000 / 30);
    EXPECT_EQ(wgc_sim::counters().last_min_update_interval, 333'333);
    EXPECT_EQ(lines_starting(INTERVAL_MISSING_LINE), 0u);
}

// The access request goes out once for all starts, before the first session, and the start
// does not wait for its answer; the answer is logged when it comes.
TEST_F(WgcTest, BorderlessAccessIsRequestedOnceAndItsLateAnswerLogged) {
    wgc_sim::set_access_answer(std::nullopt);
    start();
    present();
    EXPECT_EQ(frames().size(), 1u);  // capturing while the request is open
    restart();
    EXPECT_EQ(wgc_sim::counters().access_requests, 1u);
    EXPECT_EQ(lines_starting(ACCESS_LINE), 0u);
    ASSERT_TRUE(wgc_sim::answer_access(
        {sv::platform::WgcAsyncStatus::Completed, sv::platform::HR_OK, sv::platform::WgcAccessStatus::DeniedByUser}));
    ASSERT_TRUE(eventually([&] { return lines_starting(ACCESS_LINE) == 1; }));
    EXPECT_EQ(log_lines().back(), "Windows.Graphics.Capture borderless access: denied by the user");
    restart();
    wgc_sim::settle();
    EXPECT_EQ(wgc_sim::counters().access_requests, 1u);
    EXPECT_EQ(lines_starting(ACCESS_LINE), 1u);
}

TEST_F(WgcTest, ARequestTheSystemRefusesIsLoggedAndNotMadeAgain) {
    wgc_sim::fail(Call::RequestAccess, 1, sv::platform::HR_CLASS_NOT_REGISTERED);
    start();
    restart();
    wgc_sim::settle();
    EXPECT_EQ(wgc_sim::counters().access_requests, 0u);
    const auto all = log_lines();
    EXPECT_EQ(lines_starting(ACCESS_LINE), 1u);
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "Windows.Graphics.Capture borderless access not requested: Class not registered (0x80040154)"),
              all.end())
        << ::testing::PrintToString(all);
}

TEST(WgcAccessOutcomeLine, SaysWhatTheSystemAnswered) {
    using sv::platform::WgcAccessStatus;
    using sv::platform::WgcAsyncStatus;
    const struct {
        sv::platform::WgcAccessOutcome outcome;
        const char* line;
    } cases[] = {
        {{WgcAsyncStatus::Completed, sv::platform::HR_OK, WgcAccessStatus::Allowed}, "allowed"},
        {{WgcAsyncStatus::Completed, sv::platform::HR_OK, WgcAccessStatus::DeniedBySystem}, "denied by the system"},
        {{WgcAsyncStatus::Completed, sv::platform::HR_OK, WgcAccessStatus::NotDeclaredByApp},
         "not declared by the app"},
        {{WgcAsyncStatus::Completed, sv::platform::HR_OK, WgcAccessStatus::UserPromptRequired}, "user prompt required"},
        {{WgcAsyncStatus::Completed, sv::platform::HR_FAIL, WgcAccessStatus::Allowed},
         "no answer (Unspecified error (0x80004005))"},
        {{WgcAsyncStatus::Error, sv::platform::HR_INVALID_ARG, WgcAccessStatus::Allowed},
         "failed (The parameter is incorrect. (0x80070057))"},
        {{WgcAsyncStatus::Canceled, sv::platform::HR_OK, WgcAccessStatus::Allowed}, "canceled"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wgc_access_outcome_line(c.outcome),
                  std::string("Windows.Graphics.Capture borderless access: ") + c.line);
    }
}

TEST_F(WgcTest, FramesArriveAtTheMonitorsSize) {
    start();
    present();
    ASSERT_EQ(frames().size(), 1u);
    const auto f = frames()[0];
    EXPECT_EQ(f.content_width, 1280u);
    EXPECT_EQ(f.content_height, 720u);
    EXPECT_NE(f.picture_frame, 0u);
    EXPECT_EQ(wgc_sim::counters().frames_closed, 1u);
}

// The frame that shows the new size still lies in a buffer of the old one: it is copied cut
// to its texture, and the pool is recreated once for the new size.
TEST_F(WgcTest, AResolutionChangeRecreatesOnceAndNeverCopiesOutsideTheSource) {
    start();
    present();
    set_monitor_size(MAIN_MONITOR, 1920, 1080);
    present();
    present();
    present();
    const auto all = frames();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1].content_width, 1280u);  // the revealing frame, cut to its buffer
    EXPECT_EQ(all[1].content_height, 720u);
    for (std::size_t i = 2; i < all.size(); ++i) {
        EXPECT_EQ(all[i].content_width, 1920u);
        EXPECT_EQ(all[i].content_height, 1080u);
    }
    EXPECT_EQ(wgc_sim::counters().recreates, 1u);
    EXPECT_EQ(copies_outside(), 0u);
}

// A content size the system will not make buffers for costs no frame: the frames go on in the
// buffers there are (cut to them, or at 1 x 1 for a 0 x 0 content), the size is asked for again
// at most once a second until the system makes it, and the first refusal is logged. A new
// size is asked for at once.
TEST_F(WgcTest, ARefusedRecreateIsAskedAgainOnceASecondWhileTheFramesGoOn) {
    using sv::platform::WgcSize;
    struct Step {
        std::uint64_t after_ms;          // host time since the step before
        std::optional<WgcSize> content;  // reported by the frames; none: the monitor's size
        std::optional<WgcSize> monitor;  // a mode change before the frame
        std::uint32_t width, height;     // the delivered frame
    };
    struct Case {
        const char* name;
        int injected_failures;  // Recreates refused on top of the system's own refusal of 0 x 0
        std::vector<Step> steps;
        std::uint64_t recreate_calls;
        std::uint64_t recreates;
        std::size_t refusal_lines;
    };
    const WgcSize zero{0, 0};
    const WgcSize full_hd{1920, 1080};
    // Frames 300 ms apart for 2.4 s: asked at 0, 1.2 and 2.4 s.
    std::vector<Step> zero_for_long;
    for (int i = 0; i < 9; ++i) zero_for_long.push_back({300, zero, {}, 1, 1});
    std::vector<Step> full_hd_for_long{{100, {}, full_hd, 1280, 720}};
    for (int i = 0; i < 24; ++i) full_hd_for_long.push_back({100, {}, {}, 1280, 720});
    const Case cases[] = {
        {"0x0, which Recreate always refuses", 0, zero_for_long, 3, 0, 1},
        {"1920x1080 while Recreate refuses every size", 1000, full_hd_for_long, 3, 0, 1},
        // The frame that finds the buffers made still lies in an old one.
        {"1920x1080 refused once, then made a second later",
         1,
         {{100, {}, full_hd, 1280, 720},
          {400, {}, {}, 1280, 720},
          {599, {}, {}, 1280, 720},
          {1, {}, {}, 1280, 720},
          {100, {}, {}, 1920, 1080},
          {100, {}, {}, 1920, 1080}},
         2,
         1,
         1},
        {"0x0, then 1920x1080 at once",
         0,
         {{100, zero, {}, 1, 1}, {100, zero, {}, 1, 1}, {100, {}, full_hd, 1280, 720}, {100, {}, {}, 1920, 1080}},
         2,
         1,
         1},
        {"a size that fits asks nothing", 0, {{100, {}, {}, 1280, 720}, {100, {}, {}, 1280, 720}}, 0, 0, 0},
    };
    std::atomic<std::uint64_t> now_ns{5'000'000'000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wgc_sim::reset();
        set_monitor_size(MAIN_MONITOR, 1280, 720);
        {
            std::lock_guard lock(mutex);
            log.clear();
        }
        capture = active_capture_new(device, settings, frame_slot, event_slot, [&now_ns] { return now_ns.load(); });
        start();
        present();
        ASSERT_EQ(frames().size(), 1u);
        {
            std::lock_guard lock(mutex);
            arrived.clear();
        }
        if (c.injected_failures > 0) wgc_sim::fail(Call::Recreate, c.injected_failures, sv::platform::HR_OUT_OF_MEMORY);
        for (const Step& step : c.steps) {
            now_ns += step.after_ms * 1'000'000;
            if (step.monitor) set_monitor_size(MAIN_MONITOR, step.monitor->width, step.monitor->height);
            wgc_sim::set_content_size(MAIN_MONITOR, step.content);
            present();
        }
        const auto all = frames();
        const auto counters = wgc_sim::counters();
        EXPECT_EQ(counters.handler_failures, 0u);
        ASSERT_EQ(all.size(), c.steps.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(all[i].content_width, c.steps[i].width);
            EXPECT_EQ(all[i].content_height, c.steps[i].height);
        }
        EXPECT_EQ(counters.recreate_calls, c.recreate_calls);
        EXPECT_EQ(counters.recreates, c.recreates);
        EXPECT_EQ(lines_starting("Windows.Graphics.Capture could not make its buffers"), c.refusal_lines);
        EXPECT_EQ(copies_outside(), 0u);
        EXPECT_TRUE(texts().empty());
        started->close();
        started.reset();
        wgc_sim::settle();
        {
            std::lock_guard lock(mutex);
            arrived.clear();
        }
    }
}

TEST_F(WgcTest, TheRefusalLineNamesTheSizeTheCodeAndTheBuffersThereAre) {
    std::atomic<std::uint64_t> now_ns{5'000'000'000};
    capture = active_capture_new(device, settings, frame_slot, event_slot, [&now_ns] { return now_ns.load(); });
    start();
    wgc_sim::fail(Call::Recreate, 1, sv::platform::HR_OUT_OF_MEMORY);
    set_monitor_size(MAIN_MONITOR, 1920, 1080);
    present();
    const auto all = log_lines();
    const auto line = std::find_if(all.begin(), all.end(), [](const std::string& l) {
        return l.rfind("Windows.Graphics.Capture could not make its buffers", 0) == 0;
    });
    ASSERT_NE(line, all.end());
    EXPECT_EQ(line->rfind("Windows.Graphics.Capture could not make its buffers 1920 x 1080 (", 0), 0u) << *line;
    EXPECT_NE(line->find("0x8007000E)"), std::string::npos) << *line;
    EXPECT_TRUE(
        line->ends_with("): the picture stays cut to 1280 x 720 and the buffers are asked for again once a "
                        "second"))
        << *line;
}

// An exception under a handler (here the application's frame callback, or its capture-event
// callback, runs out of memory or fails otherwise) never reaches the system: the handler
// answers a failure, the capture ends once as a lost one, and the frame still goes back to
// the pool.
TEST_F(WgcTest, AnExceptionUnderAHandlerEndsTheCaptureOnceAndAnswersAFailure) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* what;
    } cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }, "out of memory"},
        {"another exception", [] { throw std::runtime_error("no more textures"); }, "no more textures"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wgc_sim::reset();
        auto throwing_frames = std::make_shared<FrameSlot>();
        std::atomic<int> frame_calls{0};
        ASSERT_TRUE(throwing_frames->set([&](CaptureFrame) {
            ++frame_calls;
            c.fail();
        }));
        {
            std::lock_guard lock(mutex);
            events.clear();
        }
        capture = active_capture_new(device, settings, throwing_frames, event_slot, clock);
        start();
        present();
        present();
        present();
        const auto counters = wgc_sim::counters();
        EXPECT_EQ(frame_calls.load(), 1);
        EXPECT_EQ(counters.handler_failures, 1u);
        EXPECT_EQ(counters.frames_closed, 3u);
        EXPECT_FALSE(capture->running.load());
        EXPECT_EQ(texts(),
                  std::vector<std::string>{std::string("Windows.Graphics.Capture frame handler failed: ") + c.what});
        started->close();
        started.reset();
        wgc_sim::settle();

        // The closed handler, whose capture-event callback throws: told once, answered a failure.
        wgc_sim::reset();
        auto throwing_events = std::make_shared<CaptureEventSlot>();
        std::atomic<int> event_calls{0};
        ASSERT_TRUE(throwing_events->set([&](std::string) {
            ++event_calls;
            c.fail();
        }));
        capture = active_capture_new(device, settings, frame_slot, throwing_events, clock);
        start();
        wgc_sim::unplug(MAIN_MONITOR, 3);
        wgc_sim::settle();
        EXPECT_EQ(event_calls.load(), 1);
        EXPECT_EQ(wgc_sim::counters().closed_handler_failures, 1u);
        EXPECT_FALSE(capture->running.load());
        started->close();
        started.reset();
        wgc_sim::settle();
    }
}

TEST_F(WgcTest, ClosedTwiceSendsTheTextOnce) {
    start();
    wgc_sim::unplug(MAIN_MONITOR, 2);
    wgc_sim::settle();
    EXPECT_EQ(texts(), std::vector<std::string>{"the display was disconnected"});
    EXPECT_FALSE(capture->running.load());
    present();
    EXPECT_TRUE(frames().empty());
}

TEST_F(WgcTest, AfterAStopNeitherFramesNorTheClosedTextArrive) {
    start();
    capture->running.store(false);  // as the manager stops
    present();
    wgc_sim::unplug(MAIN_MONITOR);
    wgc_sim::settle();
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(texts().empty());
    // The pool's buffers were still handed back.
    EXPECT_EQ(wgc_sim::counters().frames_closed, 1u);
}

TEST_F(WgcTest, AFailedStartLeavesNoHandlerAndNothingOpen) {
    struct Case {
        Call call;
        std::string text;
    } cases[] = {
        {Call::CreateForMonitor, "Unspecified error (0x80004005)"},
        {Call::ItemSize, "Unspecified error (0x80004005)"},
        {Call::CreatePool, "Unspecified error (0x80004005)"},
        {Call::CreateSession, "Unspecified error (0x80004005)"},
        {Call::AddFrameArrived, "Unspecified error (0x80004005)"},
        {Call::AddClosed, "Unspecified error (0x80004005)"},
        {Call::StartCapture, "Unspecified error (0x80004005)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.call));
        wgc_sim::reset();
        wgc_sim::fail(c.call, 1, sv::platform::HR_FAIL);
        auto result = start_wgc_capture(device, MAIN_MONITOR, settings, capture, notes);
        ASSERT_FALSE(result);
        EXPECT_EQ(platform_error_text(result.error()), c.text);
        const auto counters = wgc_sim::counters();
        EXPECT_EQ(counters.frame_handlers, 0);
        EXPECT_EQ(counters.closed_handlers, 0);
        EXPECT_EQ(counters.live_sessions, 0);
        EXPECT_EQ(counters.live_pools, 0);
        // The capture is not held by a forgotten handler.
        EXPECT_EQ(capture.use_count(), 1);
    }
    wgc_sim::reset();
    EXPECT_EQ(wgc_sim::present(MAIN_MONITOR), 0);
}

TEST_F(WgcTest, OverlappingHandlersEachDeliverTheirFrame) {
    start();
    for (int i = 0; i < 20; ++i) wgc_sim::present(MAIN_MONITOR);
    wgc_sim::settle();
    const auto c = wgc_sim::counters();
    EXPECT_EQ(c.frames_queued + c.frames_dropped, 20u);
    EXPECT_EQ(c.frames_closed, c.frames_queued);
    EXPECT_GE(frames().size(), 1u);
    EXPECT_EQ(copies_outside(), 0u);
    EXPECT_EQ(sv::platform::gpu_sim::counters(device->device).unlocked_context_calls, 0u);
}

// The manager over the PC's own back ends: Graphics Capture where the system has it, Desktop
// Duplication otherwise.
TEST_F(WgcTest, TheManagerPrefersGraphicsCaptureAndFallsBackWithoutIt) {
    for (const bool supported : {true, false}) {
        SCOPED_TRACE(supported);
        wgc_sim::set_supported(supported);
        auto manager = capture_manager_new(device, BackendPreference::WgcThenDxgi, frame_slot, event_slot, clock);
        ASSERT_TRUE(manager->start_capture(main_display_request()).has_value());
        EXPECT_EQ(manager->capture_backend_name(), supported ? BACKEND_NAME_WGC : BACKEND_NAME_DXGI);
        const auto before = frames().size();
        wgc_sim::present(MAIN_MONITOR);
        duplication_sim::present(MAIN_MONITOR);
        EXPECT_TRUE(eventually([&] { return frames().size() > before; }));
        manager.reset();
        wgc_sim::settle();
        EXPECT_TRUE(eventually([] { return duplication_sim::counters(MAIN_MONITOR).live_duplications == 0; }));
    }
}

// Windows removes the capture device while Graphics Capture runs: the compositor stops
// delivering and nothing else is said. The capture ends with the device's reason a few seconds
// after its last frame, which the server takes as the end of the stream (its restart then
// finds the device gone and makes a new one).
TEST_F(WgcTest, ARemovedDeviceThatStopsDeliveringEndsTheCaptureWithItsReason) {
    auto manager = capture_manager_new(device, BackendPreference::WgcOnly, frame_slot, event_slot, clock);
    ASSERT_TRUE(manager->start_capture(main_display_request()).has_value());
    ASSERT_EQ(manager->capture_backend_name(), BACKEND_NAME_WGC);
    wgc_sim::present(MAIN_MONITOR);
    ASSERT_TRUE(eventually([&] { return !frames().empty(); }));
    sv::platform::d3d11_device_sim::remove_device(device->device, sv::platform::DXGI_ERROR_DEVICE_HUNG_CODE);
    const auto before = frames().size();
    wgc_sim::present(MAIN_MONITOR);
    wgc_sim::settle();
    EXPECT_EQ(frames().size(), before) << "a removed device's pool got a frame";
    ASSERT_TRUE(eventually([&] { return !texts().empty(); }, std::chrono::milliseconds(20'000)));
    EXPECT_EQ(texts(), std::vector<std::string>{device_lost_text(sv::platform::DXGI_ERROR_DEVICE_HUNG_CODE)});
    const auto ended = manager->current_capture();
    ASSERT_NE(ended, nullptr);
    EXPECT_FALSE(ended->running.load());
    manager.reset();
    wgc_sim::settle();
}

}  // namespace
}  // namespace sv::capture
