// The datagram entry point, the sealed intake, the dispatch table and send_message.
#include "harness.hpp"

namespace sv::host::testing {
namespace {

// With accepting turned off, even a known peer's datagrams must leave no trace: no reply, no
// refreshed last_seen, no policy timer. The clock moves 5 s first, so that a refresh would give
// last_seen a different value.
TEST(Intake, WhileNotAcceptingNothingHasAnyEffect) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.connect_known(p);
    const HostTime seen = h.entry(p)->last_seen;
    stage(*h.server).peers().accepting = false;
    // Cleared so that the later check can tell whether one of the two datagrams armed it again.
    stage(*h.server).timers().policy_timer.reset();
    h.advance(5s);
    h.deliver(p, p.hello());
    h.send(p, proto::Ping{});
    EXPECT_EQ(h.entry(p)->last_seen, seen);
    EXPECT_FALSE(h.server->timers().policy_timer);
    EXPECT_EQ(p.count<proto::Pong>(), 1u);  // only the one from connect_known
}

// A sequence number may be marked as used only after the tag has been checked. If the altered
// copies of sequence 2 were noted in the window, the genuine packet with that number would be
// refused as a replay.
TEST(Intake, AReplayIsDroppedAndABadTagLeavesTheWindowUntouched) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.connect_known(p);                           // used sequence 1
    const Bytes genuine = p.seal(proto::Ping{});  // sequence 2
    Bytes forged = genuine;
    forged.back() ^= 0x01;
    Bytes retagged = genuine;
    retagged[12] ^= 0x80;  // ciphertext changed under the same tag

    // A copy, not a reference: it is compared with the live window after both altered packets have
    // been delivered.
    const auto window_before = h.entry(p)->hello->receive_window;
    h.deliver(p, forged);
    h.deliver(p, retagged);
    EXPECT_EQ(h.entry(p)->hello->receive_window, window_before);
    EXPECT_EQ(p.count<proto::Pong>(), 1u);

    h.deliver(p, genuine);
    EXPECT_EQ(p.count<proto::Pong>(), 2u);
    h.deliver(p, genuine);  // replay
    EXPECT_EQ(p.count<proto::Pong>(), 2u);

    // Silent on the wire, but told apart in the host's own counts.
    const auto& refused = h.server->stats().refused_sealed;
    // Each refusal is counted under its own cause: the two altered copies as BadTag, the second
    // delivery of the genuine packet as Replayed.
    EXPECT_EQ(refused[static_cast<std::size_t>(crypto::OpenFailure::BadTag)], 2u);
    EXPECT_EQ(refused[static_cast<std::size_t>(crypto::OpenFailure::Replayed)], 1u);
    EXPECT_EQ(refused[static_cast<std::size_t>(crypto::OpenFailure::TooOld)], 0u);
}

// Opening and decoding are separate steps with separate effects. A packet whose tag is right marks
// its number in the window at once, while last_sealed_at waits until the contents decode. So a
// proper Ping that reuses number 5 is refused and one with number 6 is answered.
TEST(Intake, APacketThatOpensButDoesNotDecodeUsesUpItsSequenceNumber) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.connect_known(p);
    // The number is set by hand and skips 2 to 4, which shows that the window accepts gaps.
    const Bytes junk = crypto::seal_datagram(p.keys->client_to_host_key, 5, Bytes{'T', 'L', 2, 31});
    const HostTime before = *h.entry(p)->hello->last_sealed_at;
    // Without this step an update of last_sealed_at would write the same time and go unnoticed.
    h.advance(1s);
    h.deliver(p, junk);
    EXPECT_EQ(*h.entry(p)->hello->last_sealed_at, before);
    EXPECT_TRUE(h.entry(p)->hello->receive_window.bit(5));
    h.deliver(p, p.seal_with(proto::Ping{}, 5));
    EXPECT_EQ(p.count<proto::Pong>(), 1u);
    h.deliver(p, p.seal_with(proto::Ping{}, 6));
    EXPECT_EQ(p.count<proto::Pong>(), 2u);
}

// Sealed data is accepted by the record of the address it comes from. Bytes that are valid under
// p's keys do nothing from an address without an entry and do not create one; from a placeholder
// they refresh last_seen and get no answer.
TEST(Intake, SealedDatagramsFromStrangersOrPlaceholdersAreDropped) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.connect_known(p);
    // The same sealed bytes from another address.
    TestPeer other(v4(192, 168, 1, 21, 4000));
    h.add(other);
    h.deliver(other.address, p.seal(proto::Ping{}));
    EXPECT_FALSE(h.entry(other));
    // From a placeholder.
    stage(*h.server).peers().handshake_credits = 0;
    // With no handshake credits left, this hello leaves a placeholder instead of a completed
    // hello, and it gets no reply.
    h.deliver(other, other.hello());
    ASSERT_TRUE(h.entry(other) && h.entry(other)->is_placeholder());
    const HostTime t0 = h.now;
    h.advance(1s);
    h.deliver(other.address, p.seal(proto::Ping{}));
    EXPECT_EQ(h.entry(other)->last_seen, t0 + 1s);  // refreshed, nothing else
    EXPECT_TRUE(other.inbox.empty());
    EXPECT_EQ(p.count<proto::Pong>(), 1u);
}

// An unestablished peer is kept by any datagram from its address, even one that cannot be opened.
// Here the hello comes at 0 s, the junk at 15 s and the expiry check at 30 s; had the junk not
// counted, the peer would have been idle for the full 30 s.
TEST(Intake, AFailedOpenStillDelaysTheExpiryOfAPeerThatIsNotEstablished) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.add(p);
    ASSERT_TRUE(h.handshake(p));  // not paired: completed hello, not established
    h.advance(15s);
    h.deliver(p.address, Bytes{'T', 'L', 2, 0x30, 1, 2, 3});
    h.advance(15s);
    // The expiry step is called directly, so that it is judged at exactly 30 s.
    h.run([&](HostServer& s, HostTime t) { stage(s).expire_peers(t); });
    // 30 s after the hello is the deadline: not passed yet, and idle only 15 s.
    EXPECT_TRUE(h.entry(p));
}

// The first three entries are well-formed handshake messages of kinds a client does not send; the
// others have a wrong header, an unknown kind or too few bytes. None may draw a reply, raise an
// event or leave an entry in the peer table, so junk from unknown addresses cannot fill it.
TEST(Intake, OtherHandshakeKindsAndMalformedDatagramsAreNotAnswered) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.add(p);
    const std::vector<Bytes> junk = {
        proto::encode_handshake(proto::HostHello{}),
        proto::encode_handshake(proto::HostNonce{}),
        proto::encode_handshake(proto::HandshakeByte{7}),
        Bytes{'T', 'L', 1, 0x20},
        Bytes{'L', 'T', 2, 0x20},
        Bytes{'T', 'L', 2, 0x25, 0},
        Bytes{},
        Bytes{'T'},
        Bytes{'T', 'L', 2, 0x30},
    };
    for (const auto& j : junk) h.deliver(p.address, j);
    EXPECT_TRUE(h.sent.empty());
    EXPECT_TRUE(h.events.empty());
    EXPECT_TRUE(h.server->peers().peers.empty());
    // A ClientHello cut short is not answered either.
    Bytes cut = p.hello();
    // The header is still intact, so this gets past the checks that stop the junk above and has to
    // be refused for its length.
    cut.resize(60);
    h.deliver(p.address, cut);
    EXPECT_TRUE(h.sent.empty());
}

// Approval and holding the session are separate rights. The second peer is approved, so its Ping
// is answered, but its input, audio, flag, report, Goodbye and display messages must not touch the
// session that another address holds.
TEST(Dispatch, AnApprovedPeerWithoutTheSessionGetsPongsButItsSessionCodesAreDropped) {
    Harness h;
    TestPeer session(v4(192, 168, 1, 2, 4000));
    h.start_session(session);
    TestPeer other(v4(192, 168, 1, 3, 4000));
    h.connect_known(other);
    // Counts are taken after both peers are set up, so that the checks below see what the second
    // peer's messages did and nothing earlier.
    const auto input_before = h.probe.input_events.size();
    const auto audio_before = h.probe.audio_switches.size();

    proto::InputBatch batch;
    batch.base_seq = 1;
    batch.events = {proto::input::Key{0x61, true}};
    h.send(other, batch);
    h.send(other, proto::AudioEnable{true});
    h.send(other, proto::SessionFlag{true});
    h.send(other, proto::ReceiverReport{});
    h.send(other, proto::Goodbye{});
    h.send(other, proto::SelectDisplay{9});
    EXPECT_EQ(h.probe.input_events.size(), input_before);
    EXPECT_EQ(h.probe.audio_switches.size(), audio_before);
    EXPECT_FALSE(h.server->session().client_flag);
    EXPECT_TRUE(h.server->session_is(session.address));
    EXPECT_EQ(other.count<proto::HostReport>(), 0u);
    EXPECT_EQ(h.server->stream().capture_state->display_id, 7u);

    h.send(other, proto::Ping{});
    EXPECT_EQ(other.count<proto::Pong>(), 2u);

    // The same codes from the session peer do act.
    h.send(session, batch);
    // The batch is the one refused above, so it was dropped for its sender and not for its
    // contents.
    EXPECT_EQ(h.probe.input_events.size(), input_before + 1);
    EXPECT_EQ(session.count<proto::HostReport>(), 1u);
}

// An approved peer without a session is still served, but codes that act on a session find none:
// Goodbye does not remove its entry and AudioEnable does not switch audio on. The StreamRequest at
// the end makes it the session peer.
TEST(Dispatch, WithoutASessionOnlyStreamRequestClipboardAckAndPingAct) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.connect_known(p);
    h.send(p, proto::Goodbye{});
    EXPECT_TRUE(h.entry(p));
    h.send(p, proto::AudioEnable{true});
    EXPECT_FALSE(h.server->audio().audio_on);
    // No effect is checked for the acknowledgement itself; the Pong that follows shows that the
    // peer is still served after it.
    h.send(p, proto::ClipboardAck{4});
    h.send(p, proto::Ping{});
    EXPECT_EQ(p.count<proto::Pong>(), 2u);
    h.send(p, basic_request());
    EXPECT_TRUE(h.server->session_is(p.address));
}

// A client that sends the host's own message kinds back must change nothing, even while it holds
// the session: no reply, no event, and the session goes on. PairingDecision is among them, so a
// client cannot decide its own pairing.
TEST(Dispatch, HostToClientCodesAreDropped) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    // Starting the session already filled the inbox, and the test needs it empty to show that
    // nothing is answered.
    p.forget_received();
    const auto events_before = h.events.size();
    const std::vector<proto::WireMessage> host_codes = {
        proto::VideoFragment{},
        proto::StreamFormat{},
        proto::HostReport{},
        proto::PairingDecision{true},
        proto::DisplayList{},
        proto::AudioPacket{},
        proto::HostFacts{},
        proto::CursorUpdate{},
        proto::CursorShapeChunk{0, 0, 0, 0, 1, {}},
        proto::Pong{},
        proto::IgnoredMessage{},
    };
    for (const auto& m : host_codes) h.send(p, m);
    EXPECT_TRUE(p.inbox.empty());
    EXPECT_EQ(h.events.size(), events_before);
    EXPECT_TRUE(h.server->session_is(p.address));
}

// Four messages give two switches, because a request for the state already in force is not passed
// on to the audio control.
TEST(Dispatch, AudioEnableSwitchesOnlyWhenItChanges) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    h.send(p, proto::AudioEnable{true});
    h.send(p, proto::AudioEnable{true});
    h.send(p, proto::AudioEnable{false});
    h.send(p, proto::AudioEnable{false});
    EXPECT_EQ(h.probe.audio_switches, (std::vector<bool>{true, false}));
    EXPECT_FALSE(h.server->audio().audio_on);
}

// Without an audio control audio_on has to stay false, or the host's state would claim a sound
// stream that nobody produces.
TEST(Dispatch, AudioEnableWithoutAudioControlIsANoOp) {
    HarnessOptions o;
    o.with_audio = false;
    Harness h(o);
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    h.send(p, proto::AudioEnable{true});
    EXPECT_FALSE(h.server->audio().audio_on);
}

// Without the capability bit the flag is ignored. With it, the first message stores the flag,
// queues one event and sends a fresh HostFacts; the identical second message does none of these
// again.
TEST(Dispatch, SessionFlagNeedsItsCapabilityBitAndQueuesOnlyChanges) {
    for (const bool capable : {false, true}) {
        HarnessOptions o;
        o.capability_flags = capable ? CAPABILITY_CLIENT_FLAG : 0;
        Harness h(o);
        TestPeer p(v4(192, 168, 1, 20, 4000));
        h.start_session(p);
        const auto facts_before = p.count<proto::HostFacts>();
        h.send(p, proto::SessionFlag{true});
        h.send(p, proto::SessionFlag{true});
        EXPECT_EQ(h.server->session().client_flag, capable);
        EXPECT_EQ(h.events_of<event::ClientFlag>().size(), capable ? 1u : 0u);
        EXPECT_EQ(p.count<proto::HostFacts>(), facts_before + (capable ? 1u : 0u));
        if (capable) {
            // The new HostFacts returns the stored flag, so the client can see that it was taken.
            EXPECT_TRUE(p.received<proto::HostFacts>().back().session_flag);
        }
    }
}

// Choosing display 7, which is already captured, restarts nothing; choosing 9 does.
TEST(Dispatch, SelectDisplayRestartsCaptureOnlyForAnotherDisplay) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    ASSERT_EQ(h.probe.capture_starts.size(), 1u);
    h.send(p, proto::SelectDisplay{7});
    EXPECT_EQ(h.probe.capture_starts.size(), 1u);
    // A retry time well in the future shows that a display chosen by the client does not wait for
    // it.
    stage(*h.server).stream().capture_retry_at = h.now + 10s;
    h.send(p, proto::SelectDisplay{9});
    ASSERT_EQ(h.probe.capture_starts.size(), 2u);
    EXPECT_EQ(h.probe.capture_starts[1].display_id, 9u);
    EXPECT_EQ(h.server->stream().capture_state->display_id, 9u);
}

// last_activity_at is updated with or without the input bit. The geometry passed to the input side
// and the RemoteActivity event need the bit.
TEST(Dispatch, InputDisplaySyncAndRemoteActivityFollowTheInputBit) {
    for (const bool capable : {false, true}) {
        HarnessOptions o;
        o.capability_flags = capable ? CAPABILITY_INPUT : 0;
        Harness h(o);
        TestPeer p(v4(192, 168, 1, 20, 4000));
        h.start_session(p);
        // Cleared so that the single geometry expected below can only come from InputDisplaySync.
        h.probe.geometries.clear();
        h.send(p, proto::InputDisplaySync{});
        h.send(p, proto::InputActivity{1});
        EXPECT_EQ(h.server->input().last_activity_at, h.now);
        if (capable) {
            ASSERT_EQ(h.probe.geometries.size(), 1u);
            EXPECT_EQ(h.probe.geometries[0], (DisplayGeometry{7, 1920, 1080}));
            EXPECT_EQ(h.events_of<event::RemoteActivity>().size(), 1u);
        } else {
            EXPECT_TRUE(h.probe.geometries.empty());
            EXPECT_TRUE(h.events_of<event::RemoteActivity>().empty());
        }
    }
}

// Feedback is passed on only if the session's request asked for frame extras; otherwise it is
// dropped without reaching the encoder.
TEST(Dispatch, FrameFeedbackReachesTheEncoderOnlyWithFrameExtras) {
    for (const bool extras : {false, true}) {
        Harness h;
        TestPeer p(v4(192, 168, 1, 20, 4000));
        auto r = basic_request();
        r.frame_extras = extras;
        h.start_session(p, r);
        h.send(p, proto::FrameFeedback{77});
        EXPECT_EQ(h.probe.feedback, extras ? std::vector<std::uint32_t>{77} : std::vector<std::uint32_t>{});
    }
}

// Before approval send_message lets a PairingDecision out and drops the Pong, and an address
// without an entry gets nothing at all. The decision carries sequence number 1, so the dropped
// Pong did not use up a number.
TEST(SendMessage, BeforeApprovalOnlyPairingDecisionLeaves) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.add(p);
    ASSERT_TRUE(h.handshake(p));
    h.run([&](HostServer& s, HostTime) {
        stage(s).send_message(p.address, proto::Pong{});
        stage(s).send_message(p.address, proto::PairingDecision{false});
        stage(s).send_message(v4(192, 168, 1, 99, 1), proto::PairingDecision{false});
    });
    ASSERT_EQ(p.inbox.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<proto::PairingDecision>(p.inbox[0]));
    // The first sealed datagram after the hello carries sequence number 1.
    EXPECT_EQ(p.inbox_sequences, std::vector<std::uint64_t>{1});
    EXPECT_EQ(p.unopened, 0);
}

}  // namespace
}  // namespace sv::host::testing
