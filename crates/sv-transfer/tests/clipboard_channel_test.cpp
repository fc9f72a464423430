/*
 * Drives the clipboard channel from both ends without a network: the tests hand the chunks of a
 * push or a resend to the receiving call themselves, and lose, repeat or reorder some on the way.
 * A reply carries the item id back to the sender, where acknowledging it ends the resends. Times
 * are passed in and the seeds are fixed except in one loop, so ids and expiry can be worked out
 * beforehand. The channel's state is open, and several tests read or set its fields directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "sv-transfer/clipboard_channel.hpp"

namespace sv::transfer {
namespace {

// The channel's times are in nanoseconds.
constexpr std::uint64_t SEC = 1'000'000'000ULL;

// The view points into `s`, so it must not outlive it. A temporary made from a literal lasts until
// the end of the full expression, which is long enough for the call.
proto::ByteView bytes_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Joins in the order given and ignores chunk_index, so comparing the result with a text also
// checks the order of the chunks.
std::string joined(const std::vector<proto::ClipboardChunk>& chunks) {
    std::string s;
    for (const auto& c : chunks) s.append(c.data.begin(), c.data.end());
    return s;
}

TEST(ClipboardChannel, StartIdsLieInTheirRange) {
    struct Case {
        std::uint32_t random;
        std::uint32_t last_id;
    };
    // The cases fit random % 2'147'483'647 + 1: 0xFFFFFFFF leaves a remainder of 1, which gives 2.
    // Zero is never a start id.
    for (const Case c :
         {Case{0, 1}, Case{2'147'483'646u, 2'147'483'647u}, Case{2'147'483'647u, 1}, Case{0xFFFFFFFFu, 2}}) {
        EXPECT_EQ(clipboard_channel_with_seed(c.random).last_id, c.last_id) << c.random;
    }
    // These seeds are not known here, so only the range can be checked.
    for (int i = 0; i < 16; ++i) {
        const auto ch = clipboard_channel_new();
        EXPECT_GE(ch.last_id, 1u);
        EXPECT_LE(ch.last_id, 2'147'483'647u);
    }
}

TEST(ClipboardChannel, PushCutsTextIntoChunks) {
    struct Case {
        std::size_t length;
        std::size_t chunks;
        std::size_t last_chunk;
        std::size_t sent;
    };
    // A chunk holds up to 1000 bytes and an item up to 262'144: that is 262 full chunks and one of
    // 144. The 300'000 bytes are cut to the same size, and an empty text still takes one empty
    // chunk.
    for (const Case c : {Case{0, 1, 0, 0}, Case{1, 1, 1, 1}, Case{1000, 1, 1000, 1000}, Case{1001, 2, 1, 1001},
                         Case{262'144, 263, 144, 262'144}, Case{300'000, 263, 144, 262'144}}) {
        auto ch = clipboard_channel_with_seed(41);
        std::string text(c.length, 'x');
        // 1000 is not a multiple of 26, so neighbouring chunks start at different letters and a
        // swap would show.
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
        const auto chunks = clipboard_push_outgoing(ch, bytes_of(text), 0);
        ASSERT_EQ(chunks.size(), c.chunks) << c.length;
        EXPECT_EQ(chunks.back().data.size(), c.last_chunk);
        EXPECT_EQ(joined(chunks), text.substr(0, c.sent));
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].item_id, 43u);  // the seed gives last_id 42
            EXPECT_EQ(chunks[i].chunk_index, i);
            EXPECT_EQ(chunks[i].chunk_count, c.chunks);
        }
    }
}

TEST(ClipboardChannel, IdsCountUpAndWrap) {
    auto ch = clipboard_channel_with_seed(0);
    // Set directly, since a seed gives at most 2'147'483'647. The count runs through the whole u32
    // range and on to 0, which is an id like the others.
    ch.last_id = 0xFFFFFFFEu;
    EXPECT_EQ(clipboard_push_outgoing(ch, bytes_of("a"), 0)[0].item_id, 0xFFFFFFFFu);
    EXPECT_EQ(clipboard_push_outgoing(ch, bytes_of("b"), 0)[0].item_id, 0u);
}

TEST(ClipboardChannel, KeepsTheFourNewestItemsForResending) {
    auto ch = clipboard_channel_with_seed(0);
    for (const char* t : {"one", "two", "three", "four", "five"}) clipboard_push_outgoing(ch, bytes_of(t), 0);
    const auto resent = clipboard_resend_pending(ch, SEC);
    ASSERT_EQ(resent.size(), 4u);
    EXPECT_EQ(joined(resent), "twothreefourfive");
    // Seed 0 gives last_id 1, so "one" went out as 2 and "two", the oldest item kept, as 3.
    EXPECT_EQ(resent.front().item_id, 3u);
}

TEST(ClipboardChannel, ResendLifeIsTenSecondsInclusive) {
    struct Case {
        std::uint64_t created;
        std::uint64_t sweep;
        bool kept;
    };
    // In the last case the sweep is earlier than the push. A plain unsigned difference would wrap
    // to a huge age and drop an item that has just been made.
    for (const Case c : {Case{0, 10 * SEC, true}, Case{0, 10 * SEC + 1, false}, Case{0, 10 * SEC + 300'000'000, false},
                         Case{5 * SEC, 1 * SEC, true}}) {
        auto ch = clipboard_channel_with_seed(0);
        clipboard_push_outgoing(ch, bytes_of("x"), c.created);
        EXPECT_EQ(clipboard_resend_pending(ch, c.sweep).size(), c.kept ? 1u : 0u) << c.sweep;
        // An expired item leaves the queue itself, it is not merely skipped by the sweep.
        EXPECT_EQ(ch.outgoing.size(), c.kept ? 1u : 0u);
    }
}

TEST(ClipboardChannel, AcknowledgementStopsResending) {
    auto ch = clipboard_channel_with_seed(0);
    const auto first = clipboard_push_outgoing(ch, bytes_of("first"), 0)[0].item_id;
    clipboard_push_outgoing(ch, bytes_of("second"), 0);
    // The items are 2 and 3, so an unknown id must leave both in place.
    clipboard_acknowledge(ch, 999);
    EXPECT_EQ(clipboard_resend_pending(ch, 1).size(), 2u);
    clipboard_acknowledge(ch, first);
    EXPECT_EQ(joined(clipboard_resend_pending(ch, 1)), "second");
}

TEST(ClipboardChannel, InvalidChunksAreDroppedWithoutReply) {
    struct Case {
        std::uint16_t index;
        std::uint16_t count;
        std::size_t length;
        bool accepted;
    };
    // A count runs from 1 to 263, an index stays below its count, and the data is at most 1000
    // bytes. Each refused case breaks just one of these, and 262 of 263 is the highest index
    // allowed.
    for (const Case c : {Case{0, 0, 1, false}, Case{0, 264, 1, false}, Case{262, 263, 1, true}, Case{3, 3, 1, false},
                         Case{0, 1, 1001, false}, Case{0, 1, 1000, true}}) {
        auto ch = clipboard_channel_with_seed(0);
        const proto::Bytes data(c.length, 'q');
        const auto r = clipboard_receive_chunk(ch, 7, c.index, c.count, data);
        EXPECT_FALSE(r.text && !c.accepted);
        if (!c.accepted) {
            EXPECT_FALSE(r.reply) << c.index << "/" << c.count;
            EXPECT_TRUE(ch.partial.empty());
        } else {
            // An accepted chunk shows in one of two ways: the item of one chunk is delivered at
            // once, the other waits in `partial`.
            EXPECT_TRUE(r.text || ch.partial.contains(7)) << c.index << "/" << c.count;
        }
    }
}

TEST(ClipboardChannel, EmptyChunkCompletesAnEmptyText) {
    auto ch = clipboard_channel_with_seed(0);
    const auto r = clipboard_receive_chunk(ch, 9, 0, 1, {});
    // This asks whether there is a text at all: an empty text is a delivery, unlike no text.
    ASSERT_TRUE(r.text);
    EXPECT_EQ(*r.text, "");
    ASSERT_TRUE(r.reply);
    EXPECT_EQ(r.reply->item_id, 9u);
}

TEST(ClipboardChannel, CompletionRepliesOnceWithTextThenOnlyAcknowledges) {
    auto ch = clipboard_channel_with_seed(0);
    const proto::Bytes a{'a', 'b'}, b{'c'};
    // The second chunk comes first, so "abc" below proves that the index decides the place, not
    // the arrival. An incomplete item gets no reply.
    auto r = clipboard_receive_chunk(ch, 5, 1, 2, b);
    EXPECT_FALSE(r.reply);
    EXPECT_FALSE(r.text);
    r = clipboard_receive_chunk(ch, 5, 0, 2, a);
    ASSERT_TRUE(r.text);
    EXPECT_EQ(*r.text, "abc");
    EXPECT_EQ(r.reply->item_id, 5u);
    // Any chunk of the completed id, whatever it holds, brings only an acknowledgement; a
    // second item under the same id is never delivered while the id is remembered.
    for (std::uint16_t count : {2, 1, 300}) {
        // A count of 300 would be refused for a new id. It is acknowledged here because a
        // completed id is recognised before the chunk is checked.
        r = clipboard_receive_chunk(ch, 5, 0, count, b);
        EXPECT_FALSE(r.text);
        ASSERT_TRUE(r.reply);
        EXPECT_EQ(r.reply->item_id, 5u);
    }
}

TEST(ClipboardChannel, RemembersThirtyTwoCompletedIds) {
    auto ch = clipboard_channel_with_seed(0);
    for (std::uint32_t id = 1; id <= 33; ++id) ASSERT_TRUE(clipboard_receive_chunk(ch, id, 0, 1, {}).text);
    // Id 2 must be asked about first: delivering 1 again remembers it anew, which would push 2 out
    // of the 32.
    EXPECT_FALSE(clipboard_receive_chunk(ch, 2, 0, 1, {}).text);
    EXPECT_TRUE(clipboard_receive_chunk(ch, 1, 0, 1, {}).text) << "the oldest id was forgotten";
}

TEST(ClipboardChannel, FifthIncompleteItemDiscardsTheEarliest) {
    auto ch = clipboard_channel_with_seed(0);
    const proto::Bytes x{'x'};
    // Each item gets only the first of its two chunks, so all of them stay incomplete.
    for (std::uint32_t id = 1; id <= 5; ++id) clipboard_receive_chunk(ch, id, 0, 2, x);
    EXPECT_EQ(ch.partial.size(), 4u);
    EXPECT_FALSE(ch.partial.contains(1));
    EXPECT_EQ(ch.partial_order.front(), 2u);
    // Item 1's second chunk now starts it again instead of completing it.
    EXPECT_FALSE(clipboard_receive_chunk(ch, 1, 1, 2, x).text);
    // Item 1 starting again made a fifth once more and pushed out 2, so 3 is the oldest that can
    // still be completed.
    EXPECT_TRUE(clipboard_receive_chunk(ch, 3, 1, 2, x).text);
}

TEST(ClipboardChannel, InvalidUtf8ArrivesWithReplacementCharacters) {
    auto ch = clipboard_channel_with_seed(0);
    // 0xFF occurs nowhere in UTF-8, and 0xC3 opens a two-byte sequence that the end cuts off. Each
    // becomes one U+FFFD.
    const proto::Bytes data{'a', 0xFF, 'b', 0xC3};
    const auto r = clipboard_receive_chunk(ch, 1, 0, 1, data);
    ASSERT_TRUE(r.text);
    // The literal is split because the 'b' would otherwise be read as another hex digit of \xBD.
    EXPECT_EQ(*r.text,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST(ClipboardChannel, AnotherCountUnderOneIdStartsTheItemOver) {
    // Item A (3 chunks) has 0 and 2; item B under the same id (2 chunks) sends its 0. Judged
    // by B's count alone the two stored indices would complete a text with a hole.
    auto ch = clipboard_channel_with_seed(0);
    EXPECT_FALSE(clipboard_receive_chunk(ch, 8, 0, 3, proto::Bytes{'A', '0'}).text);
    EXPECT_FALSE(clipboard_receive_chunk(ch, 8, 2, 3, proto::Bytes{'A', '2'}).text);
    EXPECT_FALSE(clipboard_receive_chunk(ch, 8, 0, 2, proto::Bytes{'B', '0'}).text);
    const auto r = clipboard_receive_chunk(ch, 8, 1, 2, proto::Bytes{'B', '1'});
    ASSERT_TRUE(r.text);
    // A's chunk 0 was stored under the same index as B's, and nothing of it may remain.
    EXPECT_EQ(*r.text, "B0B1");
}

TEST(ClipboardChannel, RoundTripThroughShuffledDuplicatedAndLostChunks) {
    auto host = clipboard_channel_with_seed(1000);
    auto client = clipboard_channel_with_seed(5);
    std::string text;
    for (int i = 0; i < 5'000; ++i) text.push_back(static_cast<char>('A' + (i * 7) % 26));
    auto chunks = clipboard_push_outgoing(host, bytes_of(text), 0);
    ASSERT_EQ(chunks.size(), 5u);
    const auto lost = chunks[3];
    chunks.erase(chunks.begin() + 3);
    // Six chunks now arrive but only four different ones. A receiver that counted arrivals would
    // take the item for complete at the fifth.
    chunks.push_back(chunks[0]);
    chunks.push_back(chunks[2]);
    std::mt19937 rng(7);
    std::shuffle(chunks.begin(), chunks.end(), rng);
    for (const auto& c : chunks) {
        const auto r = clipboard_receive_chunk(client, c.item_id, c.chunk_index, c.chunk_count, c.data);
        EXPECT_FALSE(r.text);
        EXPECT_FALSE(r.reply);
    }
    ASSERT_NE(lost.item_id, 0u);
    std::optional<std::string> delivered;
    int deliveries = 0;
    // Nothing was acknowledged, so the sweep brings all five chunks. Number 3 completes the text,
    // and chunks after it only bring further acknowledgements, hence a single delivery.
    for (const auto& c : clipboard_resend_pending(host, 300'000'000)) {
        const auto r = clipboard_receive_chunk(client, c.item_id, c.chunk_index, c.chunk_count, c.data);
        if (r.text) {
            delivered = r.text;
            ++deliveries;
        }
        if (r.reply) clipboard_acknowledge(host, r.reply->item_id);
    }
    EXPECT_EQ(deliveries, 1);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(*delivered, text);
    EXPECT_TRUE(clipboard_resend_pending(host, 600'000'000).empty());
}

// A receiver whose socket buffer keeps only the first `room` datagrams of every burst (a
// push or a sweep) and loses the rest, as a client's does when its reader is a little late.
// Every kept item must still arrive whole within its 10 s of resends.
TEST(ClipboardChannel, ItemsReachAReceiverThatLosesTheTailOfEveryBurst) {
    struct Case {
        std::size_t room;   // datagrams of each burst that arrive
        std::size_t items;  // pushed one after the other, unacknowledged
        std::size_t bytes;  // of each item
    };
    const Case cases[] = {
        {92, 1, 262'144},                 // a 208 KiB receive buffer against the largest item
        {40, 1, 262'144}, {3, 1, 5'000},  // a burst longer than the room by two
        {92, 2, 262'144},                 // two large items, the older at the front of every sweep
        {92, 4, 100'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.room << " of each burst, " << c.items << " × " << c.bytes);
        auto host = clipboard_channel_with_seed(77);
        auto client = clipboard_channel_with_seed(5);
        std::map<std::uint32_t, std::string> sent, delivered;
        const auto arrive = [&](const std::vector<proto::ClipboardChunk>& burst) {
            // Loses the tail: with a room of 3 and a burst of 5, the last two never arrive. If
            // every sweep began at chunk 0, those two would be lost each time.
            for (std::size_t i = 0; i < std::min(c.room, burst.size()); ++i) {
                const auto& chunk = burst[i];
                auto r =
                    clipboard_receive_chunk(client, chunk.item_id, chunk.chunk_index, chunk.chunk_count, chunk.data);
                if (r.text) delivered[chunk.item_id] = std::move(*r.text);
                // Acknowledgements are not lost here, so a completed item is missing from the next
                // sweep and leaves its room to the others.
                if (r.reply) clipboard_acknowledge(host, r.reply->item_id);
            }
        };
        for (std::size_t n = 0; n < c.items; ++n) {
            std::string text(c.bytes, ' ');
            // Adding n shifts the letters, so the items differ and a text delivered under the
            // wrong id would show.
            for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + n) % 26);
            const auto burst = clipboard_push_outgoing(host, bytes_of(text), 0);
            sent[burst.front().item_id] = text;
            arrive(burst);
        }
        // Sweeps every 300 ms give at most 33, the last at 9.9 s. The largest item has 263 chunks,
        // so a room of 40 needs at least 7 bursts.
        for (std::uint64_t at = 300'000'000; at <= 10 * SEC && !host.outgoing.empty(); at += 300'000'000)
            arrive(clipboard_resend_pending(host, at));
        EXPECT_EQ(delivered, sent);
        EXPECT_TRUE(host.outgoing.empty()) << "every item acknowledged";
    }
}

TEST(ClipboardChannel, ResendsStartEachItemElsewhereAndReachEveryChunk) {
    for (const std::size_t count : {1u, 2u, 3u, 4u, 5u, 6u, 10u, 100u, 262u, 263u}) {
        SCOPED_TRACE(count);
        auto ch = clipboard_channel_with_seed(0);
        // For 263 this is 263'000 bytes, which is cut to 262'144 and still makes 263 chunks.
        const std::string text(count * 1000, 'x');
        const auto pushed = clipboard_push_outgoing(ch, bytes_of(text), 0);
        ASSERT_EQ(pushed.size(), count);
        EXPECT_EQ(pushed.front().chunk_index, 0u) << "the push itself goes in index order";
        // The push was led by chunk 0, so that one counts already.
        std::set<std::uint16_t> firsts{0};
        for (std::size_t sweep = 0; sweep < count; ++sweep) {
            // The time stays at 1, so the item cannot expire and only the number of sweeps moves
            // the start.
            const auto resent = clipboard_resend_pending(ch, 1);
            ASSERT_EQ(resent.size(), count);
            // Every chunk once, in index order round from the first.
            std::set<std::uint16_t> seen;
            for (std::size_t k = 0; k < resent.size(); ++k) {
                // With 5 chunks and a start at 3 the order is 3, 4, 0, 1, 2.
                EXPECT_EQ(resent[k].chunk_index, (resent.front().chunk_index + k) % count);
                EXPECT_EQ(resent[k].chunk_count, count);
                seen.insert(resent[k].chunk_index);
            }
            EXPECT_EQ(seen.size(), count);
            firsts.insert(resent.front().chunk_index);
        }
        EXPECT_EQ(firsts.size(), count) << "within as many resends as chunks, every chunk has led";
        if (count > 1) {
            // `ch` has been swept already, so the first resend needs a fresh channel. A single
            // chunk has no other place to start.
            auto again = clipboard_channel_with_seed(0);
            clipboard_push_outgoing(again, bytes_of(text), 0);
            EXPECT_NE(clipboard_resend_pending(again, 1).front().chunk_index, 0u)
                << "the first resend already moves on";
        }
    }
}

}  // namespace
}  // namespace sv::transfer
