// The pacing timers over the Win32 calls themselves (through a table tests can stand in for).
#include "sv-platform/wait_timer.hpp"

#include <windows.h>

#include <mmsystem.h>

#include <limits>

#include "wait_timer_calls.hpp"

namespace sv::platform {

// Creates, arms, waits on and closes a waitable timer, and beside it offers a plain millisecond
// sleep and a switch for the system timer period. Each function fetches the call table when it
// runs, so a replaced entry takes effect at the next call. The WaitTimer pointer is the kernel
// HANDLE itself under a cast, never an object to dereference, and it stays open until
// close_wait_timer.
static_assert(WAIT_TIMER_ALL_ACCESS == TIMER_ALL_ACCESS);

WaitTimerCalls& wait_timer_calls() {
    static WaitTimerCalls calls{&::CreateWaitableTimerExW,
                                &::SetWaitableTimer,
                                &::WaitForSingleObject,
                                &::CloseHandle,
                                &::timeBeginPeriod,
                                &::timeEndPeriod,
                                &::Sleep};
    return calls;
}

WaitTimer* create_high_resolution_timer() noexcept {
    const HANDLE timer = wait_timer_calls().create_waitable_timer_ex(nullptr, nullptr, WAIT_TIMER_HIGH_RESOLUTION_FLAG,
                                                                     WAIT_TIMER_ALL_ACCESS);
    return static_cast<WaitTimer*>(timer);
}

bool wait_timer_sleep(WaitTimer* timer, std::uint64_t nanoseconds) noexcept {
    if (timer == nullptr) return false;
    const WaitTimerCalls& calls = wait_timer_calls();
    // A negative due time is relative, in 100-nanosecond units.
    const std::uint64_t units = nanoseconds / 100 + (nanoseconds % 100 != 0 ? 1 : 0);
    LARGE_INTEGER due{};
    // Units were rounded up so that the request is not shortened: 150 ns gives 1 + 1 = 2 units,
    // stored as -2.
    due.QuadPart = -static_cast<LONGLONG>(units > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())
                                              ? std::numeric_limits<LONGLONG>::max()
                                              : units);
    // Period 0 makes the timer fire once, so each sleep arms it afresh.
    if (!calls.set_waitable_timer(static_cast<HANDLE>(timer), &due, 0, nullptr, nullptr, FALSE)) return false;
    return calls.wait_for_single_object(static_cast<HANDLE>(timer), INFINITE) == WAIT_OBJECT_0;
}

void close_wait_timer(WaitTimer* timer) noexcept {
    if (timer != nullptr) wait_timer_calls().close_handle(static_cast<HANDLE>(timer));
}

// Each successful call needs one matching end_millisecond_timer_period, which passes the same
// value of 1.
bool begin_millisecond_timer_period() noexcept { return wait_timer_calls().time_begin_period(1) == TIMERR_NOERROR; }

void end_millisecond_timer_period() noexcept { wait_timer_calls().time_end_period(1); }

void sleep_milliseconds(std::uint32_t milliseconds) noexcept { wait_timer_calls().sleep(milliseconds); }

}  // namespace sv::platform
