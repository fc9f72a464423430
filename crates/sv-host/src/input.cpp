// The client's input: batches to the InputSink with the paste of a clipboard item the client
// sent earlier, their acknowledgement, the paste settle window, the client's activity and the
// display geometry for the input side.
#include "sv-host/server.hpp"

namespace sv::host {

using namespace std::chrono_literals;

namespace {

// Remote activity ends this long after the client's last activity report.
constexpr Duration ACTIVITY_TIMEOUT = 3s;
// After a paste, input waits this long so that the keys after it act on the pasted item.
constexpr Duration PASTE_SETTLE = 300ms;
// A paste whose item has not arrived is given up after this long.
constexpr Duration PASTE_GIVE_UP = 5s;

// Sequence numbers wrap at 2^32: `seq` is newer than `last` when it lies 1 to 2^31 - 1
// numbers ahead of it.
bool serially_after(std::uint32_t seq, std::uint32_t last) {
    const std::uint32_t ahead = seq - last;
    return ahead != 0 && ahead < 0x80000000u;
}

}  // namespace

bool HostServer::input_sequence_is_new(std::uint32_t seq) const {
    // Before anything is applied in the session, any number but 0 is new.
    if (!input_.input_applied) return seq != 0;
    return serially_after(seq, input_.last_input_sequence);
}

void HostServer::mark_input_applied(std::uint32_t seq) {
    input_.last_input_sequence = seq;
    input_.input_applied = true;
}

// Every event not applied yet goes to the InputSink with the stream geometry, in order, until
// a paste stops the batch (its item has not arrived, or it was just pasted and the rest
// waits for the settle window and the client's resend); the batch is acknowledged up to the
// last event applied.
void HostServer::handle_input_batch(const SocketAddress& from, const proto::InputBatch& batch, HostTime now) {
    if (!io_.input || !io_.input->input_allowed()) return;
    const DisplayGeometry geometry = display_geometry();
    for (std::size_t i = 0; i < batch.events.size(); ++i) {
        const std::uint32_t seq = batch.base_seq + static_cast<std::uint32_t>(i);
        if (!input_sequence_is_new(seq)) continue;
        if (!paste_settle_gate(now)) break;
        const proto::InputEvent& ev = batch.events[i];
        if (const auto* paste = std::get_if<proto::input::Paste>(&ev)) {
            if (!apply_paste(*paste, seq, now)) break;
            continue;
        }
        io_.input->handle_event(ev, geometry);
        mark_input_applied(seq);
        if (const auto* p = std::get_if<proto::input::Pointer>(&ev)) note_client_pointer(seq, p->x, p->y, now);
    }
    proto::HostReport ack;
    ack.echo_time = 0;
    ack.host_time_ns = now.as_nanos();
    ack.bitrate_kbps = stream_.encoder ? feedback_.current_bitrate : 0;
    ack.frames_queued = 0;
    ack.last_input_seq = input_.last_input_sequence;
    ack.input_allowed = true;
    send_message(from, ack);
}

bool HostServer::apply_paste(const proto::input::Paste& paste, std::uint32_t seq, HostTime now) {
    const ReceivedClipboardItem* found = clipboard_.find_received(paste.source, paste.item_id);
    if (found && io_.clipboard) {
        write_client_clipboard(found->item);
        io_.input->paste();
        input_.last_paste_at = now;
        input_.paste_wait.reset();
        mark_input_applied(seq);
        return false;
    }
    if (!found && io_.clipboard && paste.item_id != 0) {
        auto& wait = input_.paste_wait;
        if (!wait || wait->sequence != seq) {
            wait = InputState::PasteWait{seq, now};
            return false;
        }
        if (now < wait->since || elapsed_between(wait->since, now) < PASTE_GIVE_UP) return false;
        log(std::string(text::PASTE_CANCELED));
    }
    // Nothing to paste (no item id, no clipboard, or given up): consumed without effect.
    input_.paste_wait.reset();
    mark_input_applied(seq);
    return true;
}

bool HostServer::paste_settle_gate(HostTime now) {
    if (!input_.last_paste_at) return true;
    if (now < *input_.last_paste_at || elapsed_between(*input_.last_paste_at, now) < PASTE_SETTLE) return false;
    input_.last_paste_at.reset();
    write_held_clipboard_item();
    return true;
}

void HostServer::handle_input_activity(std::uint8_t activity, HostTime now) {
    input_.last_activity_at = now;
    set_remote_activity(activity != 0);
}

void HostServer::handle_input_display_sync() {
    if (!(config_.capability_flags & CAPABILITY_INPUT)) return;
    if (!io_.input || !io_.input->input_allowed()) return;
    io_.input->display_geometry(display_geometry());
}

void HostServer::set_remote_activity(bool active) {
    const bool effective = active && (config_.capability_flags & CAPABILITY_INPUT) && io_.input &&
                           io_.input->input_allowed() && stream_.capture_state;
    if (effective == input_.remote_active) return;
    input_.remote_active = effective;
    queue_event(event::RemoteActivity{effective});
}

void HostServer::reset_input_sequence() {
    input_.last_input_sequence = 0;
    input_.input_applied = false;
}

void HostServer::expire_remote_activity(HostTime now) {
    if (!input_.remote_active) return;
    if (input_.last_activity_at && elapsed_between(*input_.last_activity_at, now) <= ACTIVITY_TIMEOUT) return;
    input_.remote_active = false;
    queue_event(event::RemoteActivity{false});
}

void HostServer::forget_paste() {
    input_.paste_wait.reset();
    input_.last_paste_at.reset();
}

void HostServer::end_remote_activity() {
    if (!input_.remote_active) return;
    input_.remote_active = false;
    queue_event(event::RemoteActivity{false});
}

}  // namespace sv::host
