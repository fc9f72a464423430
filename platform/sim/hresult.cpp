// The system message table as far as this simulation produces codes: the texts Windows has
// for them; codes of the audio engine have no system message there either.
#include "sv-platform/hresult.hpp"

namespace sv::platform {

std::optional<std::string> hresult_system_message(HResult hr) {
    switch (static_cast<std::uint32_t>(hr)) {
        case 0x00000000u:
            return "The operation completed successfully.";
        case 0x80004005u:
            return "Unspecified error";
        case 0x80004003u:
            return "Invalid pointer";
        case 0x80004002u:
            return "No such interface supported";
        case 0x80004001u:
            return "Not implemented";
        case 0x8007000Eu:
            return "Not enough memory resources are available to complete this operation.";
        case 0x80070057u:
            return "The parameter is incorrect.";
        case 0x80070490u:
            return "Element not found.";
        case 0x80040154u:
            return "Class not registered";
        case 0x800401F0u:
            return "CoInitialize has not been called.";
        default:
            return std::nullopt;
    }
}

}  // namespace sv::platform
