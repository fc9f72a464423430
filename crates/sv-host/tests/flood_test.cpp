// Datagrams a stranger can send: random, truncated and forged datagrams of every kind from
// many addresses must not crash the host, grow its state without bound, or touch state
// they should not; afterwards the host still answers a fresh handshake.
#include <random>
#include <thread>

#include "harness.hpp"
#include "sv-host/handle.hpp"

namespace sv::host::testing {
namespace {

class Flooder {
public:
    explicit Flooder(std::uint32_t seed) : rng_(seed) {}

    std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
    Bytes random_bytes(std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(below(256));
        return b;
    }
    Array32 random_key() {
        Array32 k{};
        for (auto& x : k) x = static_cast<std::uint8_t>(below(256));
        if (below(16) == 0) k = Array32{};  // now and then a small-order key
        return k;
    }

    SocketAddress address() {
        const std::uint32_t i = below(120);
        if (i < 60) return v4(192, 168, static_cast<std::uint8_t>(i / 8), static_cast<std::uint8_t>(i), 4000 + i % 3);
        if (i < 80) return v4(8, 8, static_cast<std::uint8_t>(i), 8, 53);
        std::array<std::uint8_t, 16> b{};
        b[0] = i < 100 ? 0xFE : 0x20;
        b[1] = i < 100 ? 0x80 : 0x01;
        b[15] = static_cast<std::uint8_t>(i);
        return SocketAddress::v6(b, 5000, 0, i < 100 ? 2 : 0);
    }

    // One datagram of some kind a stranger might send.
    Bytes datagram() {
        switch (below(8)) {
            case 0:
                return random_bytes(below(120));
            case 1: {
                Bytes b{'T', 'L', 2, static_cast<std::uint8_t>(0x20 + below(0x12))};
                const Bytes tail = random_bytes(below(120));
                b.insert(b.end(), tail.begin(), tail.end());
                return b;
            }
            case 2: {
                Bytes hello = proto::encode_handshake(proto::ClientHello{random_key(), random_key(), "flood"});
                if (below(3) == 0) hello.resize(below(static_cast<std::uint32_t>(hello.size())));
                return hello;
            }
            case 3: {
                Array16 n{};
                for (auto& x : n) x = static_cast<std::uint8_t>(below(256));
                return proto::encode_handshake(proto::ClientNonce{n});
            }
            case 4: {
                Bytes b{'T', 'L', 2, 0x30};
                const Bytes body = random_bytes(below(200));
                b.insert(b.end(), body.begin(), body.end());
                return b;
            }
            case 5:
                return proto::encode_handshake(proto::HostHello{random_key(), random_key(), true, random_key()});
            case 6:
                return proto::encode_handshake(proto::HostNonce{});
            default:
                return proto::encode_handshake(proto::HandshakeByte{static_cast<std::uint8_t>(below(256))});
        }
    }

private:
    std::mt19937 rng_;
};

TEST(Flood, AtServerLevelLeavesTheSessionIntactAndTheHostAnswering) {
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        Harness h;
        TestPeer session(v4(192, 168, 50, 1, 7000));
        h.start_session(session);
        // Three genuine packets of the session: the first delivered, two kept back.
        std::vector<Bytes> genuine;
        for (int i = 0; i < 3; ++i) genuine.push_back(session.seal(proto::Ping{}));
        h.deliver(session, genuine[0]);
        const auto pongs = session.count<proto::Pong>();

        Flooder f(seed);
        for (int i = 0; i < 6000; ++i) {
            h.advance(std::chrono::microseconds(f.below(4000)));
            const auto kind = f.below(10);
            if (kind == 0) {
                // From the session's own address: a replay of the delivered packet, or a copy of
                // one kept back with one bit flipped (sequence, ciphertext or tag).
                Bytes copy = genuine[f.below(3)];
                if (copy != genuine[0]) copy[4 + f.below(static_cast<std::uint32_t>(copy.size() - 4))] ^= 0x10;
                h.deliver(session.address, copy);
            } else {
                h.deliver(f.address(), f.datagram());
            }
            ASSERT_LE(h.server->peers().peers.size(), MAX_PEERS);
            ASSERT_LE(h.server->peers().handshake_credits, MAX_HANDSHAKE_CREDITS);
            ASSERT_TRUE(h.server->outbox().empty());
            ASSERT_TRUE(h.server->event_queue().empty());
            h.sent.clear();
        }
        // The session and its keys are untouched: the forged and replayed copies did nothing.
        EXPECT_TRUE(h.server->session_is(session.address)) << seed;
        ASSERT_TRUE(h.entry(session));
        EXPECT_TRUE(h.entry(session)->established());
        EXPECT_EQ(session.count<proto::Pong>(), pongs);
        h.deliver(session, genuine[2]);
        h.deliver(session, genuine[1]);  // out of order, still inside the window
        EXPECT_EQ(session.count<proto::Pong>(), pongs + 2);
        EXPECT_TRUE(h.events_of<event::Disconnected>().empty());

        // A fresh client is answered once the credits have refilled.
        h.advance(2s);
        h.tick();
        TestPeer fresh(v4(192, 168, 60, 1, 9000));
        h.add(fresh);
        h.deliver(fresh, fresh.hello());
        EXPECT_EQ(fresh.handshake_count<proto::HostHello>(), 1u) << seed;
        EXPECT_TRUE(fresh.keys);
    }
}

TEST(Flood, HellosFromManyAddressesNeverGrowTheTableOrSpendMoreThanTheCredits) {
    Harness h;
    Flooder f(9);
    int answered = 0;
    // One second of hellos from new addresses, 50 per policy step.
    for (int step = 0; step < 10; ++step) {
        for (int i = 0; i < 50; ++i) {
            const auto a = v4(10, static_cast<std::uint8_t>(step), static_cast<std::uint8_t>(i), 1, 4000);
            h.deliver(a, proto::encode_handshake(proto::ClientHello{f.random_key(), f.random_key(), "n"}));
            answered += static_cast<int>(h.sent.size());
            h.sent.clear();
            ASSERT_LE(h.server->peers().peers.size(), MAX_PEERS);
        }
        h.advance(100ms);
        h.tick();
    }
    // 20 at the start, then at most 2 per policy step (nine steps ran inside the second).
    EXPECT_LE(answered, 20 + 2 * 10);
    EXPECT_GE(answered, 20);
}

TEST(Flood, OverRealUdpOnLoopbackLeavesTheHostAnswering) {
    Probe probe;
    auto result = start_host_server(make_server(probe), 0, host_clock_now);
    ASSERT_TRUE(result) << result.error().text;
    auto& started = *result;
    const std::uint16_t port = started.port;
    std::vector<std::pair<UdpSocket, SocketAddress>> senders;
    for (int i = 0; i < 2; ++i)
        senders.emplace_back(*UdpSocket::bind_unspecified(SocketAddress::Family::V4, 0), v4(127, 0, 0, 1, port));
    for (int i = 0; i < 2; ++i)
        senders.emplace_back(*UdpSocket::bind_unspecified(SocketAddress::Family::V6, 0), addr("::1", port));
    Flooder f(77);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < deadline; ++i) {
        auto& [socket, to] = senders[f.below(4)];
        Bytes d = f.datagram();
        if (f.below(50) == 0) d.resize(2049 + f.below(2000), 0x55);  // too long for the host
        (void)socket.socket().send_to(d, to_ip_endpoint(to));
        if (i % 200 == 0) std::this_thread::sleep_for(1ms);
    }
    // Let the host drain the flood and refill its credits, then shake hands.
    std::this_thread::sleep_for(300ms);
    for (const bool ipv6 : {false, true}) {
        auto socket = UdpSocket::bind_unspecified(ipv6 ? SocketAddress::Family::V6 : SocketAddress::Family::V4, 0);
        ASSERT_TRUE(socket);
        TestPeer fresh(*socket->local_address());
        const SocketAddress host_address = ipv6 ? addr("::1", port) : v4(127, 0, 0, 1, port);
        socket->set_receive_timeout(200ms);
        std::vector<std::uint8_t> buf(2048);
        // A hello lost in a full socket buffer is simply sent again, as a client would.
        for (int attempt = 0; attempt < 10 && !fresh.keys; ++attempt) {
            (void)socket->socket().send_to(fresh.hello(), to_ip_endpoint(host_address));
            while (auto r = socket->receive(buf))
                fresh.take(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->size)));
        }
        EXPECT_TRUE(fresh.keys) << (ipv6 ? "::1" : "127.0.0.1");
    }
    {
        std::lock_guard lock(started.handle->server_mutex());
        EXPECT_LE(started.handle->server_unlocked().peers().peers.size(), MAX_PEERS);
    }
    started.handle->stop().store(true);
    for (auto& t : started.threads) t.join();
}

}  // namespace
}  // namespace sv::host::testing
