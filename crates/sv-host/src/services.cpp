// The session services: input, cursor, activity, audio, host facts, clipboard and files.
//
// The paste gate, cursor shapes, the Opus stream, the clipboard channel and the transfer
// engine are not in the server yet: the operations below that belong to them do what is
// correct without them (nothing, or the direct form named at each one).
#include <algorithm>

#include "sv-host/server.hpp"

namespace sv::host {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- input, cursor, activity, audio, facts

// The direct form: every event not applied yet goes to the InputSink with the stream geometry
// and the batch is acknowledged. No client clipboard item can have arrived yet, so a Paste
// event is consumed without effect.
void HostServer::handle_input_batch(const SocketAddress& from, const proto::InputBatch& batch, HostTime now) {
    if (!io.input || !io.input->input_allowed()) return;
    const DisplayGeometry geometry = display_geometry();
    for (std::size_t i = 0; i < batch.events.size(); ++i) {
        const std::uint32_t seq = batch.base_seq + static_cast<std::uint32_t>(i);
        if (seq <= last_input_sequence) continue;
        const proto::InputEvent& ev = batch.events[i];
        if (!std::holds_alternative<proto::input::Paste>(ev)) {
            io.input->handle_event(ev, geometry);
            if (const auto* p = std::get_if<proto::input::Pointer>(&ev)) client_pointer = ClientPointer{seq, p->x, p->y, now};
        }
        last_input_sequence = seq;
    }
    proto::HostReport ack;
    ack.echo_time = 0;
    ack.host_time_ns = now.as_nanos();
    ack.bitrate_kbps = encoder ? current_bitrate : 0;
    ack.frames_queued = 0;
    ack.last_input_seq = last_input_sequence;
    ack.input_allowed = true;
    send_message(from, ack);
}

void HostServer::update_cursor_position(const CursorPosition& position, HostTime now) {
    current_cursor = position;
    if (!client_draws_cursor || !capture_state || !session_peer) return;
    std::uint32_t input_seq = last_input_sequence;
    if (client_pointer) {
        const int dx = int(position.x) - int(client_pointer->x);
        const int dy = int(position.y) - int(client_pointer->y);
        if ((dx >= -3 && dx <= 3 && dy >= -3 && dy <= 3) || elapsed_between(client_pointer->at, now) > 300ms) {
            client_pointer.reset();
        } else {
            input_seq = client_pointer->sequence - 1;
        }
    }
    if (last_cursor_sent && last_cursor_sent->position == position &&
        (now < last_cursor_sent->at || elapsed_between(last_cursor_sent->at, now) < 500ms))
        return;
    last_cursor_sent = SentCursor{position, now};
    ++cursor_update_counter;
    send_message(*session_peer, proto::CursorUpdate{position.shape_id, position.x, position.y, position.visible,
                                                    proto::CursorCounters{input_seq, cursor_update_counter}});
}

// The cursor-shape cache is not in the server yet.
void HostServer::set_cursor_shape(std::uint32_t, std::uint16_t, std::uint16_t, ByteView) {}
void HostServer::handle_cursor_shape_request(std::uint32_t, HostTime) {}

void HostServer::set_remote_activity(bool active) {
    const bool effective =
        active && (capability_flags & CAPABILITY_INPUT) && io.input && io.input->input_allowed() && capture_state;
    if (effective == remote_active) return;
    remote_active = effective;
    queue_event(event::RemoteActivity{effective});
}

// The Opus encoder is not in the server yet: audio blocks are dropped.
void HostServer::encode_audio_block(std::span<const float>) {}

void HostServer::send_host_info() {
    if (!session_peer) return;
    proto::HostFacts facts;
    facts.mac_addresses = wake_macs;
    facts.wake_on_lan = wake_on_lan_on;
    facts.session_flag = client_flag;
    facts.clipboard_sink = io.clipboard != nullptr;
    if (request_stored) facts.tail = proto::HostFactsTail{proto::Tag3Value::from_byte(platform), capability_flags};
    send_message(*session_peer, facts);
}

void HostServer::set_network_adapters(const std::vector<MacAddress>& macs, bool wake_on_lan) {
    if (macs == wake_macs && wake_on_lan == wake_on_lan_on) return;
    wake_macs = macs;
    wake_on_lan_on = wake_on_lan;
    send_host_info();
}

// ---------------------------------------------------------------- clipboard and files

// Without the clipboard channel nothing can be sent.
void HostServer::push_clipboard_text(const std::string&, HostTime) {}

// Without the transfer engine no transfer can start: the bytes are dropped.
std::optional<std::uint32_t> HostServer::offer_clipboard_image(Bytes, HostTime) { return std::nullopt; }

// Without the transfer engine no transfer can start: the reader is closed.
std::optional<std::uint32_t> HostServer::start_file_send(std::unique_ptr<FileReader> reader, std::uint64_t,
                                                         const std::string&, HostTime) {
    if (reader) reader->close();
    return std::nullopt;
}

void HostServer::handle_clipboard_chunk(const SocketAddress&, const proto::ClipboardChunk&, HostTime) {}
void HostServer::handle_clipboard_ack(std::uint32_t) {}
void HostServer::handle_transfer_message(const proto::WireMessage&, HostTime) {}

void HostServer::reset_clipboard_receive_state() {}

// Drains the transfer engine once it lives here; with no transfer the timer stays unset.
void HostServer::flush_after_event(HostTime) { transfer_timer_at.reset(); }

}  // namespace sv::host
