// The process's power-throttling request over a SetProcessInformation that tests can stand in
// for, to see what is asked of it.
#pragma once

#include <windows.h>

#include "sv-platform/hresult.hpp"

namespace sv::platform {

using SetProcessInformationFn = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);

// keep_timer_resolution_when_hidden over `set_information`.
HResult keep_timer_resolution_when_hidden_with(SetProcessInformationFn set_information) noexcept;

}  // namespace sv::platform
