// Sleeping for a few milliseconds on time. Windows ends a plain Sleep only at a tick of its
// system timer, every 15.625 ms unless some program asked for finer ticks, so a 2 ms sleep
// usually lasts a whole tick. Two ways out: a high-resolution waitable timer
// (CreateWaitableTimerExW with CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, Windows 10 1803 and
// later), whose waits end on time whatever the ticks; or timeBeginPeriod(1), which makes the
// ticks 1 ms apart for the whole system until the matching timeEndPeriod(1).
//
// Here (the simulation, wait_timer_sim.hpp) the timers wait exactly as long as asked, and a
// plain sleep ends at the first tick at or after its due time: ticks 15.625 ms apart, 1 ms
// apart while a period is raised and honoured. A period is not honoured while the process's
// windows are all hidden (as Windows 11 ignores it then), unless the process asked to keep its
// timer resolution (process_setup.hpp). Tests can refuse either way out, and can run every
// sleep on a scripted clock instead of waiting.
#pragma once

#include <cstdint>

namespace sv::platform {

struct WaitTimer;  // a waitable timer's HANDLE

// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION and TIMER_ALL_ACCESS (the first is missing from the
// mingw-w64 headers).
inline constexpr std::uint32_t WAIT_TIMER_HIGH_RESOLUTION_FLAG = 0x00000002;
inline constexpr std::uint32_t WAIT_TIMER_ALL_ACCESS = 0x001F0003;

// CreateWaitableTimerExW(NULL, NULL, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS):
// an unnamed auto-reset timer; null when the system refuses (before Windows 10 1803 the flag is
// ERROR_INVALID_PARAMETER).
WaitTimer* create_high_resolution_timer() noexcept;
// SetWaitableTimer with a due time `nanoseconds` from now (relative, in 100-nanosecond units
// rounded up, no period, no completion routine), then WaitForSingleObject(INFINITE) on it;
// false when either call fails, having waited not at all or not long enough.
bool wait_timer_sleep(WaitTimer* timer, std::uint64_t nanoseconds) noexcept;
// CloseHandle; null does nothing.
void close_wait_timer(WaitTimer* timer) noexcept;

// timeBeginPeriod(1): false when refused (TIMERR_NOCANDO). Each success wants its
// `end_millisecond_timer_period`.
bool begin_millisecond_timer_period() noexcept;
// timeEndPeriod(1).
void end_millisecond_timer_period() noexcept;

// Sleep(milliseconds).
void sleep_milliseconds(std::uint32_t milliseconds) noexcept;

}  // namespace sv::platform
