// The controls of the simulated process set-up behind process_setup.hpp (Linux builds only),
// and what the other simulated system calls ask of it: whether COM can be reached from the
// calling thread.
#pragma once

#include "sv-platform/process_setup.hpp"

namespace sv::platform::process_setup_sim {

enum class Call { DpiAwareness, MtaUsage, SingleThreadedApartment, TimerResolution };
// The next call of the kind fails with `code`, changing nothing.
void fail(Call call, HResult code);

enum class DpiAwareness { Unaware, PerMonitorV2 };
DpiAwareness dpi_awareness();

// Whether the process asked that its timer resolution be honoured while its windows are hidden.
bool timer_resolution_kept_when_hidden();

// CoIncrementMTAUsage cookies handed out.
int mta_usage();

enum class Apartment { None, SingleThreaded, MultiThreaded };
// The calling thread's apartment; a thread that ends leaves its apartment.
Apartment thread_apartment();
// What the simulated CoInitializeEx(COINIT_MULTITHREADED) and CoUninitialize of the other
// ports do to the calling thread: HR_OK on joining, HR_FALSE when the thread was in the
// multithreaded apartment already (each success wants its CoUninitialize), HR_CHANGED_MODE when
// it is in a single-threaded one. The thread leaves with the CoUninitialize of its first join.
HResult join_multithreaded_apartment();
void leave_multithreaded_apartment();
// Calls into COM from this thread can work: the thread has an apartment of its own, or the
// process holds a multithreaded apartment that it joins implicitly.
bool com_reachable();

// An unaware process without apartments, failures or timer resolution request (the calling
// thread's apartment too).
void reset();

}  // namespace sv::platform::process_setup_sim
