// Construction, the datagram entry point, the sealed intake with its dispatch, the one path by
// which the host's sealed messages leave, and the earliest deadline over the records.
#include "sv-host/server.hpp"

#include <utility>

#include "sv-proto/overloaded.hpp"

namespace sv::host {

// Splits the caller's config between config_ and facts_. Each member moved out of config is read
// by just one of the two, so neither initializer sees a value the other has emptied.
HostServer::HostServer(HostConfig config, HostInterfaces interfaces)
    : config_{std::move(config.is_local), std::move(config.identity), config.platform,
              config.capability_flags,    config.pace_video,          config.adaptive_scale},
      io_(std::move(interfaces)),
      facts_{std::move(config.wake_macs), config.wake_on_lan_on} {
    // handle_client_hello calls io_.keys without a null check, so a caller that supplies no
    // provider must get the system one here.
    if (!io_.keys) io_.keys = std::make_unique<SystemKeyProvider>();
    plain_scratch_.reserve(2048);
    stats_.send_delay_samples.reserve(SEND_DELAY_SAMPLES_MAX);
    // handle_fragment_nack trims the queued indexes to this maximum before it resends, so one
    // request's walk in resend_budgeted fits without growing the buffer.
    pacing_.resend_scratch.reserve(RETRANSMIT_INDEXES_MAX);
    pacing_.key_frames.reserve(KEY_FRAMES_MAX + 1);
    open_transfers();
}

std::unique_ptr<HostServer> new_host_server(HostConfig config, HostInterfaces interfaces) {
    return std::make_unique<HostServer>(std::move(config), std::move(interfaces));
}

// Gives the earliest of the four records' deadlines, or nothing when none of them has one set.
// With deadlines of none, 30 ms, 10 ms and none, 30 ms is taken first, then replaced by 10 ms.
std::optional<HostTime> HostServer::earliest_deadline() const {
    std::optional<HostTime> earliest;
    for (const auto& d : {timers_.deadline(), pacing_.deadline(), transfers_.deadline(), stream_.deadline()}) {
        if (d && (!earliest || *d < *earliest)) earliest = d;
    }
    return earliest;
}

// Until start_accepting has run, and again after close_peer_table, a datagram is dropped before it
// can touch a timer or a peer entry. After that it is either sealed or a handshake message; one
// that decodes as neither changes no peer.
void HostServer::handle_datagram(const SocketAddress& from, ByteView data, HostTime now) {
    if (!peers_.accepting) return;
    arm_policy_timer(now);
    if (proto::is_sealed_datagram(data)) {
        // The four leading bytes that mark a sealed datagram are cut off here, so the size check
        // and the opening in sealed_intake count from the body alone.
        sealed_intake(from, data.subspan(4), now);
    } else if (auto message = proto::decode_handshake(data)) {
        if (auto* hello = std::get_if<proto::ClientHello>(&*message)) {
            handle_client_hello(from, *hello, now);
        } else if (auto* nonce = std::get_if<proto::ClientNonce>(&*message)) {
            handle_client_nonce(from, *nonce, now);
        }
        // HostHello, HostNonce, HandshakeByte: the host never answers them.
    }
    // The early returns in the handlers leave only those handlers, so this also runs after a
    // datagram that was refused or ignored.
    flush_after_event(now);
}

// Takes a sealed body through opening, decoding, pairing confirmation and the approval check, in
// that order, and stops at the first step that fails. Any datagram from a known address renews
// last_seen, but only one that opens and decodes renews last_sealed_at, the time by which
// expire_peers judges an established peer.
void HostServer::sealed_intake(const SocketAddress& from, ByteView body, HostTime now) {
    PeerEntry* entry = note_datagram_from(from, now);
    if (!entry || !entry->hello) return;
    PeerHello& peer = *entry->hello;
    // This has to come before the resize below: the sizes are unsigned, so a body shorter than the
    // sequence and tag together would wrap round to a huge length.
    if (body.size() < crypto::SEALED_BODY_MIN) return;
    plain_scratch_.resize(body.size() - crypto::SEQUENCE_BYTES - crypto::TAG_BYTES);
    const auto opened = open_from_peer(peer, body, plain_scratch_);
    if (!opened) {
        count_refused_sealed(opened.error());
        return;
    }
    // Decodes only as many bytes as the opening reported, not the whole scratch buffer, which is
    // shared with send_message.
    auto message = proto::decode_message(ByteView(plain_scratch_.data(), *opened));
    if (!message) return;
    note_sealed_message(peer, now);
    // An allowed device is written to the paired store here, at its first message that opens and
    // decodes, not when the user decides. For a peer whose decision is not Allowed the call does
    // nothing.
    confirm_pairing(peer, now);
    // Approval is tested only now, so an unapproved peer's message still counts as sealed traffic
    // but reaches no handler.
    if (!peer.approved) return;
    dispatch(from, peer, *message, now);
}

// The caller has already checked approval. A session-only kind from another approved peer is
// dropped without an answer, except that a file offer is noted on that peer.
void HostServer::dispatch(const SocketAddress& from, PeerHello& peer, proto::WireMessage& message, HostTime now) {
    // Any approved peer may ask for a stream, acknowledge a clipboard item or ping; everything
    // else is taken only from the session peer. Every kind has its line here: a kind added to
    // WireMessage without one does not compile.
    const bool from_session = session_is(from);
    std::visit(proto::Overloaded{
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
                       // The transfer handler takes the whole variant, not the alternative, so the
                       // four file kinds share one entry point and are told apart there.
                       if (from_session)
                           handle_transfer_message(message, now);
                       else
                           note_offer_outside_stream(peer);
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
                       if (from_session) handle_input_activity(m.activity, now);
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

// Seals one message for a known peer and places it in the outbox. Without an entry or a finished
// hello there is no key to seal with, so the message is dropped.
void HostServer::send_message(const SocketAddress& to, const proto::WireMessage& message) {
    PeerEntry* entry = peer_at(to);
    if (!entry || !entry->hello) return;
    PeerHello& peer = *entry->hello;
    // A peer that is not approved may still be told the pairing decision; that is how
    // handle_client_nonce and apply_pairing_decision deliver a refusal.
    if (!peer.approved && !std::holds_alternative<proto::PairingDecision>(message)) return;
    proto::encode_message_into(plain_scratch_, message);
    // The number is drawn after the checks, so a dropped message uses none up. Video fragments and
    // resends are sealed with the same key and draw on this same counter; a separate one here
    // would repeat their sequence numbers.
    const std::uint64_t sequence = peer.send_counter.next();
    Bytes& out = outbox_.push_sized(plain_scratch_.size() + crypto::SEALED_OVERHEAD, to);
    crypto::seal_datagram_into(peer.send_key, sequence, plain_scratch_, out);
}

}  // namespace sv::host
