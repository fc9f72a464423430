#include "sv-capture/platform_error.hpp"

namespace sv::capture {

std::string platform_error_text(const PlatformError& error) {
    if (!error.code) return error.message;
    // A success code stands for "no object came back": the code is shown alone, not the
    // system's "completed successfully".
    if (!error.message.empty() || *error.code == sv::platform::HR_OK) {
        return sv::platform::hresult_text_with(error.message, *error.code);
    }
    return sv::platform::hresult_text(*error.code);
}

}  // namespace sv::capture
