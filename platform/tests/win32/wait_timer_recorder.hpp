// Recording stand-ins for the system calls behind wait_timer.hpp: each call is written down
// with its arguments and then made for real (unless a test asks for a refusal). Wine takes any
// flags of CreateWaitableTimerExW and its plain sleeps are precise already, so neither a handle
// nor a time could show what the port asked for.
#pragma once

#include <windows.h>

#include <mmsystem.h>

#include <string>
#include <vector>

#include "wait_timer_calls.hpp"

namespace sv::platform::wait_timer_recorder {

struct Recorded {
    std::vector<std::string> calls;
    DWORD create_flags = 0;
    DWORD create_access = 0;
    bool named = false;
    bool with_attributes = false;
    LONGLONG due = 0;
    LONG period = -1;
    bool with_routine = false;
    BOOL resume = TRUE;
    bool refuse_create = false;  // as before Windows 10 1803: ERROR_INVALID_PARAMETER
    bool refuse_period = false;  // TIMERR_NOCANDO
};

inline Recorded recorded;

inline HANDLE WINAPI create(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access) {
    recorded.calls.push_back("CreateWaitableTimerExW");
    recorded.create_flags = flags;
    recorded.create_access = access;
    recorded.named = name != nullptr;
    recorded.with_attributes = attributes != nullptr;
    if (recorded.refuse_create) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return ::CreateWaitableTimerExW(attributes, name, flags, access);
}

inline BOOL WINAPI set(HANDLE timer, const LARGE_INTEGER* due, LONG period, PTIMERAPCROUTINE routine, LPVOID arg,
                       BOOL resume) {
    recorded.calls.push_back("SetWaitableTimer");
    recorded.due = due->QuadPart;
    recorded.period = period;
    recorded.with_routine = routine != nullptr;
    recorded.resume = resume;
    return ::SetWaitableTimer(timer, due, period, routine, arg, resume);
}

inline DWORD WINAPI wait(HANDLE object, DWORD milliseconds) {
    recorded.calls.push_back(milliseconds == INFINITE ? "WaitForSingleObject INFINITE" : "WaitForSingleObject");
    return ::WaitForSingleObject(object, milliseconds);
}

inline BOOL WINAPI close(HANDLE object) {
    recorded.calls.push_back("CloseHandle");
    return ::CloseHandle(object);
}

inline MMRESULT WINAPI begin_period(UINT period) {
    recorded.calls.push_back("timeBeginPeriod " + std::to_string(period));
    if (recorded.refuse_period) return TIMERR_NOCANDO;
    return ::timeBeginPeriod(period);
}

inline MMRESULT WINAPI end_period(UINT period) {
    recorded.calls.push_back("timeEndPeriod " + std::to_string(period));
    return ::timeEndPeriod(period);
}

inline void WINAPI sleep(DWORD milliseconds) {
    recorded.calls.push_back("Sleep " + std::to_string(milliseconds));
    ::Sleep(milliseconds);
}

// The port's table with every entry recorded while this lives, and a fresh record.
class Scope {
public:
    Scope() : saved_(wait_timer_calls()) {
        recorded = Recorded{};
        wait_timer_calls() = WaitTimerCalls{&create, &set, &wait, &close, &begin_period, &end_period, &sleep};
    }
    ~Scope() { wait_timer_calls() = saved_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    WaitTimerCalls saved_;
};

}  // namespace sv::platform::wait_timer_recorder
