// start_host_server over real UDP on loopback: both dual-stack outcomes, the bind failures,
// a handshake over 127.0.0.1 and ::1, the 2048-byte limit, thread names and stopping.
#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "harness.hpp"
#include "sv-host/handle.hpp"

namespace sv::host::testing {
namespace {

const SocketAddress::Family V4 = SocketAddress::Family::V4;
const SocketAddress::Family V6 = SocketAddress::Family::V6;

void set_v6only(const sv::platform::UdpSocket& socket) { (void)socket.set_v6_only(true); }

std::set<std::string> thread_names() {
    std::set<std::string> names;
    DIR* d = opendir("/proc/self/task");
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(f, n);
        names.insert(n);
    }
    closedir(d);
    return names;
}

// Whether a thread of this process bears `name`; waits up to 2 s for the thread to name itself.
bool has_thread_named(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    do {
        if (thread_names().count(name)) return true;
        std::this_thread::sleep_for(2ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// A running host with its fakes; stops and joins its threads at the end.
struct RunningHost {
    Probe probe;
    sv::expected<StartedHost, StartHostError> result;

    explicit RunningHost(std::uint16_t port, const StartOptions& options = {}) {
        result = start_host_server_with(make_server(probe), port, host_clock_now, options);
    }
    RunningHost(std::uint16_t port, const HarnessOptions& server) {
        result = start_host_server_with(make_server(probe, server), port, host_clock_now, StartOptions{});
    }
    ~RunningHost() { stop(); }
    void stop() {
        if (!result) return;
        result->handle->stop().store(true);
        for (auto& t : result->threads)
            if (t.joinable()) t.join();
    }
    StartedHost& s() { return *result; }
};

// The client's end: its own socket on loopback and the in-test peer.
struct Client {
    std::optional<UdpSocket> socket;
    TestPeer peer;
    SocketAddress host;

    Client(SocketAddress::Family family, SocketAddress host_address) : peer(SocketAddress{}), host(host_address) {
        auto bound = UdpSocket::bind_unspecified(family, 0);
        EXPECT_TRUE(bound) << bound.error().message();
        if (bound) socket = std::move(*bound);
        peer.address = *socket->local_address();
    }
    void send(ByteView bytes) { EXPECT_FALSE(socket->socket().send_to(bytes, to_ip_endpoint(host))); }
    // Waits up to `timeout` for one datagram and hands it to the peer.
    bool receive(std::chrono::milliseconds timeout = 1000ms) {
        std::vector<std::uint8_t> buf(4096);
        socket->set_receive_timeout(timeout);
        auto r = socket->receive(buf);
        if (!r) return false;
        peer.take(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->size)));
        return true;
    }
};

SocketAddress loopback4(std::uint16_t port) { return v4(127, 0, 0, 1, port); }
SocketAddress loopback6(std::uint16_t port) { return addr("::1", port); }

// Whatever the system's default for IPv6 sockets, the host's is IPv6-only, as on Windows: both
// sockets bind the one port and both receive threads run.
TEST(Start, PortZeroBindsBothFamiliesAndAnswersAHandshakeOver127001) {
    RunningHost host(0);
    ASSERT_TRUE(host.result) << host.result.error().text;
    auto& s = host.s();
    EXPECT_NE(s.port, 0);
    ASSERT_TRUE(s.handle->udp6());
    EXPECT_EQ(s.handle->udp6()->local_address()->port, s.port);
    ASSERT_TRUE(s.handle->udp4());
    EXPECT_EQ(s.handle->udp4()->local_address()->port, s.port);
    EXPECT_EQ(s.threads.size(), 2u);
    EXPECT_FALSE(s.refused_family);
    EXPECT_TRUE(has_thread_named("sv-host-udp6"));
    EXPECT_TRUE(has_thread_named("sv-host-udp4"));

    Client c(V4, loopback4(s.port));
    c.send(c.peer.hello());
    ASSERT_TRUE(c.receive());
    ASSERT_EQ(c.peer.handshake_count<proto::HostHello>(), 1u);
    ASSERT_TRUE(c.peer.keys);
    c.send(c.peer.nonce());
    ASSERT_TRUE(c.receive());
    ASSERT_TRUE(c.peer.host_nonce);
    EXPECT_TRUE(c.peer.commitment_holds(*c.peer.host_nonce));

    // 127.0.0.1 is local: a pairing request with the code the client computes.
    std::optional<event::PairingRequest> request;
    for (int i = 0; i < 20 && !request; ++i)
        if (auto e = s.events.receive_for(100ms))
            if (auto* r = std::get_if<event::PairingRequest>(&*e)) request = *r;
    ASSERT_TRUE(request);
    EXPECT_EQ(request->code, c.peer.code());

    // Allowing it reaches the client sealed.
    s.handle->answer_pairing(request->request_id, true);
    ASSERT_TRUE(c.receive());
    ASSERT_EQ(c.peer.count<proto::PairingDecision>(), 1u);
    EXPECT_TRUE(c.peer.received<proto::PairingDecision>()[0].accepted);
    c.send(c.peer.seal(proto::Ping{}));
    ASSERT_TRUE(c.receive());
    EXPECT_EQ(c.peer.count<proto::Pong>(), 1u);
    EXPECT_EQ(host.probe.with([](Probe& p) { return p.adds.size(); }), 1u);
}

TEST(Start, AHandshakeOverIpv6Loopback) {
    RunningHost host(0);
    ASSERT_TRUE(host.result);
    Client c(V6, loopback6(host.s().port));
    c.send(c.peer.hello());
    ASSERT_TRUE(c.receive());
    EXPECT_EQ(c.peer.handshake_count<proto::HostHello>(), 1u);
}

TEST(Start, WithIpv6OnlySetBothSocketsBindTheSamePort) {
    StartOptions o;
    o.before_ipv6_bind = set_v6only;
    RunningHost host(0, o);
    ASSERT_TRUE(host.result) << host.result.error().text;
    auto& s = host.s();
    ASSERT_TRUE(s.handle->udp6());
    ASSERT_TRUE(s.handle->udp4());
    EXPECT_EQ(s.handle->udp4()->local_address()->port, s.port);
    EXPECT_EQ(s.threads.size(), 2u);
    EXPECT_TRUE(has_thread_named("sv-host-udp6"));
    EXPECT_TRUE(has_thread_named("sv-host-udp4"));
    for (const auto family : {V4, V6}) {
        Client c(family, family == V4 ? loopback4(s.port) : loopback6(s.port));
        c.send(c.peer.hello());
        ASSERT_TRUE(c.receive());
        EXPECT_EQ(c.peer.handshake_count<proto::HostHello>(), 1u);
    }
}

TEST(Start, APortTakenForIpv4OnlyLeavesTheHostOnItsIpv6Socket) {
    auto taken = UdpSocket::bind_unspecified(V4, 0);
    ASSERT_TRUE(taken);
    const std::uint16_t port = taken->local_address()->port;
    StartOptions o;
    o.before_ipv6_bind = set_v6only;
    RunningHost host(port, o);
    ASSERT_TRUE(host.result) << host.result.error().text;
    EXPECT_EQ(host.s().port, port);
    EXPECT_TRUE(host.s().handle->udp6());
    EXPECT_FALSE(host.s().handle->udp4());
    EXPECT_EQ(host.s().threads.size(), 1u);
    EXPECT_EQ(host.s().refused_family, std::optional(RefusedFamily{V4, RefusedFamily::Why::Taken}));
    Client c(V6, loopback6(port));
    c.send(c.peer.hello());
    ASSERT_TRUE(c.receive());
}

// Any free port: the port the IPv6 socket got is another program's on IPv4. The host takes
// another port, and serves both families on it.
TEST(Start, AnyPortTakenForIpv4ByAnotherProgramIsLeftForOneFreeOnBoth) {
    std::optional<UdpSocket> held;
    std::uint16_t first = 0;
    StartOptions o;
    o.before_ipv6_bind = set_v6only;
    o.after_ipv6_bind = [&](std::uint16_t port) {
        if (held) return;
        first = port;
        auto taken = UdpSocket::bind_unspecified(V4, port);
        if (taken) held = std::move(*taken);
    };
    RunningHost host(0, o);
    ASSERT_TRUE(host.result) << host.result.error().text;
    ASSERT_TRUE(held) << "the test could not hold IPv4 port " << first;
    auto& s = host.s();
    EXPECT_NE(s.port, first);
    ASSERT_TRUE(s.handle->udp6());
    ASSERT_TRUE(s.handle->udp4());
    EXPECT_EQ(s.handle->udp4()->local_address()->port, s.port);
    EXPECT_EQ(s.refused_family, std::nullopt);
    Client c(V4, loopback4(s.port));
    c.send(c.peer.hello());
    ASSERT_TRUE(c.receive());
    EXPECT_EQ(c.peer.handshake_count<proto::HostHello>(), 1u);
}

// The same without the test's own option: the host's IPv6 socket does not take IPv4 as well,
// whatever the system's default, so the held IPv4 port is seen as taken.
TEST(Start, APortTakenForIpv4IsToldAsTakenOnIpv4) {
    auto taken = UdpSocket::bind_unspecified(V4, 0);
    ASSERT_TRUE(taken);
    const std::uint16_t port = taken->local_address()->port;
    RunningHost host(port);
    ASSERT_TRUE(host.result) << host.result.error().text;
    ASSERT_TRUE(host.s().handle->udp6());
    EXPECT_FALSE(host.s().handle->udp4());
    EXPECT_EQ(host.s().refused_family, std::optional(RefusedFamily{V4, RefusedFamily::Why::Taken}));
}

// Each family refused while the other is served has its line: taken by another program, or
// refused by the system itself (on Windows a port in a range that Hyper-V, WSL or Docker
// reserve answers WSAEACCES, whichever program holds what).
TEST(Start, ARefusedFamilyIsToldWithWhyAndWhoCanConnect) {
    using Why = RefusedFamily::Why;
    struct Case {
        RefusedFamily refused;
        const char* line;
    };
    const Case cases[] = {
        {{V4, Why::Taken}, "UDP port 5960 is taken on IPv4 by another program: only IPv6 devices can connect"},
        {{V6, Why::Taken}, "UDP port 5960 is taken on IPv6 by another program: only IPv4 devices can connect"},
        {{V4, Why::NotAllowed},
         "UDP port 5960 is reserved by Windows or not allowed on IPv4: only IPv6 devices can connect"},
        {{V6, Why::NotAllowed},
         "UDP port 5960 is reserved by Windows or not allowed on IPv6: only IPv4 devices can connect"},
    };
    for (const Case& c : cases) EXPECT_EQ(refused_family_line(5960, c.refused), c.line);
    EXPECT_EQ(port_not_allowed_text(5960), "UDP port 5960 is reserved by Windows or not allowed");
}

TEST(Start, WithoutIpv6TheHostRunsOnIpv4AloneOnTheRequestedPort) {
    auto taken = UdpSocket::bind_unspecified(V6, 0, set_v6only);
    ASSERT_TRUE(taken);
    const std::uint16_t port = taken->local_address()->port;
    RunningHost host(port);
    ASSERT_TRUE(host.result) << host.result.error().text;
    EXPECT_EQ(host.s().port, port);
    EXPECT_FALSE(host.s().handle->udp6());
    ASSERT_TRUE(host.s().handle->udp4());
    EXPECT_EQ(host.s().threads.size(), 1u);
    EXPECT_EQ(host.s().refused_family, std::optional(RefusedFamily{V6, RefusedFamily::Why::Taken}));
    EXPECT_TRUE(has_thread_named("sv-host-udp4"));
    Client c(V4, loopback4(port));
    c.send(c.peer.hello());
    ASSERT_TRUE(c.receive());
    EXPECT_EQ(c.peer.handshake_count<proto::HostHello>(), 1u);
}

// A machine without IPv6 (the simulated socket refuses the family): the IPv4 socket alone, and
// nothing is taken.
TEST(Start, WithoutIpv6OnTheMachineNothingIsToldTaken) {
    ::setenv("SORVALA_SIM_NO_IPV6", "1", 1);
    RunningHost host(0);
    ::unsetenv("SORVALA_SIM_NO_IPV6");
    ASSERT_TRUE(host.result) << host.result.error().text;
    EXPECT_FALSE(host.s().handle->udp6());
    ASSERT_TRUE(host.s().handle->udp4());
    EXPECT_NE(host.s().port, 0);
    EXPECT_EQ(host.s().threads.size(), 1u);
    EXPECT_FALSE(host.s().refused_family);
}

TEST(Start, WhenNeitherSocketBindsTheErrorNamesTheRequestedPort) {
    auto taken6 = UdpSocket::bind_unspecified(V6, 0, set_v6only);
    ASSERT_TRUE(taken6);
    const std::uint16_t port = taken6->local_address()->port;
    auto taken4 = UdpSocket::bind_unspecified(V4, port);
    ASSERT_TRUE(taken4) << taken4.error().message();
    RunningHost host(port);
    ASSERT_FALSE(host.result);
    EXPECT_EQ(host.result.error().text, "can't listen on UDP port " + std::to_string(port));
    EXPECT_EQ(host.result.error().code, std::make_error_code(std::errc::address_in_use));
}

// Whether this system lets a process make a user namespace of its own, in which binding a
// port below 1024 of the machine's network is refused as it is to an unprivileged user.
bool user_namespaces_available() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A port the system does not let the host bind on either family (EACCES on Linux for a
// privileged port; WSAEACCES on Windows, mostly for a port in a reserved range) is named as
// such, not as one another program holds. Run in a process of its own, in a user namespace
// that holds no privilege over the network.
TEST(Start, APortTheSystemRefusesIsNamedSo) {
    if (!user_namespaces_available()) GTEST_SKIP() << "no user namespace can be made here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (::unshare(CLONE_NEWUSER) != 0) std::_Exit(3);
            Probe probe;
            auto result = start_host_server_with(make_server(probe), 1000, host_clock_now, {});
            if (result) std::_Exit(4);
            if (result.error().code != std::make_error_code(std::errc::permission_denied)) std::_Exit(5);
            if (result.error().text != "UDP port 1000 is reserved by Windows or not allowed") std::_Exit(6);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Start, AFailureAfterOneThreadStartedStopsThatThread) {
    std::atomic<bool> first_done{false};
    int calls = 0;
    StartOptions o;
    o.before_ipv6_bind = set_v6only;  // two sockets, so two threads are wanted
    o.start_thread = [&](std::function<void()> body) -> std::thread {
        if (++calls == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread([body = std::move(body), &first_done] {
            body();
            first_done = true;
        });
    };
    Probe probe;
    auto result = start_host_server_with(make_server(probe), 0, host_clock_now, o);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, std::make_error_code(std::errc::resource_unavailable_try_again));
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!first_done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(first_done);
}

TEST(Receive, ADatagramLongerThan2048BytesIsDroppedNotHandledCut) {
    RunningHost host(0);
    ASSERT_TRUE(host.result);
    Client c(V4, loopback4(host.s().port));
    // A hello followed by padding decodes like the hello alone, so a cut copy would be answered.
    Bytes big = c.peer.hello();
    big.resize(3000, 0xEE);
    c.send(big);
    EXPECT_FALSE(c.receive(300ms));
    Bytes exact = c.peer.hello();
    exact.resize(RECEIVE_BUFFER_BYTES, 0xEE);
    c.send(exact);
    ASSERT_TRUE(c.receive());
    EXPECT_EQ(c.peer.handshake_count<proto::HostHello>(), 1u);
}

TEST(Receive, SettingStopEndsTheReceiveThreadsWithinOnePass) {
    RunningHost host(0);
    ASSERT_TRUE(host.result);
    std::weak_ptr<HostHandle> weak = host.s().handle;
    const auto t0 = std::chrono::steady_clock::now();
    host.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    host.result = sv::unexpected(StartHostError{});
    EXPECT_TRUE(weak.expired());
}

struct OrderApp final : HostMessageHandler {
    UdpSocket* client = nullptr;
    std::atomic<int> datagram_was_there{-1};
    void handle_host_message(HostEvent e) override {
        if (!std::holds_alternative<event::PairingRequest>(e)) return;
        std::vector<std::uint8_t> buf(2048);
        client->set_receive_timeout(1ms);
        datagram_was_there = client->receive(buf).has_value() ? 1 : 0;
    }
};

TEST(Flush, EventsReachTheApplicationAfterTheDatagramsOfTheSameOperation) {
    RunningHost host(0);
    ASSERT_TRUE(host.result);
    Client c(V4, loopback4(host.s().port));
    auto app = std::make_shared<OrderApp>();
    app->client = &*c.socket;
    std::thread pump([rx = std::move(host.s().events), app]() mutable { host_event_pump(std::move(rx), app); });
    c.send(c.peer.hello());
    ASSERT_TRUE(c.receive());
    c.send(c.peer.nonce());  // HostNonce and the request come from one receive pass
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (app->datagram_was_there < 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(app->datagram_was_there, 1);
    host.stop();
    host.result = sv::unexpected(StartHostError{});  // the last sender goes with the handle: the pump ends
    pump.join();
}

// Datagrams queued for IPv4 and IPv6 clients, interleaved in runs of one size (which go to the
// system as batches), each reach their client whole and in queue order, with nothing else,
// whether the host has both sockets or the dual-stack IPv6 socket alone.
TEST(Flush, QueuedDatagramsReachEachClientWholeAndInQueueOrder) {
    struct Case {
        const char* name;
        bool v6_only;  // both sockets, else the IPv6 socket alone when it takes IPv4 too
    };
    const Case cases[] = {{"both sockets", true}, {"the IPv6 socket alone", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOptions options;
        // The host makes its IPv6 socket IPv6-only; the mapped path is forced here.
        if (!c.v6_only) options.before_ipv6_bind = [](const sv::platform::UdpSocket& s) { (void)s.set_v6_only(false); };
        RunningHost host(0, options);
        ASSERT_TRUE(host.result);
        ASSERT_EQ(host.s().handle->udp4().has_value(), c.v6_only);
        Client a(V4, loopback4(host.s().port));
        Client b(V6, loopback6(host.s().port));
        Client d(V4, loopback4(host.s().port));
        // Where the host sees each client from.
        const auto seen_at = [](const Client& c) {
            return c.peer.address.is_v4() ? loopback4(c.peer.address.port) : loopback6(c.peer.address.port);
        };
        // The order of queueing: which client, how many, of what size.
        struct Run {
            Client* to;
            int count;
            std::size_t size;
        };
        const Run runs[] = {{&a, 40, 1194}, {&b, 3, 1194}, {&a, 25, 1194}, {&a, 1, 200},  {&d, 60, 700},
                            {&b, 1, 90},    {&a, 2, 1194}, {&d, 1, 1194},  {&b, 70, 1194}};
        std::map<Client*, std::vector<Bytes>> expected;
        {
            std::lock_guard lock(host.s().handle->server_mutex());
            DatagramQueue& outbox = host.s().handle->server_unlocked().outbox();
            int number = 0;
            for (const Run& r : runs) {
                for (int i = 0; i < r.count; ++i, ++number) {
                    Bytes bytes(r.size, static_cast<std::uint8_t>(number));
                    bytes[0] = static_cast<std::uint8_t>(number >> 8);
                    outbox.push_sized(bytes.size(), seen_at(*r.to)) = bytes;
                    expected[r.to].push_back(std::move(bytes));
                }
            }
        }
        host.s().handle->start_accepting();  // one run_locked frame: its flush sends them
        // Then one last datagram each, in a flush of its own: the next one after the queued ones.
        const Bytes last(5, 0xEE);
        {
            std::lock_guard lock(host.s().handle->server_mutex());
            for (const Client* client : {&a, &b, &d})
                host.s().handle->server_unlocked().outbox().push_sized(last.size(), seen_at(*client)) = last;
        }
        host.s().handle->start_accepting();
        for (Client* client : {&a, &b, &d}) {
            SCOPED_TRACE(seen_at(*client).to_string());
            std::vector<std::uint8_t> buf(4096);
            client->socket->set_receive_timeout(2000ms);
            std::size_t got = 0;
            for (const Bytes& want : expected[client]) {
                const auto r = client->socket->receive(buf);
                ASSERT_TRUE(r) << "datagram " << got;
                ASSERT_EQ(r->size, want.size()) << "datagram " << got;
                ASSERT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << "datagram " << got;
                ++got;
            }
            const auto r = client->socket->receive(buf);
            ASSERT_TRUE(r);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->size)), last)
                << "more arrived than was queued";
        }
    }
}

// ---------------------------------------------------------------- a capture that takes long to start

// A screen whose n-th start (1, 2, ...) waits until the test opens its gate, as Graphics
// Capture and DXGI do during a mode change or a driver reset; a gate never opened gives up
// after 5 s with a failure, so that a server that waited for it fails the test, not hangs it.
struct SlowScreen {
    std::mutex mutex;
    std::condition_variable changed;
    int gates_open = 0;
    std::string failure;  // the next start that returns fails with it, once
    int starts = 0;
    int stops = 0;

    void open_gate() {
        std::lock_guard lock(mutex);
        ++gates_open;
        changed.notify_all();
    }
    int started() {
        std::lock_guard lock(mutex);
        return starts;
    }
    int stopped() {
        std::lock_guard lock(mutex);
        return stops;
    }

    struct Source final : capture::CaptureSource {
        explicit Source(std::shared_ptr<SlowScreen> s) : screen(std::move(s)) {}
        std::vector<proto::DisplayInfo> displays() override { return {{"Main", 7, 1920, 1080}}; }
        capture::StartResult start(const capture::CaptureRequest&) override {
            std::unique_lock lock(screen->mutex);
            const int number = ++screen->starts;
            if (!screen->changed.wait_for(lock, 5s, [&] { return screen->gates_open >= number; }))
                return capture::capture_failure("the gate was never opened");
            if (screen->failure.empty()) return {};
            return capture::capture_failure(std::exchange(screen->failure, {}));
        }
        void stop() override {
            std::lock_guard lock(screen->mutex);
            ++screen->stops;
        }
        std::shared_ptr<SlowScreen> screen;
    };
};

// The capture starts on a thread of its own: while it waits, the receive threads serve the
// client at their usual pace, a failed start is retried a second later the same way, and the
// start that ends after the session is let go.
TEST(SlowCaptureStart, TheClientIsServedWhileTheStartWaitsAndAFailureIsRetriedASecondLater) {
    auto screen = std::make_shared<SlowScreen>();
    screen->failure = "Windows.Graphics.Capture: the display is changing";
    HarnessOptions server;
    server.capture = [screen] { return capture::capture_starter_over(std::make_unique<SlowScreen::Source>(screen)); };
    RunningHost host(0, server);
    ASSERT_TRUE(host.result) << host.result.error().text;
    Client c(V4, loopback4(host.s().port));
    host.probe.paired.emplace(c.peer.identity.public_key, c.peer.name);
    // Sends `m` and waits for a message of kind M: how long it took, or none after 1 s.
    const auto round_trip = [&](const proto::WireMessage& m, auto kind) -> std::optional<std::chrono::milliseconds> {
        using M = decltype(kind);
        const std::size_t before = c.peer.count<M>();
        const auto sent = std::chrono::steady_clock::now();
        c.send(c.peer.seal(m));
        while (c.peer.count<M>() == before)
            if (!c.receive()) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    };
    c.send(c.peer.hello());
    ASSERT_TRUE(c.receive());
    ASSERT_TRUE(round_trip(proto::Ping{}, proto::Pong{}));

    // HostFacts at once, though the start waits.
    const auto facts = round_trip(basic_request(), proto::HostFacts{});
    ASSERT_TRUE(facts);
    EXPECT_LT(*facts, 250ms);
    const auto started_soon = [&](int n) {
        for (int i = 0; i < 300 && screen->started() < n; ++i) std::this_thread::sleep_for(10ms);
        return screen->started() >= n;
    };
    ASSERT_TRUE(started_soon(1));
    std::chrono::milliseconds worst{0};
    for (int i = 0; i < 5; ++i) {
        const auto pong = round_trip(proto::Ping{}, proto::Pong{});
        ASSERT_TRUE(pong) << i;
        worst = std::max(worst, *pong);
    }
    // The client's resent request joins the start under way.
    c.send(c.peer.seal(basic_request()));
    ASSERT_TRUE(round_trip(proto::Ping{}, proto::Pong{}));
    EXPECT_EQ(screen->started(), 1);

    // The start fails; a second later the retry starts again, and waits as well.
    screen->open_gate();
    const auto failed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(started_soon(2));
    const auto retry_after = std::chrono::steady_clock::now() - failed_at;
    EXPECT_GE(retry_after, 900ms);
    EXPECT_LE(retry_after, 2s);
    for (int i = 0; i < 5; ++i) {
        const auto pong = round_trip(proto::Ping{}, proto::Pong{});
        ASSERT_TRUE(pong) << i;
        worst = std::max(worst, *pong);
    }
    EXPECT_LT(worst, 250ms);
    EXPECT_EQ(c.peer.count<proto::StreamFormat>(), 0u);

    // Started: the format follows on the receive threads' next look.
    screen->open_gate();
    for (int i = 0; i < 100 && c.peer.count<proto::StreamFormat>() == 0; ++i) c.receive(20ms);
    EXPECT_EQ(c.peer.count<proto::StreamFormat>(), 1u);
    EXPECT_EQ(screen->stopped(), 0);

    // The session ends: the capture stops on the start's thread.
    c.send(c.peer.seal(proto::Goodbye{}));
    for (int i = 0; i < 300 && screen->stopped() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(screen->stopped(), 1);
    std::vector<std::string> logs;
    while (auto e = host.s().events.try_receive())
        if (auto* l = std::get_if<event::Log>(&*e)) logs.push_back(l->text);
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "Can\u2019t capture the screen: Windows.Graphics.Capture: the display is changing"),
              logs.end());
}

}  // namespace
}  // namespace sv::host::testing
