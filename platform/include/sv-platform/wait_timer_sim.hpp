// Controls and records of the simulated timers behind wait_timer.hpp (Linux builds only).
#pragma once

#include <cstdint>
#include <functional>

#include "sv-platform/wait_timer.hpp"

namespace sv::platform::wait_timer_sim {

// The system timer's ticks: 64 a second unless a period is raised and honoured.
inline constexpr std::uint64_t DEFAULT_TICK_NS = 15'625'000;
inline constexpr std::uint64_t MILLISECOND_TICK_NS = 1'000'000;

// High-resolution timers and the millisecond period both granted, nothing scripted, the calling
// thread's counts cleared; raised periods are forgotten. The process's windows stay hidden.
void reset();

// CreateWaitableTimerExW refuses the high-resolution flag, as before Windows 10 1803.
void refuse_high_resolution_timers(bool refuse);
// timeBeginPeriod answers TIMERR_NOCANDO.
void refuse_timer_period(bool refuse);

// From now on no sleep of the calling thread waits: each one works out when it would end on the
// scripted clock `now` (nanoseconds) and calls `advance` with that time; `advance` must move the
// clock there (and may run what happens meanwhile). Ticks lie at whole multiples of the tick on
// that clock. Other threads sleep as before. Empty functions end the script.
void script(std::function<std::uint64_t()> now, std::function<void(std::uint64_t)> advance);

// The spacing of the system timer's ticks now.
std::uint64_t tick_ns();

// What the calling thread did (other threads' pacers may come and go meanwhile).
struct Counters {
    std::uint64_t high_resolution_timers = 0;  // created
    std::int64_t live_timers = 0;              // created and not yet closed
    std::uint64_t timer_waits = 0;
    std::uint64_t plain_sleeps = 0;
    std::int64_t raised_periods = 0;  // begun and not yet ended
};
Counters counters();

}  // namespace sv::platform::wait_timer_sim
