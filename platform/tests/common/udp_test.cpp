// The UDP port on loopback, run against both sides: Linux sockets here, Winsock under Wine.
#include "sv-platform/udp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

namespace sv::platform {
namespace {

using namespace std::chrono_literals;

IpEndpoint loopback(IpFamily family, std::uint16_t port = 0) {
    IpEndpoint e;
    e.family = family;
    if (family == IpFamily::V4) {
        e.address = {127, 0, 0, 1};
    } else {
        e.address[15] = 1;
    }
    e.port = port;
    return e;
}

UdpSocket bound(IpFamily family) {
    auto s = UdpSocket::open(family);
    EXPECT_TRUE(s.has_value());
    if (!s) return {};
    EXPECT_FALSE(s->bind(loopback(family)));
    return std::move(*s);
}

std::uint16_t port_of(const UdpSocket& s) {
    auto local = s.local_endpoint();
    EXPECT_TRUE(local.has_value());
    return local ? local->port : 0;
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i);
    return out;
}

class UdpPortTest : public ::testing::TestWithParam<IpFamily> {};

TEST_P(UdpPortTest, DatagramsArriveWholeWithTheirSender) {
    UdpSocket a = bound(GetParam());
    UdpSocket b = bound(GetParam());
    ASSERT_TRUE(a.valid() && b.valid());
    ASSERT_FALSE(b.set_receive_timeout(5s));
    const auto payload = bytes(1200, 7);
    ASSERT_FALSE(a.send_to(payload, loopback(GetParam(), port_of(b))));
    std::array<std::uint8_t, 2048> buffer{};
    const UdpReceived r = b.receive(buffer);
    ASSERT_EQ(r.status, ReceiveStatus::Ok) << r.error.message();
    ASSERT_EQ(r.size, payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer.begin()));
    EXPECT_EQ(r.from.family, GetParam());
    EXPECT_EQ(r.from.address, loopback(GetParam()).address);
    EXPECT_EQ(r.from.port, port_of(a));
}

TEST_P(UdpPortTest, ADatagramLongerThanTheBufferIsDroppedAndTheNextOneStillArrives) {
    UdpSocket a = bound(GetParam());
    UdpSocket b = bound(GetParam());
    ASSERT_FALSE(b.set_receive_timeout(5s));
    const auto to = loopback(GetParam(), port_of(b));
    ASSERT_FALSE(a.send_to(bytes(600, 1), to));
    ASSERT_FALSE(a.send_to(bytes(100, 2), to));
    std::array<std::uint8_t, 512> buffer{};
    const UdpReceived first = b.receive(buffer);
    EXPECT_EQ(first.status, ReceiveStatus::Truncated);
    const UdpReceived second = b.receive(buffer);
    ASSERT_EQ(second.status, ReceiveStatus::Ok) << second.error.message();
    EXPECT_EQ(second.size, 100u);
    EXPECT_EQ(buffer[0], 2);
}

TEST_P(UdpPortTest, ReceiveTimesOutAfterTheTimeOut) {
    UdpSocket b = bound(GetParam());
    ASSERT_FALSE(b.set_receive_timeout(60ms));
    std::array<std::uint8_t, 64> buffer{};
    const auto start = std::chrono::steady_clock::now();
    const UdpReceived r = b.receive(buffer);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, ReceiveStatus::TimedOut);
    EXPECT_GE(waited, 40ms);
    EXPECT_LT(waited, 5s);
}

TEST_P(UdpPortTest, PacketInfoNamesTheDestinationAndAnInterface) {
    UdpSocket a = bound(GetParam());
    UdpSocket b = bound(GetParam());
    ASSERT_FALSE(b.enable_packet_info());
    ASSERT_FALSE(b.set_receive_timeout(5s));
    ASSERT_FALSE(a.send_to(bytes(10, 3), loopback(GetParam(), port_of(b))));
    std::array<std::uint8_t, 64> buffer{};
    const UdpReceived r = b.receive_with_info(buffer);
    ASSERT_EQ(r.status, ReceiveStatus::Ok) << r.error.message();
    EXPECT_EQ(r.size, 10u);
    ASSERT_TRUE(r.info.has_value());
    EXPECT_EQ(r.info->destination, loopback(GetParam()).address);
    EXPECT_NE(r.info->interface_index, 0u);
}

TEST_P(UdpPortTest, NonBlockingReceiveWithNothingWaitingIsATimeOut) {
    UdpSocket b = bound(GetParam());
    ASSERT_FALSE(b.set_non_blocking(true));
    std::array<std::uint8_t, 64> buffer{};
    EXPECT_EQ(b.receive(buffer).status, ReceiveStatus::TimedOut);
}

TEST_P(UdpPortTest, WaitReadableTellsWhichSocketHasADatagramAndWakesOnRequest) {
    UdpSocket a = bound(GetParam());
    UdpSocket b = bound(GetParam());
    UdpSocket c = bound(GetParam());
    auto waker = SocketWaker::open();
    ASSERT_TRUE(waker.has_value());
    const UdpSocket* sockets[] = {&b, nullptr, &c};
    bool ready[3] = {true, true, true};

    EXPECT_FALSE(wait_readable(*waker, sockets, ready, 30ms));
    EXPECT_FALSE(ready[0] || ready[1] || ready[2]);

    ASSERT_FALSE(a.send_to(bytes(5, 0), loopback(GetParam(), port_of(c))));
    EXPECT_FALSE(wait_readable(*waker, sockets, ready, 5s));
    EXPECT_FALSE(ready[0]);
    EXPECT_FALSE(ready[1]);
    EXPECT_TRUE(ready[2]);

    std::thread other([&] { waker->wake(); });
    const UdpSocket* none[] = {&b};
    bool ready_b[1] = {true};
    EXPECT_TRUE(wait_readable(*waker, none, ready_b, 5s));
    EXPECT_FALSE(ready_b[0]);
    other.join();
    waker->drain();
    EXPECT_FALSE(wait_readable(*waker, none, ready_b, 20ms));
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, UdpPortTest, ::testing::Values(IpFamily::V4, IpFamily::V6),
                         [](const auto& info) { return info.param == IpFamily::V4 ? "V4" : "V6"; });

TEST(UdpAddressText, ParsesAndFormatsBothFamilies) {
    struct Case {
        const char* text;
        bool ok;
        IpFamily family;
        const char* formatted;
    };
    const Case cases[] = {
        {"127.0.0.1", true, IpFamily::V4, "127.0.0.1"},
        {"::1", true, IpFamily::V6, "::1"},
        {"fe80::0:1", true, IpFamily::V6, "fe80::1"},
        {"::ffff:10.1.2.3", true, IpFamily::V6, "::ffff:10.1.2.3"},
        {"256.0.0.1", false, IpFamily::V4, ""},
        {"1.2.3", false, IpFamily::V4, ""},
        {"", false, IpFamily::V4, ""},
        {"::1%1", false, IpFamily::V6, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_ip_address(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->family, c.family) << c.text;
        EXPECT_EQ(format_ip_address(parsed->family, parsed->address), c.formatted) << c.text;
    }
}

TEST(UdpDualStack, AnIpv6OnlyAnyAddressLeavesTheSameIpv4PortFree) {
    auto v6 = UdpSocket::open(IpFamily::V6);
    ASSERT_TRUE(v6.has_value());
    ASSERT_FALSE(v6->set_v6_only(true));
    IpEndpoint any6;
    any6.family = IpFamily::V6;
    ASSERT_FALSE(v6->bind(any6));
    auto v4 = UdpSocket::open(IpFamily::V4);
    ASSERT_TRUE(v4.has_value());
    IpEndpoint any4;
    any4.port = port_of(*v6);
    EXPECT_FALSE(v4->bind(any4));
}

}  // namespace
}  // namespace sv::platform
