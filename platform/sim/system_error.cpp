// The messages of the Win32 error codes that the simulated ports produce, as the system
// words them.
#include "sv-platform/system_error.hpp"

namespace sv::platform {

// Maps a numeric error code to a fixed English sentence through a switch that keeps no state, so
// the answer depends on the code alone and not on the host's locale or its own error texts.
std::string system_error_message(std::uint32_t code) {
    switch (code) {
        case 0:
            return "The operation completed successfully.";
        case 2:
            return "The system cannot find the file specified.";
        case 3:
            return "The system cannot find the path specified.";
        case 5:
            return "Access is denied.";
        case 6:
            return "The handle is invalid.";
        case 8:
            return "Not enough memory resources are available to process this command.";
        case 87:
            return "The parameter is incorrect.";
        case 112:
            return "There is not enough space on the disk.";
        case 158:
            return "The segment is already unlocked.";
        case 234:
            return "More data is available.";
        case 1009:
            return "The configuration registry database is corrupt.";
        case 1013:
            return "The configuration registry key could not be written.";
        case 1018:
            return "Illegal operation attempted on a registry key that has been marked for deletion.";
        case 1400:
            return "Invalid window handle.";
        case 1418:
            return "Thread does not have a clipboard open.";
        case 1630:
            return "Data of this type is not supported.";
        // A code without a case gives an empty string rather than a generic text: 1400 yields a
        // sentence, while 1460 yields nothing, so a caller that shows the result has to handle
        // empty text itself.
        default:
            return {};
    }
}

}  // namespace sv::platform
