// The session lifecycle and the stream configuration it drives.
#include "harness.hpp"

namespace sv::host::testing {
namespace {

// The basic request with the client's size limit.
proto::StreamRequest limited_request(std::uint16_t width, std::uint16_t height) {
    auto r = basic_request();
    // The tail is optional in the request and has to exist before a limit can be stored in it.
    r.tail = proto::StreamRequestTail{};
    // The last field is the frame rate limit; 0 sets none, so this helper changes the size alone.
    r.tail->client_limit = proto::ClientLimit{width, height, 0};
    return r;
}

// Follows one request through every part it reaches: the session, the log and events, the capture,
// the encoder and the messages to the client. Other tests here rely on these starting values:
// display 7 at 1920 x 1080, 60 fps, 3000 kbps and encoder generation 1.
TEST(Session, AFirstRequestStartsCaptureAndTheEncoderAndTellsTheClient) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000), "Tablet");
    h.connect_known(p);
    // Events and messages from connecting are thrown away, so the positions checked below count
    // from the request.
    h.events.clear();
    p.forget_received();
    h.send(p, basic_request());

    EXPECT_TRUE(h.server->session_is(p.address));
    const auto logs = h.logs();
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[0], "Device screen: 2400\u00D71080");
    EXPECT_EQ(logs[1], "Client connected: 192.168.1.20:4000");
    const auto connected = h.events_of<event::Connected>();
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].device_name, "Tablet");
    EXPECT_EQ(connected[0].address, p.address);
    EXPECT_EQ(h.events_of<event::StreamStarted>().size(), 1u);

    ASSERT_EQ(h.probe.capture_starts.size(), 1u);
    const auto& req = h.probe.capture_starts[0];
    EXPECT_EQ(req.display_id, 7u);
    EXPECT_EQ(req.width, 1920u);
    EXPECT_EQ(req.height, 1080u);
    EXPECT_EQ(req.fps, 60u);
    // The basic request leaves cursor drawing to the host, so the cursor is part of the captured
    // picture.
    EXPECT_TRUE(req.show_cursor);
    EXPECT_FALSE(req.full_chroma);

    ASSERT_EQ(h.probe.spawns.size(), 1u);
    const auto& spawn = h.probe.spawns[0];
    // Generations count from 1. The stream adopts the number once the encoder is in force, which
    // is why both values are compared.
    EXPECT_EQ(spawn.generation, 1u);
    EXPECT_EQ(spawn.width, 1920u);
    EXPECT_EQ(spawn.kbps, 3000u);
    EXPECT_EQ(spawn.fps, 60u);
    EXPECT_EQ(spawn.split_count, 1u);
    // A new stream numbers its frames from 0; a later encoder in the same stream continues from
    // the number its predecessor reached.
    EXPECT_EQ(spawn.first_frame_number, 0u);
    EXPECT_EQ(h.server->stream().encoder_generation, 1u);

    // HostFacts, then StreamFormat, then DisplayList.
    ASSERT_EQ(p.inbox.size(), 3u);
    const auto& facts = std::get<proto::HostFacts>(p.inbox[0]);
    EXPECT_EQ(facts.mac_addresses.size(), 1u);
    EXPECT_TRUE(facts.clipboard_sink);
    ASSERT_TRUE(facts.tail);
    EXPECT_EQ(facts.tail->tag3_value, proto::Tag3Value::from_byte(3));
    EXPECT_EQ(facts.tail->capability_flags, h.server->config().capability_flags);
    const auto& format = std::get<proto::StreamFormat>(p.inbox[1]);
    EXPECT_EQ(format.width, 1920);
    EXPECT_EQ(format.height, 1080);
    EXPECT_EQ(format.chroma_format, proto::CHROMA_FORMAT_420);
    EXPECT_EQ(format.bitrate_kbps, 3000u);
    EXPECT_FALSE(format.tail);  // no request tail stored
    const auto& list = std::get<proto::DisplayList>(p.inbox[2]);
    // The list names the display being captured beside all displays found, so the client can offer
    // a choice and mark the current one.
    EXPECT_EQ(list.current_display_id, 7u);
    EXPECT_EQ(list.displays, h.probe.displays);
}

// A requested maximum in kbps and the ceiling the session should store for it.
struct CeilingCase {
    std::uint32_t requested;
    std::uint32_t ceiling;
};

// The ceiling is held between 1000 and 80000 kbps: a request of 0 gives 1000 and one of 100000
// gives 80000. The stream starts at 3000 or at the ceiling if that is lower, so a request of 2500
// spawns the encoder at 2500, while 100000 still spawns it at 3000.
TEST(Session, TheBitrateCeilingIsClampedAndLowersTheCurrentBitrate) {
    const CeilingCase cases[] = {{0, 1000}, {1000, 1000}, {1001, 1001}, {100000, 80000}, {2500, 2500}};
    for (const auto& c : cases) {
        Harness h;
        TestPeer p(v4(192, 168, 1, 20, 4000));
        auto r = basic_request();
        r.max_bitrate_kbps = c.requested;
        h.start_session(p, r);
        EXPECT_EQ(h.server->session().bitrate_ceiling, c.ceiling) << c.requested;
        EXPECT_EQ(h.server->feedback().current_bitrate, std::min<std::uint32_t>(3000, c.ceiling));
        ASSERT_EQ(h.probe.spawns.size(), 1u);
        EXPECT_EQ(h.probe.spawns[0].kbps, std::min<std::uint32_t>(3000, c.ceiling));
    }
    // A lower ceiling while an encoder runs tells the encoder at once.
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    auto r = basic_request();
    r.max_bitrate_kbps = 1500;
    h.send(p, r);
    EXPECT_EQ(h.server->feedback().current_bitrate, 1500u);
    // The running encoder is told the new rate once. The start at 3000 is not in this list,
    // because it was passed with the spawn.
    EXPECT_EQ(h.probe.bitrates, std::vector<std::uint32_t>{1500});
}

// The client's high frame rate flag, the limits of client and encoder, and the frame rate expected
// from them.
struct FpsCase {
    bool high;
    std::optional<proto::ClientLimit> client;
    std::optional<capture::CaptureLimit> encoder;
    std::uint32_t fps;
};

// The flag selects 120 or 60 fps, and a limit can only lower that. A client limit of 30 turns 120
// into 30, a limit of 90 leaves 60 as it is, and a limit of 0 counts as none, so 120 stays.
TEST(Session, TheFrameRateFollowsTheFlagAndTheLimits) {
    const FpsCase cases[] = {
        {true, std::nullopt, std::nullopt, 120},
        {false, std::nullopt, std::nullopt, 60},
        {true, proto::ClientLimit{0, 0, 30}, std::nullopt, 30},
        {false, std::nullopt, capture::CaptureLimit{1920, 1080, 30}, 30},
        {true, proto::ClientLimit{0, 0, 0}, std::nullopt, 120},
        {false, proto::ClientLimit{0, 0, 90}, std::nullopt, 60},
    };
    for (const auto& c : cases) {
        Harness h;
        // Set before the session starts, because the encoder's limit is taken into account when
        // the stream is first configured.
        h.probe.limit = c.encoder;
        TestPeer p(v4(192, 168, 1, 20, 4000));
        auto r = basic_request();
        r.high_frame_rate = c.high;
        // A request without a tail is a case of its own, so the tail is added only where the
        // client has a limit.
        if (c.client) {
            r.tail = proto::StreamRequestTail{};
            r.tail->client_limit = c.client;
        }
        h.start_session(p, r);
        EXPECT_EQ(h.server->session().session_fps, c.fps);
        ASSERT_FALSE(h.probe.capture_starts.empty());
        EXPECT_EQ(h.probe.capture_starts.back().fps, c.fps);
    }
}

// A client may resend its request, for instance because an answer was lost. The host repeats
// StreamFormat and DisplayList but leaves the capture, the encoder and the Connected event alone.
// HostFacts is repeated only when the request differs in something it depends on, such as the
// tag-3 value.
TEST(Session, AnIdenticalSecondRequestReappliesTheConfigurationWithoutHostFacts) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    p.forget_received();
    h.advance(2s);
    h.send(p, basic_request());
    EXPECT_EQ(p.count<proto::HostFacts>(), 0u);
    EXPECT_EQ(p.count<proto::StreamFormat>(), 1u);
    EXPECT_EQ(p.count<proto::DisplayList>(), 1u);
    EXPECT_EQ(h.probe.capture_starts.size(), 1u);
    EXPECT_EQ(h.probe.spawns.size(), 1u);
    EXPECT_EQ(h.events_of<event::Connected>().size(), 1u);

    // Only the tag-3 value changes: HostFacts again.
    auto r = basic_request();
    r.tail = proto::StreamRequestTail{};
    r.tail->tag3_value = proto::Tag3Value::from_byte(2);
    h.send(p, r);
    EXPECT_EQ(p.count<proto::HostFacts>(), 1u);
    // The changed request has become the stored one, so sending it a second time brings no further
    // HostFacts.
    h.send(p, r);
    EXPECT_EQ(p.count<proto::HostFacts>(), 1u);
}

// Whether the cursor is drawn into the picture is fixed when a capture starts, so a change needs a
// new capture. The cursor is in the picture exactly when the client does not draw it, and
// StreamStarted reports the new setting.
TEST(Session, TogglingClientDrawsCursorRestartsCapture) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    auto r = basic_request();
    r.client_draws_cursor = true;
    h.send(p, r);
    ASSERT_EQ(h.probe.capture_starts.size(), 2u);
    EXPECT_FALSE(h.probe.capture_starts[1].show_cursor);
    const auto started = h.events_of<event::StreamStarted>();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_TRUE(started[1].client_draws_cursor);
}

// A second approved device that asks for the stream takes it from the first without a gap. The old
// peer's entry goes, but there is no Disconnected and no StreamStarted event, because the stream
// itself never stopped.
TEST(Session, ATakeoverByAnotherAddressContinuesTheStreamWithoutADisconnect) {
    Harness h;
    TestPeer a(v4(192, 168, 1, 20, 4000), "A");
    TestPeer b(v4(192, 168, 1, 21, 4000), "B");
    h.start_session(a);
    h.connect_known(b);
    h.send(a, proto::SessionFlag{true});
    ASSERT_TRUE(h.server->session().client_flag);
    h.events.clear();
    // Compared with the count afterwards, because setting up the session may already have released
    // input.
    const auto releases = h.probe.release_all;

    h.send(b, basic_request());
    EXPECT_TRUE(h.server->session_is(b.address));
    EXPECT_FALSE(h.entry(a));
    // Keys or buttons the first client still held would otherwise stay down, since its release
    // messages no longer count.
    EXPECT_EQ(h.probe.release_all, releases + 1);
    EXPECT_TRUE(h.events_of<event::Disconnected>().empty());
    EXPECT_TRUE(h.events_of<event::StreamStarted>().empty());
    // The log speaks of a reconnect even though the device is a different one; the Connected event
    // carries the new device's name.
    EXPECT_EQ(h.logs(), std::vector<std::string>{"Client reconnected: 192.168.1.21:4000"});
    ASSERT_EQ(h.events_of<event::Connected>().size(), 1u);
    EXPECT_EQ(h.events_of<event::Connected>()[0].device_name, "B");
    // Another device: the client flag is cleared.
    EXPECT_FALSE(h.server->session().client_flag);
    ASSERT_EQ(h.events_of<event::ClientFlag>().size(), 1u);
    EXPECT_FALSE(h.events_of<event::ClientFlag>()[0].value);
    // The encoder keeps running: same request, nothing reopened.
    EXPECT_EQ(h.probe.spawns.size(), 1u);
    EXPECT_EQ(h.probe.capture_stops, 0);
}

// The device's identity, not its address, decides whether the client flag survives a takeover.
// Here the same identity returns from port 4001 instead of 4000, so the flag stays and no event is
// queued.
TEST(Session, AReconnectOfTheSameDeviceFromANewAddressKeepsTheClientFlag) {
    Harness h;
    TestPeer a(v4(192, 168, 1, 20, 4000), "A");
    TestPeer a2 = twin_of(a, v4(192, 168, 1, 20, 4001));
    h.start_session(a);
    h.send(a, proto::SessionFlag{true});
    h.connect_known(a2);
    h.events.clear();
    h.send(a2, basic_request());
    EXPECT_TRUE(h.server->session().client_flag);
    EXPECT_TRUE(h.events_of<event::ClientFlag>().empty());
}

// The end of a session queues three events in a fixed order: the log line, StreamStarted with
// client_draws_cursor false, which resets that setting, and then Disconnected with the reason.
// Capture, encoder and stored configuration are gone afterwards.
TEST(Session, GoodbyeEndsTheSessionRemovesThePeerAndLaterRequestsAreDropped) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    h.events.clear();
    h.send(p, proto::Goodbye{});
    EXPECT_FALSE(h.server->session().session_peer);
    EXPECT_FALSE(h.entry(p));
    ASSERT_EQ(h.events.size(), 3u);
    EXPECT_EQ(std::get<event::Log>(h.events[0]).text, "Streaming stopped: the client disconnected");
    EXPECT_FALSE(std::get<event::StreamStarted>(h.events[1]).client_draws_cursor);
    EXPECT_EQ(std::get<event::Disconnected>(h.events[2]).reason, "the client disconnected");
    EXPECT_EQ(h.probe.capture_stops, 1);
    EXPECT_EQ(h.probe.encoders_alive, 0);
    EXPECT_FALSE(h.server->stream().capture_state);
    EXPECT_FALSE(h.server->stream().encoder_config);

    // The peer still has valid keys, but its entry was removed with the session, so its sealed
    // request comes from an unknown address. It would have to shake hands again first.
    h.send(p, basic_request());
    EXPECT_FALSE(h.server->session().session_peer);
}

// A paired device that sends ClientNonce anyway is answered but holds no request: it cannot
// keep other devices from pairing, and the end of its session leaves their request alone.
TEST(Session, APairedDevicesNonceHoldsNoRequestAndItsSessionsEndLeavesOthersRequest) {
    // The session of p ends in two ways, by Goodbye and by a takeover, and both remove p from the
    // table. Neither may withdraw the newcomer's pairing request.
    for (const bool takeover : {false, true}) {
        Harness h;
        TestPeer p(v4(192, 168, 1, 20, 4000));
        TestPeer q(v4(192, 168, 1, 21, 4000));
        h.connect_known(p);
        h.deliver(p, p.nonce());
        EXPECT_EQ(p.handshake_count<proto::HostNonce>(), 1u);
        // If p's nonce took the one pending place, the newcomer below could not get a request of
        // its own.
        EXPECT_FALSE(h.server->peers().pending_pairing);
        h.send(p, basic_request());
        ASSERT_TRUE(h.server->session_is(p.address));
        TestPeer newcomer(v4(192, 168, 1, 30, 4000));
        h.add(newcomer);
        const auto id = h.request_pairing(newcomer);
        ASSERT_TRUE(id);
        if (takeover) {
            h.connect_known(q);
            h.send(q, basic_request());
        } else {
            h.send(p, proto::Goodbye{});
        }
        EXPECT_FALSE(h.entry(p));
        ASSERT_TRUE(h.server->peers().pending_pairing);
        // The same id shows that the request survived, and was not withdrawn and made again.
        EXPECT_EQ(h.server->peers().pending_pairing->request_id, *id);
        EXPECT_TRUE(h.events_of<event::PairingWithdrawn>().empty());
    }
}

// After the three events that end a session come RemoteActivity false and then ClientFlag false,
// here because both states were on. Audio is switched off as well. A listener that follows the
// events is left with no state from the ended session.
TEST(Session, TheEndOfASessionWithActivityAndAClientFlagYieldsFiveEventsInOrder) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    h.send(p, proto::AudioEnable{true});
    h.send(p, proto::SessionFlag{true});
    h.send(p, proto::InputActivity{1});
    // Without this the RemoteActivity event expected below would have no reason to be queued.
    ASSERT_TRUE(h.server->input().remote_active);
    h.events.clear();
    h.run([&](HostServer& s, HostTime t) { stage(s).disconnect_session("the client disconnected", true, t); });
    ASSERT_EQ(h.events.size(), 5u);
    EXPECT_TRUE(std::holds_alternative<event::Log>(h.events[0]));
    EXPECT_TRUE(std::holds_alternative<event::StreamStarted>(h.events[1]));
    EXPECT_TRUE(std::holds_alternative<event::Disconnected>(h.events[2]));
    EXPECT_FALSE(std::get<event::RemoteActivity>(h.events[3]).active);
    EXPECT_FALSE(std::get<event::ClientFlag>(h.events[4]).value);
    EXPECT_EQ(h.probe.audio_switches, (std::vector<bool>{true, false}));
    EXPECT_FALSE(h.server->audio().audio_on);
}

// Ending a session that does not exist must stay silent, so callers need not check for one first.
TEST(Session, DisconnectWithoutASessionDoesNothing) {
    Harness h;
    h.run([&](HostServer& s, HostTime t) { stage(s).disconnect_session("x", true, t); });
    EXPECT_TRUE(h.events.empty());
    EXPECT_EQ(h.probe.capture_stops, 0);
}

// Turning sharing off ends the session, withdraws the pending pairing and empties the peer table.
// The Goodbyes have to leave before the table is emptied, because send_message sends nothing to an
// address without an entry.
TEST(StopAccepting, WithASessionSaysGoodbyeThriceThenIgnoresEverything) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    TestPeer pending(v4(192, 168, 1, 30, 4000));
    h.start_session(p);
    h.add(pending);
    const auto id = h.request_pairing(pending);
    ASSERT_TRUE(id);
    p.forget_received();
    h.events.clear();
    h.run([&](HostServer& s, HostTime t) { s.stop_accepting_core(t); });

    ASSERT_EQ(p.count<proto::Goodbye>(), 3u);
    // Three sealed packets with consecutive sequence numbers.
    ASSERT_EQ(p.inbox_sequences.size(), 3u);
    // Each Goodbye is sealed on its own under the next sequence number. One packet sent three
    // times would carry the same number each time, and a receiver that checks for replays would
    // drop the copies.
    EXPECT_EQ(p.inbox_sequences[1], p.inbox_sequences[0] + 1);
    EXPECT_EQ(p.inbox_sequences[2], p.inbox_sequences[0] + 2);
    EXPECT_EQ(h.events_of<event::Disconnected>().at(0).reason, "sharing turned off on the host");
    EXPECT_EQ(h.events_of<event::PairingWithdrawn>().at(0).request_id, *id);
    EXPECT_EQ(h.logs().back(), "No longer accepting connections");
    EXPECT_TRUE(h.server->peers().peers.empty());
    EXPECT_FALSE(h.server->peers().accepting);

    // This peer had an entry and a pending request a moment ago; even its hello no longer creates
    // an entry.
    h.deliver(pending, pending.hello());
    EXPECT_TRUE(h.server->peers().peers.empty());
    // Accepting again only sets the flag; the table starts empty.
    h.run([&](HostServer& s, HostTime) { s.start_accepting(); });
    EXPECT_TRUE(h.server->peers().accepting);
    EXPECT_TRUE(h.server->peers().peers.empty());
}

// Without a session there is nobody to say goodbye to, so nothing is sent, not even to the peer
// waiting for a pairing decision. The withdrawal comes before the closing log line.
TEST(StopAccepting, WithoutASessionClearsTheTableWithdrawsAndLogs) {
    Harness h;
    TestPeer pending(v4(192, 168, 1, 30, 4000));
    h.add(pending);
    ASSERT_TRUE(h.request_pairing(pending));
    h.events.clear();
    const auto sent = h.sent.size();
    h.run([&](HostServer& s, HostTime t) { s.stop_accepting_core(t); });
    EXPECT_EQ(h.sent.size(), sent);
    ASSERT_EQ(h.events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<event::PairingWithdrawn>(h.events[0]));
    EXPECT_EQ(std::get<event::Log>(h.events[1]).text, "No longer accepting connections");
}

// Removing a device works by public key and so reaches all its addresses. The address with the
// session gets its Goodbyes and loses its entry; the other keeps its entry and keys but is no
// longer approved.
TEST(RemoveDevice, EndsItsSessionAndUnapprovesItsOtherAddresses) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000), "Tablet");
    TestPeer p2 = twin_of(p, v4(192, 168, 1, 20, 4001));
    h.start_session(p);
    h.connect_known(p2);
    p.forget_received();
    // The key of p is also that of p2, which is why one call affects both entries.
    h.run([&](HostServer& s, HostTime t) { s.remove_paired_device_core(p.identity.public_key, t); });

    EXPECT_EQ(h.probe.removes, std::vector<Array32>{p.identity.public_key});
    EXPECT_EQ(p.count<proto::Goodbye>(), 3u);
    EXPECT_EQ(h.events_of<event::Disconnected>().at(0).reason, "device removed");
    EXPECT_FALSE(h.entry(p));
    ASSERT_TRUE(h.entry(p2));
    EXPECT_FALSE(h.entry(p2)->hello->approved);
    // The earlier decision is cleared along with the approval, so the entry does not keep a yes
    // that no longer holds.
    EXPECT_EQ(h.entry(p2)->hello->decision, PeerDecision::None);

    // A sealed message from the other address neither acts nor stores the device again.
    h.send(p2, proto::Ping{});
    EXPECT_EQ(p2.count<proto::Pong>(), 1u);  // the one from connect_known
    EXPECT_TRUE(h.probe.adds.empty());
    EXPECT_FALSE(h.probe.paired.count(p.identity.public_key));
}

// ---------------------------------------------------------------- negotiation and limits

struct ChoiceCase {
    // In the cases below this counts where the client's list is missing or empty: full chroma is
    // then chosen if the host offers it.
    bool wants_full;
    // A missing list and an empty one are different values, but both leave the choice to
    // wants_full.
    std::optional<std::vector<proto::Choice>> client;
    std::vector<proto::Choice> host;
    proto::Choice expected;
};

// The client's order decides, and choices the host does not offer are skipped. With third then
// 4:4:4 against a host that has just 4:4:4, the result is 4:4:4. An unknown byte is skipped in the
// same way. If nothing matches, 4:2:0 is the answer, even when the host's list is empty.
TEST(Negotiation, ChoosesTheClientsFirstOfferedChoice) {
    using proto::Choice;
    const Choice c420 = Choice::yuv420(), c444 = Choice::yuv444(), third = Choice::third();
    const ChoiceCase cases[] = {
        {false, std::vector{c444, c420}, {c444, c420}, c444},
        {false, std::vector{c444, c420}, {c420}, c420},
        {false, std::vector{third}, {c444, c420}, c420},
        {false, std::vector{third, c444}, {c444}, c444},
        {false, std::vector{c444}, {}, c420},
        {false, std::vector{Choice::from_byte(9), c444}, {c444, c420}, c444},
        {true, std::nullopt, {c444, c420}, c444},
        {true, std::nullopt, {c420}, c420},
        {false, std::nullopt, {c444, c420}, c420},
        {true, std::vector<Choice>{}, {c444}, c444},
    };
    for (const auto& c : cases) EXPECT_EQ(negotiate_choice(c.wants_full, c.client, c.host), c.expected);
}

// Each field takes the smaller of the two values, and a 0 gives way to the other side. 1000 x 2000
// and 1280 x 720 give 1000 x 720, so the result can mix both sides and equal neither.
TEST(Negotiation, MergesLimitsPerFieldWithZeroMeaningNone) {
    EXPECT_EQ(merge_limits(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(merge_limits(SizeLimit{1, 2, 3}, std::nullopt), (SizeLimit{1, 2, 3}));
    EXPECT_EQ(merge_limits(std::nullopt, SizeLimit{1, 2, 3}), (SizeLimit{1, 2, 3}));
    EXPECT_EQ(merge_limits(SizeLimit{1920, 0, 0}, SizeLimit{1280, 720, 30}), (SizeLimit{1280, 720, 30}));
    EXPECT_EQ(merge_limits(SizeLimit{1000, 2000, 0}, SizeLimit{1280, 720, 0}), (SizeLimit{1000, 720, 0}));
}

// One negotiated choice has to reach three places together: the capture's pixel format, the
// encoder's chroma setting and the StreamFormat sent to the client. If one of them differed, the
// picture could not be encoded or decoded as announced.
TEST(Session, ANegotiatedFullChromaReachesCaptureEncoderAndFormat) {
    Harness h;
    h.probe.choices = {proto::Choice::yuv444(), proto::Choice::yuv420()};
    TestPeer p(v4(192, 168, 1, 20, 4000));
    auto r = basic_request();
    r.tail = proto::StreamRequestTail{};
    // The client offers 4:4:4 alone, so a fallback to 4:2:0 would show in every check below.
    r.tail->choices = std::vector{proto::Choice::yuv444()};
    h.connect_known(p);
    p.forget_received();
    h.send(p, r);
    EXPECT_TRUE(h.probe.capture_starts.at(0).full_chroma);
    EXPECT_EQ(h.probe.spawns.at(0).chroma, 1u);
    const auto format = p.received<proto::StreamFormat>().at(0);
    EXPECT_EQ(format.chroma_format, proto::CHROMA_FORMAT_444);
    // The format has a tail here because the request had one; for a request without a tail it is
    // left out.
    ASSERT_TRUE(format.tail);
    EXPECT_EQ(format.tail->choice, proto::Choice::yuv444());
}

// ---------------------------------------------------------------- capture size

struct SizeCase {
    // The display's own size in pixels.
    std::uint32_t w, h;
    double scale;
    // The limits for width and height; 0 leaves that axis without one.
    std::uint32_t lw, lh;
    CaptureSize expected;
};

// One factor serves both axes, so the picture keeps its shape. For 3000 x 2000 within 1921 x 1081
// it is 1081/2000 = 0.5405: the width 1621.5 goes to the nearest even number, 1622, and the height
// 1081 to 1080, the largest even number within the limit.
TEST(CaptureSizing, ScalesBothAxesByOneFactorAndRoundsToEven) {
    // The edges matter here. Without a limit an odd size goes up, 1921 to 1922; with a limit of
    // 1921 it goes down to 1920. No side falls below 2, even for a display width of 0 or a limit
    // of 1.
    const SizeCase cases[] = {
        {2560, 1440, 1.0, 1920, 1080, {1920, 1080}},
        {2560, 1440, 0.5, 0, 0, {1280, 720}},
        {3000, 2000, 1.0, 1921, 1081, {1622, 1080}},
        {4000, 2000, 1.0, 1921, 1081, {1920, 960}},
        {1920, 1080, 0.75, 0, 0, {1440, 810}},
        {3, 3, 0.1, 0, 0, {2, 2}},
        {0, 1080, 1.0, 640, 0, {2, 1080}},
        {1921, 1081, 1.0, 0, 0, {1922, 1082}},
        {1000, 1000, 1.0, 1, 1, {2, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compute_capture_size(c.w, c.h, c.scale, c.lw, c.lh), c.expected)
            << c.w << "x" << c.h << " s=" << c.scale << " l=" << c.lw << "x" << c.lh;
}

// The encoder's limit lowers both the size and the frame rate: 2560 x 1440 is captured at 1920 x
// 1080, and the 60 fps of the request become 30.
TEST(StreamConfig, AnEncoderLimitCapsTheCaptureAndIsLogged) {
    Harness h;
    h.probe.displays = {{"Big", 1, 2560, 1440}};
    h.probe.limit = capture::CaptureLimit{1920, 1080, 30};
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    EXPECT_EQ(h.probe.capture_starts.at(0).width, 1920u);
    EXPECT_EQ(h.probe.capture_starts.at(0).height, 1080u);
    const auto logs = h.logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "Capture 1920\u00D71080 at 30 fps (encoder limit 1920\u00D71080 at 30 fps)"),
              logs.end());
    EXPECT_TRUE(h.server->stream().capture_state->has_size_limit);
    // StreamFormat tells the display's full size.
    EXPECT_EQ(p.received<proto::StreamFormat>().at(0).width, 2560);
}

// The client's choice of display 9 is remembered across restarts, but it cannot be honoured once
// the display is gone. The stream then goes on with the first display listed.
TEST(StreamConfig, ASelectedDisplayThatIsNoLongerListedFallsBackToTheFirst) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    h.send(p, proto::SelectDisplay{9});
    ASSERT_EQ(h.server->stream().capture_state->display_id, 9u);
    // The list changes before the stop is reported, because handling the stop starts a new capture
    // at once and looks the display up again.
    h.probe.displays = {{"Only", 3, 800, 600}};
    h.run([&](HostServer& s, HostTime t) { s.on_capture_stopped("the display was disconnected", t); });
    EXPECT_EQ(h.server->stream().capture_state->display_id, 3u);
    EXPECT_NE(std::find(h.logs().begin(), h.logs().end(), "Capture stopped: the display was disconnected"),
              h.logs().end());
}

// A failed capture leaves the session in place and sets a time for the next attempt, so a lasting
// failure is not tried and logged on each tick.
TEST(StreamConfig, FailuresAreLoggedAndRetriedOnceASecond) {
    Harness h;
    h.probe.capture_error = "no access";
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    EXPECT_FALSE(h.server->stream().capture_state);
    EXPECT_EQ(h.logs().back(), "Can\u2019t capture the screen: no access");
    EXPECT_EQ(h.server->stream().capture_retry_at, h.now + 1s);

    // Until the retry time nothing is tried again, then the tick's once-a-second step does.
    h.probe.capture_error.clear();
    // The cause is already gone here, so nothing but the retry time holds the attempt back.
    h.run([&](HostServer& s, HostTime t) { stage(s).reconfigure_stream(t); });
    EXPECT_TRUE(h.probe.capture_starts.empty());
    // Twelve steps of 100 ms cover the one-second wait with some room, and the bound ends the loop
    // if no retry comes.
    for (int i = 0; i < 12 && h.probe.capture_starts.empty(); ++i) {
        h.advance(100ms);
        h.tick();
    }
    ASSERT_EQ(h.probe.capture_starts.size(), 1u);
    EXPECT_TRUE(h.server->stream().encoder);
}

// The old encoder was made for the old size: kept, it would refuse every frame and the
// picture would freeze, so it is closed and the once-a-second retry opens the new one.
TEST(StreamConfig, AFailedSpawnClosesTheOldEncoderAndKeepsItsGeneration) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    ASSERT_EQ(h.server->stream().encoder_generation, 1u);
    h.probe.spawn_error = "no encoder";
    // A smaller limit changes the picture size. The running encoder cannot take the new size, so a
    // new one is needed, and its spawn is set to fail.
    h.send(p, limited_request(1280, 720));
    EXPECT_EQ(h.logs().back(), "Encoder unavailable: no encoder");
    // The generation moves on only when a new encoder is in force, so the failed attempt leaves it
    // at 1 and the successful retry makes it 2.
    EXPECT_EQ(h.server->stream().encoder_generation, 1u);
    EXPECT_FALSE(h.server->stream().encoder);
    EXPECT_EQ(h.probe.encoders_alive, 0);
    EXPECT_TRUE(h.server->stream().capture_retry_at);

    h.probe.spawn_error.clear();
    for (int i = 0; i < 12 && h.probe.encoders_alive == 0; ++i) {
        h.advance(100ms);
        h.tick();
    }
    EXPECT_EQ(h.probe.encoders_alive, 1);
    EXPECT_EQ(h.server->stream().encoder_generation, 2u);
    ASSERT_FALSE(h.probe.spawns.empty());
    // The retry uses the size asked for last, not that of the encoder that was closed.
    EXPECT_EQ(h.probe.spawns.back().width, 1280u);
}

// A client that resends its request gets a fresh keyframe, but no more than one in each second,
// since keyframes are large. The limit is strict: exactly 1 s after the last one brings none, one
// nanosecond later does.
TEST(StreamConfig, ReapplyingForcesAKeyframeOnlyAfterMoreThanOneSecond) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    h.run([&](HostServer& s, HostTime t) {
        // The frame has no pixel data, but its size has to match the capture; a frame of another
        // size would be held and not submitted.
        s.submit_captured_frame(capture::CaptureFrame(capture::CpuFrame{nullptr, 0, 1920, 1080, t.as_nanos()}),
                                t.as_nanos(), t);
    });
    ASSERT_EQ(h.probe.submissions.size(), 1u);
    EXPECT_EQ(h.probe.submissions[0].mode, capture::SUBMIT_KEYFRAME_SERVER);
    // Both times below are measured from the moment the host recorded for this keyframe, so the
    // comparison is exact to the nanosecond.
    const HostTime forced = *h.server->video().last_forced_keyframe_at;
    // The tick repeats a still frame as an ordinary one; only keyframes count here.
    const auto keyframes = [&] {
        return std::count_if(h.probe.submissions.begin(), h.probe.submissions.end(),
                             [](const Probe::Submission& s) { return s.mode == capture::SUBMIT_KEYFRAME_SERVER; });
    };

    h.now = forced + 1s;
    h.run([&](HostServer& s, HostTime t) { stage(s).apply_stream_config(t); });
    // The request for a keyframe is dropped, not put off; otherwise the next frame would become
    // one.
    EXPECT_FALSE(h.server->video().force_keyframe);
    EXPECT_EQ(keyframes(), 1);

    h.now = forced + 1s + 1ns;
    h.run([&](HostServer& s, HostTime t) { stage(s).apply_stream_config(t); });
    EXPECT_EQ(keyframes(), 2);
    EXPECT_EQ(h.probe.submissions.back().mode, capture::SUBMIT_KEYFRAME_SERVER);
    EXPECT_EQ(h.probe.spawns.size(), 1u);
}

// ---------------------------------------------------------------- encoders that open on their worker

// What the client has been sent of the stream's start, in order, by message kind.
std::vector<std::size_t> kinds_of(const TestPeer& p) {
    std::vector<std::size_t> out;
    // index() is the position of the message's type in the variant, so a list of these can be
    // compared with the indexes of default-made messages.
    for (const auto& m : p.inbox) out.push_back(m.index());
    return out;
}

// Looks at the inbox alone, so messages cleared by forget_received do not count.
template <class M>
std::size_t count_of(const TestPeer& p) {
    return static_cast<std::size_t>(
        std::count_if(p.inbox.begin(), p.inbox.end(), [](const auto& m) { return std::holds_alternative<M>(m); }));
}

// Opening an encoder can take long, so the request is answered without waiting for it. HostFacts
// goes out at once; StreamFormat and DisplayList follow when the tick finds the encoder open,
// since before that the format could still fail.
TEST(StreamOpen, HostFactsLeavesAtOnceAndTheFormatFollowsTheEncodersOpen) {
    Harness h;
    h.probe.open_later = true;
    TestPeer p(v4(192, 168, 1, 20, 4000), "Tablet");
    h.connect_known(p);
    p.forget_received();
    h.send(p, basic_request());

    // The request is answered before the encoder has opened: HostFacts alone.
    ASSERT_EQ(p.inbox.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<proto::HostFacts>(p.inbox[0]));
    ASSERT_EQ(h.probe.spawns.size(), 1u);
    EXPECT_FALSE(h.server->stream().encoder);
    // An encoder being opened is kept apart from the one in force, so no code can offer it frames
    // too early.
    EXPECT_TRUE(h.server->stream().opening);
    const auto deadline = h.server->earliest_deadline();
    ASSERT_TRUE(deadline);
    EXPECT_LE(*deadline, h.now + 10ms) << "the receive threads look again soon";

    // Meanwhile a frame is held, not offered, the client's resent request opens nothing more,
    // and the tick's once-a-second retry leaves the opening encoder alone.
    h.capture();
    EXPECT_TRUE(h.probe.submissions.empty());
    h.send(p, basic_request());
    // 25 steps of 100 ms make 2.5 s, long enough for the once-a-second retry to come round more
    // than once while the encoder is still opening.
    for (int i = 0; i < 25; ++i) {
        h.advance(100ms);
        h.send(p, proto::ReceiverReport{});  // the client keeps reporting
    }
    EXPECT_EQ(h.probe.spawns.size(), 1u);
    EXPECT_EQ(h.probe.capture_starts.size(), 1u);
    EXPECT_EQ(count_of<proto::StreamFormat>(p), 0u);
    EXPECT_TRUE(h.probe.submissions.empty());

    // Open: the client is told the format and the displays, and the held frame goes to the new
    // encoder as a keyframe numbered from 0.
    h.probe.open_outcomes[1] = "";
    p.forget_received();
    h.tick();
    EXPECT_EQ(h.server->stream().encoder_generation, 1u);
    EXPECT_TRUE(h.server->stream().encoder);
    EXPECT_FALSE(h.server->stream().opening);
    EXPECT_FALSE(h.server->stream().open_check_at);
    // HostFacts is not sent a second time, and the format comes before the list.
    EXPECT_EQ(kinds_of(p), (std::vector<std::size_t>{proto::WireMessage(proto::StreamFormat{}).index(),
                                                     proto::WireMessage(proto::DisplayList{}).index()}));
    ASSERT_EQ(h.probe.submissions.size(), 1u);
    EXPECT_EQ(h.probe.submissions[0].mode, capture::SUBMIT_KEYFRAME_SERVER);
    EXPECT_EQ(h.probe.submissions[0].generation, 1u);
    ASSERT_EQ(h.probe.to_encode.size(), 1u);
    EXPECT_EQ(h.probe.to_encode[0].frame_number, 0u);
}

// Frame numbers must continue across encoders, even across one that failed to open, so that the
// client sees a single sequence. The test follows them from the first encoder through a failed
// second to a working third.
TEST(StreamOpen, AFailedOpenIsLoggedAndRetriedAndTheNumbersGoOn) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    for (int i = 0; i < 3; ++i) {
        h.capture();
        h.encode_pending();
        h.advance(16ms);
    }
    // Three frames took the numbers 0 to 2, so 3 is the next one, and both later spawns have to
    // start there.
    ASSERT_EQ(h.server->stream().encoder->handle_value(), 3u);

    // A new size opens a new encoder on its worker; frames wait for it, the old one numbers
    // nothing more.
    h.probe.open_later = true;
    h.send(p, limited_request(1280, 720));
    ASSERT_EQ(h.probe.spawns.size(), 2u);
    EXPECT_EQ(h.probe.spawns[1].generation, 2u);
    EXPECT_EQ(h.probe.spawns[1].first_frame_number, 3u);
    // The old encoder stays alive while the new one opens, but it gets no more frames. If it did,
    // it would use numbers the new encoder has been told to start from.
    EXPECT_EQ(h.probe.encoders_alive, 2);
    const std::size_t offered = h.probe.submissions.size();
    // One frame of the new size and one of the old: both are held back.
    h.capture(1280, 720);
    h.capture(1920, 1080);
    EXPECT_EQ(h.probe.submissions.size(), offered);

    // It fails: logged as a failed spawn is, the old encoder closes, the generation stays.
    h.events.clear();
    h.probe.open_outcomes[2] = "no encoder for 1280 x 720";
    h.advance(10ms);
    h.tick();
    EXPECT_EQ(h.logs(), std::vector<std::string>{"Encoder unavailable: no encoder for 1280 x 720"});
    EXPECT_EQ(h.probe.encoders_alive, 0);
    EXPECT_FALSE(h.server->stream().encoder);
    EXPECT_FALSE(h.server->stream().opening);
    // Since the generation stays at 1, the next attempt is generation 2 again. That is why the
    // stored outcome of this failure has to be erased below, or it would end the retry as well.
    EXPECT_EQ(h.server->stream().encoder_generation, 1u);
    EXPECT_TRUE(h.server->stream().capture_retry_at);
    h.probe.open_outcomes.erase(2);  // the next encoder of generation 2 opens later again

    // The once-a-second retry opens again, numbering on from the old encoder; once open, the
    // frame of the new size goes to it as a keyframe.
    const HostTime failed_at = h.now;
    for (int i = 0; i < 12 && h.probe.spawns.size() == 2; ++i) {
        h.advance(100ms);
        h.send(p, proto::ReceiverReport{});  // the client keeps reporting
    }
    ASSERT_EQ(h.probe.spawns.size(), 3u);
    // The wait is one second, plus at most one 100 ms step of the loop.
    EXPECT_LE(elapsed_between(failed_at, h.now), 1100ms);
    EXPECT_EQ(h.probe.spawns[2].generation, 2u);
    EXPECT_EQ(h.probe.spawns[2].first_frame_number, 3u);
    EXPECT_EQ(h.probe.spawns[2].width, 1280u);
    h.probe.open_outcomes[2] = "";
    h.capture(1280, 720);
    EXPECT_EQ(h.server->stream().encoder_generation, 2u);
    ASSERT_EQ(h.probe.to_encode.size(), 1u);
    EXPECT_TRUE(h.probe.to_encode[0].keyframe);
    // The failed encoder produced nothing, so no number is missing between the old encoder's last
    // frame and this one.
    EXPECT_EQ(h.probe.to_encode[0].frame_number, 3u);
    EXPECT_EQ(h.probe.to_encode[0].generation, 2u);
}

// While an encoder opens, the client can change its mind. A return to the settings in force drops
// the opening encoder, and a change that needs no new encoder is handed to it once it is open.
TEST(StreamOpen, WhatChangesWhileTheEncoderOpensIsWhatTheStreamGets) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    h.probe.open_later = true;
    const auto small = limited_request(1280, 720);
    h.send(p, small);
    ASSERT_EQ(h.probe.spawns.size(), 2u);

    // The client goes back to the old size: the encoder in force serves it, the one still
    // opening is let go, and the client is told at once.
    p.forget_received();
    h.send(p, basic_request());
    EXPECT_FALSE(h.server->stream().opening);
    // The one left is the first encoder, which was kept while the other opened and so can go on
    // without a new spawn.
    EXPECT_EQ(h.probe.encoders_alive, 1);
    EXPECT_EQ(count_of<proto::StreamFormat>(p), 1u);
    EXPECT_EQ(h.probe.spawns.size(), 2u);

    // A lower ceiling that arrives while the new size's encoder opens reaches that encoder.
    h.send(p, small);
    ASSERT_EQ(h.probe.spawns.size(), 3u);
    EXPECT_EQ(h.probe.spawns[2].kbps, 3000u);
    auto lower = small;
    lower.max_bitrate_kbps = 2000;
    // Only the bitrate differs. That can be changed on an open encoder, so the one being opened
    // still fits.
    h.send(p, lower);
    EXPECT_EQ(h.probe.spawns.size(), 3u) << "the same settings are still opening";
    h.probe.bitrates.clear();
    p.forget_received();
    // The generation is read from the spawn record, so the test does not depend on how dropped
    // attempts are numbered.
    h.probe.open_outcomes[h.probe.spawns[2].generation] = "";
    h.tick();
    EXPECT_EQ(h.probe.bitrates, std::vector<std::uint32_t>{2000});
    ASSERT_EQ(count_of<proto::StreamFormat>(p), 1u);
    for (const auto& m : p.inbox) {
        if (const auto* f = std::get_if<proto::StreamFormat>(&m)) {
            // The format has to tell the rate in force now, 2000, and not the 3000 the encoder was
            // spawned with.
            EXPECT_EQ(f->bitrate_kbps, 2000u);
        }
    }
    EXPECT_EQ(h.server->feedback().current_bitrate, 2000u);
}

// ---------------------------------------------------------------- captures that start on their thread

// The n-th start asked of the capture side (1, 2, ...) is done; the next tick takes it.
void finish_start(Harness& h, std::size_t n) {
    // A running count, not a single start: every start up to the n-th counts as done, including
    // those finished earlier in the test.
    h.probe.starts_finished = n;
    h.tick();
}

// Starting a capture can take long too, so it runs apart from the handling of messages. The order
// is HostFacts at once, then the capture, then the encoder, and last StreamFormat and DisplayList.
TEST(StreamStart, HostFactsLeavesAtOnceThePeerIsServedAndTheStreamFollowsTheStart) {
    Harness h;
    h.probe.start_later = true;
    TestPeer p(v4(192, 168, 1, 20, 4000), "Tablet");
    h.connect_known(p);
    p.forget_received();
    h.events.clear();
    h.send(p, basic_request());

    // Answered before the capture has started: HostFacts alone, no encoder yet.
    ASSERT_EQ(kinds_of(p), std::vector<std::size_t>{proto::WireMessage(proto::HostFacts{}).index()});
    ASSERT_EQ(h.probe.capture_plans.size(), 1u);
    EXPECT_EQ(h.probe.capture_plans[0].fps, 60u);
    EXPECT_TRUE(h.probe.capture_plans[0].show_cursor);
    // No encoder is spawned yet, because its size follows from the capture that is still starting.
    EXPECT_TRUE(h.probe.spawns.empty());
    EXPECT_TRUE(h.server->stream().starting);
    const auto deadline = h.server->earliest_deadline();
    ASSERT_TRUE(deadline);
    EXPECT_LE(*deadline, h.now + 10ms) << "the receive threads look again soon";

    // Meanwhile Pings are answered, the client's resent request joins the start under way, and
    // the tick's once-a-second retry begins none of its own.
    for (int i = 0; i < 25; ++i) {
        h.advance(100ms);
        h.send(p, proto::Ping{});
        // The request is sent again five times, in steps 0, 5, 10, 15 and 20. Each has to join the
        // start under way; one that began anew each time might never finish.
        if (i % 5 == 0) h.send(p, basic_request());
    }
    // One Pong for each Ping; the one from connecting was cleared with the inbox.
    EXPECT_EQ(p.count<proto::Pong>(), 25u);
    EXPECT_EQ(h.probe.capture_plans.size(), 1u) << "one start, not two";
    EXPECT_EQ(h.probe.starts_dropped, 0);
    EXPECT_EQ(count_of<proto::StreamFormat>(p), 0u);
    EXPECT_TRUE(h.events_of<event::StreamStarted>().empty());

    // Started: the encoder opens for it, the client is told the format and the start's list.
    p.forget_received();
    finish_start(h, 1);
    EXPECT_FALSE(h.server->stream().starting);
    EXPECT_FALSE(h.server->stream().start_check_at);
    ASSERT_EQ(h.probe.capture_starts.size(), 1u);
    EXPECT_EQ(h.probe.capture_starts[0].display_id, 7u);
    ASSERT_EQ(h.probe.spawns.size(), 1u);
    EXPECT_EQ(h.events_of<event::StreamStarted>().size(), 1u);
    EXPECT_EQ(kinds_of(p), (std::vector<std::size_t>{proto::WireMessage(proto::StreamFormat{}).index(),
                                                     proto::WireMessage(proto::DisplayList{}).index()}));
    EXPECT_EQ(p.received<proto::DisplayList>().at(0).displays, h.probe.displays);
}

// A session can end while its capture is still starting. The start is given up together with the
// session, so that its late result cannot bring back a stream nobody watches.
TEST(StreamStart, AStartThatEndsAfterTheSessionIsDroppedAndItsCaptureLetGo) {
    Harness h;
    h.probe.start_later = true;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    ASSERT_TRUE(h.server->stream().starting);
    // Compared as a difference, because the number of stops before the Goodbye is not what this
    // test is about.
    const int stops = h.probe.capture_stops;
    h.send(p, proto::Goodbye{});
    EXPECT_FALSE(h.server->session_is(p.address));
    EXPECT_FALSE(h.server->stream().starting);
    EXPECT_EQ(h.probe.starts_dropped, 1);
    EXPECT_GT(h.probe.capture_stops, stops);

    // Its end reaches nothing: no capture, no encoder, no stream started.
    h.events.clear();
    p.forget_received();
    finish_start(h, 1);
    // Two seconds go past the retry interval, which shows that the dropped start is not taken for
    // a failure and tried again.
    h.advance(2s);
    h.tick();
    EXPECT_TRUE(h.probe.capture_starts.empty());
    EXPECT_TRUE(h.probe.spawns.empty());
    EXPECT_FALSE(h.server->stream().capture_state);
    EXPECT_TRUE(h.events_of<event::StreamStarted>().empty());
    EXPECT_TRUE(p.inbox.empty());
}

// Only the newest start may change the stream. Until it is done the old capture of display 7 stays
// in force, so the client keeps its picture while the choice changes.
TEST(StreamStart, AStartThatEndsAfterANewerRequestIsDroppedAndTheNewerOneServes) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    ASSERT_EQ(h.server->stream().capture_state->display_id, 7u);
    h.probe.start_later = true;
    // The session's own start is already done and has to keep counting as done; from here on the
    // starts wait for finish_start.
    h.probe.starts_finished = 1;

    // The client picks the side display, then asks for a smaller size while that start is
    // under way: the first start gives way to the second, asked first so it may take over.
    h.send(p, proto::SelectDisplay{9});
    ASSERT_EQ(h.probe.capture_plans.size(), 2u);
    EXPECT_EQ(h.probe.capture_plans[1].display_id, 9u);
    p.forget_received();
    h.send(p, limited_request(640, 512));
    ASSERT_EQ(h.probe.capture_plans.size(), 3u);
    // The new request says nothing about the display. It has to keep the choice of 9, although the
    // capture in force is still that of 7.
    EXPECT_EQ(h.probe.capture_plans[2].display_id, 9u);
    EXPECT_EQ(h.probe.capture_plans[2].limit_width, 640u);
    EXPECT_EQ(h.probe.starts_dropped, 1);
    EXPECT_EQ(count_of<proto::StreamFormat>(p), 0u) << "told once the start is done";

    // The dropped start ending tells nothing; the newer one's end does.
    finish_start(h, 2);
    // The end of the dropped start for display 9 must not be taken for the end of the newer one,
    // which would put the wrong size in force.
    EXPECT_EQ(h.server->stream().capture_state->display_id, 7u);
    EXPECT_EQ(count_of<proto::StreamFormat>(p), 0u);
    finish_start(h, 3);
    EXPECT_EQ(h.server->stream().capture_state->display_id, 9u);
    ASSERT_EQ(h.probe.capture_starts.size(), 2u);
    EXPECT_EQ(h.probe.capture_starts[1].width, 640u);
    EXPECT_EQ(h.probe.capture_starts[1].height, 512u);
    ASSERT_EQ(count_of<proto::StreamFormat>(p), 1u);
    EXPECT_EQ(p.received<proto::DisplayList>().at(0).current_display_id, 9u);

    // Going back to the display streamed while a start moves away from it is a start too.
    h.send(p, proto::SelectDisplay{7});
    h.send(p, proto::SelectDisplay{9});
    // Display 9 is the one in force, but a start towards 7 is under way. The choice is compared
    // with that start, so it counts as a change and begins the fifth; compared with the capture in
    // force it would be ignored, and the stream would end up on 7.
    EXPECT_EQ(h.probe.capture_plans.size(), 5u);
    EXPECT_EQ(h.probe.capture_plans.back().display_id, 9u);
}

// A start that fails later is treated like one that fails at once: it is logged, and the next
// attempt is due one second on.
TEST(StreamStart, AFailedStartIsLoggedAndRetriedASecondLater) {
    Harness h;
    h.probe.start_later = true;
    h.probe.capture_error = "Windows.Graphics.Capture: the display is changing";
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    // Puts 10 ms between asking and failing, so the check below shows that the second counts from
    // the failure and not from the request.
    h.advance(10ms);
    finish_start(h, 1);
    EXPECT_EQ(h.logs().back(), "Can\u2019t capture the screen: Windows.Graphics.Capture: the display is changing");
    EXPECT_FALSE(h.server->stream().starting);
    EXPECT_EQ(h.server->stream().capture_retry_at, h.now + 1s);

    // A second later the tick's retry begins the next start; the peer is served meanwhile.
    h.probe.capture_error.clear();
    const HostTime failed_at = h.now;
    for (int i = 0; i < 12 && h.probe.capture_plans.size() == 1; ++i) {
        h.advance(100ms);
        h.send(p, proto::Ping{});
    }
    ASSERT_EQ(h.probe.capture_plans.size(), 2u);
    // Both bounds are needed: not before a full second has passed, and at most one 100 ms step
    // after it.
    EXPECT_GE(elapsed_between(failed_at, h.now), 1s);
    EXPECT_LE(elapsed_between(failed_at, h.now), 1100ms);
    EXPECT_TRUE(h.server->stream().starting);
    finish_start(h, 2);
    EXPECT_TRUE(h.server->stream().capture_state);
    EXPECT_TRUE(h.server->stream().encoder);
    EXPECT_EQ(count_of<proto::StreamFormat>(p), 1u);
}

// The tick watches the count of display changes and starts the capture anew when it has moved,
// since a new mode or monitor makes the old size and list wrong. Without a session there is
// nothing to restart.
TEST(StreamStart, ADisplayChangeBeginsAFreshStartAndTheClientGetsTheNewModeWithAKeyframe) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    // A change while no session is there begins nothing.
    h.probe.display_changes = 1;
    h.tick();
    EXPECT_TRUE(h.probe.capture_plans.empty());
    h.start_session(p);
    ASSERT_EQ(h.probe.capture_plans.size(), 1u);
    h.run([&](HostServer& s, HostTime t) {
        s.submit_captured_frame(capture::CaptureFrame(capture::CpuFrame{nullptr, 0, 1920, 1080, t.as_nanos()}),
                                t.as_nanos(), t);
    });
    // The first keyframe is encoded and out of the way, so the keyframe checked later has to come
    // from the mode change.
    h.encode_pending();

    // The main display's mode changes and a third monitor comes: the tick follows it.
    h.advance(100ms);
    h.probe.displays = {{"Main", 7, 2560, 1440}, {"Side", 9, 1280, 1024}, {"Third", 11, 800, 600}};
    h.probe.display_changes = 2;
    p.forget_received();
    h.tick();
    ASSERT_EQ(h.probe.capture_plans.size(), 2u);
    ASSERT_EQ(h.probe.capture_starts.size(), 2u);
    EXPECT_EQ(h.probe.capture_starts[1].width, 2560u);
    EXPECT_EQ(h.probe.capture_starts[1].height, 1440u);
    // The stored display size has to follow too, because StreamFormat tells the client the
    // display's size.
    EXPECT_EQ(h.server->stream().capture_state->display_width, 2560u);
    ASSERT_EQ(count_of<proto::StreamFormat>(p), 1u);
    EXPECT_EQ(p.received<proto::StreamFormat>()[0].width, 2560);
    ASSERT_EQ(count_of<proto::DisplayList>(p), 1u);
    EXPECT_EQ(p.received<proto::DisplayList>()[0].displays, h.probe.displays);
    // The first picture of the new mode is a keyframe, to the encoder opened for its size.
    h.capture(2560, 1440);
    ASSERT_FALSE(h.probe.submissions.empty());
    EXPECT_EQ(h.probe.submissions.back().mode, capture::SUBMIT_KEYFRAME_SERVER);

    // DisplayList tells the list the capture in force started from, not a later one.
    h.probe.displays = {{"Main", 7, 2560, 1440}};
    p.forget_received();
    h.send(p, basic_request());
    ASSERT_EQ(count_of<proto::DisplayList>(p), 1u);
    // Three displays although just one is listed by now: the list is kept with the capture in
    // force, so the format and the list in one answer belong together.
    EXPECT_EQ(p.received<proto::DisplayList>()[0].displays.size(), 3u);

    // A change while a start is under way: that start may have listed before it, so it gives
    // way to a fresh one.
    h.probe.start_later = true;
    h.probe.starts_finished = 2;
    h.send(p, proto::SelectDisplay{9});
    ASSERT_EQ(h.probe.capture_plans.size(), 3u);
    h.probe.display_changes = 3;
    h.tick();
    EXPECT_EQ(h.probe.starts_dropped, 1);
    ASSERT_EQ(h.probe.capture_plans.size(), 4u);
    // The fresh start keeps the display that the dropped one was heading for.
    EXPECT_EQ(h.probe.capture_plans[3].display_id, 9u);
    h.tick();
    EXPECT_EQ(h.probe.capture_plans.size(), 4u) << "a change is followed once";
}

// A mode whose capture keeps its size under the client's limit keeps the encoder too; its first
// picture still goes as a keyframe, however soon after the last one.
TEST(StreamStart, AModeChangeAtTheSameCaptureSizeStillBeginsWithAKeyframe) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    // The limit equals the first display's size, so the later 3840 x 2160 mode is scaled by one
    // half and again gives 1920 x 1080.
    h.start_session(p, limited_request(1920, 1080));
    h.capture();
    h.encode_pending();
    ASSERT_EQ(h.probe.submissions.size(), 1u);

    // 100 ms is well below the one second that applies to a repeated request, so that rule would
    // not give a keyframe here.
    h.advance(100ms);
    h.probe.displays = {{"Main", 7, 3840, 2160}};
    h.probe.display_changes = 1;
    p.forget_received();
    h.tick();
    ASSERT_EQ(h.probe.capture_starts.size(), 2u);
    EXPECT_EQ(h.probe.capture_starts[1].width, 1920u);
    EXPECT_EQ(h.probe.spawns.size(), 1u) << "the encoder in force serves";
    ASSERT_EQ(count_of<proto::StreamFormat>(p), 1u);
    // The client still has to be told of the change: the captured size is the same, but the
    // display is now 3840 wide.
    EXPECT_EQ(p.received<proto::StreamFormat>()[0].width, 3840);
    h.capture();
    EXPECT_EQ(h.probe.submissions.back().mode, capture::SUBMIT_KEYFRAME_SERVER);
}

// The capture ends (a lost device, a stuck encoder) while an encoder opens for it: that encoder
// tells the client nothing, and the capture's fresh start opens the one the stream goes on with.
TEST(StreamOpen, AnEncoderThatOpensAfterItsCaptureEndedIsLetGo) {
    Harness h;
    h.probe.open_later = true;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    ASSERT_TRUE(h.server->stream().opening);
    h.probe.start_later = true;
    // The first start stays done, so the session keeps its capture until the stop below; the start
    // that follows it has to wait.
    h.probe.starts_finished = 1;
    // The stop clears the capture and begins a new start in the same call, while the encoder for
    // the old capture is still opening.
    h.run([&](HostServer& s, HostTime t) { s.on_capture_stopped("the graphics device was reset", t); });
    ASSERT_FALSE(h.server->stream().capture_state);
    ASSERT_TRUE(h.server->stream().starting);

    // The old encoder opens successfully after all, but there is no capture left for it to serve.
    h.probe.open_outcomes[1] = "";
    p.forget_received();
    h.tick();
    EXPECT_FALSE(h.server->stream().opening);
    EXPECT_FALSE(h.server->stream().encoder);
    EXPECT_EQ(count_of<proto::StreamFormat>(p), 0u) << "no capture to tell of";
    // Letting the encoder go is not a failure, and a start is already under way, so no retry is
    // set.
    EXPECT_FALSE(h.server->stream().capture_retry_at);

    // The fresh start opens a new encoder, and once that is open the client is told.
    h.probe.displays = {{"Main", 7, 2560, 1440}};
    finish_start(h, 2);
    ASSERT_EQ(h.probe.spawns.size(), 2u);
    // The new encoder gets the size of the mode found by the fresh start. The one let go was made
    // for 1920 x 1080 and would not fit.
    EXPECT_EQ(h.probe.spawns[1].width, 2560u);
    h.probe.open_outcomes[h.probe.spawns[1].generation] = "";
    h.tick();
    ASSERT_TRUE(h.server->stream().encoder);
    ASSERT_EQ(count_of<proto::StreamFormat>(p), 1u);
    EXPECT_EQ(p.received<proto::StreamFormat>()[0].width, 2560);
}

// ---------------------------------------------------------------- video path

TEST(VideoPath, FramesOfAnotherGenerationOrSizeAreNotUsed) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    // A frame of a stale size waits.
    h.run([&](HostServer& s, HostTime t) {
        s.submit_captured_frame(capture::CaptureFrame(capture::CpuFrame{nullptr, 0, 640, 480, 1}), 1, t);
    });
    EXPECT_TRUE(h.probe.submissions.empty());
    // The frame is held rather than thrown away, so it can still be used if the stream changes to
    // its size.
    EXPECT_TRUE(h.server->video().frame_pending);

    proto::DeliveredFrame f;
    f.payload = Bytes(3000, 0xAB);
    f.keyframe = true;
    f.frame_number = 4;
    p.forget_received();
    // Generation 0 stands for an encoder no longer in force. Its output is dropped whole; mixed
    // into the stream, it would give the client frames that do not belong together.
    h.run([&](HostServer& s, HostTime t) { s.submit_encoded_frame(0, f, t); });
    EXPECT_EQ(p.count<proto::VideoFragment>(), 0u);
    h.run([&](HostServer& s, HostTime t) { s.submit_encoded_frame(1, f, t); });
    const auto fragments = p.received<proto::VideoFragment>();
    ASSERT_FALSE(fragments.empty());
    EXPECT_EQ(fragments[0].frame_number, 4u);
    EXPECT_TRUE(fragments[0].keyframe);
    // The next number follows from the frame just sent, 4 + 1, even though 0 to 3 were never seen
    // here.
    EXPECT_EQ(h.server->video().next_frame_number, 5u);
    // The same keyframe was handed in twice, but the copy from the wrong generation is not
    // counted.
    EXPECT_EQ(h.server->stats().keyframes_queued, 1u);
}

}  // namespace
}  // namespace sv::host::testing
