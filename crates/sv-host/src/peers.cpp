// The peer table, the two handshake answers, the pairing decision and expiry.
#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "sv-host/server.hpp"

namespace sv::host {

using namespace std::chrono_literals;

namespace {

constexpr Duration HELLO_DEADLINE = 30s;
constexpr Duration REQUEST_DEADLINE = 180s;
constexpr Duration DECISION_DEADLINE = 120s;
constexpr Duration IDLE_LIMIT = 20s;
constexpr Duration PENDING_IDLE_LIMIT = 90s;

}  // namespace

PeerEntry* HostServer::peer_at(const SocketAddress& address) {
    auto it = peers_.peers.find(address);
    return it == peers_.peers.end() ? nullptr : &it->second;
}

const PeerEntry* HostServer::find_peer(const SocketAddress& address) const {
    auto it = peers_.peers.find(address);
    return it == peers_.peers.end() ? nullptr : &it->second;
}

PeerHello* HostServer::approved_session_peer() {
    if (!session_.session_peer) return nullptr;
    PeerEntry* entry = peer_at(*session_.session_peer);
    if (!entry || !entry->hello || !entry->hello->approved) return nullptr;
    return &*entry->hello;
}

PeerEntry* HostServer::note_datagram_from(const SocketAddress& from, HostTime now) {
    PeerEntry* entry = peer_at(from);
    if (entry) entry->last_seen = now;
    return entry;
}

sv::expected<std::size_t, crypto::OpenFailure> HostServer::open_from_peer(PeerHello& peer, ByteView body,
                                                                          Bytes& plain) {
    return crypto::open_datagram_into(peer.receive_window, body, plain);
}

void HostServer::note_sealed_message(PeerHello& peer, HostTime now) {
    peer.sealed_seen = true;
    peer.last_sealed_at = now;
}

void HostServer::refill_handshake_credits() {
    peers_.handshake_credits = std::min(peers_.handshake_credits + 2, MAX_HANDSHAKE_CREDITS);
    for (auto it = peers_.paired_credits.begin(); it != peers_.paired_credits.end();) {
        it->second = std::min(it->second + 2, MAX_HANDSHAKE_CREDITS);
        it = it->second == MAX_HANDSHAKE_CREDITS ? peers_.paired_credits.erase(it) : std::next(it);
    }
}

void HostServer::start_accepting() { peers_.accepting = true; }

void HostServer::watch_event_backlog(std::function<std::size_t()> events_waiting) {
    peers_.events_waiting = std::move(events_waiting);
}

bool HostServer::strangers_held_back() const {
    const std::size_t waiting = event_queue_.size() + (peers_.events_waiting ? peers_.events_waiting() : 0);
    return waiting >= STRANGER_EVENT_BACKLOG;
}

void HostServer::close_peer_table() {
    peers_.accepting = false;
    peers_.peers.clear();
    if (peers_.pending_pairing) {
        queue_event(event::PairingWithdrawn{peers_.pending_pairing->request_id});
        peers_.pending_pairing.reset();
    }
}

void HostServer::revoke_approval(const Array32& key) {
    for (auto& [address, entry] : peers_.peers) {
        if (!entry.hello || entry.hello->client_identity_key != key) continue;
        entry.hello->approved = false;
        entry.hello->decision = PeerDecision::None;
    }
}

void HostServer::handle_client_hello(const SocketAddress& from, const proto::ClientHello& hello, HostTime now) {
    if (PeerEntry* entry = peer_at(from)) {
        entry->last_seen = now;
        // A lost HostHello is answered again, byte for byte and without a key agreement.
        if (entry->hello && entry->hello->client_ephemeral_key == hello.client_ephemeral_key) {
            outbox_.push_back(OutgoingDatagram{entry->hello->cached_reply, from});
            return;
        }
    } else {
        if (peers_.peers.size() >= MAX_PEERS) {
            // Evict the oldest entry that is not established; never the session peer. An
            // entry let in as a paired device goes only when no other is left: otherwise
            // hellos from ever new addresses would push a reconnecting device out between its
            // HostHello and its first sealed message.
            // The lowest rank goes: entries not approved before approved ones, then the oldest.
            const SocketAddress* victim = nullptr;
            std::pair<bool, HostTime> victim_rank{};
            for (const auto& [address, candidate] : peers_.peers) {
                if (session_is(address)) continue;
                if (candidate.established()) continue;
                const std::pair rank{candidate.hello && candidate.hello->approved, candidate.last_seen};
                if (!victim || rank < victim_rank) {
                    victim = &address;
                    victim_rank = rank;
                }
            }
            if (!victim) return;
            const SocketAddress evicted = *victim;
            drop_peer(evicted, now);
        }
        peers_.peers[from].last_seen = now;
    }

    // A paired device's hello draws on that device's own budget, everyone else's on the
    // shared one.
    const bool already_paired = io_.paired->is_paired(hello.client_identity_key);
    std::uint32_t& credits =
        already_paired
            ? peers_.paired_credits.try_emplace(hello.client_identity_key, MAX_HANDSHAKE_CREDITS).first->second
            : peers_.handshake_credits;
    if (credits == 0) return;
    --credits;

    // The key agreement comes first: a hello it refuses (a small-order key) is dropped
    // without an answer and without touching the session, a pending request or the entry.
    crypto::KeyPair ephemeral = io_.keys->new_ephemeral_pair();
    const Array16 host_nonce = io_.keys->random_nonce();
    const crypto::TranscriptKeys transcript_keys{hello.client_identity_key, hello.client_ephemeral_key,
                                                 config_.identity.public_key, ephemeral.public_key};
    auto keys =
        crypto::derive_session_keys(transcript_keys, config_.identity.secret, ephemeral.secret, crypto::Role::host);
    ephemeral.secret.clear();
    if (!keys) return;

    if (session_is(from)) disconnect_session(text::REASON_NEW_HANDSHAKE, false, now);
    if (peers_.pending_pairing && peers_.pending_pairing->address == from) {
        queue_event(event::PairingWithdrawn{peers_.pending_pairing->request_id});
        peers_.pending_pairing.reset();
    }

    const Array32 commitment = crypto::commitment(host_nonce, keys->transcript);
    Bytes reply = proto::encode_handshake(
        proto::HostHello{config_.identity.public_key, ephemeral.public_key, already_paired, commitment});

    PeerEntry& entry = peers_.peers[from];
    entry.last_seen = now;
    PeerHello& peer = entry.hello.emplace(keys->client_to_host_key);
    peer.device_name = hello.device_name;
    peer.cached_reply = reply;
    peer.deadline = now + HELLO_DEADLINE;
    peer.client_identity_key = hello.client_identity_key;
    peer.client_ephemeral_key = hello.client_ephemeral_key;
    peer.send_key = keys->host_to_client_key;
    peer.transcript = keys->transcript;
    peer.host_nonce = host_nonce;
    peer.approved = already_paired;
    peer.already_paired = already_paired;
    peer.decision = PeerDecision::None;

    outbox_.push_back(OutgoingDatagram{std::move(reply), from});
}

void HostServer::handle_client_nonce(const SocketAddress& from, const proto::ClientNonce& message, HostTime now) {
    const bool local = config_.is_local ? config_.is_local(from) : false;
    PeerEntry* entry = note_datagram_from(from, now);
    if (!entry || !entry->hello) return;
    PeerHello& peer = *entry->hello;

    const bool had_nonce = peer.nonce_received;
    const PeerDecision old = peer.decision;
    if (!local && !had_nonce && old == PeerDecision::None) peer.decision = PeerDecision::Refused;

    outbox_.push_back(OutgoingDatagram{proto::encode_handshake(proto::HostNonce{peer.host_nonce}), from});
    if (!peer.bound_client_nonce) peer.bound_client_nonce = message.client_nonce;

    if (old != PeerDecision::None) {
        send_message(from, proto::PairingDecision{old == PeerDecision::Allowed});
        return;
    }
    if (had_nonce) return;
    if (!local) {
        send_message(from, proto::PairingDecision{false});
        if (!strangers_held_back()) log(std::string(text::PAIRING_REFUSED_INTERNET));
        return;
    }
    // A request in a paired device's name would only let its answer reach that device.
    if (peer.already_paired) return;
    // The client has seen host_nonce since its first nonce: another one for this hello
    // would let it steer the code. It has to start over with a new hello.
    if (*peer.bound_client_nonce != message.client_nonce) return;

    // Answered, but no request while the front end is far behind; the client's next nonce
    // for this hello may still raise it once the backlog is gone.
    if (strangers_held_back()) return;

    peer.nonce_received = true;
    peer.client_nonce = message.client_nonce;
    const std::string code = crypto::pairing_code(peer.transcript, peer.client_nonce, peer.host_nonce).str();
    const std::string name = peer.device_name;

    if (peers_.pending_pairing) {
        if (peers_.pending_pairing->address == from) return;
        PeerEntry* other = peer_at(peers_.pending_pairing->address);
        if (other && other->hello && other->hello->client_identity_key == peer.client_identity_key) {
            // The same device asks again from another address: the newer request wins.
            other->hello->nonce_received = false;
            queue_event(event::PairingWithdrawn{peers_.pending_pairing->request_id});
            peers_.pending_pairing.reset();
        } else {
            // Another device is waiting; this one is answered but raises no request.
            peer.nonce_received = false;
            return;
        }
    }

    ++peers_.last_request_id;
    peers_.pending_pairing = PendingPairing{from, peer.transcript, peers_.last_request_id};
    peer.deadline = now + REQUEST_DEADLINE;
    log(fmt::format(fmt::runtime(text::PAIRING_REQUEST), name, code));
    queue_event(event::PairingRequest{name, code, peers_.last_request_id});
}

void HostServer::apply_pairing_decision(std::uint64_t request_id, bool allowed, HostTime now) {
    if (!peers_.accepting || !peers_.pending_pairing || peers_.pending_pairing->request_id != request_id) return;
    PeerEntry* entry = peer_at(peers_.pending_pairing->address);
    if (!entry || !entry->hello || entry->hello->transcript != peers_.pending_pairing->transcript) return;
    const std::string name = entry->hello->device_name;
    const Array32 key = entry->hello->client_identity_key;
    peers_.pending_pairing.reset();
    if (!allowed) log(fmt::format(fmt::runtime(text::PAIRING_DECLINED), name));
    std::vector<SocketAddress> addresses;
    for (auto& [address, candidate] : peers_.peers) {
        if (!candidate.hello || candidate.hello->client_identity_key != key) continue;
        // The answer belongs to this request. The same device's other addresses still in
        // their handshake hear it too, but not a peer that already talks to the host or was
        // let in as paired at its hello: anyone can send a hello with a device's public key.
        if (candidate.established() || session_is(address) || candidate.hello->already_paired) continue;
        candidate.hello->approved = allowed;
        candidate.hello->decision = allowed ? PeerDecision::Allowed : PeerDecision::Refused;
        candidate.hello->deadline = now + DECISION_DEADLINE;
        addresses.push_back(address);
    }
    for (const auto& address : addresses) send_message(address, proto::PairingDecision{allowed});
    flush_after_event(now);
}

void HostServer::confirm_pairing(PeerHello& peer, HostTime now) {
    (void)now;
    if (peer.decision != PeerDecision::Allowed) return;
    if (io_.paired->is_paired(peer.client_identity_key)) return;
    const std::string name = io_.paired->name_of(peer.client_identity_key).value_or(peer.device_name);
    io_.paired->add(peer.client_identity_key, name);
    log(fmt::format(fmt::runtime(text::PAIRED), name));
    queue_event(event::Paired{name, peer.client_identity_key});
}

void HostServer::drop_peer(const SocketAddress& address, HostTime now) {
    if (session_is(address)) disconnect_session(text::REASON_CONNECTION_CLOSED, true, now);
    forget_peer(address);
}

void HostServer::forget_peer(const SocketAddress& address) {
    // A request whose entry is gone could never be answered, and while it stays pending no
    // other device could raise one.
    if (peers_.pending_pairing && peers_.pending_pairing->address == address) {
        queue_event(event::PairingWithdrawn{peers_.pending_pairing->request_id});
        peers_.pending_pairing.reset();
    }
    peers_.peers.erase(address);
}

void HostServer::expire_peers(HostTime now) {
    std::vector<SocketAddress> expired;
    for (const auto& [address, entry] : peers_.peers) {
        if (session_is(address)) continue;
        const bool established = entry.established();
        const HostTime reference =
            established && entry.hello->last_sealed_at ? *entry.hello->last_sealed_at : entry.last_seen;
        const bool pending = peers_.pending_pairing && peers_.pending_pairing->address == address;
        const Duration limit = pending ? PENDING_IDLE_LIMIT : IDLE_LIMIT;
        bool expire = elapsed_between(reference, now) > limit;
        if (entry.hello && !established && now > entry.hello->deadline) expire = true;
        if (expire) expired.push_back(address);
    }
    for (const auto& address : expired) drop_peer(address, now);
}

}  // namespace sv::host
