#include "sv-capture/capture_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "capture_machine.hpp"
#include "sv-platform/thread_name.hpp"

namespace sv::capture {
namespace {

using namespace test_support;
using sv::platform::HResult;

// A Graphics Capture stand-in: whether the system supports it, how its start goes, and what
// the manager asks of a running one.
struct FakeWgc {
    // Writes into the FakeWgc it refers to, so that object has to outlive the handle. Every call
    // takes the owner's mutex because close arrives on another thread than the test's.
    struct Handle final : WgcCaptureHandle {
        explicit Handle(FakeWgc& owner) : owner(owner) {}
        void set_cursor_capture_enabled(bool enabled) override {
            std::lock_guard lock(owner.mutex);
            owner.cursor_calls.push_back(enabled);
        }
        void set_min_update_interval(std::int64_t hundred_ns) override {
            std::lock_guard lock(owner.mutex);
            owner.interval_calls.push_back(hundred_ns);
        }
        // Records the closing thread's name instead of a plain count: the list's length tells how
        // often a capture was closed, its content tells where.
        void close() override {
            std::lock_guard lock(owner.mutex);
            owner.closed_on.push_back(sv::platform::current_thread_name());
        }
        FakeWgc& owner;
    };

    bool supported = true;
    // When set, start_wgc answers with this error; when empty, the start succeeds.
    std::optional<PlatformError> failure;
    // Counts attempts, failed ones included, since start_wgc adds to it before it looks at
    // failure.
    std::atomic<int> starts{0};
    std::mutex mutex;
    std::vector<bool> cursor_calls;
    // In units of 100 ns, so 30 fps is recorded as 333333.
    std::vector<std::int64_t> interval_calls;
    std::vector<std::string> closed_on;
};

// Ids are computed from the device names, so these strings have to match the names
// two_card_machine gives its monitors.
const std::uint32_t MAIN_ID = display_id("\\\\.\\DISPLAY1");
const std::uint32_t OTHER_CARD_ID = display_id("\\\\.\\DISPLAY2");

class ManagerTest : public CaptureMachineTest {
protected:
    // The manager goes first, then the wait covers all three monitors, because a duplication may
    // still be winding down after the manager is gone. Only then does the base class reset the
    // simulator those duplications run on.
    void TearDown() override {
        manager.reset();
        for (const auto m : {MAIN_MONITOR, OTHER_CARD, PLAIN_OUTPUT}) {
            EXPECT_TRUE(eventually([m] { return duplication_sim::counters(m).live_duplications == 0; }));
        }
        CaptureMachineTest::TearDown();
    }

    // Preference 0 tries Graphics Capture and then duplication, 1 only the former, 2 only the
    // latter, and an unknown number counts as 0. Displays are listed by the real list_displays
    // over the simulator, while forget_displays is merely counted here. Calling this again
    // replaces the manager, so a test that loops resets the old one first.
    void make_manager(std::uint8_t preference) {
        CaptureBackends backends;
        backends.list_displays = list_displays;
        backends.forget_displays = [this] { forgets.fetch_add(1); };
        backends.wgc_supported = [this] { return wgc.supported; };
        backends.start_wgc = [this](const std::shared_ptr<const GpuDevice>&, sv::platform::MonitorHandle,
                                    const std::shared_ptr<CaptureSettings>&, const std::shared_ptr<ActiveCapture>&)
            -> sv::expected<std::shared_ptr<WgcCaptureHandle>, PlatformError> {
            wgc.starts.fetch_add(1);
            if (wgc.failure) return sv::unexpected(*wgc.failure);
            return std::make_shared<FakeWgc::Handle>(wgc);
        };
        backends.start_dxgi = [](const std::shared_ptr<const GpuDevice>& d, sv::platform::MonitorHandle monitor,
                                 const std::shared_ptr<ActiveCapture>& capture) {
            return start_dxgi_duplication(d, monitor, capture);
        };
        manager = capture_manager_new(device, backend_preference_from(preference), frame_slot, event_slot, clock,
                                      std::move(backends));
    }

    static CaptureRequest request(std::uint32_t id, std::uint32_t w = 1280, std::uint32_t h = 720,
                                  std::uint32_t fps = 60, bool cursor = false) {
        CaptureRequest r;
        r.display_id = id;
        r.width = w;
        r.height = h;
        r.fps = fps;
        r.show_cursor = cursor;
        return r;
    }

    FakeWgc wgc;
    std::atomic<int> forgets{0};  // times the manager told that the display list was wrong
    // Declared after wgc and forgets, which its back ends reach through the fixture: members are
    // destroyed in reverse order, so the manager never outlives what it calls.
    std::unique_ptr<CaptureManager> manager;
};

TEST_F(ManagerTest, BackEndsAreTriedAsThePreferenceSaysAndTheirErrorsJoined) {
    const PlatformError wgc_fails = PlatformError::from_code(sv::platform::HR_FAIL);
    const std::string other_card = "DXGI Desktop Duplication: the display is on another graphics card (0x80004001)";
    struct Case {
        const char* name;
        std::uint8_t preference;
        bool supported;
        std::optional<PlatformError> wgc_failure;
        std::uint32_t display;
        std::string error;  // empty: the start succeeds
        const char* backend;
        int wgc_starts;
    } cases[] = {
        {"not supported, another card", 0, false, std::nullopt, OTHER_CARD_ID,
         "Windows.Graphics.Capture not supported; " + other_card, "none", 0},
        {"failing, another card", 0, true, wgc_fails, OTHER_CARD_ID,
         "Windows.Graphics.Capture: Unspecified error (0x80004005); " + other_card, "none", 1},
        {"failing, then duplication", 0, true, wgc_fails, MAIN_ID, "", BACKEND_NAME_DXGI, 1},
        {"Graphics Capture starts", 0, true, std::nullopt, MAIN_ID, "", BACKEND_NAME_WGC, 1},
        {"only Graphics Capture, not supported", 1, false, std::nullopt, MAIN_ID,
         "Windows.Graphics.Capture not supported", "none", 0},
        {"only Graphics Capture, failing", 1, true, wgc_fails, MAIN_ID,
         "Windows.Graphics.Capture: Unspecified error (0x80004005)", "none", 1},
        {"only duplication, another card", 2, true, std::nullopt, OTHER_CARD_ID, other_card, "none", 0},
        {"only duplication", 2, true, std::nullopt, MAIN_ID, "", BACKEND_NAME_DXGI, 0},
        {"an unknown preference behaves as 0", 7, false, std::nullopt, MAIN_ID, "", BACKEND_NAME_DXGI, 0},
        {"a display nobody lists", 0, true, std::nullopt, 7, "no display 7", "none", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wgc.supported = c.supported;
        wgc.failure = c.wgc_failure;
        wgc.starts = 0;
        forgets = 0;
        make_manager(c.preference);
        const StartResult result = manager->start_capture(request(c.display));
        EXPECT_EQ(result.has_value(), c.error.empty());
        EXPECT_EQ(result ? std::string() : result.error().text, c.error);
        EXPECT_EQ(manager->capture_backend_name(), c.backend);
        EXPECT_EQ(wgc.starts.load(), c.wgc_starts);
        // Only back ends that fail on a listed monitor say the list may be wrong.
        EXPECT_EQ(forgets.load(), c.error.empty() || c.display == 7 ? 0 : 1);
        EXPECT_EQ(manager->current_capture() != nullptr, c.error.empty());
        // The settings are stored also when the start fails.
        EXPECT_EQ(manager->settings()->read(), (CaptureSettingsValues{1280, 720, 60, false}));
        // The bool is compared with the live count as 0 or 1, so a second duplication left running
        // would fail the row as surely as a missing one.
        const bool duplicating = c.error.empty() && std::string(c.backend) == BACKEND_NAME_DXGI;
        EXPECT_TRUE(
            eventually([&] { return duplication_sim::counters(MAIN_MONITOR).live_duplications == duplicating; }));
        // Waiting for zero here keeps the row's duplication from being counted as the next row's.
        manager.reset();
        EXPECT_TRUE(eventually([] { return duplication_sim::counters(MAIN_MONITOR).live_duplications == 0; }));
    }
}

// A new size for the running display goes through the shared settings: the capture object stays
// the same and the simulator still counts one duplication made.
TEST_F(ManagerTest, TheSameDisplayWithANewSizeIsResentWithoutARestart) {
    make_manager(2);
    ASSERT_TRUE(manager->start_capture(request(MAIN_ID)).has_value());
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.target_width == 1280; }));
    const auto capture = manager->current_capture();
    const std::uint64_t asked = steady_ns();
    ASSERT_TRUE(manager->start_capture(request(MAIN_ID, 640, 360)).has_value());
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.target_width == 640 && f.target_height == 360; }));
    EXPECT_EQ(manager->current_capture(), capture);
    EXPECT_EQ(duplication_sim::counters(MAIN_MONITOR).duplications_made, 1u);
    // Re-delivered by the pacer's next pass, without a new desktop image.
    for (const auto& f : frames()) {
        // Only the first frame at the new size is checked. Its picture number is still 1 because
        // the test never presents a second desktop image, and it arrived after the request, so it
        // is the old picture sent again at 640 x 360.
        if (f.target_width != 640) continue;
        EXPECT_EQ(f.picture_frame, 1u);
        EXPECT_GE(f.at_ns, asked);
        break;
    }
}

// Four requests lead to one start, and the running handle is told only what differs from before.
// The second request changes both cursor and rate, so each list gets one entry; the last two
// repeat the same cursor and leave the rate alone, so they add none.
TEST_F(ManagerTest, TheSameDisplayChangesOnlyTheGraphicsCaptureSettings) {
    make_manager(0);
    ASSERT_TRUE(manager->start_capture(request(MAIN_ID, 1280, 720, 60, false)).has_value());
    ASSERT_TRUE(manager->start_capture(request(MAIN_ID, 1280, 720, 30, true)).has_value());
    ASSERT_TRUE(manager->start_capture(request(MAIN_ID, 1280, 720, 0, true)).has_value());  // fps 0 keeps it
    ASSERT_TRUE(manager->start_capture(request(MAIN_ID, 1280, 720, 0, true)).has_value());
    EXPECT_EQ(wgc.starts.load(), 1);
    std::lock_guard lock(wgc.mutex);
    EXPECT_EQ(wgc.cursor_calls, std::vector<bool>{true});
    // A second has 10,000,000 units of 100 ns; divided by 30 and rounded down, that is 333,333.
    EXPECT_EQ(wgc.interval_calls, std::vector<std::int64_t>{333'333});
    EXPECT_TRUE(wgc.closed_on.empty());
}

// The close is handed to a thread of its own, so the test polls for it. The list must then hold
// exactly one name, which also shows that the second stop closed nothing again. The back end's
// name stays readable after the stop.
TEST_F(ManagerTest, AStopSilencesTheCaptureAndClosesOnItsOwnThread) {
    make_manager(0);
    ASSERT_TRUE(manager->start_capture(request(MAIN_ID)).has_value());
    manager->stop_capture();
    manager->stop_capture();  // nothing running: nothing happens
    EXPECT_EQ(manager->current_capture(), nullptr);
    EXPECT_EQ(manager->capture_backend_name(), BACKEND_NAME_WGC);
    ASSERT_TRUE(eventually([this] {
        std::lock_guard lock(wgc.mutex);
        return !wgc.closed_on.empty();
    }));
    std::lock_guard lock(wgc.mutex);
    // As the system keeps the name (Linux cuts it to 15 bytes).
    const std::string name = std::string("sv-capture-close").substr(0, sv::platform::thread_name_limit());
    EXPECT_EQ(wgc.closed_on, std::vector<std::string>{name});
}

TEST_F(ManagerTest, AfterAStopNoDuplicatedFrameReachesTheSlot) {
    make_manager(2);
    ASSERT_TRUE(manager->start_capture(request(MAIN_ID)).has_value());
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame&) { return true; }));
    manager->stop_capture();
    // Taken as soon as the stop returns: from here on the number of frames must not grow.
    const auto before = frames().size();
    // Both a new picture and a device failure are offered to the stopped capture. Neither may come
    // through, as a frame or as an event text, and the comparison waits until the duplication has
    // ended so that a late one would be seen.
    duplication_sim::present(MAIN_MONITOR);
    duplication_sim::fail_next_acquire(MAIN_MONITOR, sv::platform::DXGI_ERROR_DEVICE_REMOVED_CODE);
    EXPECT_TRUE(eventually([] { return duplication_sim::counters(MAIN_MONITOR).live_duplications == 0; }));
    EXPECT_EQ(frames().size(), before);
    EXPECT_TRUE(texts().empty());
    // A failed start later keeps the name of the last back end that started.
    EXPECT_FALSE(manager->start_capture(request(7)).has_value());
    EXPECT_EQ(manager->capture_backend_name(), BACKEND_NAME_DXGI);
}

// A lost device ends the capture without a stop. The ended object stays current with running
// false, and that is what makes the next request for the same display a full start instead of a
// change of settings.
TEST_F(ManagerTest, ACaptureThatEndedByItselfIsRestartedInFull) {
    make_manager(2);
    ASSERT_TRUE(manager->start_capture(request(MAIN_ID)).has_value());
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame&) { return true; }));
    duplication_sim::fail_next_acquire(MAIN_MONITOR, sv::platform::DXGI_ERROR_DEVICE_REMOVED_CODE);
    ASSERT_TRUE(eventually([this] { return !texts().empty(); }));
    EXPECT_EQ(texts(), std::vector<std::string>{"desktop duplication: 0x887A0005"});
    const auto ended = manager->current_capture();
    ASSERT_NE(ended, nullptr);  // kept until the next start or stop
    EXPECT_FALSE(ended->running.load());
    ASSERT_TRUE(eventually([] { return duplication_sim::counters(MAIN_MONITOR).live_duplications == 0; }));
    ASSERT_TRUE(manager->start_capture(request(MAIN_ID)).has_value());
    EXPECT_NE(manager->current_capture(), ended);
    // Two in total: the one that failed and its replacement. A mere update of settings would have
    // left the count at 1.
    EXPECT_EQ(duplication_sim::counters(MAIN_MONITOR).duplications_made, 2u);
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.picture_frame == 1 && f.at_ns > 0; }));
}

TEST_F(ManagerTest, AnotherDisplayStopsTheRunningCaptureFirst) {
    make_manager(2);
    ASSERT_TRUE(manager->start_capture(request(MAIN_ID)).has_value());
    // DISPLAY3 is on the capture device's adapter, so duplication can follow the switch; DISPLAY2
    // on the other card could not be used here.
    const std::uint32_t plain_id = display_id("\\\\.\\DISPLAY3");
    ASSERT_TRUE(manager->start_capture(request(plain_id, 640, 480)).has_value());
    EXPECT_EQ(manager->current_display_id(), plain_id);
    EXPECT_TRUE(eventually([] { return duplication_sim::counters(MAIN_MONITOR).live_duplications == 0; }));
    EXPECT_EQ(duplication_sim::counters(PLAIN_OUTPUT).live_duplications, 1);
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.content_width == 640; }));
}

}  // namespace
}  // namespace sv::capture
