// The system's message for a Win32 error code (FormatMessageW with FORMAT_MESSAGE_FROM_SYSTEM
// and FORMAT_MESSAGE_IGNORE_INSERTS, trailing line breaks removed), and the text by which the
// host reports a Windows failure: that message, a blank and the HRESULT in parentheses, or
// the HRESULT alone when the system has no message for the code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sv::platform {

// A system call that failed, as the host reports it: the system's message for its code, or
// the port's own words where the system has none.
struct SystemFailure {
    std::string text;
};

// Empty when the system has no message for `code`.
std::string system_error_message(std::uint32_t code);

// HRESULT_FROM_WIN32.
constexpr std::uint32_t hresult_from_win32(std::uint32_t code) noexcept {
    return code == 0 || (code & 0x80000000u) ? code : (code & 0xFFFFu) | 0x80070000u;
}

inline std::string windows_error_text(std::uint32_t code) {
    char hr[16];
    std::snprintf(hr, sizeof hr, "0x%08X", hresult_from_win32(code));
    std::string message = system_error_message(code);
    return message.empty() ? std::string(hr) : message + " (" + hr + ")";
}

}  // namespace sv::platform
