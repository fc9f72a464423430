// The pacer thread's sleeper over the real Windows calls, under Wine, seen through the
// recording stand-ins of the timer port: which way of sleeping it takes on each system, what
// one sleep of 2.3 ms asks for, and that what it took from the system goes back when it ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sv-capture/active_capture.hpp"
#include "wait_timer_recorder.hpp"

namespace sv::capture {
namespace {

namespace recorder = sv::platform::wait_timer_recorder;
using recorder::recorded;
using Calls = std::vector<std::string>;

TEST(PacerSleeperOnWindows, TakesTheHighResolutionTimerElseOneMillisecondTicksAndGivesThemBack) {
    const struct Case {
        const char* name;
        bool refuse_timer;
        bool refuse_period;
        PacerSleeper::Way way;
        Calls made;
        Calls slept;
        Calls ended;
    } cases[] = {
        {"a system with high-resolution timers",
         false,
         false,
         PacerSleeper::Way::HighResolutionTimer,
         {"CreateWaitableTimerExW"},
         {"SetWaitableTimer", "WaitForSingleObject INFINITE"},
         {"CloseHandle"}},
        // Rounded up to whole milliseconds, so that the pacer never wakes before a frame is due.
        {"before Windows 10 1803",
         true,
         false,
         PacerSleeper::Way::MillisecondTicks,
         {"CreateWaitableTimerExW", "timeBeginPeriod 1"},
         {"Sleep 3"},
         {"timeEndPeriod 1"}},
        {"a system that refuses both",
         true,
         true,
         PacerSleeper::Way::SystemTicks,
         {"CreateWaitableTimerExW", "timeBeginPeriod 1"},
         {"Sleep 3"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder::Scope recording;
        recorded.refuse_create = c.refuse_timer;
        recorded.refuse_period = c.refuse_period;
        {
            PacerSleeper sleeper;
            EXPECT_EQ(sleeper.way(), c.way);
            EXPECT_EQ(recorded.calls, c.made);
            EXPECT_EQ(recorded.create_flags, 0x00000002u) << "CREATE_WAITABLE_TIMER_HIGH_RESOLUTION";
            recorded.calls.clear();
            sleeper.sleep(2'300'000);
            EXPECT_EQ(recorded.calls, c.slept);
            if (!c.refuse_timer) {
                EXPECT_EQ(recorded.due, -23'000);
            }
            recorded.calls.clear();
        }
        EXPECT_EQ(recorded.calls, c.ended);
    }
}

}  // namespace
}  // namespace sv::capture
