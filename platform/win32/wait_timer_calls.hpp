// The system calls behind wait_timer.hpp, held in one table so that tests can stand in for
// them and see what the port asks of the system (Wine accepts the high-resolution flag but
// cannot show that it was given).
#pragma once

#include <windows.h>

#include <mmsystem.h>

namespace sv::platform {

struct WaitTimerCalls {
    HANDLE(WINAPI* create_waitable_timer_ex)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
    BOOL(WINAPI* set_waitable_timer)(HANDLE, const LARGE_INTEGER*, LONG, PTIMERAPCROUTINE, LPVOID, BOOL);
    DWORD(WINAPI* wait_for_single_object)(HANDLE, DWORD);
    BOOL(WINAPI* close_handle)(HANDLE);
    MMRESULT(WINAPI* time_begin_period)(UINT);
    MMRESULT(WINAPI* time_end_period)(UINT);
    void(WINAPI* sleep)(DWORD);
};

// The table the port calls through: the system's own functions unless a test replaced some.
WaitTimerCalls& wait_timer_calls();

}  // namespace sv::platform
