#include "sv-platform/process_setup.hpp"

#include <objbase.h>
#include <windows.h>

#include "process_information.hpp"

namespace sv::platform {

HResult set_per_monitor_dpi_awareness() noexcept {
    // Windows 10 1703 and later; looked up so that the program still starts where it is missing.
    using SetContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    const auto set_context = reinterpret_cast<SetContextFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
    if (set_context == nullptr) return HR_NOT_IMPLEMENTED;
    if (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return HR_OK;
    return HRESULT_FROM_WIN32(::GetLastError());
}

HResult increment_mta_usage() noexcept {
    CO_MTA_USAGE_COOKIE cookie = nullptr;  // held until the process ends
    return ::CoIncrementMTAUsage(&cookie);
}

HResult initialize_single_threaded_apartment() noexcept { return ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }

bool thread_in_single_threaded_apartment() noexcept {
    APTTYPE type = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    // CO_E_NOTINITIALIZED: in no apartment at all (the implicit multithreaded one is reported
    // as APTTYPE_MTA).
    if (FAILED(::CoGetApartmentType(&type, &qualifier))) return false;
    return type == APTTYPE_STA || type == APTTYPE_MAINSTA;
}

HResult keep_timer_resolution_when_hidden() noexcept {
    return keep_timer_resolution_when_hidden_with(&::SetProcessInformation);
}

HResult keep_timer_resolution_when_hidden_with(SetProcessInformationFn set_information) noexcept {
    PROCESS_POWER_THROTTLING_STATE state{};
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    // Under control, and off: the system may not ignore the process's timer resolution.
    state.ControlMask = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
    state.StateMask = 0;
    if (set_information(::GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state)) return HR_OK;
    return HRESULT_FROM_WIN32(::GetLastError());
}

}  // namespace sv::platform
