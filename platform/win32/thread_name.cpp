#include "sv-platform/thread_name.hpp"

#include "win32_text.hpp"

namespace sv::platform {

void set_current_thread_name(std::string_view name) noexcept {
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Looked up at run time, so that the program still loads where kernel32 lacks it.
    static const auto set_description = reinterpret_cast<SetThreadDescriptionFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr) return;
    try {
        const std::wstring wide = win32::widen(name);
        set_description(::GetCurrentThread(), wide.c_str());
    } catch (...) {
        // Out of memory for a name: the thread simply keeps none.
    }
}

}  // namespace sv::platform
