// The video path into and out of the encoder, client feedback, the tick, and the session
// services (input, cursor, activity, audio, host facts, clipboard and files).
//
// Pacing with its token bucket, the sent-frame stores and retransmission, bitrate and
// parity control, the resolution ladder and liveness, the paste gate, cursor shapes, the
// Opus stream, the clipboard channel and the transfer engine are not in the server yet: the
// operations below that belong to them do what is correct without them (nothing, or the
// direct form named at each one).
#include <algorithm>

#include "sv-host/server.hpp"

namespace sv::host {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- video path

void HostServer::submit_captured_frame(capture::CaptureFrame frame, std::uint64_t capture_time_ns, HostTime now) {
    last_frame_at = now;
    repeat_countdown = 3;
    const std::uint32_t w = frame.width();
    const std::uint32_t h = frame.height();
    held_frame = HeldFrame{std::move(frame), w, h, capture_time_ns};
    frame_pending = !submit_captured_frame_core(capture_time_ns, now);
}

bool HostServer::submit_captured_frame_core(std::uint64_t frame_time_ns, HostTime now) {
    if (!session_peer || paused || !encoder || !held_frame || !encoder_config) return false;
    if (held_frame->width != encoder_config->width || held_frame->height != encoder_config->height) return false;
    std::uint8_t mode = capture::SUBMIT_NORMAL;
    if (force_keyframe) {
        mode = capture::SUBMIT_KEYFRAME_SERVER;
        last_forced_keyframe_at = now;
    } else if (keyframe_requested) {
        mode = capture::SUBMIT_KEYFRAME_CLIENT;
        last_forced_keyframe_at = now;
    }
    // (back-pressure against the send window joins the normal mode here)
    const auto outcome =
        encoder->submit_frame(held_frame->frame, held_frame->width, held_frame->height, frame_time_ns, mode);
    if (outcome == capture::SubmitOutcome::NotTaken) return false;
    force_keyframe = false;
    keyframe_requested = false;
    return true;
}

void HostServer::submit_encoded_frame(std::uint64_t generation, proto::DeliveredFrame frame, HostTime now) {
    if (generation != encoder_generation || !encoder) return;
    queue_encoded_frame(std::move(frame), now);
}

// Until the pacing pump lives here, fragments are sealed straight into the outbox in order.
void HostServer::queue_encoded_frame(proto::DeliveredFrame frame, HostTime now) {
    (void)now;
    PeerHello* peer = approved_session_peer();
    if (!peer) return;
    if (!frame_extras) {
        frame.extra.reset();
        frame.extra_flag = false;
    }
    next_frame_number = frame.frame_number + 1;
    if (!proto::packetize_frame_into(frame, parity_group_size, fragment_batch_)) return;
    if (frame.keyframe) {
        ++keyframes_queued;
    } else if (frame.extra) {
        ++extra_frames_queued;
    }
    for (std::size_t i = 0; i < fragment_batch_.size(); ++i) {
        const ByteView message = fragment_batch_.message(i);
        Bytes datagram(message.size() + crypto::SEALED_OVERHEAD);
        crypto::seal_datagram_into(peer->send_key, peer->send_counter.next(), message, datagram);
        bytes_sent += datagram.size();
        wire_bytes_sent += fragment_batch_.payload(i).size() + proto::FRAGMENT_OVERHEAD;
        outbox.push_back(OutgoingDatagram{std::move(datagram), *session_peer});
    }
    ++frames_queued;
}

// ---------------------------------------------------------------- feedback

void HostServer::handle_client_feedback(const SocketAddress& from, const proto::ReceiverReport& report, HostTime now) {
    last_feedback_at = now;
    // (loss, parity, keyframe-rate and bitrate control join here)
    proto::HostReport answer;
    answer.echo_time = report.client_time;
    answer.host_time_ns = now.as_nanos();
    answer.bitrate_kbps = encoder ? current_bitrate : 0;
    answer.frames_queued = static_cast<std::uint8_t>(std::min<std::uint32_t>(frames_queued, 255));
    answer.last_input_seq = last_input_sequence;
    answer.input_allowed = io.input && io.input->input_allowed();
    send_message(from, answer);
}

// Without the sent-frame stores nothing can be resent.
void HostServer::handle_fragment_nack(std::uint32_t, const std::vector<std::uint16_t>&, HostTime) {}

// ---------------------------------------------------------------- tick

void HostServer::tick(HostTime now) {
    if (policy_timer && now >= *policy_timer) {
        policy_timer = *policy_timer + 100ms;
        if (*policy_timer <= now) policy_timer = now + 100ms;
        ++policy_steps;
        handshake_credits = std::min(handshake_credits + 2, MAX_HANDSHAKE_CREDITS);
        shape_resend_budget = std::min<std::int64_t>(shape_resend_budget + 8000, 80000);
        if (policy_steps % 10 == 0) {
            // A failed capture or encoder start is retried once a second.
            if (session_peer && (!capture_state || !encoder)) {
                capture_retry_at.reset();
                reconfigure_stream(now);
            }
            expire_peers(now);
        }
        // (the retransmit budget, the paste gate, the resolution ladder, remote-activity
        // timeout, clipboard resends, cursor repeats, liveness, frame repeats and statistics
        // join the policy step here)
    }
    flush_after_event(now);
}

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
