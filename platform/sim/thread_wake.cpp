#include "sv-platform/thread_wake.hpp"

#include <sched.h>

namespace sv::platform {

bool set_current_thread_woken_without_preempting() noexcept {
    // Pid 0 is the calling thread alone (Linux schedules threads, not processes); SCHED_BATCH
    // takes no priority but 0, and keeps the thread's nice value.
    const sched_param param{};
    return ::sched_setscheduler(0, SCHED_BATCH, &param) == 0;
}

bool current_thread_woken_without_preempting() noexcept { return ::sched_getscheduler(0) == SCHED_BATCH; }

}  // namespace sv::platform
