// How the calling thread is scheduled when something wakes it. A thread that hands work to
// another while it holds a lock wants the woken one to wait for a free processor, not to take
// the waker's own: otherwise the waker, lock and all, sits still until the woken one yields.
// On Linux the thread's policy becomes SCHED_BATCH (priority 0), whose wake-ups never pre-empt
// the running task; on Windows its dynamic priority boost is switched off
// (SetThreadPriorityBoost), through which a thread of equal base priority whose wait is
// satisfied would otherwise pre-empt the thread that set the event.
#pragma once

namespace sv::platform {

// From now on, when the calling thread is woken it does not pre-empt the running thread of its
// priority that woke it: it takes an idle processor or waits for that thread to give its own
// up. False when the system refused; the thread is then scheduled as before.
bool set_current_thread_woken_without_preempting() noexcept;

// Whether the system reports the calling thread as set so (false when it cannot tell).
bool current_thread_woken_without_preempting() noexcept;

}  // namespace sv::platform
