// The client's input: batches to the InputSink, their acknowledgement, the client's activity
// and the display geometry for the input side.
#include "sv-host/server.hpp"

namespace sv::host {

using namespace std::chrono_literals;

namespace {

// Remote activity ends this long after the client's last activity report.
constexpr Duration ACTIVITY_TIMEOUT = 3s;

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

// Every event not applied yet goes to the InputSink with the stream geometry, and the batch
// is acknowledged. No client clipboard item can have arrived yet, so a Paste event is
// consumed without effect.
void HostServer::handle_input_batch(const SocketAddress& from, const proto::InputBatch& batch, HostTime now) {
    if (!io_.input || !io_.input->input_allowed()) return;
    const DisplayGeometry geometry = display_geometry();
    for (std::size_t i = 0; i < batch.events.size(); ++i) {
        const std::uint32_t seq = batch.base_seq + static_cast<std::uint32_t>(i);
        if (!input_sequence_is_new(seq)) continue;
        const proto::InputEvent& ev = batch.events[i];
        if (!std::holds_alternative<proto::input::Paste>(ev)) {
            io_.input->handle_event(ev, geometry);
            if (const auto* p = std::get_if<proto::input::Pointer>(&ev)) note_client_pointer(seq, p->x, p->y, now);
        }
        mark_input_applied(seq);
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
