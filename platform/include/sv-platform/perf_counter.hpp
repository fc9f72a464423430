// The performance counter: QueryPerformanceFrequency and QueryPerformanceCounter.
//
// Here the counter runs at 10 MHz on the monotonic clock unless a test scripts it
// (perf_counter_sim.hpp).
#pragma once

#include <cstdint>

namespace sv::platform {

// False when the query fails; *out is then 0.
bool query_performance_frequency(std::int64_t* out) noexcept;
bool query_performance_counter(std::int64_t* out) noexcept;

}  // namespace sv::platform
