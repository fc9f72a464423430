// A failed Windows call as the capture side reports it, and its text for people: the message
// the failing call attached (else the system's message for the code), a blank and the code in
// parentheses as 0x and eight upper-case hexadecimal digits; the code alone when there is no
// message; the message alone for a failure that has no code.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "sv-platform/hresult.hpp"

namespace sv::capture {

struct PlatformError {
    std::optional<sv::platform::HResult> code;  // none: a failure without a code
    std::string message;                        // empty: the system's message for the code

    static PlatformError from_code(sv::platform::HResult code) { return {code, {}}; }
    static PlatformError with_message(sv::platform::HResult code, std::string message) {
        return {code, std::move(message)};
    }
    static PlatformError without_code(std::string message) { return {std::nullopt, std::move(message)}; }
    // A call that succeeded but gave no object.
    static PlatformError no_object() { return {sv::platform::HR_OK, {}}; }
};

std::string platform_error_text(const PlatformError& error);

}  // namespace sv::capture
