// File transfers in both directions.
//
// The transfer engine is not in the server yet: the operations below do what is correct
// without it.
#include "sv-host/server.hpp"

namespace sv::host {

// Without the transfer engine no transfer can start: the reader is closed.
std::optional<std::uint32_t> HostServer::start_file_send(std::unique_ptr<FileReader> reader, std::uint64_t,
                                                         const std::string&, HostTime) {
    if (reader) reader->close();
    return std::nullopt;
}

void HostServer::handle_transfer_message(const proto::WireMessage&, HostTime) {}

// Drains the transfer engine once it lives here; with no transfer the timer stays unset.
void HostServer::flush_after_event(HostTime) { transfers_.transfer_timer_at.reset(); }

}  // namespace sv::host
