// Clipboard synchronisation with the client.
//
// The clipboard channel is not in the server yet: the operations below do what is correct
// without it (nothing, or the direct form named at each one).
#include "sv-host/server.hpp"

namespace sv::host {

// Without the clipboard channel nothing can be sent.
void HostServer::push_clipboard_text(const std::string&, HostTime) {}

// Without the transfer engine no transfer can start: the bytes are dropped.
std::optional<std::uint32_t> HostServer::offer_clipboard_image(Bytes, HostTime) { return std::nullopt; }

void HostServer::handle_clipboard_chunk(const SocketAddress&, const proto::ClipboardChunk&, HostTime) {}
void HostServer::handle_clipboard_ack(std::uint32_t) {}

void HostServer::reset_clipboard_receive_state() {}

}  // namespace sv::host
