/*
 * Monotonic time counted from the first call, never below HostTime{1, 0}.
 */
#include "sv-host/time.hpp"

namespace sv::host {

HostTime host_clock_now() {
    using Clock = std::chrono::steady_clock;
    // Initialised once, even when threads race on the first call.
    static const Clock::time_point origin = Clock::now();
    const auto now = Clock::now();
    Duration since = now > origin ? std::chrono::duration_cast<Duration>(now - origin) : Duration{0};
    return HostTime{1, 0} + since;
}

}  // namespace sv::host
