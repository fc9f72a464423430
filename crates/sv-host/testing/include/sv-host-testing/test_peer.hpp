// A client peer made from the protocol and crypto libraries (hello, nonce, commitment check,
// sealing and opening), for tests, fuzzers and benchmarks that talk to a server directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sv-crypto/hash.hpp"
#include "sv-crypto/keys.hpp"
#include "sv-crypto/seal.hpp"
#include "sv-proto/handshake.hpp"
#include "sv-proto/wire.hpp"
#include "sv-host/server.hpp"

namespace sv::host::testing {

inline SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return SocketAddress::v4(a, b, c, d, port);
}

struct TestPeer {
    SocketAddress address;
    std::string name;
    crypto::KeyPair identity = crypto::generate_key_pair();
    crypto::KeyPair ephemeral = crypto::generate_key_pair();
    std::optional<proto::HostHello> host_hello;
    std::optional<crypto::SessionKeys> keys;
    std::optional<crypto::ReplayWindow> window;  // host-to-client
    std::uint64_t send_seq = 0;
    std::optional<Array16> host_nonce;
    Array16 client_nonce{};
    // Everything the host sent to this address, decoded in order.
    std::vector<proto::HandshakeMessage> handshakes;
    std::vector<proto::WireMessage> inbox;
    std::vector<std::uint64_t> inbox_sequences;
    int unopened = 0;  // sealed datagrams that did not open

    TestPeer(SocketAddress a, std::string n = "Phone");

    // A new ephemeral key, and nothing kept of the last handshake.
    void new_ephemeral();

    Bytes hello() const;
    Bytes nonce() const { return nonce(client_nonce); }
    static Bytes nonce(const Array16& n);

    // Derives the session keys from the HostHello, as the client would.
    bool accept(const proto::HostHello& h);

    // The client's check that the revealed nonce is the one committed to.
    bool commitment_holds(const Array16& revealed) const;

    std::string code() const;

    Bytes seal(const proto::WireMessage& m) { return seal_with(m, ++send_seq); }
    Bytes seal_with(const proto::WireMessage& m, std::uint64_t seq) const;

    // A datagram from the host: opened into the inbox, or taken as a handshake message.
    void take(const Bytes& datagram);

    template <class M>
    std::vector<M> received() const {
        std::vector<M> out;
        for (const auto& m : inbox)
            if (auto* x = std::get_if<M>(&m)) out.push_back(*x);
        return out;
    }
    template <class M>
    std::size_t count() const {
        std::size_t n = 0;
        for (const auto& m : inbox) n += std::holds_alternative<M>(m);
        return n;
    }
    template <class M>
    std::size_t handshake_count() const {
        std::size_t n = 0;
        for (const auto& h : handshakes) n += std::holds_alternative<M>(h);
        return n;
    }
    void forget_received();
};

}  // namespace sv::host::testing
