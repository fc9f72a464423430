#include "sv-capture/wgc_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "capture_machine.hpp"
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

// A content size the system will not make buffers for costs one frame at most: the size is
// not asked for again with every frame, and the frames go on at 1 x 1 (a 0 x 0 content) or
// cut to the buffers there are, until the next size change recreates the pool.
TEST_F(WgcTest, ARefusedRecreateCostsOneFrameAndTheFramesGoOn) {
    using sv::platform::WgcSize;
    struct Step {
        std::optional<WgcSize> content;  // reported by the frames; none: the monitor's size
        std::optional<WgcSize> monitor;  // a mode change before the frame
        std::uint32_t width, height;     // the delivered frame
    };
    struct Case {
        const char* name;
        int injected_failures;  // Recreates refused on top of the system's own refusal of 0 x 0
        std::vector<Step> steps;
        std::uint64_t recreates;
    };
    const WgcSize zero{0, 0};
    const Case cases[] = {
        {"0x0, which Recreate refuses", 0, {{zero, {}, 1, 1}, {zero, {}, 1, 1}, {zero, {}, 1, 1}, {zero, {}, 1, 1}}, 0},
        {"0x0 while Recreate refuses every size", 1000, {{zero, {}, 1, 1}, {zero, {}, 1, 1}, {zero, {}, 1, 1}}, 0},
        // The first frame of the new mode lies in a buffer of the old size, so it is cut to it.
        {"0x0, then 1920x1080",
         0,
         {{zero, {}, 1, 1},
          {zero, {}, 1, 1},
          {{}, WgcSize{1920, 1080}, 1280, 720},
          {{}, {}, 1920, 1080},
          {{}, {}, 1920, 1080}},
         1},
        {"a refused 1920x1080", 1, {{{}, WgcSize{1920, 1080}, 1280, 720}, {{}, {}, 1280, 720}, {{}, {}, 1280, 720}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wgc_sim::reset();
        set_monitor_size(MAIN_MONITOR, 1280, 720);
        start();
        present();
        ASSERT_EQ(frames().size(), 1u);
        {
            std::lock_guard lock(mutex);
            arrived.clear();
        }
        if (c.injected_failures > 0) wgc_sim::fail(Call::Recreate, c.injected_failures, sv::platform::HR_FAIL);
        for (const Step& step : c.steps) {
            if (step.monitor) set_monitor_size(MAIN_MONITOR, step.monitor->width, step.monitor->height);
            wgc_sim::set_content_size(MAIN_MONITOR, step.content);
            present();
        }
        const auto all = frames();
        const auto counters = wgc_sim::counters();
        EXPECT_LE(counters.handler_failures, 1u);
        EXPECT_EQ(all.size() + counters.handler_failures, c.steps.size());
        // The frames that came through are the last ones, each at its step's size.
        const std::size_t skipped = c.steps.size() - all.size();
        for (std::size_t i = 0; i < all.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(all[i].content_width, c.steps[skipped + i].width);
            EXPECT_EQ(all[i].content_height, c.steps[skipped + i].height);
        }
        EXPECT_EQ(counters.recreates, c.recreates);
        EXPECT_EQ(copies_outside(), 0u);
        started->close();
        started.reset();
        wgc_sim::settle();
        {
            std::lock_guard lock(mutex);
            arrived.clear();
        }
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
        CaptureRequest request;
        request.display_id = display_id("\\\\.\\DISPLAY1");
        request.width = 1280;
        request.height = 720;
        request.fps = 60;
        ASSERT_TRUE(manager->start_capture(request).has_value());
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

}  // namespace
}  // namespace sv::capture
