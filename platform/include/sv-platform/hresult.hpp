// Windows failure codes (HRESULT) and how the host writes them for people: the system's
// message for the code, a blank and the code in parentheses ("0x" and eight upper-case
// hexadecimal digits), or the code alone when the system has no message for it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace sv::platform {

using HResult = std::int32_t;

inline constexpr HResult HR_OK = 0;
inline constexpr HResult HR_FAIL = static_cast<HResult>(0x80004005u);             // E_FAIL
inline constexpr HResult HR_NOT_IMPLEMENTED = static_cast<HResult>(0x80004001u);  // E_NOTIMPL
inline constexpr HResult HR_POINTER = static_cast<HResult>(0x80004003u);          // E_POINTER
inline constexpr HResult HR_OUT_OF_MEMORY = static_cast<HResult>(0x8007000Eu);    // E_OUTOFMEMORY
inline constexpr HResult HR_INVALID_ARG = static_cast<HResult>(0x80070057u);      // E_INVALIDARG
inline constexpr HResult HR_NOT_FOUND = static_cast<HResult>(0x80070490u);        // from ERROR_NOT_FOUND

constexpr bool hresult_failed(HResult hr) noexcept { return hr < 0; }

// What a method of ours answers the system when an exception reached it, called only inside
// a catch block: E_OUTOFMEMORY for std::bad_alloc, E_FAIL for anything else. No exception may
// go on into the system's code, where no frame of ours is left to catch it.
inline HResult hresult_of_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return HR_OUT_OF_MEMORY;
    } catch (...) {
        return HR_FAIL;
    }
}

// The system's message for the code (FormatMessageW from the system table), without the
// line break and blanks it ends with; none when the system has none.
std::optional<std::string> hresult_system_message(HResult hr);

// "0x88890004".
inline std::string hresult_hex(HResult hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(hr)));
    return text;
}

// "{message} (0x........)", or the code alone when the message is empty.
inline std::string hresult_text_with(std::string_view message, HResult hr) {
    if (message.empty()) return hresult_hex(hr);
    std::string text(message);
    text += " (";
    text += hresult_hex(hr);
    text += ')';
    return text;
}

// The code as people read it, with the system's message when there is one.
inline std::string hresult_text(HResult hr) {
    return hresult_text_with(hresult_system_message(hr).value_or(std::string()), hr);
}

}  // namespace sv::platform
