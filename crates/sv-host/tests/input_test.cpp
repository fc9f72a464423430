// The server's input and cursor paths on a scripted clock: input sequence numbers across the
// wrap, the paste of a client item and its settle window, the release when the client falls
// silent, the cursor-shape cache and its requests,
// and the input sequence a cursor update reflects.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"

namespace sv::host::testing {
namespace {

namespace in = proto::input;

// n key-downs numbered from `base`; the keysym tells the events apart.
proto::InputBatch keys_batch(std::uint32_t base, std::size_t n) {
    proto::InputBatch b;
    b.base_seq = base;
    // Event i carries no number of its own: it counts as base + i modulo 2^32. With base
    // 0xFFFFFFFE and four events the numbers are 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1, so a full apply
    // is acknowledged as 1.
    for (std::size_t i = 0; i < n; ++i) b.events.push_back(in::Key{static_cast<std::uint32_t>(0x61 + i), true});
    return b;
}

// The harness keeps the address of client in its peers list, so a rig has to stay where it was
// built. start_session asserts inside its own function: a failure there is recorded, but the
// constructor still completes and the test body runs on.
struct InputRig : Harness {
    TestPeer client{v4(192, 168, 1, 20, 5000), "phone"};
    InputRig() { start_session(client); }
    // The newest report the client has received so far, not necessarily one caused by the last
    // send. EXPECT does not stop the function, so the empty case returns a conspicuous number
    // instead of calling back() on an empty vector.
    std::uint32_t last_ack() {
        const auto reports = client.received<proto::HostReport>();
        EXPECT_FALSE(reports.empty());
        return reports.empty() ? 0xDEADBEEF : reports.back().last_input_seq;
    }
    std::size_t reports() { return client.count<proto::HostReport>(); }
};

// New means serially ahead of the last applied number: the 32-bit difference has to lie between 1
// and 0x7FFFFFFF. The steps of a case share one session, so the ack of one step is the starting
// point for the next.
TEST(InputSequence, OnlyNewNumbersApplySeriallyAcrossTheWrap) {
    struct Step {
        std::uint32_t base;
        std::size_t count;
        std::size_t applied;    // events handed to the input sink by this batch
        std::size_t first_key;  // index in the batch of the first applied event
        std::uint32_t ack;
    };
    // Traced: after 1 to 3, a batch of 1 to 5 applies just 4 and 5, so the first applied index is
    // 3. From 0xFFFFFFF0, twenty events use sixteen numbers up to the wrap and then 0 to 3, hence
    // ack 3. After 5, 0x80000005 is exactly 0x80000000 ahead and counts as old, while 0x80000004
    // is 0x7FFFFFFF ahead and applies.
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"a resend applies only the new events", {{1, 3, 3, 0, 3}, {1, 5, 2, 3, 5}, {2, 2, 0, 0, 5}}},
        {"0 is no new number in a new session", {{0, 2, 1, 1, 1}}},
        {"a batch across 2^32", {{0xFFFFFFFE, 4, 4, 0, 1}, {0xFFFFFFFF, 4, 1, 3, 2}}},
        {"the first batch may start at 0xFFFFFFF0", {{0xFFFFFFF0, 20, 20, 0, 3}}},
        {"numbers behind the last one stay old after the wrap", {{0xFFFFFFF0, 20, 20, 0, 3}, {0xFFFFFFF8, 4, 0, 0, 3}}},
        {"half the number space ahead counts as behind",
         {{5, 1, 1, 0, 5}, {0x80000005, 1, 0, 0, 5}, {0x80000004, 1, 1, 0, 0x80000004}}},
        {"input goes on across several wraps",
         {{0xFFFFFFFF, 1, 1, 0, 0xFFFFFFFF},
          {0x7FFFFFFF, 1, 0, 0, 0xFFFFFFFF},
          {0x7FFFFFFE, 1, 1, 0, 0x7FFFFFFE},
          {0xFFFFFFFD, 4, 4, 0, 0},
          {0, 1, 0, 0, 0}}},
    };
    for (const auto& c : cases) {
        // A fresh server for each case, because the last applied number belongs to the session and
        // would carry over into the next case.
        InputRig rig;
        for (const Step& s : c.steps) {
            // The sink's record grows over the whole case. The size before the send gives both the
            // number of events this batch added and the index of its first one.
            const std::size_t before = rig.probe.input_events.size();
            rig.send(rig.client, keys_batch(s.base, s.count));
            // This has to be an ASSERT: the lookup below indexes the record at the old size, which
            // is out of range if fewer events arrived than expected.
            ASSERT_EQ(rig.probe.input_events.size() - before, s.applied) << c.what << ", base " << s.base;
            if (s.applied > 0) {
                EXPECT_EQ(std::get<in::Key>(rig.probe.input_events[before]).keysym, 0x61 + s.first_key)
                    << c.what << ", base " << s.base;
            }
            // For a batch that applies nothing this shows that the acknowledged number did not
            // move, not that a new report went out.
            EXPECT_EQ(rig.last_ack(), s.ack) << c.what << ", base " << s.base;
        }
    }
}

TEST(InputSequence, InputNotAllowedIsNeitherAppliedNorAcknowledged) {
    InputRig rig;
    rig.probe.input_allowed = false;
    rig.send(rig.client, keys_batch(1, 2));
    EXPECT_TRUE(rig.probe.input_events.empty());
    // Counted instead of read through last_ack, which records a failure when there is no report.
    // An acknowledgement here would tell the client that its dropped keys had arrived.
    EXPECT_EQ(rig.reports(), 0u);
    // Allowed again, the client's resend applies in full.
    rig.probe.input_allowed = true;
    // The same numbers as before. They apply because the refused batch left the last applied
    // number alone; had it advanced to 2, both events would now be old.
    rig.send(rig.client, keys_batch(1, 2));
    EXPECT_EQ(rig.probe.input_events.size(), 2u);
    EXPECT_EQ(rig.last_ack(), 2u);
}

TEST(InputSequence, ANewSessionStartsOverEvenFromANumberAheadOfTheOld) {
    // Measured serially, both numbers lie behind 101: 1 by 100 and 0xFFFFFFF0 by 117. Either would
    // be dropped as old if the last number outlived its session.
    const std::uint32_t firsts[] = {1, 0xFFFFFFF0};
    for (const std::uint32_t first : firsts) {
        InputRig rig;
        rig.send(rig.client, keys_batch(100, 2));
        EXPECT_EQ(rig.last_ack(), 101u);
        rig.run([](HostServer& s, HostTime t) { stage(s).disconnect_session("test", false, t); });
        // No new handshake is needed: the peer keeps its keys when the session ends, so a sealed
        // stream request is enough to start the next one.
        rig.send(rig.client, basic_request());
        ASSERT_TRUE(rig.server->session_is(rig.client.address));
        rig.send(rig.client, keys_batch(first, 1));  // behind 101 or half the space away: new session
        EXPECT_EQ(rig.last_ack(), first) << first;
        // The probe records across sessions: two events from the first and one from the second.
        EXPECT_EQ(rig.probe.input_events.size(), 3u) << first;
    }
}

// The acknowledgement tells how far this batch got. With base 1, ack 1 means the first key applied
// and the paste is still waiting, 2 means the paste is consumed and the last key held back, and 3
// means the whole batch is done. The tests send the same batch again to let the server carry on
// from where it stopped.
proto::InputBatch paste_batch(std::uint32_t base, std::uint8_t source, std::uint32_t id) {
    proto::InputBatch b;
    b.base_seq = base;
    b.events = {in::Key{0x61, true}, in::Paste{source, id}, in::Key{0x62, true}};
    return b;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A client item arrives as the clipboard service hands it over (written to the sink at once
// while no paste settles); the writes it made are forgotten.
void client_item(Harness& rig, std::uint32_t id, std::uint8_t source, std::string text) {
    rig.run([&](HostServer& s, HostTime) {
        stage(s).deliver_client_clipboard(transfer::ClipboardText{std::move(text)}, source, id);
    });
    // Without this, the write made on arrival would be counted together with the one the paste
    // makes.
    rig.probe.clipboard_writes.clear();
}

TEST(Paste, TheNewestMatchingItemIsWrittenPastedAndTheRestWaitsForTheSettleWindow) {
    InputRig rig;
    client_item(rig, 7, 0, "older");
    client_item(rig, 7, 1, "other source");
    client_item(rig, 7, 0, "newest");
    client_item(rig, 8, 0, "other id");
    // An item has to match in both source and id. Two of the four items do, and the later of them
    // wins even though other items arrived after it.
    rig.send(rig.client, paste_batch(1, 0, 7));
    ASSERT_EQ(rig.probe.clipboard_writes.size(), 1u);
    EXPECT_FALSE(rig.probe.clipboard_writes[0].image);
    EXPECT_EQ(rig.probe.clipboard_writes[0].bytes, bytes_of("newest"));
    EXPECT_EQ(rig.probe.pastes, 1);
    EXPECT_EQ(rig.probe.input_events.size(), 1u) << "the key after the paste waits";
    EXPECT_EQ(rig.last_ack(), 2u);
    // Within 300 ms nothing more applies; the acknowledgement stays at the paste.
    rig.advance(299ms);
    // Event 3 is still a new number here, so it is the settle window that holds it back and not
    // the sequence check.
    rig.send(rig.client, paste_batch(1, 0, 7));
    EXPECT_EQ(rig.probe.input_events.size(), 1u);
    EXPECT_EQ(rig.last_ack(), 2u);
    // This makes exactly 300 ms since the paste: the window is already over at its limit.
    rig.advance(1ms);
    rig.send(rig.client, paste_batch(1, 0, 7));
    ASSERT_EQ(rig.probe.input_events.size(), 2u);
    EXPECT_EQ(std::get<in::Key>(rig.probe.input_events[1]).keysym, 0x62u);
    EXPECT_EQ(rig.last_ack(), 3u);
    // Events 1 and 2 were old in both resends, so the paste ran and wrote its item a single time.
    EXPECT_EQ(rig.probe.pastes, 1);
    EXPECT_EQ(rig.probe.clipboard_writes.size(), 1u);
}

TEST(Paste, ConsumedWithoutEffectForIdZeroOrWithoutAClipboardSink) {
    const struct {
        bool with_clipboard;
        // Id 0 names no item, even with a clipboard present. Without a clipboard sink it makes no
        // difference whether the id is that of the delivered item (7) or of one that did not come
        // (9).
        std::uint32_t id;
    } cases[] = {{true, 0}, {false, 7}, {false, 9}};
    for (const auto& c : cases) {
        HarnessOptions options;
        options.with_clipboard = c.with_clipboard;
        Harness rig(options);
        TestPeer client{v4(192, 168, 1, 20, 5000), "phone"};
        rig.start_session(client);
        client_item(rig, 7, 0, "x");
        rig.send(client, paste_batch(1, 0, c.id));
        EXPECT_EQ(rig.probe.pastes, 0) << c.id;
        EXPECT_TRUE(rig.probe.clipboard_writes.empty()) << c.id;
        // Both keys apply from the single batch: a paste without effect opens no settle window and
        // does not wait for an item.
        EXPECT_EQ(rig.probe.input_events.size(), 2u) << c.id;
        ASSERT_FALSE(client.received<proto::HostReport>().empty());
        EXPECT_EQ(client.received<proto::HostReport>().back().last_input_seq, 3u) << c.id;
        EXPECT_FALSE(rig.server->input().paste_wait) << c.id;
    }
}

TEST(Paste, AnItemTwoSecondsLateIsPastedThen) {
    InputRig rig;
    rig.send(rig.client, paste_batch(1, 0, 9));
    // The paste stays unconsumed, so its number is not acknowledged and a resend of the batch
    // tries it again.
    EXPECT_EQ(rig.last_ack(), 1u) << "up to the event before the paste";
    rig.advance(2s);
    rig.send(rig.client, paste_batch(1, 0, 9));
    EXPECT_EQ(rig.last_ack(), 1u);
    EXPECT_EQ(rig.probe.pastes, 0);
    client_item(rig, 9, 0, "late");
    rig.advance(100ms);
    // The item's arrival does not complete the paste; the next batch that carries it does. The
    // write counted below is the paste's own, since client_item has cleared the one made on
    // arrival.
    rig.send(rig.client, paste_batch(1, 0, 9));
    EXPECT_EQ(rig.probe.pastes, 1);
    ASSERT_EQ(rig.probe.clipboard_writes.size(), 1u);
    EXPECT_EQ(rig.probe.clipboard_writes[0].bytes, bytes_of("late"));
    // The key after the paste is held again, because the settle window starts at the actual paste
    // and not at the first request two seconds earlier.
    EXPECT_EQ(rig.last_ack(), 2u);
    EXPECT_FALSE(rig.server->input().paste_wait);
}

TEST(Paste, AnItemThatNeverComesIsGivenUpAfterFiveSecondsWithOneLine) {
    InputRig rig;
    // Compared as a whole string, so the typographic apostrophe has to match the server's text
    // exactly.
    const std::string line = "Paste canceled: the clipboard didn\u2019t arrive";
    rig.send(rig.client, paste_batch(1, 0, 9));
    rig.advance(4999ms);
    // A resend does not restart the five seconds: they run from the first time the paste was seen,
    // so 1 ms later the wait ends.
    rig.send(rig.client, paste_batch(1, 0, 9));
    EXPECT_EQ(rig.last_ack(), 1u);
    auto logs = rig.logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), line), 0);
    rig.advance(1ms);
    rig.send(rig.client, paste_batch(1, 0, 9));
    EXPECT_EQ(rig.last_ack(), 3u) << "the paste is consumed and the events after it go on";
    EXPECT_EQ(rig.probe.input_events.size(), 2u);
    EXPECT_EQ(rig.probe.pastes, 0);
    // By now the three numbers are old, so the resend cannot start another wait or log the line
    // again.
    rig.send(rig.client, paste_batch(1, 0, 9));
    logs = rig.logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), line), 1);
}

TEST(Paste, TheTickWritesTheHeldItemOnceTheWindowEnds) {
    InputRig rig;
    client_item(rig, 7, 0, "pasted");
    rig.send(rig.client, paste_batch(1, 0, 7));
    ASSERT_EQ(rig.probe.clipboard_writes.size(), 1u);
    // An item of the client's that arrives while the paste settles is held back.
    rig.run([](HostServer& s, HostTime) { stage(s).deliver_client_clipboard(transfer::ClipboardText{"held"}, 0, 8); });
    EXPECT_EQ(rig.probe.clipboard_writes.size(), 1u);
    // 250 ms is still inside the 300 ms window. The two ticks below land at 350 ms and 450 ms,
    // both past its end.
    rig.advance(250ms);
    rig.tick();
    EXPECT_EQ(rig.probe.clipboard_writes.size(), 1u);
    // No input comes; the policy step after the window writes it.
    for (int i = 0; i < 2; ++i) {
        rig.advance(100ms);
        rig.tick();
    }
    ASSERT_EQ(rig.probe.clipboard_writes.size(), 2u);
    EXPECT_EQ(rig.probe.clipboard_writes[1].bytes, bytes_of("held"));
    // The paste time is cleared together with the write, so later items are no longer held back on
    // its account.
    EXPECT_FALSE(rig.server->input().last_paste_at);
    rig.advance(100ms);
    rig.tick();
    // The held item is gone once written; another step does not write it a second time.
    EXPECT_EQ(rig.probe.clipboard_writes.size(), 2u);
}

TEST(Paste, ANewSessionForgetsAWaitingPaste) {
    InputRig rig;
    rig.send(rig.client, paste_batch(1, 0, 9));
    // A precondition: without a paste actually waiting, the check after the disconnect would pass
    // for no reason.
    ASSERT_TRUE(rig.server->input().paste_wait);
    rig.run([](HostServer& s, HostTime t) { stage(s).disconnect_session("test", false, t); });
    // The wait is gone as soon as the session ends, before another one begins.
    EXPECT_FALSE(rig.server->input().paste_wait);
}

TEST(Liveness, APauseReleasesWhatTheClientHoldsOnce) {
    InputRig rig;
    rig.send(rig.client, proto::InputBatch{1, {in::Key{0xFF51, true}}});
    // Starting the session may already have released input, so the test compares with this count
    // and not with zero.
    const int before = rig.probe.release_all;
    rig.advance(1000ms);
    rig.tick();
    ASSERT_FALSE(rig.server->feedback().paused) << "exactly a second of silence is no pause";
    EXPECT_EQ(rig.probe.release_all, before);
    rig.advance(100ms);
    rig.tick();
    ASSERT_TRUE(rig.server->feedback().paused);
    EXPECT_EQ(rig.probe.release_all, before + 1);
    // Still paused some seconds on: nothing more to release.
    for (int i = 0; i < 30; ++i) {
        // Thirty steps bring the silence to 4.1 seconds. The release belongs to the change into
        // the paused state and does not repeat on later ticks, and the session itself survives.
        rig.advance(100ms);
        rig.tick();
    }
    EXPECT_EQ(rig.probe.release_all, before + 1);
    EXPECT_TRUE(rig.server->session_is(rig.client.address));
}

struct CursorRig : Harness {
    TestPeer client{v4(192, 168, 1, 21, 5000), "phone"};
    explicit CursorRig(bool client_draws = true) {
        proto::StreamRequest r = basic_request();
        r.client_draws_cursor = client_draws;
        start_session(client, r);
        // Clears what arrived during the session start, so the counts in the tests begin at zero.
        client.forget_received();
    }
    void shape(std::uint32_t id, std::size_t bytes) {
        Bytes png(bytes);
        // The pattern repeats after 256 bytes and a chunk holds 1000, which is no multiple of 256.
        // Chunks joined in the wrong order therefore give different bytes, and so does a picture
        // with another id modulo 256.
        for (std::size_t i = 0; i < bytes; ++i) png[i] = static_cast<std::uint8_t>(i * 7 + id);
        run([&](HostServer& s, HostTime) { s.set_cursor_shape(id, 1, 2, png); });
    }
    void position(std::uint16_t x, std::uint16_t y) {
        run([&](HostServer& s, HostTime t) { s.update_cursor_position(CursorPosition{1, x, y, true}, t); });
    }
    std::size_t chunks() const { return client.count<proto::CursorShapeChunk>(); }
};

TEST(CursorShapes, PiecesOfAThousandBytesThatJoinToThePicture) {
    const struct {
        std::size_t bytes;
        std::size_t chunks;  // 0: ignored
        std::size_t last;
    } cases[] = {{1, 1, 1}, {1000, 1, 1000}, {1001, 2, 1}, {65536, 66, 536}, {65537, 0, 0}, {0, 0, 0}};
    for (const auto& c : cases) {
        CursorRig rig;
        rig.shape(5, c.bytes);
        const auto chunks = rig.client.received<proto::CursorShapeChunk>();
        ASSERT_EQ(chunks.size(), c.chunks) << c.bytes;
        EXPECT_EQ(rig.server->cursor().cursor_shapes.count(5), c.chunks ? 1u : 0u) << c.bytes;
        Bytes joined;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].shape_id, 5u);
            EXPECT_EQ(chunks[i].chunk_index, i);
            EXPECT_EQ(chunks[i].chunk_count, c.chunks);
            EXPECT_EQ(chunks[i].hotspot_x, 1);
            EXPECT_EQ(chunks[i].hotspot_y, 2);
            EXPECT_EQ(chunks[i].png.size(), i + 1 < chunks.size() ? 1000u : c.last) << c.bytes << " chunk " << i;
            joined.insert(joined.end(), chunks[i].png.begin(), chunks[i].png.end());
        }
        if (c.chunks) {
            ASSERT_EQ(joined.size(), c.bytes);
            for (std::size_t i = 0; i < joined.size(); ++i)
                ASSERT_EQ(joined[i], static_cast<std::uint8_t>(i * 7 + 5)) << c.bytes << " at " << i;
        }
    }
}

TEST(CursorShapes, SentOnlyToAClientThatDrawsTheCursorButCachedAlways) {
    CursorRig draws_not(false);
    draws_not.shape(5, 1500);
    EXPECT_EQ(draws_not.chunks(), 0u);
    EXPECT_EQ(draws_not.server->cursor().cursor_shapes.count(5), 1u);

    Harness no_session;
    // With no peer to ask, the check is on the harness's own list of sent datagrams.
    no_session.run([](HostServer& s, HostTime) { s.set_cursor_shape(5, 0, 0, Bytes(10, 1)); });
    EXPECT_EQ(no_session.server->cursor().cursor_shapes.count(5), 1u);
    EXPECT_TRUE(no_session.sent.empty());
}

TEST(CursorShapes, ANewPictureReplacesTheOldAndTheCacheIsClearedAt65) {
    Harness rig;
    for (std::uint32_t id = 1; id <= 65; ++id)
        rig.run([&](HostServer& s, HostTime) { s.set_cursor_shape(id, 0, 0, Bytes(10, 1)); });
    // The size is checked before a new shape goes in: 65 entries may stand, and the 66th shape
    // clears them and is then stored alone.
    EXPECT_EQ(rig.server->cursor().cursor_shapes.size(), 65u);
    rig.run([&](HostServer& s, HostTime) { s.set_cursor_shape(66, 0, 0, Bytes(10, 1)); });
    EXPECT_EQ(rig.server->cursor().cursor_shapes.size(), 1u);
    EXPECT_EQ(rig.server->cursor().cursor_shapes.count(66), 1u);
    rig.run([&](HostServer& s, HostTime) { s.set_cursor_shape(66, 3, 4, Bytes(2500, 9)); });
    // The cache holds the finished chunks and not the raw picture: 2500 bytes make three. Setting
    // a known id again swaps both its chunks and its hotspot.
    ASSERT_EQ(rig.server->cursor().cursor_shapes.at(66).size(), 3u);
    EXPECT_EQ(rig.server->cursor().cursor_shapes.at(66).front().hotspot_x, 3);
}

TEST(CursorShapes, RequestsAreSpacedBudgetedAndServedFromTheCache) {
    CursorRig rig;
    rig.shape(5, 2500);  // three chunks: 3600 bytes of budget a resend
    rig.client.forget_received();
    // Served at once, although the shape was sent a moment ago: the first send does not count
    // towards the spacing of resends.
    rig.send(rig.client, proto::CursorShapeRequest{5});
    ASSERT_EQ(rig.chunks(), 3u);
    EXPECT_EQ(rig.client.received<proto::CursorShapeChunk>(), rig.server->cursor().cursor_shapes.at(5));
    rig.advance(300ms);
    rig.send(rig.client, proto::CursorShapeRequest{5});
    EXPECT_EQ(rig.chunks(), 3u) << "300 ms after the last resend: ignored";
    rig.advance(1ms);
    // The ignored request 1 ms earlier did not restart the spacing, which is measured from the
    // last resend that was served.
    rig.send(rig.client, proto::CursorShapeRequest{5});
    EXPECT_EQ(rig.chunks(), 6u) << "301 ms after: served";
    rig.send(rig.client, proto::CursorShapeRequest{6});
    EXPECT_EQ(rig.chunks(), 6u) << "not cached: ignored";
    // A request that would take the budget below zero is ignored and costs nothing.
    rig.advance(1s);
    rig.tick();  // the policy step's refill runs before the budget is staged
    // One byte short of the 3600 that three chunks cost. The clock stands still from here on, so
    // no refill can blur the exact values checked below.
    stage(*rig.server).cursor().shape_resend_budget = 3599;
    rig.send(rig.client, proto::CursorShapeRequest{5});
    EXPECT_EQ(rig.chunks(), 6u);
    EXPECT_EQ(rig.server->cursor().shape_resend_budget, 3599);
    stage(*rig.server).cursor().shape_resend_budget = 3600;
    // Served at the same instant as the refusal, so the refused request left no resend time
    // behind. Spending the budget down to exactly zero is allowed.
    rig.send(rig.client, proto::CursorShapeRequest{5});
    EXPECT_EQ(rig.chunks(), 9u);
    EXPECT_EQ(rig.server->cursor().shape_resend_budget, 0);
}

TEST(CursorShapes, TheBudgetRefillsEachPolicyStepUpToItsCap) {
    CursorRig rig;
    rig.shape(5, 10);
    stage(*rig.server).cursor().shape_resend_budget = 0;
    rig.advance(100ms);
    rig.tick();
    EXPECT_EQ(rig.server->cursor().shape_resend_budget, 8000);
    // Twenty more steps of 8000 would give 168000, so the refill has to stop at the cap of 80000.
    for (int i = 0; i < 20; ++i) {
        rig.advance(100ms);
        rig.tick();
    }
    EXPECT_EQ(rig.server->cursor().shape_resend_budget, 80000);
}

TEST(CursorShapes, TheResendTimesAreClearedAt257) {
    CursorRig rig;
    rig.shape(5, 10);
    rig.shape(6, 10);
    // Ids 1000 to 1255 make 256 entries. They name no cached shapes and just fill the table.
    for (std::uint32_t id = 1000; id < 1256; ++id) stage(*rig.server).cursor().shape_resent_at[id] = rig.now;
    rig.send(rig.client, proto::CursorShapeRequest{5});  // 256 entries before: 257 now
    EXPECT_EQ(rig.server->cursor().shape_resent_at.size(), 257u);
    // The table is checked before the insert: 256 entries let shape 5 in as the 257th, and the 257
    // found now are cleared before shape 6 is noted.
    rig.send(rig.client, proto::CursorShapeRequest{6});
    ASSERT_EQ(rig.server->cursor().shape_resent_at.size(), 1u);
    EXPECT_EQ(rig.server->cursor().shape_resent_at.count(6), 1u);
    // Shape 5's spacing was forgotten with the rest: it is served again at once.
    const std::size_t before = rig.chunks();
    rig.send(rig.client, proto::CursorShapeRequest{5});
    EXPECT_EQ(rig.chunks(), before + 1);
}

TEST(CursorPosition, TheInputSequenceTheUpdateReflects) {
    CursorRig rig;
    proto::InputBatch b;
    b.base_seq = 40;
    b.events = {in::Key{0x61, true}, in::Pointer{102, 97, 0}, in::Key{0x62, true}};
    rig.send(rig.client, b);  // last applied 42, the pointer event was 41
    rig.advance(100ms);
    // The offsets are 2 and 3 pixels, about 3.6 in a straight line, so the limit of 3 applies to
    // each axis and not to the direct distance.
    rig.position(100, 100);  // within 3 pixels of the client's pointer: shown
    auto updates = rig.client.received<proto::CursorUpdate>();
    ASSERT_FALSE(updates.empty());
    ASSERT_TRUE(updates.back().counters);
    EXPECT_EQ(updates.back().counters->input_seq, 42u);

    proto::InputBatch moved;
    moved.base_seq = 43;
    moved.events = {in::Pointer{102, 97, 0}};
    rig.send(rig.client, moved);
    rig.advance(100ms);
    // 18 pixels off, so the host cursor has not caught up with event 43 yet and the update names
    // 42, the number just before it.
    rig.position(120, 100);  // far from the pointer, 100 ms after it: not shown yet
    updates = rig.client.received<proto::CursorUpdate>();
    ASSERT_TRUE(updates.back().counters);
    EXPECT_EQ(updates.back().counters->input_seq, 42u);
    rig.advance(201ms);
    // The pointer event is now 301 ms old and counts as shown wherever the cursor is. The x
    // differs from the last call because an unchanged position would not be sent again this soon.
    rig.position(121, 100);  // the pointer event is more than 300 ms old
    updates = rig.client.received<proto::CursorUpdate>();
    ASSERT_TRUE(updates.back().counters);
    EXPECT_EQ(updates.back().counters->input_seq, 43u);
}

TEST(CursorPosition, AcrossTheWrapTheUpdateNamesTheEventBeforeThePointer) {
    CursorRig rig;
    proto::InputBatch b;
    b.base_seq = 0xFFFFFFFF;
    b.events = {in::Key{0x61, true}, in::Pointer{500, 500, 0}};  // the pointer event is number 0
    rig.send(rig.client, b);
    // Far from the pointer and at the same instant, so the update names the number before 0.
    // Subtracting 1 has to wrap to 0xFFFFFFFF.
    rig.position(10, 10);
    const auto updates = rig.client.received<proto::CursorUpdate>();
    ASSERT_FALSE(updates.empty());
    ASSERT_TRUE(updates.back().counters);
    EXPECT_EQ(updates.back().counters->input_seq, 0xFFFFFFFFu);
}

TEST(CursorPosition, AnUnchangedPositionGoesAgainAfterHalfASecond) {
    CursorRig rig;
    rig.position(10, 10);
    EXPECT_EQ(rig.client.count<proto::CursorUpdate>(), 1u);
    rig.advance(499ms);
    rig.position(10, 10);
    EXPECT_EQ(rig.client.count<proto::CursorUpdate>(), 1u);
    // A changed position goes out at once and restarts the half second, which is why the next
    // repeat is due 500 ms after this update and not after the first.
    rig.position(11, 10);
    EXPECT_EQ(rig.client.count<proto::CursorUpdate>(), 2u);
    rig.advance(500ms);
    // The tick alone repeats the last known position; no new call from the cursor side is needed.
    rig.tick();
    const auto updates = rig.client.received<proto::CursorUpdate>();
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates.back().x, 11);
    ASSERT_TRUE(updates.back().counters);
    // The repeat takes a counter value of its own, even though its position is the same as in the
    // second update.
    EXPECT_EQ(updates.back().counters->update_counter, 3u);
}

}  // namespace
}  // namespace sv::host::testing
