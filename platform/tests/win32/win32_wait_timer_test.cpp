// The pacing timers' Windows side and the process's timer resolution request, run under Wine:
// what each port call asks of the system, seen through recording stand-ins that pass every call
// on to the system itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_information.hpp"
#include "sv-platform/process_setup.hpp"
#include "sv-platform/wait_timer.hpp"
#include "wait_timer_recorder.hpp"

namespace sv::platform {
namespace {

namespace recorder = wait_timer_recorder;
using recorder::recorded;

// The port's table with every entry recorded, for one test.
class Win32WaitTimer : public ::testing::Test {
private:
    // The framework builds a new fixture for each test, so this member's lifetime spans one test
    // body and ends even when an ASSERT returns early.
    recorder::Scope recording_;
};

// Takes ticks elapsed since `start` to milliseconds: at 10,000,000 ticks a second, 23,000 ticks
// give 2.3. The product is formed in double, so fractions of a millisecond survive the division.
double milliseconds_since(const LARGE_INTEGER& start) {
    LARGE_INTEGER now{};
    LARGE_INTEGER frequency{};
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

TEST_F(Win32WaitTimer, TheTimerIsAnUnnamedHighResolutionOneAndEachWaitIsRelative) {
    WaitTimer* timer = create_high_resolution_timer();
    ASSERT_NE(timer, nullptr) << ::GetLastError();
    EXPECT_EQ(recorded.create_flags, 0x00000002u) << "CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, and nothing else";
    EXPECT_EQ(recorded.create_access, static_cast<DWORD>(TIMER_ALL_ACCESS));
    EXPECT_FALSE(recorded.named);
    EXPECT_FALSE(recorded.with_attributes);

    // 2.3 ms and a part of a 100-nanosecond unit: rounded up, never short.
    const struct {
        std::uint64_t nanoseconds;
        // Counted in units of 100 ns: 2,300,000 / 100 is 23,000 exactly, 2,300,001 / 100 is
        // 23,000.01 and becomes 23,001, and 99 becomes 1 instead of 0.
        LONGLONG due;
    } cases[] = {{2'300'000, -23'000}, {2'300'001, -23'001}, {99, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nanoseconds);
        // Drops the creation call, or the previous round's pair, so that the comparison below sees
        // this wait alone.
        recorded.calls.clear();
        LARGE_INTEGER start{};
        ::QueryPerformanceCounter(&start);
        EXPECT_TRUE(wait_timer_sleep(timer, c.nanoseconds));
        const double waited = milliseconds_since(start);
        EXPECT_EQ(recorded.calls, (std::vector<std::string>{"SetWaitableTimer", "WaitForSingleObject INFINITE"}));
        EXPECT_EQ(recorded.due, c.due) << "a negative due time is relative to now";
        EXPECT_EQ(recorded.period, 0);
        EXPECT_FALSE(recorded.with_routine);
        EXPECT_EQ(recorded.resume, FALSE) << "a pacing wait never wakes a sleeping machine";
        // The bound sits one percent under the request: 2.277 ms for the first case, next to
        // nothing for the 99 ns one.
        EXPECT_GE(waited, static_cast<double>(c.nanoseconds) / 1e6 * 0.99);
    }
    recorded.calls.clear();
    close_wait_timer(timer);
    // Closing null must reach no system call, which is why a single CloseHandle is expected for
    // the two closes.
    close_wait_timer(nullptr);
    EXPECT_EQ(recorded.calls, std::vector<std::string>{"CloseHandle"});
}

TEST_F(Win32WaitTimer, ARefusedFlagGivesNoTimerAndTheOtherCallsPassStraightThrough) {
    recorded.refuse_create = true;
    EXPECT_EQ(create_high_resolution_timer(), nullptr);
    EXPECT_FALSE(wait_timer_sleep(nullptr, 1'000'000));
    EXPECT_EQ(recorded.calls, std::vector<std::string>{"CreateWaitableTimerExW"}) << "no wait on a missing timer";

    recorded.calls.clear();
    EXPECT_TRUE(begin_millisecond_timer_period());
    sleep_milliseconds(3);
    end_millisecond_timer_period();
    // A refused begin is still recorded, but raised nothing and so has no matching end; hence the
    // list closes with a lone "timeBeginPeriod 1".
    recorded.refuse_period = true;
    EXPECT_FALSE(begin_millisecond_timer_period());
    EXPECT_EQ(recorded.calls,
              (std::vector<std::string>{"timeBeginPeriod 1", "Sleep 3", "timeEndPeriod 1", "timeBeginPeriod 1"}));
}

// ---------------------------------------------------------------- the process's request

struct ThrottlingCall {
    int calls = 0;
    HANDLE process = nullptr;
    PROCESS_INFORMATION_CLASS kind{};
    PROCESS_POWER_THROTTLING_STATE state{};
    DWORD size = 0;
    BOOL answer = TRUE;
};
ThrottlingCall throttling;

BOOL WINAPI recording_set_information(HANDLE process, PROCESS_INFORMATION_CLASS kind, LPVOID information, DWORD size) {
    ++throttling.calls;
    throttling.process = process;
    throttling.kind = kind;
    throttling.size = size;
    // The structure is copied because the caller's pointer need not outlive the call. With an
    // unexpected size nothing is read, and the state stays zeroed.
    if (size == sizeof throttling.state) throttling.state = *static_cast<PROCESS_POWER_THROTTLING_STATE*>(information);
    // A Win32 function reports its reason through the thread's last error, from which the refused
    // case below expects its HRESULT.
    if (!throttling.answer) ::SetLastError(ERROR_INVALID_PARAMETER);
    return throttling.answer;
}

TEST(Win32TimerResolution, TheProcessAsksToKeepItsTimerResolutionWhileHidden) {
    throttling = ThrottlingCall{};
    EXPECT_EQ(keep_timer_resolution_when_hidden_with(&recording_set_information), HR_OK);
    EXPECT_EQ(throttling.calls, 1);
    EXPECT_EQ(throttling.process, ::GetCurrentProcess());
    EXPECT_EQ(throttling.kind, ProcessPowerThrottling);
    EXPECT_EQ(throttling.size, sizeof(PROCESS_POWER_THROTTLING_STATE));
    EXPECT_EQ(throttling.state.Version, 1u);
    // The timer-resolution throttling under the process's control, and switched off.
    EXPECT_EQ(throttling.state.ControlMask, 0x4u);
    EXPECT_EQ(throttling.state.StateMask, 0u);

    throttling = ThrottlingCall{};
    throttling.answer = FALSE;
    EXPECT_EQ(keep_timer_resolution_when_hidden_with(&recording_set_information),
              HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace sv::platform
