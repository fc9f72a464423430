// The peer table, the handshake answers, pairing and expiry.
#include <functional>

#include "harness.hpp"

namespace sv::host::testing {
namespace {

// These starting values are the baseline for the counts in the later tests: with 20 credits the
// first answered hello leaves 19, and with last_request_id at 0 the first pairing request gets id
// 1.
TEST(Construction, StartsWithTheDocumentedValues) {
    Probe probe;
    auto s = make_server(probe);
    EXPECT_TRUE(s->peers().accepting);
    EXPECT_TRUE(s->video().force_keyframe);
    EXPECT_EQ(s->feedback().current_bitrate, 3000u);
    EXPECT_EQ(s->session().bitrate_ceiling, 60000u);
    EXPECT_EQ(s->session().session_fps, 60u);
    EXPECT_EQ(s->peers().handshake_credits, 20u);
    EXPECT_EQ(s->peers().last_request_id, 0u);
    EXPECT_EQ(s->feedback().parity_group_size, 8u);
    EXPECT_EQ(s->cursor().shape_resend_budget, 80000);
    EXPECT_EQ(s->timers().resolution_scale, 1.0);
    EXPECT_EQ(s->session().negotiated_choice, proto::Choice::yuv420());
    EXPECT_EQ(s->stats().last_stats_at, (HostTime{0, 0}));
    EXPECT_FALSE(s->session().session_peer);
    EXPECT_FALSE(s->peers().pending_pairing);
    EXPECT_TRUE(s->peers().peers.empty());
    // An empty deadline means that the server has nothing to wake up for. A tick must leave it
    // that way, because the policy timer is armed by the first handled datagram and not by time
    // passing.
    EXPECT_FALSE(s->earliest_deadline());
    // A fresh server's tick queues nothing.
    s->tick(HostTime{5, 0});
    EXPECT_TRUE(s->outbox().empty());
    EXPECT_TRUE(s->event_queue().empty());
    EXPECT_FALSE(s->timers().policy_timer);
}

// Checks both ends of the exchange. The client derives its keys from the HostHello alone, so equal
// keys and transcripts show that the answer is usable, which a count of sent messages would not.
TEST(Hello, IsAnsweredWithAHostHelloThatTheClientCanUse) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.add(p);
    h.deliver(p, p.hello());
    // This is an ASSERT because the next lines dereference p.host_hello, which is set only if an
    // answer arrived.
    ASSERT_EQ(p.handshake_count<proto::HostHello>(), 1u);
    EXPECT_FALSE(p.host_hello->already_paired);
    EXPECT_EQ(p.host_hello->host_identity_key, h.server->config().identity.public_key);
    ASSERT_TRUE(p.keys);
    const PeerEntry* e = h.entry(p);
    ASSERT_TRUE(e && e->hello);
    // Both sides agree on the keys and the transcript.
    EXPECT_EQ(e->hello->transcript, p.keys->transcript);
    // The directions cross over: what the host sends with is the client's host_to_client key, and
    // what it receives with is the client_to_host key. Swapping them would leave each side unable
    // to open the other's messages.
    EXPECT_EQ(e->hello->send_key, p.keys->host_to_client_key);
    EXPECT_EQ(e->hello->receive_window.key, p.keys->client_to_host_key);
    EXPECT_EQ(e->hello->device_name, "Phone");
    // An unapproved hello lives for 30 s from its arrival. A pairing request later moves this
    // deadline to 180 s, and the user's decision moves it to 120 s.
    EXPECT_EQ(e->hello->deadline, h.now + 30s);
    EXPECT_FALSE(e->hello->approved);
    EXPECT_EQ(h.server->peers().handshake_credits, 19u);
    // The first handled datagram arms the policy timer.
    EXPECT_EQ(h.server->timers().policy_timer, h.now + 100ms);
}

// A client that resends its hello may already have taken keys from the first answer. If the repeat
// brought a new host key or commitment, the two sides would no longer match, so the same bytes go
// out again, and with no new key agreement no credit is spent.
TEST(Hello, RepeatedWithTheSameKeyIsAnsweredByteForByteWithoutACredit) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.add(p);
    h.deliver(p, p.hello());
    h.deliver(p, p.hello());
    ASSERT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.sent[0].bytes, h.sent[1].bytes);
    EXPECT_EQ(h.server->peers().handshake_credits, 19u);

    // A new ephemeral key makes this a different hello and no longer a repeat: the credits go from
    // 19 to 18, and both the host key and the commitment must be new.
    p.new_ephemeral();
    h.deliver(p, p.hello());
    ASSERT_EQ(h.sent.size(), 3u);
    EXPECT_EQ(h.server->peers().handshake_credits, 18u);
    const auto first = std::get<proto::HostHello>(*proto::decode_handshake(h.sent[0].bytes));
    const auto third = std::get<proto::HostHello>(*proto::decode_handshake(h.sent[2].bytes));
    EXPECT_NE(first.commitment, third.commitment);
    EXPECT_NE(first.host_ephemeral_key, third.host_ephemeral_key);
}

TEST(Hello, ForAPairedDeviceSaysSoAndApproves) {
    Harness h;
    TestPeer p(v4(10, 0, 0, 5, 4000));
    h.add(p);
    // The key has to be in the probe before the hello is delivered, because already_paired and
    // approved are settled when the hello is handled and not looked up again for that entry.
    h.probe.paired.emplace(p.identity.public_key, "Known");
    h.deliver(p, p.hello());
    ASSERT_TRUE(p.host_hello);
    EXPECT_TRUE(p.host_hello->already_paired);
    EXPECT_TRUE(h.entry(p)->hello->approved);
    // The first sealed message makes it established; nothing is stored again.
    h.send(p, proto::Ping{});
    EXPECT_EQ(p.count<proto::Pong>(), 1u);
    EXPECT_TRUE(h.entry(p)->established());
    EXPECT_TRUE(h.probe.adds.empty());
}

// The bad hellos arrive from the address of a running session. A hello from there normally ends
// the session and replaces the entry, so this shows that the key agreement must succeed before
// anything existing is touched.
TEST(Hello, WithASmallOrderKeyIsDroppedWithoutAnAnswerOrEffect) {
    Harness h;
    TestPeer session(v4(192, 168, 1, 2, 5000));
    h.start_session(session);
    // Starting the session raises events of its own, so the count is taken afterwards and only
    // growth from here on would be a failure.
    const auto events_before = h.events.size();

    // The same address as the session peer, a key agreement that cannot succeed.
    for (const bool zero_identity : {false, true}) {
        // The first round puts the unusable key in the ephemeral slot beside a real identity, the
        // second puts it in the identity slot beside a real ephemeral key. Either one alone must
        // be enough to have the hello dropped.
        proto::ClientHello bad{session.identity.public_key, Array32{}, "Evil"};
        if (zero_identity) bad = proto::ClientHello{Array32{}, crypto::generate_key_pair().public_key, "Evil"};
        const auto sent_before = h.sent.size();
        h.deliver(session.address, proto::encode_handshake(bad));
        EXPECT_EQ(h.sent.size(), sent_before);
    }
    EXPECT_TRUE(h.server->session_is(session.address));
    EXPECT_EQ(h.events.size(), events_before);
    EXPECT_TRUE(h.entry(session)->established());
    // The established keys still work.
    h.send(session, proto::Ping{});
    // One Pong dates from start_session and the second answers the ping just sent, so the receive
    // key and window of the entry have survived both bad hellos.
    EXPECT_EQ(session.count<proto::Pong>(), 2u);
}

TEST(Hello, CreditsLimitKeyAgreementsAndRefillByTwoPerPolicyStep) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.add(p);
    for (int i = 0; i < 20; ++i) {
        p.new_ephemeral();
        // The hellos go straight to the server while the clock stands still, so no policy step can
        // give credits back in the middle of the burst. The answers pile up in the outbox until
        // the drain below.
        h.server->handle_datagram(p.address, p.hello(), h.now);
    }
    h.drain();
    EXPECT_EQ(p.handshake_count<proto::HostHello>(), 20u);
    EXPECT_EQ(h.server->peers().handshake_credits, 0u);
    // The 21st hello finds no credit left. It is new, so there is no stored answer to repeat
    // either, and the count has to stay at 20.
    p.new_ephemeral();
    h.deliver(p, p.hello());
    EXPECT_EQ(p.handshake_count<proto::HostHello>(), 20u);

    // The next policy step (100 ms after the first datagram) gives two back.
    h.advance(100ms);
    h.tick();
    EXPECT_EQ(h.server->peers().handshake_credits, 2u);
    // Three new hellos meet two credits, so exactly two are answered and the total goes from 20 to
    // 22.
    for (int i = 0; i < 3; ++i) {
        p.new_ephemeral();
        h.server->handle_datagram(p.address, p.hello(), h.now);
    }
    h.drain();
    EXPECT_EQ(p.handshake_count<proto::HostHello>(), 22u);
}

// Hellos with fresh ephemeral keys from `stranger`, 600 a second, with a tick every 10 ms,
// for `length`; `at` runs at the scripted times it names. Returns the HostHellos the
// stranger got in each whole second.
std::vector<std::size_t> hello_flood(Harness& h, TestPeer& stranger, Duration length,
                                     std::vector<std::pair<Duration, std::function<void()>>> at) {
    const HostTime start = h.now;
    // The extra slot takes the last part of a length that is not a whole number of seconds: at
    // 10.5 s the index t / 1s reaches 10. For a length of exactly 10 s the eleventh slot stays at
    // zero, so callers must not check it.
    std::vector<std::size_t> per_second(static_cast<std::size_t>(length / 1s) + 1, 0);
    // Answers the stranger got before the flood are left out of the first second's count.
    std::size_t seen = stranger.handshake_count<proto::HostHello>();
    // The entries of `at` must be sorted by time. The index only moves forward, so an early entry
    // placed behind a later one would run late, and one timed at or after `length` would not run
    // at all.
    std::size_t next = 0;
    for (Duration t{0}; t < length; t += 10ms) {
        // The time is computed from the start instead of being advanced, so a scripted action that
        // moves the clock cannot shift the steps after it.
        h.now = start + t;
        while (next < at.size() && at[next].first <= t) at[next++].second();
        // Six hellos every 10 ms make 600 a second. They come after the scripted actions of the
        // same step and before the tick, so credits refilled by a tick are first open to the next
        // step.
        for (int i = 0; i < 6; ++i) {
            stranger.new_ephemeral();
            h.server->handle_datagram(stranger.address, stranger.hello(), h.now);
        }
        h.tick();
        // The count is read after the tick, and only its growth since the last reading is added,
        // so each answer lands in exactly one second.
        const std::size_t got = stranger.handshake_count<proto::HostHello>();
        per_second[static_cast<std::size_t>(t / 1s)] += got - seen;
        seen = got;
    }
    return per_second;
}

// Unpaired senders share one budget of credits while a paired key has its own. With a single
// budget for all, 600 hellos a second against a refill of 20 would leave next to nothing for the
// phone.
TEST(Hello, AStrangersFloodOfHellosNeverKeepsAPairedDeviceOut) {
    Harness h;
    TestPeer phone(v4(192, 168, 1, 20, 4000), "Phone");
    ASSERT_NO_FATAL_FAILURE(h.connect_known(phone));
    TestPeer stranger(v4(127, 0, 0, 2, 6000), "Stranger");
    h.add(stranger);

    // The phone comes back five times during ten seconds of 600 strangers' hellos a second.
    std::vector<std::pair<Duration, std::function<void()>>> reconnects;
    std::vector<bool> answered;
    // The times are multiples of the flood's 10 ms step, so each action runs at exactly its own
    // time. By the first one the flood has long used up the shared credits, so five answers out of
    // five could hardly come from the shared budget.
    for (const Duration when : {1050ms, 3050ms, 5050ms, 7050ms, 9050ms}) {
        // The lambdas hold references, so what they use must live until hello_flood returns. That
        // is true of h, phone and answered, but `when` is a loop variable and would dangle if the
        // body used it.
        reconnects.emplace_back(when, [&] {
            const std::size_t before = phone.handshake_count<proto::HostHello>();
            phone.new_ephemeral();
            h.deliver(phone, phone.hello());
            const bool got = phone.handshake_count<proto::HostHello>() == before + 1;
            answered.push_back(got && phone.host_hello && phone.host_hello->already_paired);
            // The ping is the first sealed message of the new handshake, and its Pong proves that
            // the fresh keys work. It is sent only after an answer, since without one there are no
            // new keys to seal with.
            if (got) h.send(phone, proto::Ping{});
        });
    }
    const auto per_second = hello_flood(h, stranger, 10s, reconnects);
    // Comparing whole vectors checks two things at once: that all five reconnections ran and that
    // each was answered as a paired device.
    EXPECT_EQ(answered, std::vector<bool>(5, true));
    EXPECT_EQ(phone.count<proto::Pong>(), 6u);  // the first connection's and one per reconnection
    // The strangers still get their budget: the full 20 at first, then 20 a second.
    EXPECT_GE(per_second[0], 38u);
    // Ten policy steps a second with two credits each give 20, checked with a margin of one either
    // way. In the first second the steps at 100 to 900 ms add 9 x 2 = 18 to the full 20, hence the
    // lower bound of 38 there.
    for (std::size_t s = 1; s < 10; ++s) {
        EXPECT_GE(per_second[s], 19u) << s;
        EXPECT_LE(per_second[s], 21u) << s;
    }
}

// A public key is no secret, so others can send hellos under it. Budgets are kept per paired key,
// which confines such a flood to the phone's share: neither unpaired senders nor the tablet may
// notice it.
TEST(Hello, HellosUnderACopiedPairedKeySpendOnlyThatKeysBudget) {
    Harness h;
    TestPeer phone(v4(192, 168, 1, 20, 4000), "Phone");
    TestPeer tablet(v4(192, 168, 1, 21, 4000), "Tablet");
    ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
    ASSERT_NO_FATAL_FAILURE(h.connect_known(tablet));
    // Someone sends hellos under the phone's public key from another address.
    TestPeer copier = twin_of(phone, v4(127, 0, 0, 3, 6000));
    h.add(copier);
    TestPeer stranger(v4(127, 0, 0, 2, 6000), "Stranger");
    h.add(stranger);

    // Adds up the answers over the three scripted moments. One hello is sent at each, so the sum
    // must be 3.
    std::size_t strangers = 0;
    std::vector<bool> tablet_answered;
    std::vector<std::pair<Duration, std::function<void()>>> at;
    for (const Duration when : {500ms, 2500ms, 4500ms}) {
        at.emplace_back(when, [&] {
            // A stranger with a key of its own: the shared budget is untouched by the copier.
            const std::size_t before = stranger.handshake_count<proto::HostHello>();
            stranger.new_ephemeral();
            h.deliver(stranger, stranger.hello());
            strangers += stranger.handshake_count<proto::HostHello>() - before;
            // The other paired device has its own budget.
            const std::size_t tablet_before = tablet.handshake_count<proto::HostHello>();
            tablet.new_ephemeral();
            h.deliver(tablet, tablet.hello());
            tablet_answered.push_back(tablet.handshake_count<proto::HostHello>() == tablet_before + 1);
        });
    }
    // The copier takes the part of the flooding sender here, so `copied` shows how much one paired
    // key's budget gives out each second.
    const auto copied = hello_flood(h, copier, 5s, at);
    EXPECT_EQ(strangers, 3u);
    EXPECT_EQ(tablet_answered, std::vector<bool>(3, true));
    // The copier has the phone's share alone.
    for (std::size_t s = 1; s < 5; ++s) EXPECT_LE(copied[s], 21u) << s;
    // And the phone's session is untouched.
    EXPECT_TRUE(h.server->session_is(phone.address));
    // A fresh baseline, so the last check depends only on the ping sent after the flood and not on
    // how many Pongs setting up the session took.
    const std::size_t pongs = phone.count<proto::Pong>();
    h.send(phone, proto::Ping{});
    EXPECT_EQ(phone.count<proto::Pong>(), pongs + 1);
}

TEST(Hello, ACreditlessHelloFromANewAddressLeavesAPlaceholder) {
    Harness h;
    // `stage` gives the test write access to the server's state. Setting the credits to zero
    // directly saves spending twenty real hellos first.
    stage(*h.server).peers().handshake_credits = 0;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.add(p);
    h.deliver(p, p.hello());
    EXPECT_TRUE(h.sent.empty());
    ASSERT_TRUE(h.entry(p));
    // A placeholder is an entry without a hello: the address is remembered, but there are no keys,
    // so a nonce sent from it is dropped as well.
    EXPECT_TRUE(h.entry(p)->is_placeholder());
}

TEST(PeerTable, AFullTableOfEstablishedPeersDropsANewcomer) {
    Harness h;
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (int i = 0; i < 16; ++i) {
        peers.push_back(std::make_unique<TestPeer>(v4(192, 168, 1, static_cast<std::uint8_t>(10 + i), 4000)));
        // The credits are topped up on each round so that the limit on hellos cannot be what stops
        // a peer. The size of the table is to be the only limit in play.
        stage(*h.server).peers().handshake_credits = 20;
        h.connect_known(*peers.back());
    }
    h.send(*peers[0], basic_request());
    ASSERT_TRUE(h.server->session_is(peers[0]->address));
    ASSERT_EQ(h.server->peers().peers.size(), 16u);

    TestPeer late(v4(192, 168, 1, 200, 4000));
    h.add(late);
    h.deliver(late, late.hello());
    // The newcomer gets no handshake message of any kind, and as the last check shows it leaves no
    // placeholder behind either. With all sixteen peers established there is no entry that may be
    // given up.
    EXPECT_EQ(late.handshakes.size(), 0u);
    EXPECT_EQ(h.server->peers().peers.size(), 16u);
    EXPECT_FALSE(h.entry(late));
}

TEST(PeerTable, ANewcomerEvictsTheOldestEntryThatIsNotEstablishedButNeverTheSessionPeer) {
    Harness h;
    TestPeer session(v4(192, 168, 1, 2, 4000));
    h.start_session(session);
    // The session peer is the oldest and (for this test) no longer counts as established.
    h.entry(session)->last_seen = HostTime{1, 0};
    // Without sealed_seen the entry no longer counts as established, so being the session peer is
    // the only thing left to protect it from eviction.
    h.entry(session)->hello->sealed_seen = false;

    std::vector<std::unique_ptr<TestPeer>> others;
    // Fifteen newcomers and the session peer make sixteen. The step of 1 ms gives each entry its
    // own last_seen, so there is one clear oldest.
    for (int i = 0; i < 15; ++i) {
        h.advance(1ms);
        others.push_back(std::make_unique<TestPeer>(v4(192, 168, 1, static_cast<std::uint8_t>(10 + i), 4000)));
        h.add(*others.back());
        stage(*h.server).peers().handshake_credits = 20;
        h.deliver(*others.back(), others.back()->hello());
    }
    ASSERT_EQ(h.server->peers().peers.size(), 16u);
    // The fifth newcomer becomes the oldest candidate.
    h.entry(*others[4])->last_seen = HostTime{2, 0};

    TestPeer late(v4(192, 168, 1, 200, 4000));
    h.add(late);
    h.advance(1ms);
    h.deliver(late, late.hello());
    EXPECT_EQ(late.handshake_count<proto::HostHello>(), 1u);
    EXPECT_EQ(h.server->peers().peers.size(), 16u);
    // The entry last seen at 2 s goes although the session peer, last seen at 1 s, is older. That
    // is the proof that the session peer is skipped and not just lucky in the order.
    EXPECT_FALSE(h.entry(*others[4]));
    EXPECT_TRUE(h.entry(session));
    EXPECT_TRUE(h.server->session_is(session.address));
}

// Eviction has two ranks. Entries of unpaired devices go first, oldest first, and only when there
// are none does the oldest paired device that is still connecting go. Established peers are not
// candidates.
TEST(PeerTable, ANewcomerEvictsAPairedDeviceStillConnectingOnlyWhenNoStrangerIsLeft) {
    for (const bool strangers : {true, false}) {
        SCOPED_TRACE(strangers ? "fifteen strangers" : "fifteen paired devices");
        Harness h;
        // A paired device whose hello was answered, before its first sealed message.
        TestPeer phone(v4(192, 168, 1, 2, 4000), "Phone");
        h.add(phone);
        h.probe.paired.emplace(phone.identity.public_key, phone.name);
        ASSERT_TRUE(h.handshake(phone));
        std::vector<std::unique_ptr<TestPeer>> others;
        for (int i = 0; i < 15; ++i) {
            h.advance(1ms);
            others.push_back(std::make_unique<TestPeer>(v4(127, 0, 0, static_cast<std::uint8_t>(10 + i), 6000)));
            h.add(*others.back());
            // The key is stored before the hello so that the entry counts as paired from the
            // start. In the other round the same fifteen addresses stay strangers.
            if (!strangers) h.probe.paired.emplace(others.back()->identity.public_key, others.back()->name);
            stage(*h.server).peers().handshake_credits = 20;
            ASSERT_TRUE(h.handshake(*others.back()));
        }
        ASSERT_EQ(h.server->peers().peers.size(), 16u);
        // As the oldest entry the phone would go first under a rule based on age alone, so its
        // survival in the first round can only come from its being paired.
        h.entry(phone)->last_seen = HostTime{1, 0};  // the oldest of all

        TestPeer late(v4(127, 0, 0, 200, 6000));
        h.add(late);
        h.advance(1ms);
        stage(*h.server).peers().handshake_credits = 20;
        h.deliver(late, late.hello());
        EXPECT_EQ(late.handshake_count<proto::HostHello>(), 1u);
        EXPECT_EQ(h.server->peers().peers.size(), 16u);
        // Among strangers the oldest stranger goes; among paired devices alone the oldest.
        EXPECT_EQ(h.entry(phone) != nullptr, strangers);
        // others[0] was added first and is the oldest after the phone. It goes in the first round,
        // where the phone is spared, and stays in the second, where the phone goes instead.
        EXPECT_EQ(h.entry(*others[0]) == nullptr, strangers);
        // Being listed is not enough: the ping shows that the spared entry still has the keys the
        // phone agreed before the table filled up.
        if (strangers) {
            h.send(phone, proto::Ping{});
            EXPECT_EQ(phone.count<proto::Pong>(), 1u);
        }
    }
}

TEST(Pairing, RaisesARequestWhoseCodeMatchesTheClientsAndWhoseCommitmentHolds) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000), "Tablet");
    h.add(p);
    const auto id = h.request_pairing(p);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 1u);
    ASSERT_TRUE(p.host_nonce);
    // The commitment came with the HostHello, before the client gave away its nonce. Checking the
    // revealed nonce against it shows that the host did not pick the nonce to suit the client's.
    EXPECT_TRUE(p.commitment_holds(*p.host_nonce));
    const auto requests = h.events_of<event::PairingRequest>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].device_name, "Tablet");
    // The client works out the code by itself from its side of the exchange. Equal codes are what
    // lets the user tell that both screens belong to the same handshake.
    EXPECT_EQ(requests[0].code, p.code());
    ASSERT_EQ(h.logs().size(), 1u);
    EXPECT_EQ(h.logs()[0], "Pairing request from \u201CTablet\u201D \u2014 code " + p.code());
    // The request comes right after its log line.
    ASSERT_GE(h.events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<event::Log>(h.events[h.events.size() - 2]));
    EXPECT_TRUE(std::holds_alternative<event::PairingRequest>(h.events.back()));
    // Raising the request moves the deadline from the hello's 30 s to 180 s, which gives the user
    // time to answer.
    EXPECT_EQ(h.entry(p)->hello->deadline, h.now + 180s);

    // A repeated nonce only gets HostNonce again.
    h.deliver(p, p.nonce());
    EXPECT_EQ(p.handshake_count<proto::HostNonce>(), 2u);
    EXPECT_EQ(h.events_of<event::PairingRequest>().size(), 1u);
}

TEST(Pairing, AllowStoresTheDeviceOnItsFirstSealedMessageOnce) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000), "Tablet");
    TestPeer second_address = twin_of(p, v4(192, 168, 1, 21, 4000));
    h.add(p);
    h.add(second_address);
    // The second address only completes the handshake and sends no nonce. It still takes part in
    // the decision below, because the decision goes by identity key and not by address alone.
    ASSERT_TRUE(h.handshake(second_address));
    const auto id = h.request_pairing(p);
    ASSERT_TRUE(id);

    // Before the decision nothing but PairingDecision can reach the peer.
    h.send(p, proto::Ping{});
    EXPECT_EQ(p.count<proto::Pong>(), 0u);

    h.run([&](HostServer& s, HostTime t) { s.apply_pairing_decision(*id, true, t); });
    EXPECT_FALSE(h.server->peers().pending_pairing);
    // An answered request is finished, not withdrawn. A PairingWithdrawn here would tell the user
    // interface that the request had gone away unanswered.
    EXPECT_TRUE(h.events_of<event::PairingWithdrawn>().empty());
    // Every address of that device hears the decision.
    ASSERT_EQ(p.count<proto::PairingDecision>(), 1u);
    EXPECT_TRUE(p.received<proto::PairingDecision>()[0].accepted);
    ASSERT_EQ(second_address.count<proto::PairingDecision>(), 1u);
    EXPECT_EQ(h.entry(p)->hello->deadline, h.now + 120s);
    // Allowing is not yet storing. The device is kept only once a sealed message arrives, since
    // that is what shows that the peer really holds the keys of this handshake.
    EXPECT_TRUE(h.probe.adds.empty());

    // The first ping stores the device and the second must not store it again. Both are answered,
    // which makes two Pongs; the ping sent before the decision was dropped and gets no late
    // answer.
    h.send(p, proto::Ping{});
    h.send(p, proto::Ping{});
    ASSERT_EQ(h.probe.adds.size(), 1u);
    EXPECT_EQ(h.probe.adds[0].first, p.identity.public_key);
    EXPECT_EQ(h.probe.adds[0].second, "Tablet");
    EXPECT_EQ(p.count<proto::Pong>(), 2u);
    const auto logs = h.logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Paired \u201CTablet\u201D"), 1);
    const auto paired = h.events_of<event::Paired>();
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0].identity_key, p.identity.public_key);
}

TEST(Pairing, DeclineRefusesAndAnsweringAStaleOrUnknownIdChangesNothing) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000), "Tablet");
    h.add(p);
    const auto id = h.request_pairing(p);
    ASSERT_TRUE(id);
    // The wrong id comes with an allow, so a server that ignored the id would approve the peer and
    // fail the checks below.
    h.run([&](HostServer& s, HostTime t) { s.apply_pairing_decision(*id + 1, true, t); });
    EXPECT_TRUE(h.server->peers().pending_pairing);
    EXPECT_EQ(p.count<proto::PairingDecision>(), 0u);

    h.run([&](HostServer& s, HostTime t) { s.apply_pairing_decision(*id, false, t); });
    ASSERT_EQ(p.count<proto::PairingDecision>(), 1u);
    EXPECT_FALSE(p.received<proto::PairingDecision>()[0].accepted);
    EXPECT_EQ(h.logs().back(), "Pairing declined for \u201CTablet\u201D");
    EXPECT_FALSE(h.entry(p)->hello->approved);
    // The refusal is kept in the entry, which is how a later nonce can be answered with it again
    // without asking the user a second time.
    EXPECT_EQ(h.entry(p)->hello->decision, PeerDecision::Refused);
    // A later nonce repeats the refusal.
    h.deliver(p, p.nonce());
    EXPECT_EQ(p.count<proto::PairingDecision>(), 2u);
}

// While the server is not accepting, an answer is neither carried out nor used up: the request
// stays pending and the peer stays unapproved.
TEST(Pairing, AnAnswerWhileNotAcceptingIsIgnored) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.add(p);
    const auto id = h.request_pairing(p);
    ASSERT_TRUE(id);
    stage(*h.server).peers().accepting = false;
    h.run([&](HostServer& s, HostTime t) { s.apply_pairing_decision(*id, true, t); });
    EXPECT_TRUE(h.server->peers().pending_pairing);
    EXPECT_FALSE(h.entry(p)->hello->approved);
}

TEST(Pairing, ARequestFromAnOlderHandshakeOfTheAddressIsNotAnswered) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.add(p);
    const auto id = h.request_pairing(p);
    ASSERT_TRUE(id);
    // The entry's transcript changes under the pending request (a newer hello would also
    // withdraw it; here the entry alone changes).
    h.entry(p)->hello->transcript[0] ^= 1;
    // The id is right and the address has an entry, yet the approval must not go through. The user
    // confirmed a code that belongs to one transcript, and the entry now holds another.
    h.run([&](HostServer& s, HostTime t) { s.apply_pairing_decision(*id, true, t); });
    EXPECT_TRUE(h.server->peers().pending_pairing);
    EXPECT_FALSE(h.entry(p)->hello->approved);
}

struct LocalCase {
    const char* ip;
    bool local;
};

TEST(Pairing, IsOfferedOnlyInsideTheLocalNetwork) {
    const LocalCase cases[] = {
        {"10.1.2.3", true},
        {"127.0.0.1", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"192.168.0.1", true},
        {"169.254.3.4", true},
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"100.128.0.1", false},
        {"8.8.8.8", false},
        {"::ffff:8.8.8.8", false},
        {"::ffff:192.168.1.1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"::1", true},
        {"fd00::1", true},
        {"fc00::1", true},
        {"2001:db8::1", false},
        {"::192.168.1.1", false},
        {"::", false},
    };
    // The port is of no interest here, so 1 is used throughout. The failure message names the
    // address, since all cases share this one line.
    for (const auto& c : cases) EXPECT_EQ(is_local_network_address(addr(c.ip, 1)), c.local) << c.ip;
}

TEST(Pairing, FromOutsideTheLocalNetworkIsRefusedAndLoggedOnce) {
    for (const char* ip : {"8.8.8.8", "2001:db8::1", "100.128.0.1"}) {
        Harness h;
        TestPeer p(addr(ip, 4000));
        h.add(p);
        ASSERT_TRUE(h.handshake(p));
        h.deliver(p, p.nonce());
        // The nonce is answered in the usual way before the refusal, so the peer learns of the
        // refusal through a PairingDecision and not through silence.
        EXPECT_EQ(p.handshake_count<proto::HostNonce>(), 1u) << ip;
        ASSERT_EQ(p.count<proto::PairingDecision>(), 1u) << ip;
        EXPECT_FALSE(p.received<proto::PairingDecision>()[0].accepted);
        EXPECT_EQ(h.logs(),
                  std::vector<std::string>{"Pairing refused from the internet: pair on the same network first"});
        EXPECT_TRUE(h.events_of<event::PairingRequest>().empty());
        // A repeated nonce brings both answers again, in case they were lost, but no second log
        // line. Otherwise a client that keeps resending could fill the log.
        h.deliver(p, p.nonce());
        EXPECT_EQ(p.handshake_count<proto::HostNonce>(), 2u);
        EXPECT_EQ(p.count<proto::PairingDecision>(), 2u);
        EXPECT_EQ(h.logs().size(), 1u);
    }
}

TEST(Pairing, NonceFromAnUnknownAddressOrAPlaceholderIsDropped) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.add(p);
    // There is no entry for this address yet, so there is no host nonce to reveal and no hello to
    // tie the client's nonce to.
    h.deliver(p, p.nonce());
    EXPECT_TRUE(h.sent.empty());
    stage(*h.server).peers().handshake_credits = 0;
    h.deliver(p, p.hello());  // placeholder only
    h.deliver(p, p.nonce());
    EXPECT_TRUE(h.sent.empty());
    EXPECT_TRUE(h.events.empty());
}

TEST(Pairing, ANewHelloFromThePendingAddressWithdrawsTheRequest) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.add(p);
    const auto id = h.request_pairing(p);
    ASSERT_TRUE(id);
    // The new key matters: a hello with the old one would count as a repeat and only get the
    // stored answer, leaving the request in place.
    p.new_ephemeral();
    h.deliver(p, p.hello());
    const auto withdrawn = h.events_of<event::PairingWithdrawn>();
    ASSERT_EQ(withdrawn.size(), 1u);
    EXPECT_EQ(withdrawn[0].request_id, *id);
    EXPECT_FALSE(h.server->peers().pending_pairing);
    EXPECT_EQ(p.handshake_count<proto::HostHello>(), 2u);
}

TEST(Pairing, TheSameDeviceFromASecondAddressReplacesItsRequest) {
    Harness h;
    TestPeer first(v4(192, 168, 1, 20, 4000), "Tablet");
    // The IP address is the same and only the port differs. Peers are told apart by both, so this
    // is a second entry with the same identity key.
    TestPeer second = twin_of(first, v4(192, 168, 1, 20, 4001));
    h.add(first);
    h.add(second);
    const auto id1 = h.request_pairing(first);
    ASSERT_TRUE(id1);
    // Clearing the events allows the exact order of the next three to be checked by index.
    h.events.clear();
    const auto id2 = h.request_pairing(second);
    ASSERT_TRUE(id2);
    EXPECT_EQ(*id2, *id1 + 1);
    // Withdrawn with the old id, then the new line and request.
    ASSERT_EQ(h.events.size(), 3u);
    EXPECT_EQ(std::get<event::PairingWithdrawn>(h.events[0]).request_id, *id1);
    EXPECT_TRUE(std::holds_alternative<event::Log>(h.events[1]));
    EXPECT_EQ(std::get<event::PairingRequest>(h.events[2]).request_id, *id2);
    EXPECT_EQ(h.server->peers().pending_pairing->address, second.address);
    // The first entry loses its claim to a request when the request moves to the second address.
    // Were the flag left set, two entries would stand for one request.
    EXPECT_FALSE(h.entry(first)->hello->nonce_received);
}

TEST(Pairing, ASecondDeviceWaitsForTheFirstRequestAndThenRaisesItsOwn) {
    Harness h;
    TestPeer a(v4(192, 168, 1, 20, 4000), "A");
    TestPeer b(v4(192, 168, 1, 30, 4000), "B");
    h.add(a);
    h.add(b);
    const auto id = h.request_pairing(a);
    ASSERT_TRUE(id);
    ASSERT_TRUE(h.handshake(b));
    // Only one request can be pending. B's nonce is answered, so B does not stall, but the user
    // sees nothing of B yet.
    h.deliver(b, b.nonce());
    EXPECT_EQ(b.handshake_count<proto::HostNonce>(), 1u);
    EXPECT_EQ(h.events_of<event::PairingRequest>().size(), 1u);

    h.run([&](HostServer& s, HostTime t) { s.apply_pairing_decision(*id, true, t); });
    // B's request is not raised by itself when A's is decided. It takes another delivery of B's
    // nonce, so a waiting client has to keep sending it.
    h.deliver(b, b.nonce());
    const auto requests = h.events_of<event::PairingRequest>();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].device_name, "B");
    EXPECT_EQ(requests[1].code, b.code());
}

// A client that has already seen host_nonce must not be able to choose the code: once a
// hello's HostNonce has answered one client nonce, another nonce for that hello never raises
// a request.
TEST(Pairing, APeerThatLearnedTheHostNonceCannotSteerTheCode) {
    Harness h;
    TestPeer a(v4(192, 168, 1, 20, 4000), "A");
    TestPeer b(v4(192, 168, 1, 30, 4000), "B");
    h.add(a);
    h.add(b);
    const auto id = h.request_pairing(a);
    ASSERT_TRUE(id);
    ASSERT_TRUE(h.handshake(b));
    h.deliver(b, b.nonce());  // answered, no request: A is waiting
    ASSERT_TRUE(b.host_nonce);
    // Declining A frees the place for a request. From here on only the tie between B's hello and
    // its first nonce keeps the chosen nonces from raising one.
    h.run([&](HostServer& s, HostTime t) { s.apply_pairing_decision(*id, false, t); });

    // B now knows host_nonce and searches for a client nonce whose code it likes.
    for (int attempt = 0; attempt < 50; ++attempt) {
        Array16 chosen{};
        crypto::fill_random(chosen);
        h.deliver(b, TestPeer::nonce(chosen));
    }
    EXPECT_EQ(h.events_of<event::PairingRequest>().size(), 1u);
    EXPECT_FALSE(h.server->peers().pending_pairing);
    // One answer for the original nonce and fifty for the chosen ones make 51. The replies do not
    // change, so the rule shows only in the missing request.
    EXPECT_EQ(b.handshake_count<proto::HostNonce>(), 51u);

    // Its original nonce, fixed before it learned host_nonce, still pairs normally.
    h.deliver(b, b.nonce());
    const auto requests = h.events_of<event::PairingRequest>();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].code, b.code());

    // A new hello starts over with a fresh host nonce and a fresh binding.
    b.new_ephemeral();
    // The client's nonce is renewed together with the hello. The tie belongs to one hello, so this
    // new nonce is accepted and raises the third request.
    crypto::fill_random(b.client_nonce);
    ASSERT_TRUE(h.handshake(b));
    h.deliver(b, b.nonce());
    EXPECT_EQ(h.events_of<event::PairingRequest>().size(), 3u);
}

TEST(Pairing, TheEntryWhoseRequestMovedToAnotherAddressCannotSteerEither) {
    Harness h;
    TestPeer first(v4(192, 168, 1, 20, 4000), "Tablet");
    TestPeer second = twin_of(first, v4(192, 168, 1, 20, 4001));
    h.add(first);
    h.add(second);
    ASSERT_TRUE(h.request_pairing(first));
    const auto id2 = h.request_pairing(second);
    ASSERT_TRUE(id2);
    // The decline leaves no request pending, so a request raised by the first entry would not be
    // held back by one already waiting.
    h.run([&](HostServer& s, HostTime t) { s.apply_pairing_decision(*id2, false, t); });
    // The first entry has had nonce_received cleared; another nonce from it raises nothing.
    const auto before = h.events_of<event::PairingRequest>().size();
    Array16 chosen{};
    chosen[0] = 0x42;
    h.deliver(first, TestPeer::nonce(chosen));
    EXPECT_EQ(h.events_of<event::PairingRequest>().size(), before);
}

// ---------------------------------------------------------------- a stranger with a paired key

// A ClientHello carries the client's identity key in the clear, so anyone on the network can
// send one in a paired device's name. It gets no keys that work, but it must not reach the
// device's running session through a pairing request and the user's answer.
struct StrangerWithAPairedKey {
    Harness h;
    TestPeer device{v4(192, 168, 1, 20, 4000), "Tablet"};
    TestPeer stranger{v4(192, 168, 1, 66, 4000), "Tablet"};
    // Raised by one for each report, so every ReceiverReport carries a later client time than the
    // one before, also across several calls of keep_streaming.
    std::uint64_t client_time = 0;

    StrangerWithAPairedKey() {
        stranger.identity.public_key = device.identity.public_key;  // the public half only
        // Only the stranger is added here. start_session takes a peer that has not been added, and
        // tests that pair the device by hand add it themselves.
        h.add(stranger);
    }

    // The device keeps reporting and pinging for the given time while frames are captured:
    // the number of Pongs and video fragments that reached it in that time.
    std::pair<std::size_t, std::size_t> keep_streaming(Duration span) {
        const auto pongs = device.count<proto::Pong>();
        const auto fragments = device.count<proto::VideoFragment>();
        // One ping every 250 ms makes four a second, so a span of 20 s brings 80 Pongs if none is
        // lost.
        for (Duration t{0}; t < span; t += 250ms) {
            h.advance(250ms);
            proto::ReceiverReport report;
            report.client_time = ++client_time;
            h.send(device, report);
            h.send(device, proto::Ping{});
            h.capture();
            h.encode_pending();
            // The loop runs the paced sending until no pump is due. The limit of 1000 rounds turns
            // a pacer that keeps setting a next time into a failed check instead of an endless
            // test.
            for (int i = 0; i < 1000 && h.server->pacing().next_pump_at; ++i) {
                // The clock jumps to the next pump time, but never backwards: a time already in
                // the past is handled at the present moment.
                h.now = std::max(h.now, *h.server->pacing().next_pump_at);
                h.tick();
            }
        }
        return {device.count<proto::Pong>() - pongs, device.count<proto::VideoFragment>() - fragments};
    }

    void expect_session_untouched(std::size_t decisions_before) {
        EXPECT_TRUE(h.server->session_is(device.address));
        const PeerEntry* e = h.entry(device);
        // A failed ASSERT leaves only this helper and not the calling test. It is here to protect
        // the dereference on the next line.
        ASSERT_TRUE(e && e->hello);
        EXPECT_TRUE(e->established());
        EXPECT_EQ(device.count<proto::PairingDecision>(), decisions_before);
        const auto [pongs, fragments] = keep_streaming(20s);
        EXPECT_EQ(pongs, 80u);
        EXPECT_GT(fragments, 0u);
        EXPECT_TRUE(h.server->session_is(device.address));
        EXPECT_TRUE(h.events_of<event::Disconnected>().empty());
    }
};

TEST(Pairing, AStrangerWithAPairedKeyRaisesNoRequestAndTheSessionStreamsOn) {
    StrangerWithAPairedKey f;
    f.h.start_session(f.device);
    ASSERT_GT(f.keep_streaming(1s).second, 0u);

    f.h.deliver(f.stranger, f.stranger.hello());
    ASSERT_TRUE(f.stranger.host_hello);
    // already_paired depends on the identity key alone, which the stranger has copied. It proves
    // nothing about the sender, because the secret half is needed to seal a message the host will
    // open.
    EXPECT_TRUE(f.stranger.host_hello->already_paired);
    f.h.deliver(f.stranger, f.stranger.nonce());
    // Answered as any nonce is, but nothing reaches the user.
    EXPECT_EQ(f.stranger.handshake_count<proto::HostNonce>(), 1u);
    // The host already knows this key as paired, so there is nothing to ask the user. This closes
    // the way by which an answer could have reached the device's session.
    EXPECT_TRUE(f.h.events_of<event::PairingRequest>().empty());
    EXPECT_FALSE(f.h.server->peers().pending_pairing);
    f.expect_session_untouched(0);
}

// The key became paired only after the stranger's hello, so its nonce raises a request in the
// device's name; the answer reaches the stranger's entry and never the established session.
TEST(Pairing, AnAnswerToAStrangersRequestLeavesTheEstablishedPeerOfThatKeyAlone) {
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "Allow" : "Decline");
        StrangerWithAPairedKey f;
        f.h.add(f.device);
        const auto first = f.h.request_pairing(f.device);
        ASSERT_TRUE(first);
        f.h.run([&](HostServer& s, HostTime t) { s.apply_pairing_decision(*first, true, t); });
        // The moment matters. The device has been allowed but has sent no sealed message, so its
        // key is not stored yet and the stranger's hello is still taken as unpaired. Any later and
        // no request could be raised.
        f.h.deliver(f.stranger, f.stranger.hello());
        ASSERT_TRUE(f.stranger.host_hello);
        ASSERT_FALSE(f.stranger.host_hello->already_paired);
        f.h.send(f.device, basic_request());  // stores the device and starts the session
        ASSERT_EQ(f.h.probe.adds.size(), 1u);
        ASSERT_TRUE(f.h.server->session_is(f.device.address));
        ASSERT_GT(f.keep_streaming(1s).second, 0u);
        // The device has already had the decision on its own pairing. Later checks compare with
        // this count, so a second decision caused by the stranger's request would show.
        const auto decisions = f.device.count<proto::PairingDecision>();
        const HostTime device_deadline = f.h.entry(f.device)->hello->deadline;

        const auto id = f.h.request_pairing(f.stranger);
        ASSERT_TRUE(id);
        f.h.run([&](HostServer& s, HostTime t) { s.apply_pairing_decision(*id, allowed, t); });
        EXPECT_EQ(f.h.entry(f.stranger)->hello->decision, allowed ? PeerDecision::Allowed : PeerDecision::Refused);
        // The entries share an identity key, yet the answer stops at the stranger's. In the round
        // that declines, a decision applied to every entry of the key would turn this into Refused
        // and cut off the running session.
        EXPECT_EQ(f.h.entry(f.device)->hello->decision, PeerDecision::Allowed);
        EXPECT_EQ(f.h.entry(f.device)->hello->deadline, device_deadline);
        f.expect_session_untouched(decisions);
    }
}

// The same device reconnecting from a second address as paired, its first sealed message not
// yet in, keeps its approval when a request of that key is declined.
TEST(Pairing, ADeclineLeavesAnAddressLetInAsPairedAtItsHello) {
    StrangerWithAPairedKey f;
    TestPeer reconnect = twin_of(f.device, v4(192, 168, 1, 20, 4001));
    f.h.add(f.device);
    f.h.add(reconnect);
    const auto first = f.h.request_pairing(f.device);
    ASSERT_TRUE(first);
    f.h.run([&](HostServer& s, HostTime t) { s.apply_pairing_decision(*first, true, t); });
    f.h.deliver(f.stranger, f.stranger.hello());
    f.h.send(f.device, proto::Ping{});
    ASSERT_EQ(f.h.probe.adds.size(), 1u);
    // By now the device's ping has stored the key, so this handshake is let in as paired. It sends
    // no sealed message yet, so the entry is approved but not established.
    ASSERT_TRUE(f.h.handshake(reconnect));
    ASSERT_TRUE(reconnect.host_hello->already_paired);

    const auto id = f.h.request_pairing(f.stranger);
    ASSERT_TRUE(id);
    f.h.run([&](HostServer& s, HostTime t) { s.apply_pairing_decision(*id, false, t); });
    // The approval of this address comes from the stored key and not from the request just
    // declined, so it hears nothing of the decision, and the ping below is still answered.
    EXPECT_EQ(reconnect.count<proto::PairingDecision>(), 0u);
    f.h.send(reconnect, proto::Ping{});
    EXPECT_EQ(reconnect.count<proto::Pong>(), 1u);
    EXPECT_TRUE(f.h.entry(reconnect)->established());
}

// ---------------------------------------------------------------- expiry

struct ExpiryCase {
    Duration idle;
    bool expires;
};

TEST(Expiry, AnEstablishedPeerExpiresAfterMoreThanTwentySecondsWithoutASealedMessage) {
    // The limit is exclusive: at exactly 20 s the peer stays, and one nanosecond more removes it.
    const ExpiryCase cases[] = {{20s, false}, {20s + 1ns, true}, {19s, false}, {25s, true}};
    for (const auto& c : cases) {
        Harness h;
        TestPeer p(v4(192, 168, 1, 20, 4000));
        h.connect_known(p);
        const HostTime sealed_at = h.now;
        // Datagrams that fail to open refresh last_seen but not the reference of an established peer.
        h.advance(c.idle);
        // The number 1 was already used by the connection's first sealed message, so the receive
        // window refuses it. If such datagrams counted as a sign of life, anyone could keep a dead
        // peer in the table by repeating old traffic.
        h.deliver(p, p.seal_with(proto::Ping{}, 1));  // a replay
        // The sweep is called directly because the tick runs it only once a second, which could
        // not test a limit to the nanosecond.
        h.run([&](HostServer& s, HostTime t) { stage(s).expire_peers(t); });
        EXPECT_EQ(h.entry(p) == nullptr, c.expires) << c.idle.count();
        (void)sealed_at;
    }
}

TEST(Expiry, ThePendingPeerSurvivesNinetySecondsOfSilenceAndTheSessionPeerNeverExpires) {
    // A peer with a pending request is given 90 s of silence instead of 20 s, since it may have
    // nothing to send while the user decides. Here too the limit itself still counts as in time.
    const ExpiryCase cases[] = {{90s, false}, {90s + 1ns, true}};
    for (const auto& c : cases) {
        Harness h;
        TestPeer session(v4(192, 168, 1, 2, 4000));
        h.start_session(session);
        TestPeer p(v4(192, 168, 1, 20, 4000));
        h.add(p);
        const auto id = h.request_pairing(p);
        ASSERT_TRUE(id);
        h.advance(c.idle);
        // The session's client kept reporting (its feedback keeps the session alive) but
        // sent nothing the peer table counts as seen.
        stage(*h.server).feedback().last_feedback_at = h.now;
        h.run([&](HostServer& s, HostTime t) { stage(s).expire_peers(t); });
        EXPECT_EQ(h.entry(p) == nullptr, c.expires);
        // Dropping the peer must also take back its request. Otherwise the user would be left with
        // a question about a peer that no longer exists.
        EXPECT_EQ(h.events_of<event::PairingWithdrawn>().size(), c.expires ? 1u : 0u);
        // The session peer has been silent for the same 90 s, far beyond the 20 s of an
        // established peer, and is kept because the sweep passes over it.
        EXPECT_TRUE(h.entry(session));
        EXPECT_TRUE(h.server->session_is(session.address));
    }
}

TEST(Expiry, APendingPeerThatKeepsTalkingExpiresAtItsDeadline) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.add(p);
    ASSERT_TRUE(h.request_pairing(p));
    const HostTime deadline = h.entry(p)->hello->deadline;
    // With a deadline 180 s away the loop runs at 60, 120 and 180 s. Each gap is below the 90 s of
    // silence allowed, so only the deadline can remove this peer.
    while (h.now + 60s <= deadline) {
        h.advance(60s);
        h.deliver(p, p.nonce());
        h.run([&](HostServer& s, HostTime t) { stage(s).expire_peers(t); });
        ASSERT_TRUE(h.entry(p));
    }
    h.now = deadline;
    h.run([&](HostServer& s, HostTime t) { stage(s).expire_peers(t); });
    EXPECT_TRUE(h.entry(p));
    h.now = deadline + 1ns;
    // The nonce makes the peer freshly seen just before the sweep, and it goes all the same:
    // talking does not extend the deadline.
    h.deliver(p, p.nonce());
    h.run([&](HostServer& s, HostTime t) { stage(s).expire_peers(t); });
    EXPECT_FALSE(h.entry(p));
}

TEST(Expiry, ARefusedPeerIsDroppedAfterItsDeadlineEvenWhileItKeepsSending) {
    for (const bool declined_by_user : {false, true}) {
        Harness h;
        // The two rounds reach a refusal by different ways: an address outside the local network
        // is refused by the host itself, a local one by the user.
        TestPeer p(declined_by_user ? v4(192, 168, 1, 20, 4000) : v4(8, 8, 8, 8, 4000));
        h.add(p);
        ASSERT_TRUE(h.handshake(p));
        // A refusal by the host leaves the hello's deadline of 30 s as it was, while the user's
        // decision sets a new one of 120 s.
        Duration limit = 30s;
        if (declined_by_user) {
            const auto id = h.request_pairing(p);
            ASSERT_TRUE(id);
            h.run([&](HostServer& s, HostTime t) { s.apply_pairing_decision(*id, false, t); });
            limit = 120s;
        } else {
            h.deliver(p, p.nonce());
        }
        const HostTime start = h.now;
        // A message every 10 s stays under the idle limits, so only the deadline is tested. The
        // last round falls exactly on the limit, where the entry must still be there.
        for (Duration t = 10s; t <= limit; t += 10s) {
            h.now = start + t;
            h.deliver(p, p.nonce());
            h.send(p, proto::Ping{});
            h.run([&](HostServer& s, HostTime n) { stage(s).expire_peers(n); });
            ASSERT_TRUE(h.entry(p)) << t.count();
        }
        h.now = start + limit + 1ns;
        h.deliver(p, p.nonce());
        h.run([&](HostServer& s, HostTime n) { stage(s).expire_peers(n); });
        EXPECT_FALSE(h.entry(p));
    }
}

TEST(Expiry, RunsOnceASecondFromTheTick) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.add(p);
    // Without a credit the hello leaves a placeholder, which is the simplest entry that goes
    // stale.
    stage(*h.server).peers().handshake_credits = 0;
    h.deliver(p, p.hello());  // a placeholder, expires after 20 s idle
    ASSERT_TRUE(h.entry(p));
    // The entry is now past its 20 s, so from here on the only open question is when the next
    // sweep comes.
    h.advance(21s);
    // Nine policy steps do not sweep; the tenth does.
    for (int i = 0; i < 9; ++i) {
        // The first tick comes about 21 s after the timer was armed and still counts as one policy
        // step. The steps that were missed are not made up, or the sweep would have run at once.
        h.tick();
        h.advance(100ms);
    }
    EXPECT_TRUE(h.entry(p));
    EXPECT_EQ(h.server->timers().policy_steps, 9u);
    h.tick();
    EXPECT_EQ(h.server->timers().policy_steps, 10u);
    EXPECT_FALSE(h.entry(p));
}

TEST(DropPeer, OfTheSessionPeerEndsTheSessionAsConnectionClosed) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    // Dropping the entry of the session peer has to end the session as well. If it did not, the
    // session would point to an address without keys.
    h.run([&](HostServer& s, HostTime t) { stage(s).drop_peer(p.address, t); });
    EXPECT_FALSE(h.server->session().session_peer);
    EXPECT_FALSE(h.entry(p));
    const auto d = h.events_of<event::Disconnected>();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].reason, "connection closed");
}

TEST(Hello, FromTheSessionPeerEndsTheSessionAsANewHandshake) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    // A new ephemeral key marks the client as having started over. The host cannot go on with the
    // old keys, so the session ends with a reason of its own, different from that of a dropped
    // peer.
    p.new_ephemeral();
    h.deliver(p, p.hello());
    EXPECT_FALSE(h.server->session().session_peer);
    const auto d = h.events_of<event::Disconnected>();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].reason, "new handshake on the connection");
    // The address starts over with the new hello; a paired device is approved again.
    ASSERT_TRUE(h.entry(p));
    EXPECT_TRUE(h.entry(p)->hello->approved);
    // The approval returns at once because the key is stored, but the entry is not established
    // until the first message sealed with the new keys arrives.
    EXPECT_FALSE(h.entry(p)->hello->sealed_seen);
}

}  // namespace
}  // namespace sv::host::testing
