/*
 * Turns off the priority boost Windows gives a thread when its wait ends, and reads that setting
 * back, reporting a failed query as false.
 */
#include "sv-platform/thread_wake.hpp"

#include <windows.h>

namespace sv::platform {

bool set_current_thread_woken_without_preempting() noexcept {
    // TRUE disables the boost.
    return ::SetThreadPriorityBoost(::GetCurrentThread(), TRUE) != FALSE;
}

bool current_thread_woken_without_preempting() noexcept {
    BOOL disabled = FALSE;
    if (::GetThreadPriorityBoost(::GetCurrentThread(), &disabled) == FALSE) return false;
    return disabled != FALSE;
}

}  // namespace sv::platform
