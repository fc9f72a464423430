// The responder over real sockets. The process first moves into a network namespace of its
// own (loopback and a veth pair made there), so no multicast DNS from here can reach a network;
// where namespaces are refused every test is skipped.
#include "bonjour/announcement.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <cstring>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace sorvala::bonjour;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Gives the link-local IPv6 addresses of one interface as 16 raw bytes in network order, the form
// AaaaData holds, so a test can compare them directly. A failed listing and an interface without
// such an address both give an empty vector, which private_network() takes to mean "not there
// yet".
std::vector<std::array<std::uint8_t, 16>> link_local_of(const char* name) {
    std::vector<std::array<std::uint8_t, 16>> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs yields one entry per address, and an entry may have a null ifa_addr, so that
        // test has to come before the family is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6 || std::strcmp(i->ifa_name, name) != 0)
            continue;
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        if (!IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
        std::array<std::uint8_t, 16> a{};
        std::memcpy(a.data(), &sin6->sin6_addr, 16);
        out.push_back(a);
    }
    ::freeifaddrs(list);
    return out;
}

// Separates two bad outcomes: with refused set the tests are skipped, while a problem without it
// makes them fail.
struct Isolation {
    bool refused = false;
    std::string problem;  // empty when isolated and ready
};

// Sets up the namespace once per process: the static's initializer runs on the first call and
// later calls return the stored result. On Linux unshare() moves only the calling thread, and
// threads started later inherit its namespace. The first call therefore has to come from the test
// thread before it opens sockets or starts a responder, which SetUp ensures.
const Isolation& private_network() {
    static const Isolation isolation = [] {
        Isolation r;
        if (::unshare(CLONE_NEWNET) != 0) {
            r.refused = true;
            r.problem = std::string("network namespaces are refused here: ") + std::strerror(errno);
            return r;
        }
        // IPv4 multicast loops on lo; IPv6 multicast does not, so a veth pair made inside
        // the namespace (and so unable to reach anything outside it) carries IPv6 between
        // its two link-local ends.
        const char* setup =
            "ip link set lo up && ip link set lo multicast on && "
            "ip route add 224.0.0.0/4 dev lo && "
            "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 && "
            "ip link add sv0 type veth peer name sv1 && ip link set sv0 up && ip link set sv1 up";
        // The shell is a child process and so works inside the new namespace. The && chain stops
        // at the first step that fails and returns its nonzero status. The sysctl defaults precede
        // the veth pair because an interface takes them when it is created; without duplicate
        // address detection its addresses are usable as soon as they appear.
        if (std::system(setup) != 0) {
            r.problem = "could not prepare loopback in the new namespace (iproute2 missing?)";
            return r;
        }
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) {
            r.problem = "cannot list interfaces";
            return r;
        }
        // A fresh namespace holds loopback and the pair just made. Any other interface would mean
        // that packets might leave, so it is reported as a problem and no test body runs.
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            const std::string n = i->ifa_name;
            if ((i->ifa_flags & IFF_LOOPBACK) == 0 && n != "sv0" && n != "sv1") r.problem = "unexpected interface " + n;
        }
        ::freeifaddrs(list);
        // Link-local addresses appear shortly after the link comes up.
        for (int i = 0; i < 50 && link_local_of("sv1").empty(); ++i) std::this_thread::sleep_for(20ms);
        // The wait above ends once sv1 has its address, or after 50 rounds of 20 ms, about a
        // second. It never looks at sv0, so both ends are checked here.
        if (link_local_of("sv0").empty() || link_local_of("sv1").empty())
            r.problem = "no link-local address on sv0/sv1";
        return r;
    }();
    return isolation;
}

// For names known to parse: the optional is dereferenced without a check.
dns::Name name_of(const std::string& text) { return *dns::name_from_text(text); }

// Owns one datagram socket, used either as a listener on the group or as a resolver. Pass it by
// reference, because the destructor closes the descriptor and a copy would hold the same one. If
// socket() fails, fd_ is -1 and the bind in the setup helpers reports it.
class Udp {
public:
    explicit Udp(int family) : family_(family), fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Udp() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

    // A listener on 5353 that, like any other responder here, sees the group's traffic.
    void join_group_listener() {
        // Both reuse options must be on before bind, since the responder under test holds port
        // 5353 in the same namespace. With sin_addr left zero the socket binds to the wildcard
        // address and can receive datagrams sent to the group.
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5353);
        ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ip_mreqn m{};
        std::memcpy(&m.imr_multiaddr, MDNS_GROUP_V4.data(), 4);
        // Membership is tied to lo by index, the interface that carries the namespace's IPv4
        // multicast.
        m.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
        ASSERT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
        // Arrival times from the kernel, so that a busy machine delaying this reader does not
        // change the spacing the test measures.
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    }

    // A plain resolver's socket on an ephemeral port.
    void bind_ephemeral() {
        // Port 0 lets the kernel choose, and a source port other than 5353 is what makes these
        // queries legacy ones, answered straight to the sender. The multicast interface is set
        // explicitly so that IPv4 questions leave through lo and IPv6 ones through sv1.
        if (family_ == AF_INET) {
            const unsigned lo = ::if_nametoindex("lo");
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ip_mreqn m{};
            m.imr_ifindex = static_cast<int>(lo);
            ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            const unsigned sv1 = ::if_nametoindex("sv1");
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &sv1, sizeof sv1);
        }
    }

    // Sends one datagram to the mDNS group of the socket's family. The group constants are already
    // in network byte order and are copied as they are, while the port needs htons.
    void send_to_group(const std::vector<std::uint8_t>& bytes) {
        if (family_ == AF_INET) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(5353);
            std::memcpy(&to.sin_addr, MDNS_GROUP_V4.data(), 4);
            ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else {
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(5353);
            std::memcpy(&to.sin6_addr, MDNS_GROUP_V6.data(), 16);
            // A link-local group address exists once per link, so the scope must name the
            // interface.
            to.sin6_scope_id = ::if_nametoindex("sv1");
            ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }

    // The next message that decodes; `arrived` gets its arrival time on the system clock
    // (the kernel's stamp where the socket asked for one).
    std::optional<dns::Message> receive(std::chrono::milliseconds timeout,
                                        std::chrono::nanoseconds* arrived = nullptr) {
        // One deadline covers the whole call. Datagrams that do not decode are dropped and the
        // wait goes on with what is left of the time, so a stream of junk cannot prolong it.
        const auto end = Clock::now() + timeout;
        for (;;) {
            // The cast truncates, so less than a millisecond left counts as expired.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            std::uint8_t buf[9000];
            // The CMSG macros read headers in place, hence the alignment. The msghdr is built anew
            // in each round because recvmsg overwrites its lengths.
            alignas(cmsghdr) std::uint8_t control[128];
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &msg, 0);
            if (n <= 0) continue;
            // The time of reading is the fallback for sockets that did not ask for stamps. The
            // kernel's stamp replaces it when present; both count from the system clock's epoch,
            // so they can be compared.
            if (arrived != nullptr) {
                *arrived = std::chrono::system_clock::now().time_since_epoch();
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec ts{};
                        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                        *arrived = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
                    }
                }
            }
            if (auto m = dns::decode_message(buf, static_cast<std::size_t>(n))) return m;
        }
    }

private:
    int family_;
    int fd_;
};

// Builds a one-question query. The id matters because a legacy answer repeats it, which lets ask()
// match the reply to its question.
std::vector<std::uint8_t> legacy_query(const std::string& name, std::uint16_t type, std::uint16_t id) {
    dns::Message m;
    m.id = id;
    m.questions.push_back({name_of(name), type, dns::CLASS_IN, false});
    return *dns::encode_message(m);
}

// Asks until an answer with the query's id arrives (the service may still be probing).
std::optional<dns::Message> ask(Udp& s, const std::string& name, std::uint16_t type, std::uint16_t id,
                                std::chrono::milliseconds total = 3000ms) {
    const auto end = Clock::now() + total;
    // The total limits when a new round may start, not when the last one ends. With 700 ms,
    // questions go out at about 0, 300 and 600 ms, and the last round still listens until about
    // 900 ms.
    while (Clock::now() < end) {
        s.send_to_group(legacy_query(name, type, id));
        const auto until = Clock::now() + 300ms;
        while (Clock::now() < until) {
            auto m = s.receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
            // Other messages are discarded and the round continues. Callers use a different id for
            // each question on a socket, so a late reply to an earlier one is not mistaken for
            // this answer.
            if (m && m->is_response() && m->id == id) return m;
        }
    }
    return std::nullopt;
}

struct Seen {
    std::chrono::nanoseconds at;  // arrival, on the system clock
    dns::Message message;
};

// Everything the group carries until `done` holds for what was seen, or at most `deadline`
// (generous: a slow machine only makes the watch longer, never a failure).
template <class Done>
std::vector<Seen> watch_until(Udp& listener, std::chrono::milliseconds deadline, Done done) {
    // The predicate is called before anything has arrived, so it must accept an empty vector. It
    // runs again after a message is added while time remains, which is why predicates may look at
    // seen.back() alone and keep flags of their own.
    std::vector<Seen> seen;
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end && !done(seen)) {
        std::chrono::nanoseconds at{};
        auto m = listener.receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()), &at);
        if (m) seen.push_back({at, std::move(*m)});
    }
    return seen;
}

// Everything the group carries for `how_long`.
std::vector<Seen> watch(Udp& listener, std::chrono::milliseconds how_long) {
    // A predicate that is never satisfied leaves the deadline as the only end.
    return watch_until(listener, how_long, [](const std::vector<Seen>&) { return false; });
}

// Looks in the answers and additionals, the two sections in which an address would be handed to
// the asker.
bool find_a(const dns::Message& m) {
    for (const auto* section : {&m.answers, &m.additionals}) {
        for (const auto& r : *section) {
            if (r.type == dns::TYPE_A) return true;
        }
    }
    return false;
}

// Compares names as text, exactly and with case. Questions and the owners of records in all three
// sections count.
bool mentions(const dns::Message& m, const std::string& name) {
    for (const auto& q : m.questions) {
        if (dns::name_to_text(q.name) == name) return true;
    }
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
        for (const auto& r : *section) {
            if (dns::name_to_text(r.name) == name) return true;
            // A PTR record is owned by the service type and has the instance as its target, so
            // looking at owners alone would overlook it.
            if (const auto* p = std::get_if<dns::PtrData>(&r.data); p && dns::name_to_text(p->target) == name)
                return true;
        }
    }
    return false;
}

// Gives each test an Announcement and a log, and shuts the announcement down afterwards. The log
// function captures the fixture, so a responder given it must be shut down before the fixture
// goes; a test that starts a second responder does that itself.
class ResponderNetns : public ::testing::Test {
protected:
    std::vector<std::string> logs;
    std::mutex logs_mutex;
    Announcement announcement;

    void SetUp() override {
        const auto& iso = private_network();
        // A skip or a fatal failure here keeps the test body from running, but TearDown still
        // runs, so bonjour_shutdown also has to accept an announcement that was never used.
        if (iso.refused) GTEST_SKIP() << iso.problem;
        ASSERT_TRUE(iso.problem.empty()) << iso.problem;
    }
    void TearDown() override { bonjour_shutdown(announcement); }

    // The lock allows a responder to log from a thread of its own.
    LogFn log() {
        return [this](std::string line) {
            std::lock_guard lock(logs_mutex);
            logs.push_back(std::move(line));
        };
    }
};

}  // namespace

// Follows one announcement from its probes to its answers, first on the group and then through
// resolvers. The listener joins before the announcement starts, so the first probe is not lost.
TEST_F(ResponderNetns, ProbesAnnouncesAndAnswersLegacyQueries) {
    Udp listener(AF_INET);
    listener.join_group_listener();
    // Until both announcements are in (the kernel stamps each packet as it arrives).
    auto announced_twice = [](const std::vector<Seen>& seen) {
        // Counts messages, not records: a response that names the instance several times adds one.
        int n = 0;
        for (const auto& s : seen) n += s.message.is_response() && mentions(s.message, "Test Box._tolen._udp.local.");
        return n >= 2;
    };
    // The watch runs on its own thread while this one announces. A future from std::async waits in
    // its destructor, and it is declared after the listener, so a failed assertion below cannot
    // close the socket while it is being read.
    auto watching = std::async(std::launch::async, [&] { return watch_until(listener, 10000ms, announced_twice); });
    ASSERT_TRUE(announce_for_sharing(announcement, "Test Box", 5960, log()));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "Announced as Test Box._tolen._udp.local. (TXT p=win v=2)");
    ASSERT_EQ(announcement.full_name, "Test Box._tolen._udp.local.");

    const auto seen = watching.get();
    std::vector<std::chrono::nanoseconds> probes, announcements;
    for (const auto& s : seen) {
        if (!mentions(s.message, "Test Box._tolen._udp.local.")) continue;
        // A probe is a query that carries its proposed records in the authority section; plain
        // questions about the name have none and are not counted.
        if (!s.message.is_response() && !s.message.authorities.empty()) probes.push_back(s.at);
        if (s.message.is_response()) announcements.push_back(s.at);
    }
    ASSERT_EQ(probes.size(), 3u);
    // Lower bounds only, a little under the protocol's intervals of 250 ms between probes and one
    // second between announcements. For example, probes at 0, 250 and 500 ms with announcements at
    // 750 and 1750 ms give gaps of 250, 250, 250 and 1000, all within bounds.
    for (std::size_t i = 1; i < probes.size(); ++i) EXPECT_GE(probes[i] - probes[i - 1], 200ms) << "probe " << i;
    ASSERT_EQ(announcements.size(), 2u);
    EXPECT_GE(announcements[1] - announcements[0], 900ms);
    EXPECT_GE(announcements[0] - probes.back(), 200ms);

    Udp resolver(AF_INET);
    resolver.bind_ephemeral();
    auto srv = ask(resolver, "Test Box._tolen._udp.local.", dns::TYPE_SRV, 0x5151);
    ASSERT_TRUE(srv);
    // A legacy answer repeats the question and keeps its TTL to 10 seconds or less, as the asker
    // is a plain resolver that will not hear later updates.
    ASSERT_EQ(srv->questions.size(), 1u);
    ASSERT_FALSE(srv->answers.empty());
    const auto& data = std::get<dns::SrvData>(srv->answers[0].data);
    EXPECT_EQ(data.port, 5960);
    // The host name comes from the display name: "Test Box" is lowercased and its space becomes a
    // hyphen.
    EXPECT_EQ(dns::name_to_text(data.target), "test-box.local.");
    EXPECT_LE(srv->answers[0].ttl, 10u);

    auto txt = ask(resolver, "Test Box._tolen._udp.local.", dns::TYPE_TXT, 0x5152);
    ASSERT_TRUE(txt);
    ASSERT_FALSE(txt->answers.empty());
    EXPECT_EQ(std::get<dns::TxtData>(txt->answers[0].data).entries, (std::vector<std::string>{"p=win", "v=2"}));

    auto a = ask(resolver, "test-box.local.", dns::TYPE_A, 0x5153);
    ASSERT_TRUE(a);
    ASSERT_FALSE(a->answers.empty());
    // The question came in on lo, so the address given is that of lo.
    EXPECT_EQ(std::get<dns::AData>(a->answers[0].data).address, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));

    Udp resolver6(AF_INET6);
    resolver6.bind_ephemeral();
    // Over IPv6 on the veth link: the answer comes back to a link-local sender (so its
    // scope was kept) and carries the link-local address of the interface it arrived on.
    auto aaaa = ask(resolver6, "test-box.local.", dns::TYPE_AAAA, 0x5154);
    ASSERT_TRUE(aaaa);
    ASSERT_EQ(aaaa->answers.size(), 1u);
    const auto got = std::get<dns::AaaaData>(aaaa->answers[0].data).address;
    const auto sv0 = link_local_of("sv0");
    const auto sv1 = link_local_of("sv1");
    // Both ends of the pair are in the responder's namespace, so the question may be answered for
    // either one.
    EXPECT_TRUE(got == sv0.at(0) || got == sv1.at(0));
    EXPECT_FALSE(find_a(*aaaa)) << "the veth ends have no IPv4 address to give";
}

// Checks that stopping is quick, is announced with a goodbye and ends the answers, while the
// responder itself stays.
TEST_F(ResponderNetns, WithdrawalSaysGoodbyeQuickly) {
    Udp listener(AF_INET);
    listener.join_group_listener();
    ASSERT_TRUE(announce_for_sharing(announcement, "Gone Soon", 6000, log()));
    Udp resolver(AF_INET);
    resolver.bind_ephemeral();
    // An answer shows that probing is over; the watch that follows outlasts the second between the
    // two announcements and empties the listener's queue.
    ASSERT_TRUE(ask(resolver, "gone-soon.local.", dns::TYPE_A, 1));
    watch(listener, 1200ms);  // let the announcements pass
    const auto start = Clock::now();
    bonjour_stop(announcement);
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_FALSE(announcement.full_name);
    EXPECT_TRUE(announcement.responder) << "the responder stays for the next announcement";
    bool goodbye = false;
    watch_until(listener, 5000ms, [&](const std::vector<Seen>& seen) {
        if (seen.empty()) return false;
        for (const auto& r : seen.back().message.answers) {
            // A TTL of zero tells listeners to forget the record. The PTR is the one that service
            // browsers hold.
            if (r.type == dns::TYPE_PTR && r.ttl == 0 && mentions(seen.back().message, "Gone Soon._tolen._udp.local."))
                goodbye = true;
        }
        return goodbye;
    });
    EXPECT_TRUE(goodbye);
    EXPECT_FALSE(ask(resolver, "gone-soon.local.", dns::TYPE_A, 2, 700ms)) << "nothing is answered once withdrawn";
}

// Announcing under a new name must first withdraw the old one, and on the same responder. The copy
// of the handle taken below lets the two be compared afterwards.
TEST_F(ResponderNetns, SharingOnTwiceWithdrawsTheFirstRegistration) {
    Udp listener(AF_INET);
    listener.join_group_listener();
    ASSERT_TRUE(announce_for_sharing(announcement, "Alpha", 6001, log()));
    auto responder = announcement.responder;
    // Alpha has to be announced before there is anything to say goodbye to.
    const auto alpha = watch_until(listener, 10000ms, [](const std::vector<Seen>& seen) {
        return !seen.empty() && seen.back().message.is_response() &&
               mentions(seen.back().message, "Alpha._tolen._udp.local.");
    });
    // The watch also ends at its deadline, so the last message is examined again to tell success
    // from a timeout.
    ASSERT_FALSE(alpha.empty() || !alpha.back().message.is_response()) << "Alpha was never announced";
    ASSERT_TRUE(announce_for_sharing(announcement, "Beta", 6001, log()));
    EXPECT_EQ(announcement.responder, responder) << "one responder for the life of the host";
    EXPECT_EQ(announcement.full_name, "Beta._tolen._udp.local.");
    bool alpha_goodbye = false;
    bool beta_after_goodbye = false;
    watch_until(listener, 10000ms, [&](const std::vector<Seen>& seen) {
        if (seen.empty()) return false;
        const auto& s = seen.back();
        // The goodbye is looked for before Beta, so a single message with both would count. Beta
        // seen earlier does not count, which is what checks the order; a probe for Beta is enough.
        if (s.message.is_response() && mentions(s.message, "Alpha._tolen._udp.local.")) {
            for (const auto& r : s.message.answers) alpha_goodbye = alpha_goodbye || r.ttl == 0;
        }
        if (alpha_goodbye && mentions(s.message, "Beta._tolen._udp.local.")) beta_after_goodbye = true;
        return beta_after_goodbye;
    });
    EXPECT_TRUE(alpha_goodbye);
    EXPECT_TRUE(beta_after_goodbye);
}

// Runs two responders side by side, then shuts one down and checks that it stays down while the
// other still serves.
TEST_F(ResponderNetns, TwoRespondersShareThePortAndShutdownIsFinal) {
    auto first = bonjour_start_daemon(log());
    ASSERT_TRUE(first) << first.error().text;
    auto second = bonjour_start_daemon(log());
    ASSERT_TRUE(second) << "port 5353 is shared: " << second.error().text;
    announcement.responder = *first;
    ASSERT_TRUE(bonjour_announce(announcement, "Shared", 7000));
    bonjour_shutdown(announcement);
    EXPECT_FALSE(announcement.responder);
    EXPECT_FALSE(announcement.full_name);
    // The handle in first keeps the object alive after the announcement has let go of it, so it
    // can still be questioned.
    EXPECT_FALSE((*first)->running());
    ServiceSpec spec;
    spec.instance = "Late";
    spec.service_type = name_of("_tolen._udp.local.");
    spec.host_label = "late";
    spec.port = 1;
    const auto late = (*first)->register_service("Late._tolen._udp.local.", spec);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "daemon has shut down");
    EXPECT_EQ(late.error().code, BonjourErrorCode::ShutDown);
    // The name was never registered, yet the error is the shutdown one, so callers get the same
    // reason whatever they ask for.
    const auto withdraw = (*first)->unregister_service("x", 100ms);
    ASSERT_FALSE(withdraw);
    EXPECT_EQ(withdraw.error().text, "daemon has shut down");
    EXPECT_EQ(withdraw.error().code, BonjourErrorCode::ShutDown);
    Announcement other;
    other.responder = *first;
    const auto again = bonjour_announce(other, "Shared", 7000);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "daemon has shut down");
    // The other responder still works.
    other.responder = *second;
    // Clears whatever the refused attempt may have left, so the second responder starts from an
    // empty announcement.
    other.full_name.reset();
    ASSERT_TRUE(bonjour_announce(other, "Second", 7001));
    Udp resolver(AF_INET);
    resolver.bind_ephemeral();
    EXPECT_TRUE(ask(resolver, "second.local.", dns::TYPE_A, 9));
    // TearDown covers only the fixture's own announcement.
    bonjour_shutdown(other);
}

// Sends 300 junk datagrams and then expects an ordinary answer. The fixed seed gives the same
// bytes in each run, so a failure can be repeated.
TEST_F(ResponderNetns, SurvivesGarbage) {
    ASSERT_TRUE(announce_for_sharing(announcement, "Sturdy", 7100, log()));
    Udp resolver(AF_INET);
    resolver.bind_ephemeral();
    std::mt19937 rng(1234);
    for (int i = 0; i < 300; ++i) {
        // Lengths run from 0 to 599, which includes datagrams shorter than the 12-byte DNS header.
        std::vector<std::uint8_t> junk(rng() % 600);
        for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
        // Zeroing byte 2 clears the response bit and the opcode, and bytes 4 and 5 become a
        // question count of 1. The parser is thus led past the header into random question data,
        // where wholly random flags would often stop it early.
        if (junk.size() >= 12 && i % 3 == 0) {
            junk[2] = 0;  // looks like a query
            junk[4] = 0;
            junk[5] = 1;
        }
        resolver.send_to_group(junk);
    }
    const auto answer = ask(resolver, "sturdy.local.", dns::TYPE_A, 77);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->answers.empty());
}
