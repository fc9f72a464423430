#include "sv-platform/process_setup.hpp"

#include <objbase.h>
#include <windows.h>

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

}  // namespace sv::platform
