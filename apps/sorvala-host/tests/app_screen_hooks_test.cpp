// The hooks of the screen's pipeline: keep-awake per connection, cursor tracking on the
// captured display, the cursor events' way to the server, and the injector's display lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "hooks.hpp"
#include "sv-platform/cursor_sim.hpp"
#include "sv-platform/power.hpp"
#include "sv-platform/power_sim.hpp"

namespace sorvala {
namespace {

using namespace std::chrono_literals;
namespace power_sim = sv::platform::power_sim;
using sv::capture::CursorPosition;
using sv::capture::CursorShape;
using sv::capture::DisplayRect;
using sv::capture::WindowsDisplay;

// Calls are compared with this exact value, so a request with any other combination of flags is
// not counted.
constexpr std::uint32_t KEEP_AWAKE_FLAGS = 0x80000003u;

// Sets no vertical position, so y keeps its default and the displays differ only in x, size and
// scale.
WindowsDisplay screen_display(std::uint32_t id, std::int32_t x, std::int32_t width, std::int32_t height,
                              double scale = 1.0) {
    WindowsDisplay d;
    d.id = id;
    d.gdi_name = "\\\\.\\DISPLAY" + std::to_string(id);
    d.label = "Display " + std::to_string(id);
    d.x = x;
    d.width = width;
    d.height = height;
    d.scale = scale;
    return d;
}

// Two displays side by side, the second starting where the first ends at x = 1920. The ids differ
// from the list positions, so code that mistakes an index for an id fails.
const std::vector<WindowsDisplay> TWO_SCREENS = {screen_display(11, 0, 1920, 1080),
                                                 screen_display(22, 1920, 1280, 800, 1.5)};

// Counts requests since the last reset, including those of threads that have ended, so the number
// only grows during a test.
std::size_t keep_awake_requests() {
    const auto calls = power_sim::calls();
    return static_cast<std::size_t>(std::count_if(
        calls.begin(), calls.end(), [](const power_sim::Call& c) { return c.flags == KEEP_AWAKE_FLAGS; }));
}

// The stream-active hook as the application calls it for Connected (true), Disconnected and
// shutdown (false): one keep-awake thread per connection, none once it ended.
TEST(ScreenHooks, KeepAwakeRunsOneThreadPerConnection) {
    // The simulated power state is shared by the whole process, so calls left by an earlier test
    // would spoil the totals.
    power_sim::reset();
    auto cell = std::make_shared<KeepAwakeCell>();
    PipelineHooks hooks =
        d3d11_pipeline_hooks(std::make_shared<CursorCaptureState>(), std::make_shared<CapturedDisplay>(0), cell,
                             [] { return sv::host::NetworkFacts{}; });
    struct Step {
        const char* event;
        bool on;
        int threads;                 // keep-awake threads alive afterwards
        std::size_t requests_total;  // 0x80000003 calls made so far
    };
    // A second true replaces the thread instead of adding one: the total goes from 1 to 2 while
    // one thread stays alive. A repeated false changes neither number.
    const Step steps[] = {
        {"Connected", true, 1, 1},           {"Connected again", true, 1, 2}, {"Disconnected", false, 0, 2},
        {"Disconnected again", false, 0, 2}, {"Connected", true, 1, 3},       {"shutdown", false, 0, 3},
    };
    for (const Step& step : steps) {
        hooks.stream_active_hook(step.on);
        // Threads start and end on their own time, so both numbers are polled until they hold
        // together.
        EXPECT_TRUE(test::eventually([&] {
            return power_sim::threads_requiring(KEEP_AWAKE_FLAGS) == step.threads &&
                   keep_awake_requests() == step.requests_total;
        })) << step.event
            << ": " << power_sim::threads_requiring(KEEP_AWAKE_FLAGS) << " threads, " << keep_awake_requests()
            << " requests";
    }
    // Each thread that ended gave the request up before it went.
    const auto calls = power_sim::calls();
    // Three requests were made in the steps, by the first connect, its repeat and the reconnect,
    // so three withdrawals have to match them.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const power_sim::Call& c) { return c.flags == sv::platform::EXEC_STATE_CONTINUOUS; }),
              3);
}

// A cursor-thread starter that only records what it was asked to start.
struct StartedThread {
    // Holds what a real thread would have been given. The stop flag is the same object the
    // tracking state gets back, so the test sees when it is raised.
    DisplayRect rect;
    sv::capture::StopFlag stop;
    sv::capture::CursorCallback callback;
};
struct RecordingStarter {
    // The lambdas in the state capture this object, so it has to outlive the state; the tests
    // declare it first for that reason.
    std::vector<StartedThread> started;
    std::vector<WindowsDisplay> displays = TWO_SCREENS;

    std::shared_ptr<CursorCaptureState> state() {
        auto s = std::make_shared<CursorCaptureState>();
        s->list_displays = [this] { return displays; };
        s->start_thread = [this](DisplayRect rect, sv::capture::CursorCallback callback) {
            // A fresh flag for each start lets the test tell an old thread that was stopped from
            // the new one that replaced it.
            auto stop = std::make_shared<std::atomic<bool>>(false);
            started.push_back({rect, stop, std::move(callback)});
            return stop;
        };
        return s;
    }
    // No thread really runs here: one counts as running until its stop flag is raised.
    std::size_t running() const {
        return static_cast<std::size_t>(
            std::count_if(started.begin(), started.end(), [](const StartedThread& t) { return !t.stop->load(); }));
    }
};

// Plays short step lists against the real hooks and checks after each step how many threads were
// started, how many still run and where the last one looks.
TEST(ScreenHooks, CursorTrackingFollowsTheFlagAndTheCapturedDisplay) {
    enum class Do { Track, Untrack, DisplayChanged };
    struct Step {
        Do action;
        std::uint32_t display;  // captured before a Track, or the new display
        std::size_t starts;     // cursor threads started so far
        std::size_t running;    // of them not stopped
        std::int32_t last_x;    // left edge of the last started thread's display
        bool no_displays = false;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the case of the moving display, tracking on 11 starts one thread at x = 0. The change to
    // 22 stops it and starts a second at 1920, and the change back starts a third at 0. So starts
    // climb to 3 while one runs.
    const Case cases[] = {
        {"true twice starts once", {{Do::Track, 11, 1, 1, 0}, {Do::Track, 11, 1, 1, 0}}},
        {"false stops the thread",
         {{Do::Track, 22, 1, 1, 1920}, {Do::Untrack, 0, 1, 0, 1920}, {Do::Untrack, 0, 1, 0, 1920}}},
        {"a display change moves it",
         {{Do::Track, 11, 1, 1, 0}, {Do::DisplayChanged, 22, 2, 1, 1920}, {Do::DisplayChanged, 11, 3, 1, 0}}},
        {"no tracking, no thread on a change", {{Do::DisplayChanged, 22, 0, 0, 0}, {Do::Track, 22, 1, 1, 1920}}},
        {"an unknown display takes the first", {{Do::Track, 99, 1, 1, 0}}},
        {"without displays none starts, true tries again", {{Do::Track, 11, 0, 0, 0, true}, {Do::Track, 11, 1, 1, 0}}},
        {"a change after tracking went off starts nothing",
         {{Do::Track, 11, 1, 1, 0}, {Do::Untrack, 0, 1, 0, 0}, {Do::DisplayChanged, 22, 1, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Server, starter and state are new for each case, so the counts begin at zero and no
        // tracking carries over.
        test::SocketlessServer server;
        RecordingStarter starter;
        auto state = starter.state();
        auto captured = std::make_shared<CapturedDisplay>(0);
        PipelineHooks hooks = d3d11_pipeline_hooks(state, captured, std::make_shared<KeepAwakeCell>(),
                                                   [] { return sv::host::NetworkFacts{}; });
        for (const Step& step : c.steps) {
            // The list is set before every step because the state asks for it when it starts a
            // thread. This is how one step can find no displays and the next one find both.
            starter.displays = step.no_displays ? std::vector<WindowsDisplay>{} : TWO_SCREENS;
            switch (step.action) {
                case Do::Track:
                    // The hook gets no display id of its own, so the captured display has to be
                    // stored before tracking is turned on.
                    captured->store(step.display);
                    hooks.client_cursor_hook(true, server.handle);
                    break;
                case Do::Untrack:
                    hooks.client_cursor_hook(false, server.handle);
                    break;
                case Do::DisplayChanged:
                    captured->store(step.display);
                    // Storing the new id alone moves nothing; this call restarts the thread, and
                    // only if tracking is on.
                    on_display_changed(*state, step.display);
                    break;
            }
            EXPECT_EQ(starter.started.size(), step.starts);
            EXPECT_EQ(starter.running(), step.running);
            // With no start so far there is no last thread, and calling back on an empty vector
            // would be undefined.
            if (!starter.started.empty()) {
                EXPECT_EQ(starter.started.back().rect.x, step.last_x);
            }
        }
    }
}

// Returns a copy of the server's cursor, or nothing while no position has arrived.
std::optional<CursorPosition> server_cursor(test::SocketlessServer& server) {
    return server.read([](sv::host::HostServer& s) { return s.cursor().current_cursor; });
}

TEST(ScreenHooks, CursorEventsReachTheServerUntilItIsGone) {
    // Held by pointer so the test can destroy the server halfway while the state and the callback
    // live on.
    auto server = std::make_unique<test::SocketlessServer>();
    RecordingStarter starter;
    auto state = starter.state();
    set_cursor_tracking(*state, CapturedDisplay(22), true, server->handle);
    ASSERT_EQ(starter.started.size(), 1u);
    EXPECT_EQ(starter.started[0].rect.x, 1920);
    EXPECT_EQ(starter.started[0].rect.width, 1280);
    EXPECT_EQ(starter.started[0].rect.height, 800);

    // This is a reference into the vector, which another start could move. It is last used before
    // the display change below, and no second start is expected there either.
    const auto& forward = starter.started[0].callback;
    // The shape is sent before the position that names the same id 7, and the server is then
    // expected to hold both.
    forward(CursorShape{sv::capture::default_cursor_png(), 7, 3, 4});
    forward(CursorPosition{7, 40, 50, true});
    EXPECT_EQ(server_cursor(*server), (CursorPosition{7, 40, 50, true}));
    EXPECT_TRUE(server->read([](sv::host::HostServer& s) { return s.cursor().cursor_shapes.contains(7); }));

    // Neither the cursor thread's callback nor the tracking state keeps the server alive.
    std::weak_ptr<sv::host::HostHandle> watched = server->handle;
    server.reset();
    // The handle expires only if nobody else owns it, so this fails if the callback or the state
    // kept a strong pointer.
    EXPECT_TRUE(watched.expired());
    forward(CursorPosition{7, 41, 51, true});  // dropped: nothing to reach
    // A display change after the server went starts no thread for it.
    on_display_changed(*state, 11);
    EXPECT_EQ(starter.started.size(), 1u);
    // The display change finds the server gone, so it stops the old thread and leaves none in its
    // place.
    EXPECT_TRUE(starter.started[0].stop->load());
}

// The real cursor thread over the simulated cursor: a display change moves the positions'
// origin to the new display.
TEST(ScreenHooks, TheRealCursorThreadFollowsADisplayChange) {
    namespace cursor_sim = sv::platform::cursor_sim;
    cursor_sim::reset();
    cursor_sim::SimCursor arrow;
    // A 2 by 2 bitmap with four bytes per pixel needs 16 bytes, for the colour and the mask alike.
    arrow.color = cursor_sim::SimBitmap{2, 2, std::vector<std::uint8_t>(16, 0xFF)};
    arrow.mask = cursor_sim::SimBitmap{2, 2, std::vector<std::uint8_t>(16, 0)};
    cursor_sim::define_cursor(0x55, arrow);
    // The position is in desktop coordinates: 2000 lies beyond the first display, which ends at
    // 1920, and inside the second.
    cursor_sim::set_current(0x55, 2000, 100, true);

    test::SocketlessServer server;
    auto state = std::make_shared<CursorCaptureState>();
    state->list_displays = [] { return TWO_SCREENS; };
    // Only the display list was replaced, so the state starts its real cursor thread here.
    set_cursor_tracking(*state, CapturedDisplay(11), true, server.handle);
    // On the first display the point lies outside it.
    ASSERT_TRUE(test::eventually([&] {
        // The first display begins at 0, so x stays 2000 - 0 = 2000, past its width of 1920. The
        // position is still sent, but marked not visible.
        const auto c = server_cursor(server);
        return c && c->x == 2000 && c->y == 100 && !c->visible;
    }));
    on_display_changed(*state, 22);
    EXPECT_TRUE(test::eventually([&] {
        // The simulated cursor has not moved; only the origin has, so x becomes 2000 - 1920 = 80
        // and the cursor is visible.
        const auto c = server_cursor(server);
        return c && c->x == 80 && c->y == 100 && c->visible;
    })) << server_cursor(server).value_or(CursorPosition{}).x;
    set_cursor_tracking(*state, CapturedDisplay(22), false, server.handle);
    {
        // The stop flag is shared state, so it is read under the state's own lock. Null means that
        // no thread is being tracked any more.
        std::lock_guard lock(state->lock);
        EXPECT_EQ(state->thread_stop, nullptr);
    }
    // The simulated cursor is shared by the process, so it is cleared again for the tests that
    // follow.
    cursor_sim::reset();
}

// An unknown id gives nothing here, while cursor tracking falls back to the first display: input
// must not land on a screen the client did not name.
TEST(ScreenHooks, LocateDisplayGivesTheListedRectangleAndScale) {
    EXPECT_EQ(locate_display_in(TWO_SCREENS, 22), (sv::input::DisplayPlacement{1920, 0, 1280, 800, 1.5}));
    EXPECT_EQ(locate_display_in(TWO_SCREENS, 11), (sv::input::DisplayPlacement{0, 0, 1920, 1080, 1.0}));
    EXPECT_EQ(locate_display_in(TWO_SCREENS, 33), std::nullopt);
    EXPECT_EQ(locate_display_in({}, 11), std::nullopt);
}

}  // namespace
}  // namespace sorvala
