// The server's clipboard text: client chunks to the clipboard sink, PC texts to the client
// with resends until acknowledged, the list of received items, the item held while a paste
// settles, and a fresh channel for every new session.
#include "harness.hpp"

namespace sv::host::testing {
namespace {

// Empties the whole inbox, other message types included, so each call returns only the chunks that
// came since the last one.
std::vector<proto::ClipboardChunk> chunks_in(TestPeer& p) {
    std::vector<proto::ClipboardChunk> out;
    for (auto& m : p.inbox)
        if (auto* c = std::get_if<proto::ClipboardChunk>(&m)) out.push_back(*c);
    p.inbox.clear();
    return out;
}

// Unlike chunks_in, this leaves the inbox alone, so repeated calls count every acknowledgement
// since the inbox was last cleared.
std::vector<proto::ClipboardAck> acks_in(TestPeer& p) {
    std::vector<proto::ClipboardAck> out;
    for (auto& m : p.inbox)
        if (auto* c = std::get_if<proto::ClipboardAck>(&m)) out.push_back(*c);
    return out;
}

proto::ClipboardChunk chunk(std::uint32_t id, std::uint16_t index, std::uint16_t count, std::string data) {
    return proto::ClipboardChunk{id, index, count, Bytes(data.begin(), data.end())};
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

transfer::ClipboardItem text_item(std::string t) { return transfer::ClipboardText{std::move(t)}; }

TEST(ServerClipboard, ClientTextReachesTheSinkWithAckAndEvent) {
    Harness h;
    TestPeer phone(addr("192.168.1.20", 5000));
    h.start_session(phone);
    phone.inbox.clear();
    // The second chunk goes first: nothing may be written or acknowledged until index 0 completes
    // the item.
    h.send(phone, chunk(41, 1, 2, "world"));
    EXPECT_TRUE(h.probe.clipboard_writes.empty());
    EXPECT_TRUE(acks_in(phone).empty());
    h.send(phone, chunk(41, 0, 2, "hello "));
    ASSERT_EQ(h.probe.clipboard_writes.size(), 1u);
    EXPECT_FALSE(h.probe.clipboard_writes[0].image);
    EXPECT_EQ(text_of(h.probe.clipboard_writes[0].bytes), "hello world");
    ASSERT_EQ(acks_in(phone).size(), 1u);
    EXPECT_EQ(acks_in(phone)[0].item_id, 41u);
    EXPECT_EQ(h.events_of<event::ClipboardTextReceived>(), std::vector<event::ClipboardTextReceived>{{"hello world"}});
    const auto* kept = h.server->clipboard().find_received(CLIPBOARD_SOURCE_CHUNKS, 41);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->item, text_item("hello world"));
    // A resend of a chunk is acknowledged again and not delivered again.
    h.send(phone, chunk(41, 0, 2, "hello "));
    EXPECT_EQ(h.probe.clipboard_writes.size(), 1u);
    // The first acknowledgement is still in the inbox, so one more makes two.
    EXPECT_EQ(acks_in(phone).size(), 2u);
}

TEST(ServerClipboard, ChunksFromAnotherApprovedPeerAreNotTaken) {
    Harness h;
    TestPeer phone(addr("192.168.1.20", 5000)), tablet(addr("192.168.1.21", 5000), "Tablet");
    h.start_session(phone);
    // The tablet is connected and known but does not hold the session, which is what the server
    // must tell apart here.
    h.connect_known(tablet);
    h.send(tablet, chunk(5, 0, 1, "not mine"));
    EXPECT_TRUE(h.probe.clipboard_writes.empty());
    EXPECT_TRUE(acks_in(tablet).empty());
}

TEST(ServerClipboard, PcTextIsResentEvery300msUntilAcknowledged) {
    Harness h;
    TestPeer phone(addr("192.168.1.20", 5000));
    h.start_session(phone);
    // Brings out whatever the session's start still had to send and discards it, so that `first`
    // holds the pushed text alone.
    h.tick();
    chunks_in(phone);
    h.run([](HostServer& s, HostTime t) { s.push_clipboard_text(std::string(1500, 'z'), t); });
    const auto first = chunks_in(phone);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].chunk_count, 2u);
    const std::uint32_t id = first[0].item_id;
    int resends = 0;
    // Ten steps of 100 ms cover one second, in which a 300 ms interval fits three times, at 300,
    // 600 and 900 ms. The upper bound of four leaves room for one more but would catch a resend on
    // every tick.
    for (int step = 0; step < 10; ++step) {
        h.advance(100ms);
        h.tick();
        const auto again = chunks_in(phone);
        if (!again.empty()) {
            ++resends;
            EXPECT_EQ(again.size(), 2u);
            // The id must stay the same, or the client would take the resend for a new item
            // instead of filling the gaps in the one it has.
            EXPECT_EQ(again[0].item_id, id);
        }
    }
    EXPECT_GE(resends, 3);
    EXPECT_LE(resends, 4);
    h.send(phone, proto::ClipboardAck{id});
    // 500 ms is longer than one resend interval, so an item still waiting for its acknowledgement
    // would show up.
    for (int step = 0; step < 5; ++step) {
        h.advance(100ms);
        h.tick();
    }
    EXPECT_TRUE(chunks_in(phone).empty());
}

TEST(ServerClipboard, NothingIsSentWithoutASession) {
    Harness h;
    TestPeer phone(addr("192.168.1.20", 5000));
    h.connect_known(phone);
    phone.inbox.clear();
    h.run([](HostServer& s, HostTime t) { s.push_clipboard_text("lonely", t); });
    EXPECT_TRUE(chunks_in(phone).empty());
    // The text is not queued either, so it cannot surface in a later session.
    EXPECT_TRUE(h.server->clipboard().channel.outgoing.empty());
}

TEST(ServerClipboard, ReceivedListKeepsEightItemsAndAtMost96MiB) {
    Harness h;
    TestPeer phone(addr("192.168.1.20", 5000));
    h.start_session(phone);
    // Nine items are one more than the list holds, so id 1 has to make way for id 9.
    for (std::uint32_t id = 1; id <= 9; ++id) h.send(phone, chunk(id, 0, 1, "t" + std::to_string(id)));
    EXPECT_EQ(h.server->clipboard().received_clipboard.size(), 8u);
    EXPECT_EQ(h.server->clipboard().find_received(CLIPBOARD_SOURCE_CHUNKS, 1), nullptr);
    EXPECT_NE(h.server->clipboard().find_received(CLIPBOARD_SOURCE_CHUNKS, 9), nullptr);
    // 40 MiB, 40 MiB and 20 MiB: the third passes 96 MiB, and the oldest goes.
    const std::size_t mib = 1u << 20;
    for (std::uint32_t id : {100u, 101u, 102u})
        h.run([&](HostServer& s, HostTime) {
            // The images are delivered directly instead of through a transfer in chunks. The first
            // two come to 80 MiB and fit; the third makes 100 MiB, and without image 100 the
            // images are down to 60.
            stage(s).deliver_client_clipboard(transfer::ClipboardImage{Bytes((id == 102 ? 20 : 40) * mib, 1)},
                                              CLIPBOARD_SOURCE_TRANSFER, id);
        });
    const ClipboardState& c = h.server->clipboard();
    EXPECT_EQ(c.find_received(CLIPBOARD_SOURCE_TRANSFER, 100), nullptr);
    EXPECT_NE(c.find_received(CLIPBOARD_SOURCE_TRANSFER, 101), nullptr);
    EXPECT_NE(c.find_received(CLIPBOARD_SOURCE_TRANSFER, 102), nullptr);
    // The same id under the other source is another item.
    EXPECT_EQ(c.find_received(CLIPBOARD_SOURCE_CHUNKS, 101), nullptr);
    EXPECT_TRUE(h.probe.clipboard_writes.back().image);
    EXPECT_EQ(h.probe.clipboard_writes.back().bytes.size(), 20 * mib);
    // Dropping an item from the list takes back nothing: image 100 had its event as well.
    EXPECT_EQ(h.events_of<event::ClipboardImageReceived>().size(), 3u);
}

TEST(ServerClipboard, AnItemArrivingWhileAPasteSettlesIsHeldAndTheNewestWritten) {
    Harness h;
    TestPeer phone(addr("192.168.1.20", 5000));
    h.start_session(phone);
    // Stands in for a paste made now, so that the texts arrive 100 ms into its settling time.
    stage(*h.server).input().last_paste_at = h.now;
    h.advance(100ms);
    h.send(phone, chunk(1, 0, 1, "first"));
    h.send(phone, chunk(2, 0, 1, "second"));
    EXPECT_TRUE(h.probe.clipboard_writes.empty());
    // Both stay for pastes to name, and both are shown.
    EXPECT_EQ(h.server->clipboard().received_clipboard.size(), 2u);
    EXPECT_EQ(h.events_of<event::ClipboardTextReceived>().size(), 2u);
    // There is a single held slot, so the second text has replaced the first.
    ASSERT_TRUE(h.server->clipboard().held_clipboard_item);
    EXPECT_EQ(*h.server->clipboard().held_clipboard_item, text_item("second"));
    // Calling the write directly keeps the test independent of how long a paste takes to settle.
    h.run([](HostServer& s, HostTime) { stage(s).write_held_clipboard_item(); });
    ASSERT_EQ(h.probe.clipboard_writes.size(), 1u);
    EXPECT_EQ(text_of(h.probe.clipboard_writes[0].bytes), "second");
    EXPECT_FALSE(h.server->clipboard().held_clipboard_item);
    // Nothing is held any more: a second settle writes nothing.
    h.run([](HostServer& s, HostTime) { stage(s).write_held_clipboard_item(); });
    EXPECT_EQ(h.probe.clipboard_writes.size(), 1u);
}

TEST(ServerClipboard, ATakeoverStartsAFreshChannel) {
    Harness h;
    TestPeer phone(addr("192.168.1.20", 5000)), tablet(addr("192.168.1.21", 5000), "Tablet");
    h.start_session(phone);
    // The phone uses id 7 so that the tablet's own item 7 would pass for a resend if the record of
    // completed items outlived the takeover.
    h.send(phone, chunk(7, 0, 1, "old device's"));
    h.run([](HostServer& s, HostTime t) { s.push_clipboard_text("for the phone", t); });
    ASSERT_FALSE(h.server->clipboard().channel.outgoing.empty());
    // A paste from the phone's session must not carry over, as it could hold back the tablet's
    // first item.
    stage(*h.server).input().last_paste_at = h.now;
    h.start_session(tablet);
    EXPECT_FALSE(h.server->input().last_paste_at);
    // The phone's item is not resent to the tablet, and the tablet's item 7 is a new item.
    tablet.inbox.clear();
    // 400 ms is past the 300 ms resend interval, so a text left over from the phone would be sent
    // now.
    h.advance(400ms);
    h.tick();
    EXPECT_TRUE(chunks_in(tablet).empty());
    // The phone's text has already been written to the sink, so the tablet's is counted from here.
    const auto writes = h.probe.clipboard_writes.size();
    h.send(tablet, chunk(7, 0, 1, "new device's"));
    ASSERT_EQ(h.probe.clipboard_writes.size(), writes + 1);
    EXPECT_EQ(text_of(h.probe.clipboard_writes.back().bytes), "new device's");
    // Only the tablet's item is listed: the phone's went with its session.
    EXPECT_EQ(h.server->clipboard().received_clipboard.size(), 1u);
}

TEST(ServerClipboard, TheSessionEndLeavesAFreshChannel) {
    Harness h;
    TestPeer phone(addr("192.168.1.20", 5000));
    h.start_session(phone);
    // One item in each direction gives the outgoing, completed and received lists something to
    // lose when the session ends.
    h.send(phone, chunk(3, 0, 1, "x"));
    h.run([](HostServer& s, HostTime t) { s.push_clipboard_text("y", t); });
    h.send(phone, proto::Goodbye{});
    const ClipboardState& c = h.server->clipboard();
    EXPECT_TRUE(c.channel.outgoing.empty());
    EXPECT_TRUE(c.channel.completed.empty());
    EXPECT_TRUE(c.received_clipboard.empty());
    EXPECT_EQ(c.received_bytes, 0u);
}

// A client whose receive buffer holds only the first `room` datagrams of each burst the host
// sends, losing the rest, as when its reader is a little late: the host's largest text
// reaches it whole, and its acknowledgement ends the resends, well within their 10 s.
TEST(ServerClipboard, TheLargestTextReachesAClientThatLosesTheTailOfEveryBurst) {
    // Both sizes have to be smaller than the largest burst, or nothing is lost and the check on
    // `lost` fails.
    for (const std::size_t room : {92u, 40u}) {
        SCOPED_TRACE(room);
        Harness h;
        TestPeer phone(addr("192.168.1.20", 5000));
        ASSERT_NO_FATAL_FAILURE(h.start_session(phone));
        h.tick();
        phone.inbox.clear();
        std::size_t lost = 0;
        // The tick and a flush whose datagrams to the phone arrive only up to `room`.
        const auto step = [&](auto&& op) {
            // The operation and the tick share one time, and the outbox is then emptied by hand,
            // which is where datagrams can be dropped between the server and the phone.
            op(*h.server, h.now);
            h.server->tick(h.now);
            std::size_t arrived = 0;
            while (!h.server->outbox().empty()) {
                OutgoingDatagram d = std::move(h.server->outbox().front());
                h.server->outbox().pop_front();
                // Datagrams to other addresses take up no room in the phone's buffer.
                if (d.to != phone.address) continue;
                if (arrived < room) {
                    phone.take(d.bytes);
                    ++arrived;
                } else {
                    ++lost;
                }
            }
            h.drain();
        };
        std::string text(transfer::CLIPBOARD_MAX_ITEM_BYTES, ' ');
        // (i * 13) % 26 is 0 for even i and 13 for odd i, so the text alternates between 'a' and
        // 'n'.
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 13) % 26);
        step([&](HostServer& s, HostTime t) { s.push_clipboard_text(text, t); });

        // The client's channel lives across all rounds, so chunks from different bursts add up to
        // one item. The fixed seed keeps runs repeatable.
        auto client = transfer::clipboard_channel_with_seed(9);
        std::optional<std::string> arrived;
        const HostTime pushed = h.now;
        // Scripted time bounds the loop: at 50 ms a round it gives up after 200 rounds.
        while (!arrived && h.now < pushed + 10s) {
            for (const auto& c : chunks_in(phone)) {
                auto r = transfer::clipboard_receive_chunk(client, c.item_id, c.chunk_index, c.chunk_count, c.data);
                if (r.text) arrived = std::move(r.text);
                // This reply is what ends the resends; without it the outgoing list would not be
                // empty at the end.
                if (r.reply) h.send(phone, *r.reply);
            }
            h.advance(50ms);
            // Nothing new is pushed in these rounds: whatever arrives comes from the tick alone.
            step([](HostServer&, HostTime) {});
        }
        EXPECT_GT(lost, 0u) << "every burst overflowed the client";
        ASSERT_TRUE(arrived);
        EXPECT_EQ(*arrived, text);
        EXPECT_TRUE(h.server->clipboard().channel.outgoing.empty()) << "acknowledged: no more resends";
    }
}

}  // namespace
}  // namespace sv::host::testing
