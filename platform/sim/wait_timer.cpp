#include "sv-platform/wait_timer.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "sv-platform/process_setup_sim.hpp"
#include "sv-platform/wait_timer_sim.hpp"

namespace sv::platform {

struct WaitTimer {};

namespace {

using wait_timer_sim::Counters;

struct State {
    std::mutex mutex;
    bool refuse_timers = false;
    bool refuse_period = false;
    std::function<std::uint64_t()> scripted_now;
    std::function<void(std::uint64_t)> scripted_advance;
    std::thread::id scripted_thread;
    std::int64_t raised_periods = 0;  // the process's, begun and not yet ended
};

thread_local Counters thread_counters;

// The script, for the thread it was set on; empty for any other.
void take_script(const State& s, std::function<std::uint64_t()>& now, std::function<void(std::uint64_t)>& advance) {
    if (s.scripted_thread != std::this_thread::get_id()) return;
    now = s.scripted_now;
    advance = s.scripted_advance;
}

State& state() {
    static State* s = new State;  // outlives the exit of every thread
    return *s;
}

// The simulated process shows no window, so a raised period counts only once the process
// asked to keep its timer resolution while hidden.
std::uint64_t tick_locked(const State& s) {
    if (s.raised_periods > 0 && process_setup_sim::timer_resolution_kept_when_hidden()) {
        return wait_timer_sim::MILLISECOND_TICK_NS;
    }
    return wait_timer_sim::DEFAULT_TICK_NS;
}

std::uint64_t real_now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Sleeps the calling thread until `wake` on the clock that `now` reads: the scripted one, or
// the monotonic clock.
void sleep_until(std::uint64_t wake, const std::function<void(std::uint64_t)>& advance) {
    if (advance) return advance(wake);
    const std::uint64_t now = real_now_ns();
    if (wake > now) std::this_thread::sleep_for(std::chrono::nanoseconds(wake - now));
}

}  // namespace

WaitTimer* create_high_resolution_timer() noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.refuse_timers) return nullptr;
    ++thread_counters.high_resolution_timers;
    ++thread_counters.live_timers;
    return new WaitTimer;
}

bool wait_timer_sleep(WaitTimer* timer, std::uint64_t nanoseconds) noexcept {
    if (timer == nullptr) return false;
    std::function<std::uint64_t()> now;
    std::function<void(std::uint64_t)> advance;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        ++thread_counters.timer_waits;
        take_script(s, now, advance);
    }
    // The due time is counted in 100-nanosecond units, rounded up.
    const std::uint64_t span = (nanoseconds + 99) / 100 * 100;
    sleep_until((now ? now() : real_now_ns()) + span, advance);
    return true;
}

void close_wait_timer(WaitTimer* timer) noexcept {
    if (timer == nullptr) return;
    --thread_counters.live_timers;
    delete timer;
}

bool begin_millisecond_timer_period() noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.refuse_period) return false;
    ++s.raised_periods;
    ++thread_counters.raised_periods;
    return true;
}

void end_millisecond_timer_period() noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.raised_periods > 0) --s.raised_periods;
    --thread_counters.raised_periods;
}

void sleep_milliseconds(std::uint32_t milliseconds) noexcept {
    std::function<std::uint64_t()> now;
    std::function<void(std::uint64_t)> advance;
    std::uint64_t tick = 0;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        ++thread_counters.plain_sleeps;
        take_script(s, now, advance);
        tick = tick_locked(s);
    }
    // The sleep ends at the first tick at or after its due time.
    const std::uint64_t due = (now ? now() : real_now_ns()) + std::uint64_t{milliseconds} * 1'000'000;
    sleep_until((due + tick - 1) / tick * tick, advance);
}

namespace wait_timer_sim {

void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.refuse_timers = false;
    s.refuse_period = false;
    s.scripted_now = nullptr;
    s.scripted_advance = nullptr;
    s.scripted_thread = {};
    s.raised_periods = 0;
    thread_counters = Counters{};
}

void refuse_high_resolution_timers(bool refuse) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.refuse_timers = refuse;
}

void refuse_timer_period(bool refuse) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.refuse_period = refuse;
}

void script(std::function<std::uint64_t()> now, std::function<void(std::uint64_t)> advance) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!now || !advance) {
        s.scripted_now = nullptr;
        s.scripted_advance = nullptr;
        s.scripted_thread = {};
        return;
    }
    s.scripted_now = std::move(now);
    s.scripted_advance = std::move(advance);
    s.scripted_thread = std::this_thread::get_id();
}

std::uint64_t tick_ns() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return tick_locked(s);
}

Counters counters() { return thread_counters; }

}  // namespace wait_timer_sim
}  // namespace sv::platform
