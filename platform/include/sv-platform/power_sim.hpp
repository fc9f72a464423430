// The controls of the simulated execution states (Linux builds only).
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

namespace sv::platform::power_sim {

// One SetThreadExecutionState call.
struct Call {
    std::thread::id thread;
    std::uint32_t flags = 0;
};
// Every call since the last reset, in order.
std::vector<Call> calls();
// The threads alive now whose continuous state includes every bit of `flags`.
int threads_requiring(std::uint32_t flags);
void reset();

}  // namespace sv::platform::power_sim
