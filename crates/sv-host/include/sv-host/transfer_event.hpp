// What the transfer engine reports about one transfer; the server hands it to the
// application unchanged inside `HostEvent` Transfer.
#pragma once

#include <cstdint>
#include <string>

namespace sv::host {

// 1: a file for the downloads folder (or from the user); 2: an in-memory clipboard image.
enum class TransferKind : std::uint8_t { File = 1, Image = 2 };

struct TransferEvent {
    enum class Type : std::uint8_t { Progress, Received, Sent, Failed };

    Type type = Type::Progress;
    std::uint32_t transfer_id = 0;
    TransferKind kind = TransferKind::File;
    bool incoming = false;
    std::string name;             // Progress, Received, Failed
    std::uint64_t bytes_done = 0; // Progress
    std::uint64_t size = 0;       // Progress
    std::string error;            // Failed

    friend bool operator==(const TransferEvent&, const TransferEvent&) = default;
};

}  // namespace sv::host
