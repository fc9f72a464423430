// The drop pattern on its own, and the relay forwarding real datagrams on loopback.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>

#include "sv-testclient/lossy_relay.hpp"

namespace sv::testclient {
namespace {

using namespace std::chrono_literals;

TEST(DropPattern, DropsExactlyTheShareInEveryBlock) {
    struct Case {
        double share;
        std::uint32_t per_block;
    };
    for (auto c : {Case{0.0, 0}, Case{0.1, 10}, Case{0.25, 25}, Case{0.333, 33}, Case{1.0, 100}}) {
        DropPattern p(c.share, 42);
        EXPECT_EQ(p.drops_per_block(), c.per_block);
        for (int block = 0; block < 7; ++block) {
            std::uint32_t dropped = 0;
            for (int i = 0; i < 100; ++i) dropped += p.next() ? 1 : 0;
            EXPECT_EQ(dropped, c.per_block) << "share " << c.share << " block " << block;
        }
    }
}

TEST(DropPattern, IsFixedByItsSeedAndSpreadWithinABlock) {
    auto positions = [](std::uint64_t seed) {
        DropPattern p(0.2, seed);
        std::vector<int> out;
        for (int i = 0; i < 300; ++i)
            if (p.next()) out.push_back(i);
        return out;
    };
    EXPECT_EQ(positions(7), positions(7));
    EXPECT_NE(positions(7), positions(8));
    // Not simply the first positions of each block.
    auto p = positions(7);
    std::vector<int> first_twenty;
    for (int b = 0; b < 3; ++b)
        for (int i = 0; i < 20; ++i) first_twenty.push_back(b * 100 + i);
    EXPECT_NE(p, first_twenty);
    // Different blocks drop at different positions.
    std::set<int> block0, block1;
    for (int x : p) {
        if (x < 100)
            block0.insert(x);
        else if (x < 200)
            block1.insert(x - 100);
    }
    EXPECT_NE(block0, block1);
}

// A stand-in host on loopback that echoes every datagram back to its sender.
class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto h = UdpSocket::bind(SocketAddress::loopback_v4(0));
        ASSERT_TRUE(h);
        host = std::move(*h);
        host_addr = *host.local_address();
        auto c = UdpSocket::bind(SocketAddress::loopback_v4(0));
        ASSERT_TRUE(c);
        client = std::move(*c);
    }

    // Sends `n` numbered datagrams of `size` bytes through the relay, with the host echoing
    // each one, and collects the numbers that reached each side.
    void exchange(LossyRelay& relay, int n, std::size_t size) {
        std::array<std::uint8_t, 2048> buf{};
        auto pump = [&] {
            while (auto got = host.receive(buf, 1ms)) {
                at_host.insert(buf[0] << 8 | buf[1]);
                host.send_to({buf.data(), got->size}, got->from);
            }
            while (auto got = client.receive(buf, 1ms)) at_client.insert(buf[0] << 8 | buf[1]);
        };
        const auto base = relay.counters();
        for (int i = 0; i < n; ++i) {
            std::vector<std::uint8_t> d(size, 0);
            d[0] = static_cast<std::uint8_t>(i >> 8);
            d[1] = static_cast<std::uint8_t>(i);
            ASSERT_TRUE(client.send_to(d, relay.address()));
            if (i % 10 == 9) pump();  // in small bursts, so no system buffer overflows
        }
        auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            pump();
            auto c = relay.counters();
            auto to_host = c.to_host_forwarded + c.to_host_dropped - base.to_host_forwarded - base.to_host_dropped;
            auto to_client =
                c.to_client_forwarded + c.to_client_dropped - base.to_client_forwarded - base.to_client_dropped;
            // Settled only once what the relay forwarded has also arrived on each side;
            // a counter can run ahead of the receiving socket.
            if (to_host == static_cast<std::uint64_t>(n) &&
                at_host.size() == c.to_host_forwarded - base.to_host_forwarded && to_client == at_host.size() &&
                at_client.size() == c.to_client_forwarded - base.to_client_forwarded)
                break;
        }
    }

    UdpSocket host;
    UdpSocket client;
    SocketAddress host_addr;
    std::set<int> at_host;
    std::set<int> at_client;
};

TEST_F(RelayTest, DropsTheConfiguredPositionsInEachDirection) {
    RelayConfig config;
    config.upstream = host_addr;
    config.to_host = {0.2, 11, 0};
    config.to_client = {0.5, 12, 0};
    std::string error;
    auto relay = LossyRelay::start(config, &error);
    ASSERT_TRUE(relay) << error;
    exchange(*relay, 200, 300);

    // Exactly the positions the pattern names are missing on the host's side...
    DropPattern to_host(0.2, 11);
    std::set<int> expected_host;
    for (int i = 0; i < 200; ++i)
        if (!to_host.next()) expected_host.insert(i);
    EXPECT_EQ(at_host, expected_host);
    // ...and of the host's answers, in the order they passed, the other pattern's.
    DropPattern to_client(0.5, 12);
    std::set<int> expected_client;
    for (int i : expected_host)
        if (!to_client.next()) expected_client.insert(i);
    EXPECT_EQ(at_client, expected_client);

    auto c = relay->counters();
    EXPECT_EQ(c.to_host_dropped, 40u);
    EXPECT_EQ(c.to_host_forwarded, 160u);
    // 160 answers: one whole block of 100 (50 dropped) and part of the next.
    EXPECT_EQ(c.to_client_forwarded, expected_client.size());
    EXPECT_EQ(c.to_client_dropped, 160u - expected_client.size());
}

TEST_F(RelayTest, SmallDatagramsPassWhenOnlyLargeOnesAreCandidates) {
    RelayConfig config;
    config.upstream = host_addr;
    config.to_host = {1.0, 3, 500};
    auto relay = LossyRelay::start(config);
    ASSERT_TRUE(relay);
    exchange(*relay, 30, 100);
    EXPECT_EQ(at_host.size(), 30u);
    EXPECT_EQ(at_client.size(), 30u);
    at_host.clear();
    at_client.clear();
    exchange(*relay, 10, 600);
    EXPECT_TRUE(at_host.empty());
    EXPECT_EQ(relay->counters().to_host_dropped, 10u);
}

TEST_F(RelayTest, EachClientAddressIsItsOwnPeerAtTheHost) {
    RelayConfig config;
    config.upstream = host_addr;
    auto relay = LossyRelay::start(config);
    ASSERT_TRUE(relay);
    auto other = UdpSocket::bind(SocketAddress::loopback_v4(0));
    ASSERT_TRUE(other);
    std::array<std::uint8_t, 16> buf{};
    std::vector<std::uint8_t> d{1, 2, 3};
    client.send_to(d, relay->address());
    auto first = host.receive(buf, 1s);
    ASSERT_TRUE(first);
    other->send_to(d, relay->address());
    auto second = host.receive(buf, 1s);
    ASSERT_TRUE(second);
    EXPECT_FALSE(first->from == second->from);
    // Answers go back to the right client.
    std::vector<std::uint8_t> answer{9};
    host.send_to(answer, second->from);
    EXPECT_TRUE(other->receive(buf, 1s));
    EXPECT_FALSE(client.receive(buf, 50ms));
}

TEST(LossyRelay, RefusesAddressesOffLoopback) {
    RelayConfig config;
    config.upstream = *SocketAddress::parse("192.0.2.1", 5960);
    std::string error;
    EXPECT_EQ(LossyRelay::start(config, &error), nullptr);
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace sv::testclient
