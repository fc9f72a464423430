// The system's message for an HRESULT through FormatMessageW, as UTF-8.
#include <windows.h>

#include "sv-platform/hresult.hpp"

namespace sv::platform {

std::optional<std::string> hresult_system_message(HResult hr) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the call takes the address of the pointer, hence the cast, and the text
    // it allocates must go back through LocalFree. IGNORE_INSERTS leaves sequences such as %1 as
    // they stand, since no arguments are passed.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        if (buffer) LocalFree(buffer);
        return std::nullopt;
    }
    // System messages usually end in a line break: "Access is denied.\r\n" has length 19, and end
    // stops at 17.
    DWORD end = length;
    while (end > 0 && (buffer[end - 1] == L'\r' || buffer[end - 1] == L'\n' || buffer[end - 1] == L' ' ||
                       buffer[end - 1] == L'\t'))
        --end;
    std::string text;
    if (end > 0) {
        // This first call only measures. As the length is given explicitly, the count includes no
        // terminating zero.
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(end), nullptr, 0, nullptr, nullptr);
        if (bytes > 0) {
            text.resize(static_cast<std::size_t>(bytes));
            WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(end), text.data(), bytes, nullptr, nullptr);
        }
    }
    LocalFree(buffer);
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace sv::platform
