// FormatMessageW over the system's message table.
#include <windows.h>

#include "sv-platform/system_error.hpp"

namespace sv::platform {

// Gives the text as UTF-8, or an empty string when the system has none for the code.
std::string system_error_message(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (n == 0 || buffer == nullptr) return {};
    // Copied first, so that the system's buffer can be freed before anything else is done.
    // Trimming then turns "Access is denied.\r\n" into "Access is denied."
    std::wstring wide(buffer, n);
    LocalFree(buffer);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) wide.pop_back();
    if (wide.empty()) return {};
    // The first call only measures. The length is passed explicitly, so the count includes no
    // terminator.
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), bytes, nullptr,
                            nullptr);
    return out;
}

}  // namespace sv::platform
