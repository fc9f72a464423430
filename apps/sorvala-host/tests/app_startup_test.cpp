#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "instance.hpp"
#include "startup.hpp"
#include "sv-platform/process_setup_sim.hpp"

namespace sorvala {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A UDP socket bound to 0.0.0.0, or to [::] IPv6-only, on a port of the system's choice.
struct HeldPort {
    int fd = -1;
    std::uint16_t port = 0;
    explicit HeldPort(bool v6 = false) : fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (v6) {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
            socklen_t len = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin6_port);
            return;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~HeldPort() { release(); }
};

// "At once": well within the wait that follows a failed try, which is made long here so that
// a loaded machine's delays never come near it.
TEST(WaitForUdpPort, AFreePortOrPortZeroAnswersAtOnce) {
    HeldPort probe;
    ASSERT_NE(probe.port, 0);
    const std::uint16_t free_port = probe.port;
    probe.release();
    for (const std::uint16_t port : {std::uint16_t{0}, free_port}) {
        SCOPED_TRACE(port);
        const auto start = Clock::now();
        EXPECT_TRUE(wait_for_udp_port(port, {}, 3, 2s));
        EXPECT_LT(Clock::now() - start, 1s);
    }
}

// An ending host is waited for on IPv4 alone: a port held on IPv6 alone (by another program,
// or a host that still ends) costs no wait and is told by the server start. The wait is said
// once, before it begins, with its longest time.
TEST(WaitForUdpPort, WaitsWhileThePortIsHeldOnIpv4AloneAndSaysSoOnce) {
    struct Case {
        const char* name;
        bool v6;
        bool found_free;
    };
    for (const Case c : {Case{"IPv4", false, false}, Case{"IPv6", true, true}}) {
        SCOPED_TRACE(c.name);
        HeldPort held(c.v6);
        ASSERT_NE(held.port, 0);
        std::vector<std::chrono::seconds> said;
        const auto start = Clock::now();
        EXPECT_EQ(
            wait_for_udp_port(
                held.port, [&](std::chrono::seconds longest) { said.push_back(longest); }, 3, c.found_free ? 2s : 50ms),
            c.found_free);
        if (c.found_free) {
            EXPECT_LT(Clock::now() - start, 1s);
            EXPECT_TRUE(said.empty());
        } else {
            // The wait follows every failed try, the last one included.
            EXPECT_GE(Clock::now() - start, 150ms);
            EXPECT_EQ(said, std::vector<std::chrono::seconds>{1s});  // 150 ms, in whole seconds rounded up
        }
    }
}

// A machine without IPv6 asks IPv4 alone.
TEST(WaitForUdpPort, WithoutIpv6AFreeIpv4PortAnswersAtOnce) {
    HeldPort probe;
    ASSERT_NE(probe.port, 0);
    const std::uint16_t port = probe.port;
    probe.release();
    ::setenv("SORVALA_SIM_NO_IPV6", "1", 1);
    const auto start = Clock::now();
    EXPECT_TRUE(wait_for_udp_port(port, {}, 3, 2s));
    ::unsetenv("SORVALA_SIM_NO_IPV6");
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST(WaitForUdpPort, WaitsWhileThePortIsHeldAndGivesUpAfterTheTries) {
    HeldPort held;
    ASSERT_NE(held.port, 0);
    auto start = Clock::now();
    EXPECT_FALSE(wait_for_udp_port(held.port, {}, 3, 50ms));
    EXPECT_GE(Clock::now() - start, 150ms);

    // Freed while it waits: found at the next try, long before the tries run out (40 x 50 ms).
    Clock::time_point released;
    std::thread releaser([&] {
        std::this_thread::sleep_for(120ms);
        released = Clock::now();
        held.release();
    });
    EXPECT_TRUE(wait_for_udp_port(held.port, {}, 40, 50ms));
    const auto found = Clock::now();
    releaser.join();
    EXPECT_GE(found, released);
    EXPECT_LT(found - released, 1s);
}

TEST(StartupLines, ListeningLine) {
    EXPECT_EQ(listening_line(5960, "Desk", 0x0008, "synthetic test pattern"),
              "Listening on UDP port 5960 as \u201CDesk\u201D (platform Windows, features 0x0008, synthetic test "
              "pattern)");
    EXPECT_EQ(listening_line(0, "", 0x0018, "x"),
              "Listening on UDP port 0 as \u201C\u201D (platform Windows, features 0x0018, x)");
}

namespace process_sim = sv::platform::process_setup_sim;

// Each case on a thread of its own, which starts outside any apartment, as the main thread does.
TEST(PrepareProcess, DpiAwarenessBothApartmentsAndTheTimerResolutionEachWhateverTheOthersDo) {
    struct Case {
        std::optional<process_sim::Call> failing;
        bool aware;
        int mta;
        bool thread_apartment;
        bool timer_resolution_kept;
    };
    const Case cases[] = {
        {std::nullopt, true, 1, true, true},
        {process_sim::Call::DpiAwareness, false, 1, true, true},
        {process_sim::Call::MtaUsage, true, 0, true, true},
        {process_sim::Call::SingleThreadedApartment, true, 1, false, true},
        {process_sim::Call::TimerResolution, true, 1, true, false},
    };
    for (const Case& c : cases) {
        std::thread([&] {
            process_sim::reset();
            if (c.failing) process_sim::fail(*c.failing, static_cast<sv::platform::HResult>(0x80004005u));
            prepare_process(LaunchOptions{});
            EXPECT_EQ(process_sim::dpi_awareness() == process_sim::DpiAwareness::PerMonitorV2, c.aware);
            EXPECT_EQ(process_sim::mta_usage(), c.mta);
            EXPECT_EQ(process_sim::thread_apartment() == process_sim::Apartment::SingleThreaded, c.thread_apartment);
            EXPECT_EQ(process_sim::timer_resolution_kept_when_hidden(), c.timer_resolution_kept);
        }).join();
        // What capture's threads, which join no apartment, can reach afterwards.
        std::thread([&] { EXPECT_EQ(process_sim::com_reachable(), c.mta > 0); }).join();
    }
    process_sim::reset();
}

}  // namespace
}  // namespace sorvala
