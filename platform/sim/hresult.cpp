// The system message table as far as this simulation produces codes: the texts Windows has
// for them; codes of the audio engine have no system message there either.
#include "sv-platform/hresult.hpp"

namespace sv::platform {

// The code is compared as an unsigned 32-bit value because failure codes have the top bit set:
// 0x80004005 held in a signed 32-bit integer is -2147467259 and would not match its label without
// the cast.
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
        // Codes of the form 0x8007xxxx carry a Win32 error number in their low 16 bits: 0x000E is
        // 14, 0x0057 is 87 and 0x0490 is 1168.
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
        case 0x887A0006u:
            return "The GPU will not respond to more commands, most likely because of an invalid command passed by "
                   "the calling application.";
        case 0x887A0007u:
            return "The GPU will not respond to more commands, most likely because some other application submitted "
                   "invalid commands. The calling application should re-create the device and continue.";
        case 0x887A0020u:
            return "An internal issue prevented the driver from carrying out the specified operation. The driver's "
                   "state is probably corrupt and the application should be destroyed and recreated.";
        // An empty optional means that there is no system text, so a caller has to fall back to
        // something else, such as printing the number.
        default:
            return std::nullopt;
    }
}

}  // namespace sv::platform
