// The controls of the simulated performance counter (Linux builds only).
#pragma once

#include <cstdint>
#include <functional>

namespace sv::platform::perf_counter_sim {

// Back to a 10 MHz counter on the monotonic clock.
void reset();
// The frequency reported; 0 makes QueryPerformanceFrequency fail.
void set_frequency(std::int64_t ticks_per_second);
// The counter's value is what `source` returns.
void set_counter(std::function<std::int64_t()> source);

}  // namespace sv::platform::perf_counter_sim
