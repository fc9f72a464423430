// The performance counter, passed straight through.
#include "sv-platform/perf_counter.hpp"

#include <windows.h>

namespace sv::platform {

// The frequency is fixed while the system runs, so one query is enough. A failure stores 0, so
// check the result before dividing by it.
bool query_performance_frequency(std::int64_t* out) noexcept {
    LARGE_INTEGER value{};
    const bool ok = QueryPerformanceFrequency(&value) != 0;
    *out = ok ? value.QuadPart : 0;
    return ok;
}

bool query_performance_counter(std::int64_t* out) noexcept {
    LARGE_INTEGER value{};
    const bool ok = QueryPerformanceCounter(&value) != 0;
    *out = ok ? value.QuadPart : 0;
    return ok;
}

}  // namespace sv::platform
