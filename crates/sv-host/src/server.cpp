// Construction, the datagram entry point, the sealed intake with its dispatch table, and
// the one path by which the host's sealed messages leave.
#include <cstring>
#include <utility>

#include "sv-host/server.hpp"

namespace sv::host {

using namespace std::chrono_literals;

HostServer::HostServer(HostConfig config, HostInterfaces interfaces)
    : is_local(std::move(config.is_local)),
      identity(std::move(config.identity)),
      platform(config.platform),
      capability_flags(config.capability_flags),
      pace_video(config.pace_video),
      adaptive_scale(config.adaptive_scale),
      io(std::move(interfaces)),
      wake_macs(std::move(config.wake_macs)),
      wake_on_lan_on(config.wake_on_lan_on) {
    if (!io.keys) io.keys = std::make_unique<SystemKeyProvider>();
    plain_scratch_.reserve(2048);
    send_delay_samples.reserve(SEND_DELAY_SAMPLES_MAX);
    resend_scratch_.reserve(RETRANSMIT_INDEXES_MAX);
    key_frames.reserve(KEY_FRAMES_MAX + 1);
}

std::unique_ptr<HostServer> new_host_server(HostConfig config, HostInterfaces interfaces) {
    return std::make_unique<HostServer>(std::move(config), std::move(interfaces));
}

PeerEntry* HostServer::find_peer(const SocketAddress& address) {
    auto it = peers.find(address);
    return it == peers.end() ? nullptr : &it->second;
}

PeerHello* HostServer::approved_session_peer() {
    if (!session_peer) return nullptr;
    PeerEntry* entry = find_peer(*session_peer);
    if (!entry || !entry->hello || !entry->hello->approved) return nullptr;
    return &*entry->hello;
}

DisplayGeometry HostServer::display_geometry() const {
    if (!capture_state) return {};
    return {capture_state->display_id, capture_state->display_width, capture_state->display_height};
}

std::optional<HostTime> HostServer::earliest_deadline() const {
    std::optional<HostTime> earliest;
    for (const auto& d : {policy_timer, next_pump_at, transfer_timer_at}) {
        if (d && (!earliest || *d < *earliest)) earliest = d;
    }
    return earliest;
}

void HostServer::handle_datagram(const SocketAddress& from, ByteView data, HostTime now) {
    if (!accepting) return;
    if (!policy_timer) policy_timer = now + 100ms;
    if (proto::is_sealed_datagram(data)) {
        sealed_intake(from, data.subspan(4), now);
    } else if (auto message = proto::decode_handshake(data)) {
        if (auto* hello = std::get_if<proto::ClientHello>(&*message)) {
            handle_client_hello(from, *hello, now);
        } else if (auto* nonce = std::get_if<proto::ClientNonce>(&*message)) {
            handle_client_nonce(from, *nonce, now);
        }
        // HostHello, HostNonce, HandshakeByte: the host never answers them.
    }
    flush_after_event(now);
}

void HostServer::sealed_intake(const SocketAddress& from, ByteView body, HostTime now) {
    PeerEntry* entry = find_peer(from);
    if (!entry) return;
    entry->last_seen = now;
    if (!entry->hello) return;
    PeerHello& peer = *entry->hello;
    if (body.size() < crypto::SEALED_BODY_MIN) return;
    plain_scratch_.resize(body.size() - crypto::SEQUENCE_BYTES - crypto::TAG_BYTES);
    const auto opened = crypto::open_datagram_into(peer.receive_window, body, plain_scratch_);
    if (!opened) return;
    auto message = proto::decode_message(ByteView(plain_scratch_.data(), *opened));
    if (!message) return;
    peer.sealed_seen = true;
    peer.last_sealed_at = now;
    confirm_pairing(peer, now);
    if (!peer.approved) return;
    dispatch(from, peer, *message, now);
}

void HostServer::dispatch(const SocketAddress& from, PeerHello& peer, proto::WireMessage& message, HostTime now) {
    (void)peer;
    const std::uint8_t code = proto::message_code(message);
    // Any approved peer may ask for a stream, acknowledge a clipboard item or ping.
    switch (code) {
        case 2:
            handle_stream_request(from, std::get<proto::StreamRequest>(message), now);
            return;
        case 10:
            handle_clipboard_ack(std::get<proto::ClipboardAck>(message).item_id);
            return;
        case 25:
            send_message(from, proto::Pong{});
            return;
        default:
            break;
    }
    // Everything else only from the session peer.
    if (!session_is(from)) return;
    switch (code) {
        case 4:
            handle_client_feedback(from, std::get<proto::ReceiverReport>(message), now);
            break;
        case 6:
            disconnect_session(text::REASON_CLIENT_DISCONNECTED, true, now);
            break;
        case 7:
            handle_input_batch(from, std::get<proto::InputBatch>(message), now);
            break;
        case 9:
            handle_clipboard_chunk(from, std::get<proto::ClipboardChunk>(message), now);
            break;
        case 12:
            handle_select_display(std::get<proto::SelectDisplay>(message).display_id, now);
            break;
        case 14:
            handle_audio_enable(std::get<proto::AudioEnable>(message).enabled);
            break;
        case 16:
            handle_session_flag(std::get<proto::SessionFlag>(message).value);
            break;
        case 17:
        case 18:
        case 19:
        case 20:
            handle_transfer_message(message, now);
            break;
        case 23:
            handle_cursor_shape_request(std::get<proto::CursorShapeRequest>(message).shape_id, now);
            break;
        case 24: {
            const auto& missing = std::get<proto::MissingFragments>(message);
            handle_fragment_nack(missing.frame_number, missing.indices, now);
            break;
        }
        case 27:
            last_activity_at = now;
            set_remote_activity(std::get<proto::InputActivity>(message).activity != 0);
            break;
        case 29:
            handle_input_display_sync();
            break;
        case 30:
            handle_frame_feedback(std::get<proto::FrameFeedback>(message).value);
            break;
        default:
            // Host-to-client codes (1, 3, 5, 8, 11, 13, 15, 21, 22, 26) and 28: dropped.
            break;
    }
}

void HostServer::handle_select_display(std::uint32_t display_id, HostTime now) {
    if (capture_state && capture_state->display_id == display_id) return;
    selected_display = display_id;
    capture_retry_at.reset();
    reconfigure_stream(now);
}

void HostServer::handle_audio_enable(bool enabled) {
    const bool want = enabled && io.audio != nullptr;
    if (want == audio_on) return;
    audio_on = want;
    if (io.audio) io.audio->set_enabled(want);
    // The pending samples of the audio encoder are emptied and its state reset here once the
    // server holds one.
}

void HostServer::handle_session_flag(bool value) {
    if (!(capability_flags & CAPABILITY_CLIENT_FLAG)) return;
    if (value == client_flag) return;
    client_flag = value;
    queue_event(event::ClientFlag{value});
    send_host_info();
}

void HostServer::handle_input_display_sync() {
    if (!(capability_flags & CAPABILITY_INPUT)) return;
    if (!io.input || !io.input->input_allowed()) return;
    io.input->display_geometry(display_geometry());
}

void HostServer::handle_frame_feedback(std::uint32_t value) {
    if (frame_extras && encoder) encoder->frame_feedback(value);
}

void HostServer::send_message(const SocketAddress& to, const proto::WireMessage& message) {
    PeerEntry* entry = find_peer(to);
    if (!entry || !entry->hello) return;
    PeerHello& peer = *entry->hello;
    if (!peer.approved && !std::holds_alternative<proto::PairingDecision>(message)) return;
    proto::encode_message_into(plain_scratch_, message);
    const std::uint64_t sequence = peer.send_counter.next();
    Bytes& out = outbox.push_sized(plain_scratch_.size() + crypto::SEALED_OVERHEAD, to);
    crypto::seal_datagram_into(peer.send_key, sequence, plain_scratch_, out);
}

void HostServer::send_goodbye_thrice() {
    for (int i = 0; i < 3 && session_peer; ++i) send_message(*session_peer, proto::Goodbye{});
}

}  // namespace sv::host
