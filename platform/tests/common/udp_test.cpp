// The UDP port on loopback, run against both sides: Linux sockets here, Winsock under Wine.
#include "sv-platform/udp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sv::platform {
namespace {

using namespace std::chrono_literals;

// Port 0 asks the system for a free port when the endpoint is bound. For IPv6 the last byte alone
// is set, so getting ::1 relies on a new IpEndpoint starting with a zeroed address.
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

// Binds to a port the system picks, so tests running side by side don't collide; callers read the
// port back with port_of. The checks are EXPECT because ASSERT can't be used in a function that
// returns a value. If opening fails the caller gets a default UdpSocket, which valid() tells
// apart.
UdpSocket bound(IpFamily family) {
    auto s = UdpSocket::open(family);
    EXPECT_TRUE(s.has_value());
    if (!s) return {};
    EXPECT_FALSE(s->bind(loopback(family)));
    return std::move(*s);
}

// Returns 0 after recording a failure when the local endpoint can't be read, so a send to that
// port fails in the calling test too.
std::uint16_t port_of(const UdpSocket& s) {
    auto local = s.local_endpoint();
    EXPECT_TRUE(local.has_value());
    return local ? local->port : 0;
}

// Values wrap at 256: with seed 7, byte 0 is 7 and byte 249 is 0 again. Payloads with different
// seeds differ from their first byte on.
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
    // The deadline turns a lost datagram into a failed status instead of a test that hangs.
    ASSERT_FALSE(b.set_receive_timeout(5s));
    const auto payload = bytes(1200, 7);
    ASSERT_FALSE(a.send_to(payload, loopback(GetParam(), port_of(b))));
    std::array<std::uint8_t, 2048> buffer{};
    const UdpReceived r = b.receive(buffer);
    ASSERT_EQ(r.status, ReceiveStatus::Ok) << r.error.message();
    ASSERT_EQ(r.size, payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer.begin()));
    EXPECT_EQ(r.from.family, GetParam());
    // The whole address array is compared, so for IPv4 the bytes after the fourth must be zero as
    // well.
    EXPECT_EQ(r.from.address, loopback(GetParam()).address);
    EXPECT_EQ(r.from.port, port_of(a));
}

TEST_P(UdpPortTest, ADatagramLongerThanTheBufferIsDroppedAndTheNextOneStillArrives) {
    UdpSocket a = bound(GetParam());
    UdpSocket b = bound(GetParam());
    ASSERT_FALSE(b.set_receive_timeout(5s));
    const auto to = loopback(GetParam(), port_of(b));
    // 600 bytes do not fit the 512-byte buffer below, 100 do. Both are queued before the first
    // receive, so the second receive shows whether the tail of the long one was left behind.
    ASSERT_FALSE(a.send_to(bytes(600, 1), to));
    ASSERT_FALSE(a.send_to(bytes(100, 2), to));
    std::array<std::uint8_t, 512> buffer{};
    const UdpReceived first = b.receive(buffer);
    EXPECT_EQ(first.status, ReceiveStatus::Truncated);
    const UdpReceived second = b.receive(buffer);
    ASSERT_EQ(second.status, ReceiveStatus::Ok) << second.error.message();
    EXPECT_EQ(second.size, 100u);
    // The second datagram starts with its seed 2 and the long one with 1, so this tells which of
    // them was read.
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
    // The lower bound sits below the 60 ms asked for, to allow for coarse timers. The upper one is
    // wide so that a loaded machine doesn't fail the test.
    EXPECT_GE(waited, 40ms);
    EXPECT_LT(waited, 5s);
}

TEST_P(UdpPortTest, PacketInfoNamesTheDestinationAndAnInterface) {
    UdpSocket a = bound(GetParam());
    UdpSocket b = bound(GetParam());
    // Switched on before the datagram is sent, so that it is in force when the datagram arrives.
    ASSERT_FALSE(b.enable_packet_info());
    ASSERT_FALSE(b.set_receive_timeout(5s));
    ASSERT_FALSE(a.send_to(bytes(10, 3), loopback(GetParam(), port_of(b))));
    std::array<std::uint8_t, 64> buffer{};
    const UdpReceived r = b.receive_with_info(buffer);
    ASSERT_EQ(r.status, ReceiveStatus::Ok) << r.error.message();
    EXPECT_EQ(r.size, 10u);
    ASSERT_TRUE(r.info.has_value());
    EXPECT_EQ(r.info->destination, loopback(GetParam()).address);
    // The system numbers interfaces from 1; index 0 means no interface.
    EXPECT_NE(r.info->interface_index, 0u);
}

TEST_P(UdpPortTest, NonBlockingReceiveWithNothingWaitingIsATimeOut) {
    UdpSocket b = bound(GetParam());
    ASSERT_FALSE(b.set_non_blocking(true));
    std::array<std::uint8_t, 64> buffer{};
    // No receive time-out is set here. An empty non-blocking socket reports the same status as an
    // expired wait, so callers handle both in one branch.
    EXPECT_EQ(b.receive(buffer).status, ReceiveStatus::TimedOut);
}

TEST_P(UdpPortTest, WaitReadableTellsWhichSocketHasADatagramAndWakesOnRequest) {
    UdpSocket a = bound(GetParam());
    UdpSocket b = bound(GetParam());
    UdpSocket c = bound(GetParam());
    auto waker = SocketWaker::open();
    ASSERT_TRUE(waker.has_value());
    // The null entry must be skipped yet keep its place, so that ready[i] still speaks of
    // sockets[i]. The flags start as true to prove that the call clears them and doesn't only set
    // them.
    const UdpSocket* sockets[] = {&b, nullptr, &c};
    bool ready[3] = {true, true, true};

    // The return value says whether the waker fired, not whether a socket is readable; here the
    // wait just runs out.
    EXPECT_FALSE(wait_readable(*waker, sockets, ready, 30ms));
    EXPECT_FALSE(ready[0] || ready[1] || ready[2]);

    ASSERT_FALSE(a.send_to(bytes(5, 0), loopback(GetParam(), port_of(c))));
    // Still false although a datagram is waiting at c: readiness is told by the flags alone, and
    // only the third one is set.
    EXPECT_FALSE(wait_readable(*waker, sockets, ready, 5s));
    EXPECT_FALSE(ready[0]);
    EXPECT_FALSE(ready[1]);
    EXPECT_TRUE(ready[2]);

    // The wake may come before the wait starts or during it, and the wait must return true either
    // way. The thread uses waker by reference, so it is joined before the test ends.
    std::thread other([&] { waker->wake(); });
    const UdpSocket* none[] = {&b};
    bool ready_b[1] = {true};
    EXPECT_TRUE(wait_readable(*waker, none, ready_b, 5s));
    EXPECT_FALSE(ready_b[0]);
    other.join();
    // A wake stays pending until it is drained; without this the next wait would return true at
    // once instead of running out.
    waker->drain();
    EXPECT_FALSE(wait_readable(*waker, none, ready_b, 20ms));
}

// A port another socket holds is in use, not refused by the system: the host waits for it and
// blames another program, where a refused one would be named apart.
TEST_P(UdpPortTest, ABindToAHeldPortIsInUseNotRefused) {
    UdpSocket held = bound(GetParam());
    ASSERT_TRUE(held.valid());
    auto second = UdpSocket::open(GetParam());
    ASSERT_TRUE(second.has_value());
    const std::error_code error = second->bind(loopback(GetParam(), port_of(held)));
    ASSERT_TRUE(error);
    EXPECT_TRUE(address_in_use(error)) << error.message();
    EXPECT_FALSE(address_not_allowed(error)) << error.message();
    // A default std::error_code means success, and neither classifier may take it for a failure.
    EXPECT_FALSE(address_in_use({})) << "no error is no port taken";
    EXPECT_FALSE(address_not_allowed({}));
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, UdpPortTest, ::testing::Values(IpFamily::V4, IpFamily::V6),
                         [](const auto& info) { return info.param == IpFamily::V4 ? "V4" : "V6"; });

// ---------------------------------------------------------------- batches

// The datagram of a batch with this number: its number in the first two bytes, then bytes
// that differ from datagram to datagram.
std::vector<std::uint8_t> numbered(std::size_t size, std::size_t number) {
    // The seed is cut to one byte: number 40 gives 281, which becomes 25. As 7 is odd, numbers
    // less than 256 apart have different seeds, so a swapped pair of datagrams shows in the
    // pattern too.
    std::vector<std::uint8_t> out = bytes(size, static_cast<std::uint8_t>(number * 7 + 1));
    // A datagram shorter than two bytes has no room for its number and keeps the pattern alone.
    // The number is stored high byte first.
    if (size >= 2) {
        out[0] = static_cast<std::uint8_t>(number >> 8);
        out[1] = static_cast<std::uint8_t>(number);
    }
    return out;
}

// Where the sender sends to reach a receiver bound on loopback: the IPv4-mapped form for an
// IPv6 sender to an IPv4 receiver (the host's own IPv6 socket to an IPv4 client).
struct BatchRoute {
    const char* name;
    IpFamily sender;
    IpFamily receiver;
};

// Only an IPv6 sender with an IPv4 receiver needs another form than the receiver's own loopback
// address, because an IPv6 socket takes IPv6 addresses alone.
IpEndpoint address_for(const BatchRoute& route, std::uint16_t port) {
    IpEndpoint to = loopback(route.receiver, port);
    if (route.sender == IpFamily::V6 && route.receiver == IpFamily::V4) {
        to.family = IpFamily::V6;
        to.address = {};
        to.address[10] = 0xFF;
        to.address[11] = 0xFF;
        to.address[12] = 127;
        to.address[15] = 1;
    }
    return to;
}

// One case of the table: how many datagrams of which size, which one (if any) is shorter and
// by how much, how many receivers they alternate between, and which datagram (if any) the
// system refuses.
struct BatchCase {
    // Both optional fields are indexes into the batch, counted from 0. short_size has a meaning
    // only when short_at is set.
    const char* name;
    std::size_t count;
    std::size_t size;
    std::optional<std::size_t> short_at;
    std::size_t short_size;
    std::size_t peers;
    std::optional<std::size_t> refused;
};

// A size no UDP datagram can have, so that the system refuses that one datagram.
constexpr std::size_t TOO_LARGE = 70000;
constexpr std::optional<std::size_t> NONE;

// The counts lie on both sides of 64 datagrams, in two sizes, so that different limits are met: 64
// of 1200 bytes make 76800, more than one IP packet can hold, while 64 of 100 bytes make only
// 6400. In LastShort, index 41 is the last of 42.
const BatchCase BATCH_CASES[] = {
    {"One", 1, 1200, NONE, 0, 1, NONE},
    {"Two", 2, 1200, NONE, 0, 1, NONE},
    {"SixtyThreeFull", 63, 1200, NONE, 0, 1, NONE},
    {"SixtyFourFull", 64, 1200, NONE, 0, 1, NONE},
    {"SixtyFiveFull", 65, 1200, NONE, 0, 1, NONE},
    {"SixtyThreeSmall", 63, 100, NONE, 0, 1, NONE},
    {"SixtyFourSmall", 64, 100, NONE, 0, 1, NONE},
    {"SixtyFiveSmall", 65, 100, NONE, 0, 1, NONE},
    {"LastShort", 42, 1194, 41, 310, 1, NONE},
    {"LastOfSixtyFiveShort", 65, 1194, 64, 17, 1, NONE},
    {"ShortInTheMiddle", 40, 1194, 20, 600, 1, NONE},
    {"TwoPeersInterleaved", 65, 1200, NONE, 0, 2, NONE},
    {"TwoPeersLastShort", 42, 1194, 41, 500, 2, NONE},
    {"OneRefusedInTheMiddle", 65, 1200, NONE, 0, 1, 30},
    {"TheFirstRefused", 20, 1200, NONE, 0, 1, 0},
};

struct BatchParam {
    BatchRoute route;
    SendBatching batching;
    BatchCase batch;
};

// The names become part of the test names. The switch has no default, so a compiler can warn about
// an enumerator that was left out.
const char* batching_name(SendBatching b) {
    switch (b) {
        case SendBatching::Offload:
            return "Offload";
        case SendBatching::NoSegmentation:
            return "NoSegmentation";
        case SendBatching::PerDatagram:
            return "PerDatagram";
    }
    return "?";
}

class UdpBatchTest : public ::testing::TestWithParam<BatchParam> {};

// Every datagram arrives whole, once, in order at its receiver, and nothing else: each
// receiver then gets a last datagram sent on its own after the batch, next.
TEST_P(UdpBatchTest, EveryDatagramArrivesWholeAndInOrder) {
    const BatchParam& p = GetParam();
    const BatchCase& c = p.batch;
    auto sender = UdpSocket::open(p.route.sender);
    ASSERT_TRUE(sender.has_value());
    if (p.route.sender == p.route.receiver) {
        ASSERT_FALSE(sender->bind(loopback(p.route.sender)));
    } else {
        // As the host's IPv6 socket: on the unspecified address, taking IPv4 too (bound to
        // ::1 it could not reach 127.0.0.1).
        ASSERT_FALSE(sender->set_v6_only(false));
        IpEndpoint unspecified;
        unspecified.family = IpFamily::V6;
        ASSERT_FALSE(sender->bind(unspecified));
    }
    sender->set_send_batching(p.batching);

    // The whole batch is sent before anything is received, so each receiver's queue must hold its
    // share, up to 65 datagrams of 1200 bytes or 78000 bytes. The larger receive buffer is only a
    // request, whose result is ignored because the system may cap it.
    std::vector<UdpSocket> receivers;
    for (std::size_t r = 0; r < c.peers; ++r) {
        receivers.push_back(bound(p.route.receiver));
        ASSERT_TRUE(receivers.back().valid());
        (void)receivers.back().set_receive_buffer(4 << 20);
        ASSERT_FALSE(receivers.back().set_receive_timeout(5s));
    }

    // The batch holds views into these payloads, so they are all built before the first view is
    // taken and must stay alive through the send.
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<OutgoingDatagramView> batch;
    for (std::size_t i = 0; i < c.count; ++i) {
        // An empty optional equals no index, so a case without a short or refused datagram gives
        // each one the full size.
        std::size_t size = c.short_at == i ? c.short_size : c.size;
        if (c.refused == i) size = TOO_LARGE;
        payloads.push_back(numbered(size, i));
    }
    // Receivers take turns by index: 65 datagrams to two peers make 33 for the first and 32 for
    // the second.
    for (std::size_t i = 0; i < c.count; ++i)
        batch.push_back({payloads[i], address_for(p.route, port_of(receivers[i % c.peers]))});

    const BatchSendResult result = sender->send_batch(batch);
    // A refused datagram must cost only itself: with number 30 of 65 refused, 64 are still sent,
    // those after it included.
    const std::size_t expected_sent = c.count - (c.refused ? 1 : 0);
    EXPECT_EQ(result.sent, expected_sent);
    // One system call per datagram, counting the call that was refused.
    if (p.batching == SendBatching::PerDatagram) {
        EXPECT_EQ(result.calls, c.count);
        EXPECT_EQ(result.segmented, 0u);
        if (c.refused) {
            EXPECT_TRUE(result.error);
        }
    }
    if (p.batching != SendBatching::Offload) {
        EXPECT_EQ(result.segmented, 0u);
    }
    // Two peers in turn would leave runs of one datagram, so only a single-peer batch is held to
    // this. ShortInTheMiddle, for example, splits into runs 0..20 and 21..39. Where the system
    // doesn't offer segmentation the check is skipped.
    if (p.batching == SendBatching::Offload && sender->segmentation_offered() && c.peers == 1 && c.count > 1 &&
        !c.refused) {
        // A run to one peer goes in segmentation offload sends (all but a last one left
        // alone past the limits), in fewer calls than datagrams.
        EXPECT_GE(result.segmented, c.count - 1);
        EXPECT_LT(result.calls, c.count);
    }

    // Its 9 bytes match no size in the table, so a repeated or stray batch datagram in its place
    // fails the size check below.
    const auto closing = numbered(9, 0xFFFF);
    for (const UdpSocket& r : receivers) ASSERT_FALSE(sender->send_to(closing, address_for(p.route, port_of(r))));

    // 65536 bytes are more than the largest UDP payload, so no datagram can be truncated here.
    std::vector<std::uint8_t> buffer(1 << 16);
    for (std::size_t r = 0; r < c.peers; ++r) {
        // Follows the sender's turns: receiver 1 of two expects 1, 3, 5 and so on, up to the short
        // 41 in TwoPeersLastShort.
        for (std::size_t i = r; i < c.count; i += c.peers) {
            if (c.refused == i) continue;
            const UdpReceived got = receivers[r].receive(buffer);
            ASSERT_EQ(got.status, ReceiveStatus::Ok) << "datagram " << i << ": " << got.error.message();
            ASSERT_EQ(got.size, payloads[i].size()) << "datagram " << i;
            ASSERT_TRUE(std::equal(payloads[i].begin(), payloads[i].end(), buffer.begin())) << "datagram " << i;
            EXPECT_EQ(got.from.port, port_of(*sender));
        }
        const UdpReceived last = receivers[r].receive(buffer);
        ASSERT_EQ(last.status, ReceiveStatus::Ok) << last.error.message();
        ASSERT_EQ(last.size, closing.size()) << "receiver " << r << " got more than its datagrams";
        EXPECT_TRUE(std::equal(closing.begin(), closing.end(), buffer.begin()));
    }
}

// Three routes by three batching modes by fifteen cases give 135 tests. Each parameter carries its
// own copy of the case.
std::vector<BatchParam> batch_params() {
    const BatchRoute routes[] = {
        {"V4", IpFamily::V4, IpFamily::V4},
        {"V6", IpFamily::V6, IpFamily::V6},
        {"V6ToMappedV4", IpFamily::V6, IpFamily::V4},
    };
    std::vector<BatchParam> out;
    for (const BatchRoute& route : routes)
        for (const SendBatching b : {SendBatching::Offload, SendBatching::NoSegmentation, SendBatching::PerDatagram})
            for (const BatchCase& c : BATCH_CASES) out.push_back({route, b, c});
    return out;
}

// Gives names such as V6ToMappedV4_Offload_LastShort. They must be unique, and GoogleTest accepts
// only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(Table, UdpBatchTest, ::testing::ValuesIn(batch_params()), [](const auto& info) {
    return std::string(info.param.route.name) + "_" + batching_name(info.param.batching) + "_" + info.param.batch.name;
});

TEST(UdpBatchRuns, ARunEndsAtAnotherPeerAnotherSizeOrAShortOneAndAtTheLimits) {
    std::vector<std::vector<std::uint8_t>> storage;
    std::vector<OutgoingDatagramView> d;
    // The view is left empty here because storage is still growing; views() fills it in once all
    // datagrams are added.
    const auto add = [&](std::size_t size, std::uint16_t port) {
        storage.push_back(std::vector<std::uint8_t>(size, 1));
        d.push_back({{}, loopback(IpFamily::V4, port)});
    };
    // Pairs d and storage by index, so both must be filled and cleared together. It has to run
    // after the last add and before the first run is measured.
    const auto views = [&] {
        for (std::size_t i = 0; i < d.size(); ++i) d[i].bytes = storage[i];
    };
    // 0..2 full to port 1, 3 short, 4..5 full, 6 to port 2, 7 larger than the run's size
    for (int i = 0; i < 3; ++i) add(1000, 1);
    add(400, 1);
    add(1000, 1);
    add(1000, 1);
    add(1000, 2);
    add(1200, 2);
    add(0, 2);
    add(0, 2);
    views();
    EXPECT_EQ(detail::segment_run_length(d, 0), 4u);  // the short one is the run's last
    EXPECT_EQ(detail::segment_run_length(d, 3), 1u);  // a larger one after a short one starts no run
    EXPECT_EQ(detail::segment_run_length(d, 4), 2u);  // another port ends it
    EXPECT_EQ(detail::segment_run_length(d, 6), 1u);  // a larger one ends it
    EXPECT_EQ(detail::segment_run_length(d, 8), 1u);  // an empty datagram never runs

    storage.clear();
    d.clear();
    for (int i = 0; i < 70; ++i) add(1200, 1);
    views();
    // 70 datagrams of 1200 bytes make 84000, so the byte limit ends the run before the datagrams
    // run out.
    EXPECT_EQ(detail::segment_run_length(d, 0), detail::MAX_SEGMENTED_BYTES / 1200);  // bytes bound it
    storage.clear();
    d.clear();
    for (int i = 0; i < 70; ++i) add(100, 1);
    views();
    EXPECT_EQ(detail::segment_run_length(d, 0), detail::MAX_SEGMENTS);  // segments bound it
    // Starting at 64 leaves 64..69, a run that ends with the array and not at a limit.
    EXPECT_EQ(detail::segment_run_length(d, 64), 6u);
}

TEST(UdpAddressText, ParsesAndFormatsBothFamilies) {
    struct Case {
        const char* text;
        bool ok;
        IpFamily family;
        const char* formatted;
    };
    // The formatted text may differ from the input: fe80::0:1 comes back in its shortest form,
    // fe80::1. In the refused rows the family and the formatted text are not looked at.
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
    // Without this a socket on the IPv6 any address may hold the IPv4 port too, and the last bind
    // would fail. It is set before the bind for it to count.
    ASSERT_FALSE(v6->set_v6_only(true));
    IpEndpoint any6;
    any6.family = IpFamily::V6;
    ASSERT_FALSE(v6->bind(any6));
    auto v4 = UdpSocket::open(IpFamily::V4);
    ASSERT_TRUE(v4.has_value());
    // Family and address keep their defaults, which the test relies on being IPv4 and the any
    // address.
    IpEndpoint any4;
    any4.port = port_of(*v6);
    EXPECT_FALSE(v4->bind(any4));
}

}  // namespace
}  // namespace sv::platform
