// Keeping the machine awake: SetThreadExecutionState (the EXEC_STATE_ values are its ES_ flags).
//
// Here each thread's execution state is kept by the simulation (power_sim.hpp), and a thread
// that ends gives its state up, as on Windows.
#pragma once

#include <cstdint>

namespace sv::platform {

inline constexpr std::uint32_t EXEC_STATE_SYSTEM_REQUIRED = 0x00000001;
inline constexpr std::uint32_t EXEC_STATE_DISPLAY_REQUIRED = 0x00000002;
inline constexpr std::uint32_t EXEC_STATE_CONTINUOUS = 0x80000000;

// The thread's previous state, 0 on failure.
std::uint32_t set_thread_execution_state(std::uint32_t flags) noexcept;

}  // namespace sv::platform
