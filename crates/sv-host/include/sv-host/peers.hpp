// The peer table and pairing: one entry per remote address, the handshake state of each, the
// one pairing request waiting for the user, and the budget of handshakes. Written only by
// peers.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "sv-crypto/keys.hpp"
#include "sv-crypto/seal.hpp"
#include "sv-host/address.hpp"
#include "sv-host/interfaces.hpp"
#include "sv-host/time.hpp"

namespace sv::host {

// The pairing decision of a peer: refused (by the user, or because the address is outside the
// local network), allowed by the user, or none yet.
enum class PeerDecision : std::uint8_t { Refused = 0, Allowed = 1, None = 2 };

// What a completed hello leaves in a peer entry.
struct PeerHello {
    PeerHello(const crypto::SecretKey& receive_key) : receive_window(receive_key) {}

    std::string device_name;
    Bytes cached_reply;                      // the HostHello datagram sent for this hello
    HostTime deadline;                       // when a peer that is not established expires
    std::optional<HostTime> last_sealed_at;  // last sealed message that opened and decoded
    crypto::ReplayWindow receive_window;     // client-to-host key and its replay window
    Array32 client_identity_key{};
    Array32 client_ephemeral_key{};
    crypto::SecretKey send_key;        // host-to-client key
    crypto::SendCounter send_counter;  // the first sealed datagram carries 1
    Array32 transcript{};
    Array16 host_nonce{};
    bool approved = false;
    // What the HostHello told the client. Such a client skips the nonce exchange, so a
    // ClientNonce after it comes from someone who only knows the device's public key.
    bool already_paired = false;
    bool nonce_received = false;
    Array16 client_nonce{};
    // The client nonce that this hello's first HostNonce answered. Once the client has seen
    // host_nonce it must not pick another nonce for the same hello: that would let it choose
    // the code the host shows.
    std::optional<Array16> bound_client_nonce;
    bool sealed_seen = false;
    PeerDecision decision = PeerDecision::None;
    // A file offer came while this connection was not the stream's, and the log said so.
    bool told_offer_outside_stream = false;
};

// One remote address: a placeholder (only last_seen) or a completed hello.
struct PeerEntry {
    HostTime last_seen;
    std::optional<PeerHello> hello;

    bool is_placeholder() const noexcept { return !hello.has_value(); }
    bool established() const noexcept { return hello && hello->approved && hello->sealed_seen; }
};

// The one pairing request waiting for the user.
struct PendingPairing {
    SocketAddress address;
    Array32 transcript{};
    std::uint64_t request_id = 0;
};

inline constexpr std::size_t MAX_PEERS = 16;
inline constexpr std::uint32_t MAX_HANDSHAKE_CREDITS = 20;
// While this many events wait for a front end that has fallen behind, a stranger's handshake
// raises no pairing request and no refusal line: at the credit limit one address adds 60
// events a second, which would otherwise grow without bound. The session's own events are
// never held back.
inline constexpr std::size_t STRANGER_EVENT_BACKLOG = 256;

using PeerTable = std::unordered_map<SocketAddress, PeerEntry, KeyedAddressHash>;

struct PeerState {
    PeerTable peers;  // at most MAX_PEERS
    std::optional<PendingPairing> pending_pairing;
    std::uint64_t last_request_id = 0;  // the first pairing request gets id 1
    // The key agreements left to hellos whose identity key is not a paired device's.
    std::uint32_t handshake_credits = MAX_HANDSHAKE_CREDITS;
    // Per paired device's identity key, what is left of its own budget (as large as the
    // shared one and refilled alike; a key back at the full budget is not kept). So however
    // many hellos strangers send, the user's own devices still reconnect; someone who sends
    // hellos under a paired device's public key (it travels in clear) spends only that
    // key's budget.
    std::map<Array32, std::uint32_t> paired_credits;
    bool accepting = true;
    // How many events already wait beyond the server's own queue (none known when empty).
    std::function<std::size_t()> events_waiting;
};

}  // namespace sv::host
