// Texts at the Win32 edge: UTF-8 inside the program, UTF-16 for the wide calls, and the
// system's message for an error code. Shared by the Win32 sides of the ports.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace sv::platform::win32 {

// UTF-8 to UTF-16; ill-formed bytes become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
std::u16string to_u16(std::wstring_view w);
std::wstring from_u16(std::u16string_view u);

// FormatMessageW for a Win32 error code, without the trailing line break; "error {code}"
// when the system has no text for it.
std::string system_message(DWORD code);

}  // namespace sv::platform::win32
