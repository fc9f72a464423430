// SetThreadExecutionState, passed straight through.
#include "sv-platform/power.hpp"

#include <windows.h>

namespace sv::platform {

std::uint32_t set_thread_execution_state(std::uint32_t flags) noexcept {
    return static_cast<std::uint32_t>(SetThreadExecutionState(static_cast<EXECUTION_STATE>(flags)));
}

}  // namespace sv::platform
