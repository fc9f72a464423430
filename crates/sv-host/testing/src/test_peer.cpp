/*
 * Plays the client end of the handshake and of the sealed channel for the host's tests. Datagrams
 * from the host enter through take(), which hands a HostHello to accept() to derive the session
 * keys and the receive window, and stores a HostNonce for code(). Opened messages collect in the
 * inbox with their sequence numbers alongside. new_ephemeral() drops the connection's state so
 * that the same identity can shake hands again.
 */
#include "sv-host-testing/test_peer.hpp"

#include <utility>

namespace sv::host::testing {

TestPeer::TestPeer(SocketAddress a, std::string n) : address(a), name(std::move(n)) {
    crypto::fill_random(client_nonce);
}

// The identity, client_nonce and everything already received stay. Until accept() succeeds again,
// sealed datagrams only raise the unopened count.
void TestPeer::new_ephemeral() {
    ephemeral = crypto::generate_key_pair();
    keys.reset();
    window.reset();
    host_hello.reset();
    host_nonce.reset();
    send_seq = 0;
}

Bytes TestPeer::hello() const {
    return proto::encode_handshake(proto::ClientHello{identity.public_key, ephemeral.public_key, name});
}

Bytes TestPeer::nonce(const Array16& n) { return proto::encode_handshake(proto::ClientNonce{n}); }

bool TestPeer::accept(const proto::HostHello& h) {
    host_hello = h;
    const crypto::TranscriptKeys tk{identity.public_key, ephemeral.public_key, h.host_identity_key,
                                    h.host_ephemeral_key};
    keys = crypto::derive_session_keys(tk, identity.secret, ephemeral.secret, crypto::Role::client);
    if (!keys) return false;
    window.emplace(keys->host_to_client_key);
    send_seq = 0;
    return true;
}

bool TestPeer::commitment_holds(const Array16& revealed) const {
    return host_hello && keys && crypto::commitment(revealed, keys->transcript) == host_hello->commitment;
}

// Call this only after accept() has succeeded and a HostNonce has arrived: both optionals are
// dereferenced.
std::string TestPeer::code() const { return crypto::pairing_code(keys->transcript, client_nonce, *host_nonce).str(); }

Bytes TestPeer::seal_with(const proto::WireMessage& m, std::uint64_t seq) const {
    return crypto::seal_datagram(keys->client_to_host_key, seq, proto::encode_message(m));
}

void TestPeer::take(const Bytes& datagram) {
    if (proto::is_sealed_datagram(datagram)) {
        if (!window) {
            ++unopened;
            return;
        }
        auto plain = crypto::open_datagram(*window, ByteView(datagram).subspan(4));
        if (!plain) {
            ++unopened;
            return;
        }
        auto m = proto::decode_message(*plain);
        if (!m) {
            ++unopened;
            return;
        }
        inbox.push_back(std::move(*m));
        // The big-endian sequence number follows the 4-byte prefix. It is pushed together with the
        // message so that both vectors share their indexes.
        inbox_sequences.push_back(proto::load_u64_be(datagram.data() + 4));
        return;
    }
    if (auto h = proto::decode_handshake(datagram)) {
        if (auto* hh = std::get_if<proto::HostHello>(&*h)) accept(*hh);
        if (auto* hn = std::get_if<proto::HostNonce>(&*h)) host_nonce = hn->host_nonce;
        handshakes.push_back(std::move(*h));
    }
}

void TestPeer::forget_received() {
    inbox.clear();
    inbox_sequences.clear();
    handshakes.clear();
}

}  // namespace sv::host::testing
