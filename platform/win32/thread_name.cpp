#include "sv-platform/thread_name.hpp"

#include "win32_text.hpp"

namespace sv::platform {

namespace {

// Looked up at run time, so that the program still loads where kernel32 lacks them.
template <class Fn>
Fn kernel32_function(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
}

}  // namespace

std::size_t thread_name_limit() noexcept { return 32767; }

std::string current_thread_name() {
    using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const auto get_description = kernel32_function<GetThreadDescriptionFn>("GetThreadDescription");
    if (get_description == nullptr) return {};
    PWSTR name = nullptr;
    if (FAILED(get_description(::GetCurrentThread(), &name)) || name == nullptr) return {};
    std::string out = win32::narrow(name);
    ::LocalFree(name);
    return out;
}

void set_current_thread_name(std::string_view name) noexcept {
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = kernel32_function<SetThreadDescriptionFn>("SetThreadDescription");
    if (set_description == nullptr) return;
    try {
        const std::wstring wide = win32::widen(name);
        set_description(::GetCurrentThread(), wide.c_str());
    } catch (...) {
        // Out of memory for a name: the thread simply keeps none.
    }
}

}  // namespace sv::platform
