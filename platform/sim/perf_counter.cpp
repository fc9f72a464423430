/*
 * Supplies the performance counter and its frequency from a mutex-guarded state that tests can
 * override. Without a counter source the ticks come from the steady clock. The frequency is only
 * reported: changing it does not rescale those ticks.
 */
#include "sv-platform/perf_counter.hpp"

#include <chrono>
#include <mutex>

#include "sv-platform/perf_counter_sim.hpp"

namespace sv::platform {
namespace {

constexpr std::int64_t DEFAULT_FREQUENCY = 10'000'000;

struct State {
    std::mutex mutex;
    std::int64_t frequency = DEFAULT_FREQUENCY;
    std::function<std::int64_t()> counter;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

bool query_performance_frequency(std::int64_t* out) noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    *out = s.frequency;
    // A frequency set to 0 plays the failing call, with 0 still written out.
    return s.frequency != 0;
}

bool query_performance_counter(std::int64_t* out) noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The source runs with the mutex held, so it must not call back into these functions.
    if (s.counter) {
        *out = s.counter();
        return true;
    }
    // Nanoseconds divided by 100 give 10,000,000 ticks a second, matching DEFAULT_FREQUENCY.
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    *out = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
    return true;
}

namespace perf_counter_sim {

void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.frequency = DEFAULT_FREQUENCY;
    s.counter = nullptr;
}

void set_frequency(std::int64_t ticks_per_second) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.frequency = ticks_per_second;
}

void set_counter(std::function<std::int64_t()> source) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.counter = std::move(source);
}

}  // namespace perf_counter_sim
}  // namespace sv::platform
