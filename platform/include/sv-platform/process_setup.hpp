// What the process sets up for itself before it opens any window or device: per-monitor DPI
// awareness (SetProcessDpiAwarenessContext with DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2,
// looked up at run time), a multithreaded apartment kept for the whole process
// (CoIncrementMTAUsage, whose cookie is never given back), and a single-threaded apartment
// for the calling thread (CoInitializeEx(COINIT_APARTMENTTHREADED)), and that the system keep
// honouring its timer resolution requests while its windows are hidden (SetProcessInformation
// with ProcessPowerThrottling).
//
// Screen capture needs both apartments: Windows.Graphics.Capture is reached through WinRT
// activation from the server's threads, which never initialise COM themselves and so run in
// the process's implicit multithreaded apartment, which exists only while some thread or the
// usage count holds it.
//
// Windows 11 no longer guarantees the timer resolution a process asked for (timeBeginPeriod)
// while none of its windows can be seen, which is how the host runs: from the notification
// area, or in a console that belongs to another process. Its capture pacing needs that
// resolution where the system has no high-resolution timers (wait_timer.hpp).
//
// Here the calls act on a simulated process (process_setup_sim.hpp): one DPI awareness per
// process that can be set once, the usage count, an apartment per thread and the timer
// resolution request, each call able to fail.
#pragma once

#include "sv-platform/hresult.hpp"

namespace sv::platform {

inline constexpr HResult HR_FALSE = 1;                                            // S_FALSE
inline constexpr HResult HR_CHANGED_MODE = static_cast<HResult>(0x80010106u);     // RPC_E_CHANGED_MODE
inline constexpr HResult HR_NOT_INITIALIZED = static_cast<HResult>(0x800401F0u);  // CO_E_NOTINITIALIZED
inline constexpr HResult HR_ACCESS_DENIED = static_cast<HResult>(0x80070005u);    // E_ACCESSDENIED

// SetProcessDpiAwarenessContext(PER_MONITOR_AWARE_V2): HR_OK, or the failure as an HRESULT
// (the awareness was set already, by the manifest or an earlier call, or the system lacks the
// function: HR_NOT_IMPLEMENTED).
HResult set_per_monitor_dpi_awareness() noexcept;

// CoIncrementMTAUsage; the apartment then lives until the process ends.
HResult increment_mta_usage() noexcept;

// CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) for the calling thread: HR_OK, HR_FALSE
// when the thread was in that apartment already, HR_CHANGED_MODE when it is in the other.
HResult initialize_single_threaded_apartment() noexcept;

// Whether the calling thread is in a single-threaded apartment (CoGetApartmentType gives
// APTTYPE_STA or APTTYPE_MAINSTA). Code that joins the multithreaded apartment itself, as
// FFmpeg's Media Foundation encoder does at its open (and leaves it at its close), is refused
// on such a thread, and must not be closed on one either.
bool thread_in_single_threaded_apartment() noexcept;

// SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, {Version 1, ControlMask
// PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION, StateMask 0}): the process's timer
// resolution requests are honoured whether or not its windows can be seen. HR_OK, or the
// failure as an HRESULT (systems before Windows 11 do not know the request).
HResult keep_timer_resolution_when_hidden() noexcept;

}  // namespace sv::platform
