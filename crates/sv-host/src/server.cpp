// Construction, the datagram entry point, the sealed intake with its dispatch table, and
// the one path by which the host's sealed messages leave.
#include <cstring>
#include <utility>

#include "sv-host/server.hpp"
#include "sv-proto/overloaded.hpp"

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
    // Any approved peer may ask for a stream, acknowledge a clipboard item or ping; everything
    // else is taken only from the session peer. Every kind has its line here: a kind added to
    // WireMessage without one does not compile.
    const bool from_session = session_is(from);
    std::visit(
        proto::Overloaded{
            [&](const proto::StreamRequest& m) { handle_stream_request(from, m, now); },
            [&](const proto::ClipboardAck& m) { handle_clipboard_ack(m.item_id); },
            [&](const proto::Ping&) { send_message(from, proto::Pong{}); },

            [&](const proto::ReceiverReport& m) {
                if (from_session) handle_client_feedback(from, m, now);
            },
            [&](const proto::Goodbye&) {
                if (from_session) disconnect_session(text::REASON_CLIENT_DISCONNECTED, true, now);
            },
            [&](const proto::InputBatch& m) {
                if (from_session) handle_input_batch(from, m, now);
            },
            [&](const proto::ClipboardChunk& m) {
                if (from_session) handle_clipboard_chunk(from, m, now);
            },
            [&](const proto::SelectDisplay& m) {
                if (from_session) handle_select_display(m.display_id, now);
            },
            [&](const proto::AudioEnable& m) {
                if (from_session) handle_audio_enable(m.enabled);
            },
            [&](const proto::SessionFlag& m) {
                if (from_session) handle_session_flag(m.value);
            },
            [&](const proto::FileOffer&) {
                if (from_session) handle_transfer_message(message, now);
            },
            [&](const proto::FileChunk&) {
                if (from_session) handle_transfer_message(message, now);
            },
            [&](const proto::FileStatus&) {
                if (from_session) handle_transfer_message(message, now);
            },
            [&](const proto::FileEnd&) {
                if (from_session) handle_transfer_message(message, now);
            },
            [&](const proto::CursorShapeRequest& m) {
                if (from_session) handle_cursor_shape_request(m.shape_id, now);
            },
            [&](const proto::MissingFragments& m) {
                if (from_session) handle_fragment_nack(m.frame_number, m.indices, now);
            },
            [&](const proto::InputActivity& m) {
                if (!from_session) return;
                last_activity_at = now;
                set_remote_activity(m.activity != 0);
            },
            [&](const proto::InputDisplaySync&) {
                if (from_session) handle_input_display_sync();
            },
            [&](const proto::FrameFeedback& m) {
                if (from_session) handle_frame_feedback(m.value);
            },

            // The host's own kinds, and the kind neither side sends: dropped.
            [](const proto::VideoFragment&) {},
            [](const proto::StreamFormat&) {},
            [](const proto::HostReport&) {},
            [](const proto::PairingDecision&) {},
            [](const proto::DisplayList&) {},
            [](const proto::AudioPacket&) {},
            [](const proto::HostFacts&) {},
            [](const proto::CursorUpdate&) {},
            [](const proto::CursorShapeChunk&) {},
            [](const proto::Pong&) {},
            [](const proto::IgnoredMessage&) {},
        },
        message);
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
