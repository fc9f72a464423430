// The responder's protocol logic, driven directly: packets in, time passing, datagrams out.
#include "bonjour/responder_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace sorvala::bonjour;
namespace dns = sorvala::bonjour::dns;

namespace {

// The interface's one announced IPv6 address, fe80::5. The announcement test expects the AAAA
// record to carry it, although the interface also has the global prefix below among its subnets.
const std::array<std::uint8_t, 16> LINK_LOCAL{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
// A global prefix of the link, 2001:db8:0:1::/64 (the interface's own address in it is not
// announced here; the prefix alone makes its sources on-link).
const std::array<std::uint8_t, 16> GLOBAL_V6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5};

// The text must be a valid name: the optional is dereferenced unchecked, so this is only for names
// known to parse.
dns::Name name_of(const std::string& text) { return *dns::name_from_text(text); }

Endpoint v4(std::uint8_t last, std::uint16_t port) {
    Endpoint e;
    e.family = Family::V4;
    e.address[0] = 10;
    e.address[3] = last;
    e.port = port;
    return e;
}

Endpoint v4_from(std::array<std::uint8_t, 4> address, std::uint16_t port) {
    Endpoint e;
    e.family = Family::V4;
    std::copy(address.begin(), address.end(), e.address.begin());
    e.port = port;
    return e;
}

// The scope is 3, the fixture's interface index, because a link-local address means something only
// together with its interface.
Endpoint v6_from(std::array<std::uint8_t, 16> address, std::uint16_t port) {
    Endpoint e;
    e.family = Family::V6;
    e.address = address;
    e.port = port;
    e.scope_id = 3;
    return e;
}

// Gives the first record of the type, or null, whatever its name or data. The pointer points into
// the vector, so the message must outlive it, and a test that cares about the name has to compare
// that itself.
const dns::Record* find(const std::vector<dns::Record>& records, std::uint16_t type) {
    for (const auto& r : records) {
        if (r.type == type) return &r;
    }
    return nullptr;
}

// Drives one core with made-up time in milliseconds: packets go in through receive(), time moves
// through at(), and both leave datagrams in the core's output queue until take() empties it.
// Nothing sleeps and no socket is opened, so a test names the exact millisecond at which something
// must or must not be sent.
class ResponderCoreTest : public ::testing::Test {
protected:
    std::vector<std::string> logs;
    // The number source yields 0, so drawn delays come out at their shortest: the first probe at 0
    // ms and a shared answer after exactly 20 ms. The exact times in the tests depend on this. The
    // log lambda writes to `logs`, which is declared first and so outlives the core.
    ResponderCore core{[] { return 0u; }, [this](std::string line) { logs.push_back(std::move(line)); }};
    NetInterface nif;

    // Both families are joined, so a probe, announcement or goodbye leaves as two datagrams, IPv4
    // first. That is where the expected size of 2 comes from in many tests, while an answer to a
    // query goes out in one family and counts as 1.
    void SetUp() override {
        nif.index = 3;
        nif.name = "eth0";
        nif.ipv4 = {{10, 0, 0, 5}};
        nif.ipv6 = {Ipv6Address{LINK_LOCAL, 3}};
        // The subnets decide which senders count as on the link. The link-local range is not
        // listed, yet senders from fe80::/10 are expected to pass as on-link too.
        nif.subnets = {Subnet{Family::V4, {10, 0, 0, 5}, 24}, Subnet{Family::V6, GLOBAL_V6, 64}};
        nif.ipv4_joined = true;
        nif.ipv6_joined = true;
        core.set_interfaces({nif}, 0);
    }

    // Port 5960 and the host "box" are what the clashing records in the tests are set against;
    // changing a default here changes which records conflict and who wins the tie-break.
    static ServiceSpec spec(const std::string& instance = "Box", const std::string& host = "box",
                            std::uint16_t port = 5960) {
        ServiceSpec s;
        s.instance = instance;
        s.service_type = name_of("_tolen._udp.local.");
        s.host_label = host;
        s.port = port;
        s.txt = {"p=win", "v=2"};
        return s;
    }

    // Keeps the datagram beside its decoded message, so that a test can check where a packet went
    // as well as what it said.
    struct Sent {
        Datagram datagram;
        dns::Message message;
    };

    // Empties the output queue, so a second call returns only what was queued since. A packet that
    // does not decode fails the test and is left out of the result, which keeps the callers'
    // indexing on readable messages.
    std::vector<Sent> take() {
        std::vector<Sent> out;
        for (auto& d : core.take_output()) {
            auto m = dns::decode_message(d.bytes.data(), d.bytes.size());
            EXPECT_TRUE(m) << "the responder sent a packet it cannot read itself";
            if (m) out.push_back({std::move(d), std::move(*m)});
        }
        return out;
    }

    // Runs what is due at `now` and returns it together with anything still queued from earlier
    // calls. Times must not go back within a service's schedule.
    std::vector<Sent> at(Millis now) {
        core.run_timers(now);
        return take();
    }

    // Registers and runs through probing and both announcements (first probe at 0 ms).
    void establish(const std::string& key = "Box._tolen._udp.local.", ServiceSpec s = spec()) {
        // add_service returns something truthy on refusal, so false means registered. ASSERT in a
        // helper leaves the helper only; the calling test carries on.
        ASSERT_FALSE(core.add_service(key, std::move(s), 0));
        // Probes at 0, 250 and 500 ms, announcements at 750 and 1750 ms. The output is dropped,
        // and 1750 ms becomes the time of the last multicast that later rate-limit and freshness
        // checks count from.
        for (Millis t : {0, 250, 500, 750, 1750}) at(t);
        ASSERT_EQ(core.service(key)->state, ServiceState::Established);
    }

    // Encodes the message first, so that the core gets wire bytes and its decoder is part of what
    // is tested. `to_multicast` says whether the packet was addressed to the group, which the core
    // weighs along with the sender's address. The packet is handled at `now`, but timers are not
    // run, so delayed answers appear only after at().
    void receive(const dns::Message& m, const Endpoint& from, Millis now, bool to_multicast = true) {
        const auto bytes = dns::encode_message(m);
        ASSERT_TRUE(bytes);
        core.handle_packet(bytes->data(), bytes->size(), nif.index, from, to_multicast, now);
    }

    // A response claiming `instance` with another SRV (another port and host).
    static dns::Message claim(const std::string& instance) {
        dns::Message m;
        m.flags = dns::FLAG_RESPONSE | dns::FLAG_AUTHORITATIVE;
        dns::Record srv;
        srv.name = name_of(instance + "._tolen._udp.local.");
        srv.type = dns::TYPE_SRV;
        srv.cache_flush = true;
        // The TTL has to be above zero: a record with TTL 0 is a goodbye and would not count as a
        // claim on the name.
        srv.ttl = 120;
        srv.data = dns::SrvData{0, 0, 7000, name_of("elsewhere.local.")};
        m.answers.push_back(srv);
        return m;
    }

    // With the default id of 0 this is an ordinary multicast query. A nonzero id matters for
    // legacy senders, whose reply must repeat it.
    static dns::Message query(const std::string& name, std::uint16_t type, bool qu = false, std::uint16_t id = 0) {
        dns::Message m;
        m.id = id;
        m.questions.push_back({name_of(name), type, dns::CLASS_IN, qu});
        return m;
    }
};

}  // namespace

TEST_F(ResponderCoreTest, ProbesThreeTimesThenAnnouncesTwice) {
    ASSERT_FALSE(core.add_service("Box._tolen._udp.local.", spec(), 0));
    for (int probe = 0; probe < 3; ++probe) {
        // The probes are due at 0, 250 and 500 ms. Checking next_deadline() before running the
        // timers proves that the core asks to be woken at that moment, and the look at t + 249
        // shows that nothing leaves one millisecond early.
        const Millis t = probe * 250;
        EXPECT_EQ(core.next_deadline(), t);
        const auto sent = at(t);
        ASSERT_EQ(sent.size(), 2u) << "one probe per family on the interface";
        for (const auto& s : sent) {
            EXPECT_TRUE(s.datagram.multicast);
            EXPECT_FALSE(s.message.is_response());
            ASSERT_EQ(s.message.questions.size(), 2u);
            EXPECT_EQ(dns::name_to_text(s.message.questions[0].name), "Box._tolen._udp.local.");
            EXPECT_EQ(s.message.questions[0].type, dns::TYPE_ANY);
            EXPECT_EQ(s.message.questions[0].unicast_response, probe == 0) << "only the first probe asks QU";
            EXPECT_EQ(dns::name_to_text(s.message.questions[1].name), "box.local.");
            // The proposed records: SRV, TXT, A and AAAA.
            EXPECT_TRUE(find(s.message.authorities, dns::TYPE_SRV));
            EXPECT_TRUE(find(s.message.authorities, dns::TYPE_TXT));
            EXPECT_TRUE(find(s.message.authorities, dns::TYPE_A));
            EXPECT_TRUE(find(s.message.authorities, dns::TYPE_AAAA));
            // The PTR is shared between all services of the type, so it is not a name to be
            // claimed and has no place among the proposed records.
            EXPECT_FALSE(find(s.message.authorities, dns::TYPE_PTR));
        }
        EXPECT_EQ(sent[0].datagram.family, Family::V4);
        EXPECT_EQ(sent[1].datagram.family, Family::V6);
        EXPECT_EQ(sent[1].datagram.destination.address, MDNS_GROUP_V6);
        EXPECT_TRUE(at(t + 249).empty());
    }
    EXPECT_EQ(core.service("Box._tolen._udp.local.")->state, ServiceState::Probing);
    for (Millis t : {Millis(750), Millis(1750)}) {
        const auto sent = at(t);
        ASSERT_EQ(sent.size(), 2u) << "announcement at " << t;
        // Only the IPv4 datagram is examined; it carries the A and the AAAA record alike, since
        // the addresses announced do not depend on the family that carries them.
        const auto& m = sent[0].message;
        EXPECT_TRUE(m.is_response());
        EXPECT_EQ(m.id, 0);
        EXPECT_TRUE(m.questions.empty());
        const auto* ptr = find(m.answers, dns::TYPE_PTR);
        ASSERT_TRUE(ptr);
        EXPECT_FALSE(ptr->cache_flush) << "PTR records are shared";
        EXPECT_EQ(ptr->ttl, 4500u);
        const auto* srv = find(m.answers, dns::TYPE_SRV);
        ASSERT_TRUE(srv);
        EXPECT_TRUE(srv->cache_flush);
        EXPECT_EQ(srv->ttl, 120u);
        EXPECT_EQ(std::get<dns::SrvData>(srv->data).port, 5960);
        EXPECT_EQ(dns::name_to_text(std::get<dns::SrvData>(srv->data).target), "box.local.");
        const auto* txt = find(m.answers, dns::TYPE_TXT);
        ASSERT_TRUE(txt);
        EXPECT_EQ(std::get<dns::TxtData>(txt->data).entries, (std::vector<std::string>{"p=win", "v=2"}));
        const auto* a = find(m.answers, dns::TYPE_A);
        ASSERT_TRUE(a);
        EXPECT_EQ(std::get<dns::AData>(a->data).address, (std::array<std::uint8_t, 4>{10, 0, 0, 5}));
        const auto* aaaa = find(m.answers, dns::TYPE_AAAA);
        ASSERT_TRUE(aaaa);
        EXPECT_EQ(std::get<dns::AaaaData>(aaaa->data).address, LINK_LOCAL);
        EXPECT_TRUE(find(m.additionals, dns::TYPE_NSEC));
        // Checked in the first round only: after the round at 1750 ms, a call for 1749 would run
        // time backwards.
        if (t == 750) {
            EXPECT_TRUE(at(1749).empty()) << "the second announcement waits a full second";
        }
    }
    EXPECT_EQ(core.service("Box._tolen._udp.local.")->state, ServiceState::Established);
    // An established service has no timer left, so the host can sleep until a packet or a change
    // of interfaces arrives.
    EXPECT_FALSE(core.next_deadline());
}

TEST_F(ResponderCoreTest, AnswersEachQuestionTypeWithTheInterfacesAddresses) {
    establish();
    struct Case {
        const char* name;
        std::uint16_t type;
        std::uint16_t answer_type;
        std::vector<std::uint16_t> additional_types;
        bool delayed;
    };
    // Two rows spell the names as box._TOLEN and BOX, because DNS names match without regard to
    // case. Rows marked delayed ask for shared PTR records, which several machines may answer at
    // once; the rest ask for records this host alone owns and are answered without waiting.
    const Case cases[] = {
        {"_tolen._udp.local.",
         dns::TYPE_PTR,
         dns::TYPE_PTR,
         {dns::TYPE_SRV, dns::TYPE_TXT, dns::TYPE_A, dns::TYPE_AAAA},
         true},
        {"_services._dns-sd._udp.local.", dns::TYPE_PTR, dns::TYPE_PTR, {}, true},
        {"Box._tolen._udp.local.", dns::TYPE_SRV, dns::TYPE_SRV, {dns::TYPE_A, dns::TYPE_AAAA}, false},
        {"box._TOLEN._udp.local.", dns::TYPE_TXT, dns::TYPE_TXT, {}, false},
        {"box.local.", dns::TYPE_A, dns::TYPE_A, {dns::TYPE_AAAA}, false},
        {"BOX.local.", dns::TYPE_AAAA, dns::TYPE_AAAA, {dns::TYPE_A}, false},
    };
    Millis now = 10000;
    for (const auto& c : cases) {
        now += 2000;  // past the one-second rate limit
        receive(query(c.name, c.type), v4(9, 5353), now);
        auto sent = take();
        if (c.delayed) {
            EXPECT_TRUE(sent.empty()) << c.name << ": shared answers wait 20 to 120 ms";
            EXPECT_EQ(core.next_deadline(), now + 20);
            sent = at(now + 20);
        }
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_TRUE(sent[0].datagram.multicast);
        // The answer goes out in the family the query came in, unlike announcements, which use
        // both.
        EXPECT_EQ(sent[0].datagram.family, Family::V4);
        EXPECT_EQ(sent[0].datagram.interface_index, 3u);
        const auto& m = sent[0].message;
        ASSERT_FALSE(m.answers.empty()) << c.name;
        for (const auto& r : m.answers) EXPECT_EQ(r.type, c.answer_type) << c.name;
        for (auto t : c.additional_types) EXPECT_TRUE(find(m.additionals, t)) << c.name << " lacks additional " << t;
    }
    now += 2000;
    receive(query("other.local.", dns::TYPE_A), v4(9, 5353), now);
    receive(query("_other._udp.local.", dns::TYPE_PTR), v4(9, 5353), now);
    // Looking 200 ms later goes past the longest shared-answer delay of 120 ms, so a delayed
    // answer would show up here too.
    EXPECT_TRUE(at(now + 200).empty()) << "names that are not ours get no answer";
}

// A source port other than 5353 marks a plain DNS resolver that does not listen on the group. It
// gets a direct reply shaped like ordinary DNS: its id and question repeated, TTLs of at most 10 s
// because it will not hear later updates, and no cache-flush bit, which it would misread as part
// of the class.
TEST_F(ResponderCoreTest, LegacyUnicastQueryGetsADirectShortLivedAnswer) {
    establish();
    dns::Message q = query("_tolen._udp.local.", dns::TYPE_PTR, false, 0x1234);
    receive(q, v4(9, 40000), 1800);  // within a second of the announcement: still answered
    const auto sent = take();
    ASSERT_EQ(sent.size(), 1u) << "no delay for a legacy resolver";
    const auto& d = sent[0].datagram;
    EXPECT_FALSE(d.multicast);
    EXPECT_EQ(d.destination.port, 40000);
    EXPECT_EQ(d.destination.address[3], 9);
    const auto& m = sent[0].message;
    EXPECT_EQ(m.id, 0x1234);
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(dns::name_to_text(m.questions[0].name), "_tolen._udp.local.");
    ASSERT_EQ(m.answers.size(), 1u);
    for (const auto* section : {&m.answers, &m.additionals}) {
        for (const auto& r : *section) {
            EXPECT_LE(r.ttl, 10u);
            EXPECT_FALSE(r.cache_flush);
        }
    }
    EXPECT_TRUE(find(m.additionals, dns::TYPE_SRV));
}

TEST_F(ResponderCoreTest, UnicastResponseQuestionsAnsweredUnicastOnlyWhenFreshAndRemote) {
    establish();
    // Multicast at 1750 ms, within a quarter of the SRV's 120 s: a unicast reply suffices.
    receive(query("Box._tolen._udp.local.", dns::TYPE_SRV, true), v4(9, 5353), 5000);
    // The query comes 3250 ms after the announcement at 1750 ms, far inside the 30 s that are a
    // quarter of 120 s, so other caches are still fresh and need no multicast.
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].datagram.multicast);
    EXPECT_EQ(sent[0].datagram.destination.port, 5353);
    // From an address of this machine: multicast, since other responders here share 5353.
    receive(query("Box._tolen._udp.local.", dns::TYPE_SRV, true), v4(5, 5353), 6000);
    sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].datagram.multicast);
    // Long after the last multicast: multicast as well.
    receive(query("Box._tolen._udp.local.", dns::TYPE_SRV, true), v4(9, 5353), 100000);
    // The latest multicast is now the answer to the second query at 6000 ms. That is 94 s ago,
    // beyond the 30 s quarter, so the record goes to the group to refresh the other caches.
    sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].datagram.multicast);
}

// The PTR is announced with 4500 s, and a known answer suppresses ours when it has at least half
// of that left. The bound itself counts: 2250 stays silent, while 2000 brings an answer that
// renews the asker's copy.
TEST_F(ResponderCoreTest, KnownAnswersWithEnoughTtlAreNotRepeated) {
    establish();
    dns::Record known;
    known.name = name_of("_tolen._udp.local.");
    known.type = dns::TYPE_PTR;
    known.data = dns::PtrData{name_of("Box._tolen._udp.local.")};
    for (const auto& [ttl, answered] : {std::pair{4500u, false}, std::pair{2250u, false}, std::pair{2000u, true}}) {
        // Static, so it is initialised once and carries over from pass to pass: the queries come
        // at 15000, 20000 and 25000 ms, too far apart for the one-second rate limit to be what
        // silences one.
        static Millis now = 10000;
        now += 5000;
        dns::Message q = query("_tolen._udp.local.", dns::TYPE_PTR);
        known.ttl = ttl;
        q.answers.push_back(known);
        receive(q, v4(9, 5353), now);
        EXPECT_EQ(!at(now + 200).empty(), answered) << "known answer TTL " << ttl;
    }
}

// The second query comes 500 ms after the answer at 5000 and is dropped. The third, 1001 ms after
// that answer, is served although the dropped one was only 501 ms before, so the limit counts from
// the last sending and not from the last question.
TEST_F(ResponderCoreTest, RepeatedQueriesAreRateLimitedPerSecond) {
    establish();
    receive(query("box.local.", dns::TYPE_A), v4(9, 5353), 5000);
    EXPECT_EQ(take().size(), 1u);
    receive(query("box.local.", dns::TYPE_A), v4(9, 5353), 5500);
    EXPECT_TRUE(take().empty()) << "the same record twice within a second";
    receive(query("box.local.", dns::TYPE_A), v4(9, 5353), 6001);
    EXPECT_EQ(take().size(), 1u);
}

TEST_F(ResponderCoreTest, ConflictingAnswersWhileProbingRename) {
    ASSERT_FALSE(core.add_service("Box._tolen._udp.local.", spec(), 0));
    // The first probe has to be out before the claim arrives; a claim ahead of it would rename
    // nothing.
    at(0);
    dns::Message other;
    other.flags = dns::FLAG_RESPONSE | dns::FLAG_AUTHORITATIVE;
    dns::Record srv;
    srv.name = name_of("Box._tolen._udp.local.");
    srv.type = dns::TYPE_SRV;
    srv.ttl = 120;
    srv.data = dns::SrvData{0, 0, 7000, name_of("elsewhere.local.")};
    dns::Record a;
    a.name = name_of("box.local.");
    a.type = dns::TYPE_A;
    a.ttl = 120;
    a.data = dns::AData{{10, 0, 0, 99}};
    other.answers = {srv, a};
    receive(other, v4(99, 5353), 100);
    const auto view = core.service("Box._tolen._udp.local.");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->instance, "Box (2)");
    EXPECT_EQ(view->host_label, "box-2");
    EXPECT_EQ(view->state, ServiceState::Probing);
    const auto sent = at(100);
    ASSERT_EQ(sent.size(), 2u) << "probing starts over under the new names";
    EXPECT_EQ(dns::name_to_text(sent[0].message.questions[0].name), "Box (2)._tolen._udp.local.");
    EXPECT_EQ(dns::name_to_text(sent[0].message.questions[1].name), "box-2.local.");
    EXPECT_TRUE(sent[0].message.questions[0].unicast_response);
    // Two renames, two log lines.
    ASSERT_EQ(logs.size(), 2u);
    // A second clash moves on to 3.
    other.answers[0].name = name_of("Box (2)._tolen._udp.local.");
    // Without the A record only the instance is contested, so it moves on to 3 while the host
    // stays at box-2. The probe sent at 100 ms for "Box (2)" is what this claim at 200 ms beats.
    other.answers.pop_back();
    receive(other, v4(99, 5353), 200);
    EXPECT_EQ(core.service("Box._tolen._udp.local.")->instance, "Box (3)");
    EXPECT_EQ(core.service("Box._tolen._udp.local.")->host_label, "box-2");
}

TEST_F(ResponderCoreTest, OwnPacketsAndMatchingRecordsAreNoConflict) {
    ASSERT_FALSE(core.add_service("Box._tolen._udp.local.", spec(), 0));
    // Our own probe comes back through multicast loopback.
    const auto probes = at(0);
    ASSERT_FALSE(probes.empty());
    const auto& bytes = probes[0].datagram.bytes;
    core.handle_packet(bytes.data(), bytes.size(), nif.index, v4(5, 5353), true, 10);
    EXPECT_TRUE(take().empty());
    // Someone repeating exactly our records, and an A record of this machine's address.
    dns::Message echo;
    echo.flags = dns::FLAG_RESPONSE;
    // The proposed records of our own probe become answers. Their data is identical to ours, and a
    // conflict needs different data under the same name and type.
    for (const auto& r : probes[0].message.authorities) echo.answers.push_back(r);
    receive(echo, v4(7, 5353), 20);
    // A clashing record sent from a port other than 5353 is not a valid response at all.
    dns::Message bogus = echo;
    // Needs the SRV to be the first authority record of the probe; with another type in that place
    // std::get throws. Port 1 instead of 5960 makes the record a real clash, so that the sender's
    // port, and afterwards the TTL, is the one reason to disregard it.
    std::get<dns::SrvData>(bogus.answers[0].data).port = 1;
    receive(bogus, v4(7, 40000), 30);
    // And a goodbye (TTL 0) for a clashing record is no claim either.
    bogus.answers[0].ttl = 0;
    receive(bogus, v4(7, 5353), 40);
    // The original timetable still holds: had one of the packets restarted probing, the service
    // would not be established by 1750 ms.
    for (Millis t : {250, 500, 750, 1750}) at(t);
    const auto view = core.service("Box._tolen._udp.local.");
    EXPECT_EQ(view->instance, "Box");
    EXPECT_EQ(view->host_label, "box");
    EXPECT_EQ(view->state, ServiceState::Established);
}

// Two hosts probing for one name at once compare their proposed records, and the later in byte
// order wins. Ours has port 5960 (0x1748): 9000 (0x2328) sorts after it and makes us wait, 1000
// (0x03e8) sorts before it and is ignored.
TEST_F(ResponderCoreTest, SimultaneousProbeTieBreak) {
    struct Case {
        std::uint16_t their_port;
        bool we_defer;
    };
    // Our SRV says port 5960; theirs sorts later with a higher port and wins.
    for (const auto& c : {Case{9000, true}, Case{1000, false}}) {
        // A new core for each case, since a deferral in the first would shift the timers of the
        // second. It has the same zero number source as the fixture.
        ResponderCore fresh{[] { return 0u; }};
        fresh.set_interfaces({nif}, 0);
        ASSERT_FALSE(fresh.add_service("Box._tolen._udp.local.", spec(), 0));
        fresh.run_timers(0);
        fresh.take_output();
        dns::Message probe = query("Box._tolen._udp.local.", dns::TYPE_ANY, true);
        dns::Record srv;
        srv.name = name_of("Box._tolen._udp.local.");
        srv.type = dns::TYPE_SRV;
        srv.ttl = 120;
        srv.data = dns::SrvData{0, 0, c.their_port, name_of("box.local.")};
        dns::Record txt;
        txt.name = srv.name;
        txt.type = dns::TYPE_TXT;
        txt.ttl = 4500;
        // The TXT record equals ours, and so does the SRV's target, which leaves the port to
        // decide the comparison.
        txt.data = dns::TxtData{{"p=win", "v=2"}};
        probe.authorities = {srv, txt};
        const auto bytes = dns::encode_message(probe);
        fresh.handle_packet(bytes->data(), bytes->size(), nif.index, v4(9, 5353), true, 100);
        // Losing at 100 ms puts the probing off by one second, to 1100. Winning leaves the second
        // probe where it was, at 250.
        EXPECT_EQ(fresh.next_deadline(), c.we_defer ? 1100 : 250) << "their port " << c.their_port;
        EXPECT_EQ(fresh.service("Box._tolen._udp.local.")->instance, "Box") << "a tie-break never renames";
    }
}

TEST_F(ResponderCoreTest, EstablishedServiceDefendsAgainstProbes) {
    establish();
    dns::Message probe = query("Box._tolen._udp.local.", dns::TYPE_ANY, false);
    dns::Record srv;
    srv.name = name_of("Box._tolen._udp.local.");
    srv.type = dns::TYPE_SRV;
    srv.data = dns::SrvData{0, 0, 1, name_of("x.local.")};
    // A record in the authority section is what turns this ANY query into a probe. The prober
    // takes silence for a free name, so the one-second limit that holds back ordinary repeats must
    // not hold back this answer.
    probe.authorities.push_back(srv);
    receive(probe, v4(9, 5353), 2100);  // 350 ms after the last announcement
    const auto sent = take();
    ASSERT_EQ(sent.size(), 1u) << "a probe for our name is answered at once, even 350 ms after the last multicast";
    EXPECT_TRUE(sent[0].datagram.multicast);
    EXPECT_TRUE(find(sent[0].message.answers, dns::TYPE_SRV));
}

// A goodbye repeats the announced records with TTL 0, so that other machines drop them from their
// caches at once instead of listing the service until the TTL runs out. It is queued by
// remove_service itself, without a timer run, and a second removal of the same key reports false.
TEST_F(ResponderCoreTest, WithdrawalSaysGoodbye) {
    establish();
    EXPECT_TRUE(core.remove_service("Box._tolen._udp.local.", 3000));
    const auto sent = take();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& s : sent) {
        EXPECT_TRUE(s.message.is_response());
        for (auto t : {dns::TYPE_PTR, dns::TYPE_SRV, dns::TYPE_TXT, dns::TYPE_A, dns::TYPE_AAAA}) {
            EXPECT_TRUE(find(s.message.answers, t)) << "goodbye lacks type " << t;
        }
        for (const auto& r : s.message.answers) EXPECT_EQ(r.ttl, 0u);
    }
    EXPECT_FALSE(core.service("Box._tolen._udp.local."));
    EXPECT_FALSE(core.remove_service("Box._tolen._udp.local.", 3000));
    // Nothing is answered once it is gone.
    receive(query("box.local.", dns::TYPE_A), v4(9, 5353), 9000);
    EXPECT_TRUE(take().empty());
}

// No announcement has gone out, so no cache holds the records and there is nothing to take back.
// The pending probe must go as well, which the empty deadline shows.
TEST_F(ResponderCoreTest, WithdrawalBeforeAnnouncingIsSilent) {
    ASSERT_FALSE(core.add_service("Box._tolen._udp.local.", spec(), 0));
    at(0);
    EXPECT_TRUE(core.remove_service("Box._tolen._udp.local.", 100));
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(core.next_deadline());
}

TEST_F(ResponderCoreTest, GoodbyeKeepsRecordsOthersStillUse) {
    establish("A._tolen._udp.local.", spec("A", "box", 1000));
    // Replays the same times from 0 ms. This works because the first service, once established,
    // has no timer left. The two share the host "box" and the same addresses, which is no conflict
    // within one responder.
    establish("B._tolen._udp.local.", spec("B", "box", 2000));
    EXPECT_TRUE(core.remove_service("A._tolen._udp.local.", 5000));
    const auto sent = take();
    ASSERT_FALSE(sent.empty());
    const auto& answers = sent[0].message.answers;
    EXPECT_FALSE(find(answers, dns::TYPE_A)) << "box.local. is still B's host";
    const auto* ptr = find(answers, dns::TYPE_PTR);
    ASSERT_TRUE(ptr);
    EXPECT_EQ(dns::name_to_text(std::get<dns::PtrData>(ptr->data).target), "A._tolen._udp.local.");
    // find() stops at the first PTR, so the record that lists the service type is looked for by
    // name across all the answers.
    for (const auto& r : answers) {
        EXPECT_NE(dns::name_to_text(r.name), "_services._dns-sd._udp.local.") << "the type is still in use";
    }
}

TEST_F(ResponderCoreTest, NewAddressesAreAnnouncedAgain) {
    establish();
    NetInterface changed = nif;
    changed.ipv4.push_back({10, 0, 0, 6});
    core.set_interfaces({changed}, 5000);
    const auto sent = at(5000);
    ASSERT_EQ(sent.size(), 2u);
    // Both IPv4 addresses have to be in the one datagram: the cache-flush bit makes receivers
    // replace the set they hold, so an address left out would be lost to them.
    int a_records = 0;
    for (const auto& r : sent[0].message.answers) a_records += r.type == dns::TYPE_A;
    EXPECT_EQ(a_records, 2);
    core.set_interfaces({changed}, 6000);  // no change: nothing more
    // This output is discarded, as the round begun at 5000 may still be sending. A new round
    // wrongly started at 6000 would have its second announcement a second later and be caught by
    // the look at 8000.
    at(6000);
    EXPECT_TRUE(at(8000).empty());
}

// True means refused. DNS allows 63 bytes in a label and 255 in a TXT string, so 64 and 256 are
// the first lengths too long; an empty host and a type outside .local are refused as well. The bad
// registrations share the key "x" and must leave nothing behind, since exactly MAX_SERVICES good
// ones fit afterwards.
TEST_F(ResponderCoreTest, RegistrationsAreValidatedAndBounded) {
    EXPECT_TRUE(core.add_service("x", spec(std::string(64, 'i')), 0));
    EXPECT_TRUE(core.add_service("x", spec("Box", ""), 0));
    ServiceSpec bad_type = spec();
    bad_type.service_type = name_of("_tolen._udp.example.");
    EXPECT_TRUE(core.add_service("x", bad_type, 0));
    ServiceSpec big_txt = spec();
    big_txt.txt = {std::string(256, 't')};
    EXPECT_TRUE(core.add_service("x", big_txt, 0));
    for (std::size_t i = 0; i < MAX_SERVICES; ++i) {
        EXPECT_FALSE(core.add_service("s" + std::to_string(i), spec("S" + std::to_string(i)), 0)) << i;
    }
    EXPECT_TRUE(core.add_service("one-too-many", spec("Z"), 0));
    EXPECT_TRUE(core.add_service("s0", spec("S0"), 0)) << "the same key twice";
}

TEST_F(ResponderCoreTest, GarbageAndStrangersAreIgnored) {
    establish();
    const std::vector<std::vector<std::uint8_t>> junk = {{},
                                                         {0x00},
                                                         std::vector<std::uint8_t>(11, 0xFF),
                                                         std::vector<std::uint8_t>(600, 0xC0),
                                                         {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1}};
    // The first entry is empty, so the core gets a size of 0 and a pointer that may be null.
    // Another has 11 bytes, one short of a DNS header.
    for (const auto& j : junk) core.handle_packet(j.data(), j.size(), nif.index, v4(9, 5353), true, 9000);
    EXPECT_TRUE(take().empty());
    // A query on an interface we do not publish on.
    const auto bytes = dns::encode_message(query("box.local.", dns::TYPE_A));
    core.handle_packet(bytes->data(), bytes->size(), 77, v4(9, 5353), true, 9000);
    EXPECT_TRUE(take().empty());
    // A query with another opcode.
    dns::Message update = query("box.local.", dns::TYPE_A);
    // The opcode sits in bits 11 to 14 of the flags, and a standard query has 0 there. The
    // question itself is one we would answer, so the opcode alone is the reason for silence.
    update.flags = 5 << 11;
    receive(update, v4(9, 5353), 9000);
    EXPECT_TRUE(take().empty());
    // Still answering afterwards.
    receive(query("box.local.", dns::TYPE_A), v4(9, 5353), 9000);
    // Asked at the same 9000 ms as the rejected queries, so the answer also shows that those did
    // not count towards the rate limit.
    EXPECT_EQ(take().size(), 1u);
}

// ---------------------------------------------------------------- what comes from off the link

TEST_F(ResponderCoreTest, PacketsSentStraightFromOffTheLinkChangeNothingAndGetNothing) {
    establish();
    const Endpoint beyond_router = v4_from({192, 0, 2, 7}, 5353);
    // This is 2001:db8:9::7, which differs from the interface's 2001:db8:0:1::/64 in the third
    // group, so it lies outside the /64.
    const Endpoint beyond_router_v6 = v6_from({0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 5353);
    struct Case {
        const char* what;
        dns::Message message;
        Endpoint from;
        bool to_multicast;
    };
    auto legacy = [](const Endpoint& e) {
        Endpoint l = e;
        l.port = 40000;
        return l;
    };
    // Each packet would have an effect if it came from the link: a rename or new probing for the
    // claims, an answer for the queries. The fourth row is addressed to the group and still gets
    // nothing, because a legacy answer would go straight back to a sender beyond the router.
    const Case cases[] = {
        {"a unicast response claiming the name", claim("Box"), beyond_router, false},
        {"the same over IPv6 from another prefix", claim("Box"), beyond_router_v6, false},
        {"a legacy query sent to us", query("_tolen._udp.local.", dns::TYPE_PTR, false, 7), legacy(beyond_router),
         false},
        {"a legacy query with a forged group destination", query("Box._tolen._udp.local.", dns::TYPE_ANY, false, 7),
         legacy(beyond_router), true},
        {"a legacy query over IPv6", query("box.local.", dns::TYPE_AAAA, false, 7), legacy(beyond_router_v6), false},
        {"a unicast query from port 5353", query("box.local.", dns::TYPE_A, true), beyond_router, false},
    };
    Millis now = 10000;
    for (const auto& c : cases) {
        now += 2000;
        receive(c.message, c.from, now, c.to_multicast);
        EXPECT_TRUE(take().empty()) << c.what;
        // take() above catches an immediate reply and this one a delayed reply; the shared PTR
        // query would otherwise be judged before its answer was due.
        EXPECT_TRUE(at(now + 200).empty()) << c.what;
        const auto view = core.service("Box._tolen._udp.local.");
        EXPECT_EQ(view->instance, "Box") << c.what;
        EXPECT_EQ(view->state, ServiceState::Established) << c.what;
    }
    EXPECT_TRUE(logs.empty());
}

TEST_F(ResponderCoreTest, OnLinkSourcesAreAnsweredAsBefore) {
    establish();
    struct Case {
        const char* what;
        Endpoint from;
        bool to_multicast;
    };
    const Case cases[] = {
        {"inside the IPv4 subnet", v4(9, 40000), false},
        {"the interface's own address", v4(5, 40000), false},
        {"an IPv6 link-local address", v6_from({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 40000), false},
        {"inside the IPv6 prefix", v6_from({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9}, 40000), false},
        {"to the group", v4(9, 40000), true},
    };
    for (const auto& c : cases) {
        // All five ask the same thing at 5000 ms and all are answered, so direct replies to legacy
        // senders do not fall under the one-second limit.
        receive(query("box.local.", dns::TYPE_A, false, 0x77), c.from, 5000, c.to_multicast);
        const auto sent = take();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_FALSE(sent[0].datagram.multicast) << c.what;
        EXPECT_EQ(sent[0].datagram.destination.address, c.from.address) << c.what;
        EXPECT_EQ(sent[0].message.id, 0x77) << c.what;
    }
}

TEST_F(ResponderCoreTest, UnicastResponseQuestionsFromOffTheLinkAreAnsweredOnTheGroupOnly) {
    establish();
    // A query that reached the group, but from a source no router on this link would
    // deliver to: the answer goes to the group, never to that source.
    receive(query("Box._tolen._udp.local.", dns::TYPE_SRV, true), v4_from({192, 0, 2, 7}, 5353), 5000, true);
    const auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    // The source port is 5353, so this is no legacy query and the group is an allowed place to
    // answer. The same question from a neighbour at 5000 ms gets a unicast reply, so here the
    // sender's address makes the difference.
    EXPECT_TRUE(sent[0].datagram.multicast);
}

TEST_F(ResponderCoreTest, ResponsesCountFromTheLinkOrWhenSentToTheGroup) {
    struct Case {
        const char* what;
        Endpoint from;
        bool to_multicast;
    };
    const Case cases[] = {
        {"unicast from the subnet", v4(99, 5353), false},
        {"unicast from IPv6 link-local", v6_from({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 5353), false},
        {"to the group from anywhere", v4_from({192, 0, 2, 7}, 5353), true},
    };
    for (const auto& c : cases) {
        ResponderCore fresh{[] { return 0u; }};
        fresh.set_interfaces({nif}, 0);
        ASSERT_FALSE(fresh.add_service("Box._tolen._udp.local.", spec(), 0));
        // Puts the first probe out, without which the claim would rename nothing and the cases
        // would prove nothing.
        fresh.run_timers(0);
        const auto bytes = dns::encode_message(claim("Box"));
        fresh.handle_packet(bytes->data(), bytes->size(), nif.index, c.from, c.to_multicast, 100);
        EXPECT_EQ(fresh.service("Box._tolen._udp.local.")->instance, "Box (2)") << c.what;
    }
}

// ---------------------------------------------------------------- conflicts

TEST_F(ResponderCoreTest, AConflictWithAnnouncedRecordsProbesAgainUnderTheSameName) {
    establish();
    // An announced name is not given up on the first contradiction, which may come from a stale
    // record: the service goes back to probing, and only a claim against a probe that is out costs
    // it the name.
    receive(claim("Box"), v4(99, 5353), 5000);
    auto view = core.service("Box._tolen._udp.local.");
    EXPECT_EQ(view->instance, "Box");
    EXPECT_EQ(view->host_label, "box");
    EXPECT_EQ(view->state, ServiceState::Probing);
    // Further claims before a probe is out are no lost probe either.
    receive(claim("Box"), v4(99, 5353), 5000);
    EXPECT_EQ(core.service("Box._tolen._udp.local.")->instance, "Box");
    const auto sent = at(5000);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0].message.is_response()) << "a probe, not a goodbye";
    EXPECT_EQ(dns::name_to_text(sent[0].message.questions[0].name), "Box._tolen._udp.local.");
    // Nobody defends the name against the probes: it is ours again.
    for (Millis t : {5250, 5500, 5750, 6750}) at(t);
    view = core.service("Box._tolen._udp.local.");
    EXPECT_EQ(view->instance, "Box");
    EXPECT_EQ(view->state, ServiceState::Established);
    // A query is answered under the name again.
    receive(query("box.local.", dns::TYPE_A), v4(9, 5353), 9000);
    EXPECT_EQ(take().size(), 1u);
}

TEST_F(ResponderCoreTest, AClaimBeforeTheFirstProbeIsOutRenamesNothing) {
    // The same claim is sent on either side of the first probe: at 0 ms before the timers run it
    // has no effect, at 10 ms it takes the name.
    ASSERT_FALSE(core.add_service("Box._tolen._udp.local.", spec(), 0));
    receive(claim("Box"), v4(99, 5353), 0);
    EXPECT_EQ(core.service("Box._tolen._udp.local.")->instance, "Box");
    at(0);
    receive(claim("Box"), v4(99, 5353), 10);
    EXPECT_EQ(core.service("Box._tolen._udp.local.")->instance, "Box (2)") << "the probe that is out lost";
}

// Someone answers every packet of ours at once with a claim of whatever name we use now.
TEST_F(ResponderCoreTest, AStormOfClaimsRenamesOncePerRoundAndThenBacksOff) {
    establish();
    const std::string key = "Box._tolen._udp.local.";
    std::string current = "Box";
    bool probed_current = true;  // the announced name went through its probes
    std::vector<Millis> renames;
    std::vector<Millis> probes;
    auto run = [&](Millis now) {
        for (const auto& sent : at(now)) {
            // Keeps probes only: announcements are responses, and a message without questions asks
            // for no name.
            if (sent.message.is_response() || sent.message.questions.empty()) continue;
            probes.push_back(now);
            if (dns::name_to_text(sent.message.questions[0].name) == current + "._tolen._udp.local.")
                probed_current = true;
        }
    };
    auto flood = [&](int count, Millis from, Millis step) {
        for (int i = 0; i < count; ++i) {
            const Millis now = from + i * step;
            // The timers run before the claim, so a probe due in this very step is out when the
            // claim arrives and may lose to it. The other order would delay each rename by a step.
            run(now);
            receive(claim(current), v4(99, 5353), now);
            const std::string after = core.service(key)->instance;
            if (after != current) {
                EXPECT_TRUE(probed_current) << "renamed from " << current << " without a probe of it at " << now;
                renames.push_back(now);
                current = after;
                probed_current = false;
            }
        }
    };
    // 300 claims in 0.35 s.
    flood(300, 10000, 1);
    flood(50, 10300, 1);
    ASSERT_FALSE(renames.empty());
    EXPECT_LE(renames.size(), 14u) << "one conflict re-probed the announced name; fourteen more make the burst";
    // The suffix counts up by one with each rename and starts at 2, so three renames give "Box
    // (4)". A skipped or repeated number would show here.
    EXPECT_EQ(current, renamed_instance("Box", static_cast<unsigned>(renames.size()) + 1));
    // The fifteenth conflict pushed the next probe five seconds out.
    ASSERT_TRUE(core.next_deadline());
    EXPECT_GE(*core.next_deadline(), renames.back() + 5000);
    const std::size_t burst = renames.size();
    // The flood goes on at ten claims a second for 30 s: one rename per five seconds at most.
    flood(300, 10400, 100);
    ASSERT_GT(renames.size(), burst) << "a defended name is still given up";
    // Starts at the first rename after the burst and compares it with the last one inside it, so
    // the first five-second pause is checked too. The index is in range because the burst had at
    // least one rename.
    for (std::size_t i = burst; i < renames.size(); ++i) {
        EXPECT_GE(renames[i] - renames[i - 1], 5000) << "rename " << i;
    }
    // The claims run from 10400 to 40300 ms. Renames at least 5 s apart fit into that at most six
    // times, so the bound leaves room for one more.
    EXPECT_LE(renames.size() - burst, 7u);
}

// On a busy machine the datagrams of a run can leave well after the time the run was given;
// the next probe or announcement then waits that much longer, so the spacing on the wire holds.
TEST_F(ResponderCoreTest, TimersSentLateKeepTheirSpacing) {
    ASSERT_FALSE(core.add_service("Box._tolen._udp.local.", spec(), 0));
    ASSERT_EQ(at(0).size(), 2u);
    // The probe of 0 ms left 80 ms late, so the next moves from 250 to 330 ms and the gap on the
    // wire stays 250.
    core.timers_sent_late(80);
    EXPECT_EQ(core.next_deadline(), 330);
    EXPECT_TRUE(at(329).empty());
    EXPECT_EQ(at(330).size(), 2u);
    // A run that sent nothing moves nothing.
    core.run_timers(400);
    core.timers_sent_late(500);
    // The third probe is due 250 ms after the one at 330. The run at 400 ms had nothing to send,
    // so the 500 ms of lateness reported for it is not added.
    EXPECT_EQ(core.next_deadline(), 580);
}
