// The receiving side of the engine, driven with scripted host times.
#include <gtest/gtest.h>

#include "support.hpp"

namespace sv::transfer {
namespace {

using namespace testing;
using Type = TransferEvent::Type;
using proto::FileOfferKind;

// Plays a sending device against a TransferEngine at host times the tests choose, then checks the
// replies the engine queues, the events it raises and what reached the recording sink. Offers,
// chunks and ends go in through handle_transfer_message, and ticks let time-driven work happen.
// Reading output also empties it, so a test drains the outbox and the events before the step it
// wants to measure. A FileStatus reads as id, lowest missing chunk, base, and a 64-bit map of the
// chunks held from that base on. Most limits are tested twice, exactly at the limit and one step
// past it.
struct Receiver {
    RecordingSink sink;
    TransferEngine engine{sink, 0};

    void offer(std::uint32_t id, std::uint64_t size, TimeNs now = 0, FileOfferKind kind = FileOfferKind::File,
               std::string name = "in.bin") {
        engine.handle_transfer_message(proto::FileOffer{id, kind, size, std::move(name)}, now);
    }
    // Cuts one chunk out of the test pattern: it builds the pattern up to the chunk's end and
    // drops the bytes before its offset. For a size of 2205 and index 2 the offset is 2200 and the
    // end is min(2205, 3300), which leaves 5 bytes. Separately built chunks join into
    // pattern(size), because a shorter pattern is the start of a longer one.
    void chunk(std::uint32_t id, std::uint32_t index, std::uint64_t size, TimeNs now) {
        // The index is widened before the multiplication, so a large index cannot wrap at 32 bits
        // and land on an earlier offset.
        const std::uint64_t offset = std::uint64_t{index} * CHUNK_SIZE;
        const Bytes all = pattern(static_cast<std::size_t>(std::min(size, offset + CHUNK_SIZE)));
        // The start is clamped to the size as well, so an index past the end gives an empty chunk
        // instead of an iterator beyond the buffer. The empty-file tests rely on this when they
        // send chunk 0 of a file of size 0.
        engine.handle_transfer_message(
            proto::FileChunk{id, index,
                             Bytes(all.begin() + static_cast<std::ptrdiff_t>(std::min(offset, size)), all.end())},
            now);
    }
    // Drains the whole outbox and keeps just the statuses, so other messages queued at that moment
    // are lost to later checks.
    std::vector<proto::FileStatus> statuses() { return messages_of<proto::FileStatus>(engine.take_outbox()); }
    // Takes the outbox once and makes both checks on that copy, since a second take would find it
    // empty. A decline is exactly one FileEnd with this id and no status beside it.
    bool declined(std::uint32_t id) {
        const auto out = engine.take_outbox();
        return messages_of<proto::FileEnd>(out) == ends({proto::FileEnd{id}}) &&
               messages_of<proto::FileStatus>(out).empty();
    }
};

// Both limits are inclusive: the maximum itself is accepted and one byte more is declined.
// UINT64_MAX is there for the sums, because adding such a size to a running total would wrap to a
// small number.
TEST(TransferReceive, OfferLimitsBySizeAndKind) {
    struct Case {
        FileOfferKind kind;
        std::uint64_t size;
        bool accepted;
    };
    for (const Case c :
         {Case{FileOfferKind::InMemory, MEMORY_ITEM_MAX, true},
          Case{FileOfferKind::InMemory, MEMORY_ITEM_MAX + 1, false}, Case{FileOfferKind::File, FILE_MAX, true},
          Case{FileOfferKind::File, FILE_MAX + 1, false}, Case{FileOfferKind::File, UINT64_MAX, false},
          // Kinds the wire decoder refuses, handed to the engine past it: every kind other
          // than a file is held in memory, so each has the in-memory limit.
          Case{FileOfferKind{0}, MEMORY_ITEM_MAX, true}, Case{FileOfferKind{0}, MEMORY_ITEM_MAX + 1, false},
          Case{FileOfferKind{3}, MEMORY_ITEM_MAX, true}, Case{FileOfferKind{3}, MEMORY_ITEM_MAX + 1, false},
          Case{FileOfferKind{255}, MEMORY_ITEM_MAX + 1, false}, Case{FileOfferKind{255}, FILE_MAX, false}}) {
        SCOPED_TRACE(c.size);
        SCOPED_TRACE(static_cast<int>(c.kind));
        Receiver r;
        r.offer(9, c.size, 0, c.kind);
        if (c.accepted) {
            // Lowest missing 0, base 1 and no bits is how an accepted offer with nothing received
            // yet is answered. The base is the chunk after the missing one.
            EXPECT_EQ(r.statuses(), acks({proto::FileStatus{9, 0, 1, 0}}));
            ASSERT_EQ(r.sink.begins.size(), 1u);
            // The number of the kind passes through unchanged, even for values the enum does not
            // name: an offer of kind 3 begins in the sink as kind 3.
            EXPECT_EQ(r.sink.begins[0].kind, static_cast<TransferKind>(c.kind));
        } else {
            EXPECT_TRUE(r.declined(9));
            EXPECT_TRUE(r.sink.begins.empty());
            EXPECT_TRUE(r.engine.take_events().empty());  // a declined offer raises nothing here
        }
    }
}

TEST(TransferReceive, AtMostFourAtOnceAndAtMost8GiBTogether) {
    Receiver r;
    for (std::uint32_t id = 1; id <= 4; ++id) r.offer(id, 10 * CHUNK_SIZE);
    r.engine.take_outbox();
    // Ten bytes are far below the size limits, so the number of open transfers is the one thing
    // that can decline this offer.
    r.offer(5, 10);
    EXPECT_TRUE(r.declined(5));
    // Ending id 2 frees a slot. Id 5 is then accepted although it was declined a moment ago, so a
    // decline leaves no memory of the id behind.
    r.engine.handle_transfer_message(proto::FileEnd{2}, 1 * MS);
    r.offer(5, 10, 2 * MS);
    EXPECT_EQ(r.statuses(), acks({proto::FileStatus{5, 0, 1, 0}}));

    Receiver big;
    big.offer(1, FILE_MAX);
    // Together with the first offer this leaves exactly 10 chunks of room below 8 GiB. At most
    // three transfers are open here, so the limit of four plays no part, and the declined id 3
    // must not count towards the sum or id 4 would fail too.
    big.offer(2, FILE_MAX - 10 * CHUNK_SIZE);
    big.engine.take_outbox();
    big.offer(3, 10 * CHUNK_SIZE + 1);  // one byte over 8 GiB in all
    EXPECT_TRUE(big.declined(3));
    big.offer(4, 10 * CHUNK_SIZE);  // exactly 8 GiB
    EXPECT_EQ(big.statuses().size(), 1u);
}

// A begin the sink refuses later (the download store, on its disk thread, for a file that does
// not fit) declines the offer then, with the sink's reason for the log, and keeps nothing.
TEST(TransferReceive, ABeginRefusedLaterDeclinesWithTheSinksReason) {
    Receiver r;
    r.sink.later = true;
    r.sink.latency = 5 * MS;
    r.sink.refuse_begin = true;
    r.sink.refusal = "too little room: 300 MiB free";
    r.offer(16, 100 * CHUNK_SIZE, 0, FileOfferKind::File, "room.bin");
    // While the sink has not decided, neither an acceptance nor a decline may leave. An early
    // acceptance would start the device sending chunks for a file that may have no place.
    EXPECT_TRUE(r.engine.take_outbox().empty()) << "answered before the sink";
    EXPECT_TRUE(r.engine.take_declined().empty());
    // The sink has its own clock beside the engine's. It is moved to the end of the latency first,
    // so that the answer is there when the tick comes to collect it.
    r.sink.now = 5 * MS;
    r.engine.transfers_tick(5 * MS);
    EXPECT_TRUE(r.declined(16));
    // The record carries the name, kind and size of the original offer, so these have to be kept
    // while the sink's answer is awaited.
    EXPECT_EQ(r.engine.take_declined(),
              (std::vector<DeclinedOffer>{
                  {16, TransferKind::File, "room.bin", 100 * CHUNK_SIZE, "too little room: 300 MiB free"}}));
    EXPECT_TRUE(r.engine.incoming().empty());
    EXPECT_TRUE(r.engine.take_events().empty()) << "no transfer was ever shown for it";
}

// Each offer declined at once is recorded with its cleaned name, its size and the limit it
// passes.
TEST(TransferReceive, DeclinedOffersNameTheLimitTheyPass) {
    Receiver r;
    r.offer(1, FILE_MAX + 1, 0, FileOfferKind::File, "a/b.iso");
    r.offer(2, MEMORY_ITEM_MAX + 1, 0, FileOfferKind::InMemory, "Image.png");
    // Ids 3 and 4 fill the 8 GiB exactly, so the single byte of id 5 is already too much. Just two
    // transfers are open, which rules out the count as the reason.
    r.offer(3, FILE_MAX, 0);
    r.offer(4, FILE_MAX, 0);
    r.offer(5, 1, 0, FileOfferKind::File, "over.txt");
    // Both large transfers must end before the next group. Otherwise its offers would be declined
    // for the total size and never reach the limit of four.
    r.engine.handle_transfer_message(proto::FileEnd{3}, 1 * MS);
    r.engine.handle_transfer_message(proto::FileEnd{4}, 1 * MS);
    for (std::uint32_t id = 10; id < 14; ++id) r.offer(id, 5000, 2 * MS);
    r.offer(14, 5000, 2 * MS, FileOfferKind::File, "fifth.txt");
    // Clears the slots again, so that the last offer meets no limit of the engine and is stopped
    // by the sink alone.
    for (std::uint32_t id = 10; id < 14; ++id) r.engine.handle_transfer_message(proto::FileEnd{id}, 3 * MS);
    r.sink.refuse_begin = true;
    r.offer(15, 10, 4 * MS, FileOfferKind::File, "refused.txt");
    // The records come in the order of the offers. The accepted ids 3, 4 and 10 to 13 are absent,
    // and the slash in the first name has become a dash.
    const std::vector<DeclinedOffer> expected = {
        {1, TransferKind::File, "a-b.iso", FILE_MAX + 1, "larger than 4 GiB"},
        {2, TransferKind::Image, "Image.png", MEMORY_ITEM_MAX + 1, "larger than 64 MiB"},
        {5, TransferKind::File, "over.txt", 1, "more than 8 GiB at once"},
        {14, TransferKind::File, "fifth.txt", 5000, "more than 4 files at once"},
        {15, TransferKind::File, "refused.txt", 10, "refused by the downloads folder"},
    };
    EXPECT_EQ(r.engine.take_declined(), expected);
    EXPECT_TRUE(r.engine.take_declined().empty()) << "each is told once";
}

TEST(TransferReceive, AnEmptyOfferFinishesAtOnce) {
    Receiver r;
    r.offer(4, 0, 0, FileOfferKind::File, "empty.txt");
    // With zero chunks the lowest missing index, 0, equals the chunk count. The answer is
    // therefore the final form with base 0, not the acceptance with base 1, and the device has
    // nothing to send.
    EXPECT_EQ(r.statuses(), acks({proto::FileStatus{4, 0, 0, 0}}));
    const auto events = r.engine.take_events();
    // The usual sequence is kept for an empty file: one Progress at the start, one at the end,
    // then Received. A listener needs no special case for size 0.
    ASSERT_EQ(types_of(events), (std::vector<Type>{Type::Progress, Type::Progress, Type::Received}));
    EXPECT_EQ(events[0].bytes_done, 0u);
    EXPECT_EQ(events[0].size, 0u);
    EXPECT_EQ(events[2].name, "empty.txt");
    EXPECT_TRUE(events[2].incoming);
    EXPECT_FALSE(r.engine.has_transfers());
    // The sink is still asked to finish, although no byte was written; this is what makes the
    // empty file exist.
    EXPECT_EQ(r.sink.finished.count(4), 1u);
}

TEST(TransferReceive, RepeatedOffersAndLateMessagesOfCompletedIds) {
    Receiver r;
    r.offer(7, 3 * CHUNK_SIZE);
    // Chunk 1 arrives before chunk 0, so 0 stays the lowest missing one while something is already
    // held behind it.
    r.chunk(7, 1, 3 * CHUNK_SIZE, 1 * MS);
    r.engine.take_outbox();
    r.offer(7, 3 * CHUNK_SIZE, 2 * MS);  // repeated: the reply form, nothing else changes
    // The base is 1, one past the missing chunk, so bit 0 stands for chunk 1.
    EXPECT_EQ(r.statuses(), acks({proto::FileStatus{7, 0, 1, 0b1}}));
    EXPECT_EQ(r.sink.begins.size(), 1u);
    // The answer to the repeated offer reported chunk 1 too, so it no longer counts as
    // unacknowledged and does not cause another status on the next tick.
    EXPECT_EQ(r.engine.incoming().at(7).unacknowledged, 0u);

    r.chunk(7, 0, 3 * CHUNK_SIZE, 3 * MS);
    r.chunk(7, 2, 3 * CHUNK_SIZE, 3 * MS);
    // Two chunks went in but one status comes out, the final one: lowest missing 3 of 3 chunks.
    EXPECT_EQ(r.statuses(), acks({proto::FileStatus{7, 3, 0, 0}}));
    // The chunks came in the order 1, 0, 2. The content matches because each is stored at the
    // offset of its index, not appended.
    EXPECT_EQ(r.sink.finished.at(7), pattern(3 * CHUNK_SIZE));
    r.engine.take_events();
    // The offer and a chunk again, as a sender that missed the final acknowledgement sends.
    r.offer(7, 3 * CHUNK_SIZE, 4 * MS);
    r.chunk(7, 2, 3 * CHUNK_SIZE, 4 * MS);
    EXPECT_EQ(r.statuses(), (acks({{7, 3, 0, 0}, {7, 3, 0, 0}})));
    EXPECT_EQ(r.sink.begins.size(), 1u);
    EXPECT_TRUE(r.engine.take_events().empty());
}

// A sender that missed the final acknowledgement resends until its give-up time has passed
// without an answer: the id is answered as long, and as long again, after the last answer.
TEST(TransferReceive, ACompletedIdIsAnsweredUntil30sAfterItsLastAnswer) {
    Receiver r;
    // Empty offers complete on arrival, so 300 ids enter the memory at 1 s without ever holding
    // one of the four open slots.
    for (std::uint32_t id = 100; id < 400; ++id) r.offer(id, 0, 1 * SEC, FileOfferKind::File, "e.txt");
    r.engine.take_outbox();
    EXPECT_EQ(r.engine.completed_count(), 300u);
    // Far more than 64 later, the first is still answered; each answer counts from then.
    r.offer(100, 0, 20 * SEC, FileOfferKind::File, "e.txt");
    EXPECT_EQ(r.statuses(), acks({proto::FileStatus{100, 0, 0, 0}}));
    // The answer renews the id: 101 is now remembered until 61 s inclusive, which the offer at 61
    // s and 1 ns below depends on.
    r.chunk(101, 0, 0, 31 * SEC);  // exactly 30 s: still answered, as any late chunk
    EXPECT_EQ(r.statuses(), acks({proto::FileStatus{101, 0, 0, 0}}));
    EXPECT_EQ(r.sink.begins.size(), 300u);
    // More than 30 s after its last answer an id is forgotten: a new transfer.
    r.offer(102, 0, 31 * SEC + 1, FileOfferKind::File, "e.txt");
    EXPECT_EQ(r.sink.begins.size(), 301u);
    // The answer at 20 s moved the end for id 100 from 31 s to 50 s. Exactly 30 s is still within
    // the time, so the sink sees no new begin.
    r.offer(100, 0, 50 * SEC, FileOfferKind::File, "e.txt");  // 30 s after its answer at 20 s
    EXPECT_EQ(r.sink.begins.size(), 301u);
    r.offer(101, 0, 61 * SEC + 1, FileOfferKind::File, "e.txt");
    EXPECT_EQ(r.sink.begins.size(), 302u);
    // At 62 s id 100 (answered at 50 s) and id 101 (completed again just after 61 s) are still
    // within their 30 s.
    r.engine.transfers_tick(62 * SEC);
    EXPECT_LE(r.engine.completed_count(), 3u);  // the others expired, the memory with them
}

// A completed id answers only the device that completed it: another device's offer of the
// same id, name and size (a tablet after a phone) is a new transfer, while the phone, back
// again, still gets only the final acknowledgement for its own offer and chunk.
TEST(TransferReceive, ACompletedIdAnswersOnlyTheDeviceThatCompletedIt) {
    DeviceKey phone{}, tablet{};
    phone.fill(0x11);
    tablet.fill(0x22);
    Receiver r;
    const proto::FileOffer offer{5, FileOfferKind::File, 500, "same.bin"};
    // Runs one whole transfer of a single 500-byte chunk. The first check tells the two cases
    // apart: a new transfer answers with lowest missing 0 and base 1, a remembered one with 1 and
    // 0.
    const auto deliver = [&](TimeNs now) {
        r.engine.handle_transfer_message(offer, now);
        EXPECT_EQ(r.statuses(), acks({proto::FileStatus{5, 0, 1, 0}})) << "not a new transfer";
        r.chunk(5, 0, 500, now + 1 * MS);
        EXPECT_EQ(r.statuses(), acks({proto::FileStatus{5, 1, 0, 0}}));
    };
    r.engine.set_device(phone);
    deliver(0);
    // The reset ends open transfers but keeps the completed ids, and set_device then decides whose
    // ids later messages are compared with.
    r.engine.transfers_reset("the connection changed, try again");  // the tablet takes over
    r.engine.set_device(tablet);
    deliver(10 * MS);
    EXPECT_EQ(r.sink.begins.size(), 2u);
    // The same id has one entry for each device, so the tablet's completion did not replace the
    // phone's.
    EXPECT_TRUE(r.engine.remembers_completed(phone, 5));
    EXPECT_TRUE(r.engine.remembers_completed(tablet, 5));
    r.engine.transfers_reset("the connection changed, try again");  // the phone is back
    r.engine.set_device(phone);
    r.engine.handle_transfer_message(offer, 20 * MS);
    EXPECT_EQ(r.statuses(), acks({proto::FileStatus{5, 1, 0, 0}}));
    r.chunk(5, 0, 500, 21 * MS);
    EXPECT_EQ(r.statuses(), acks({proto::FileStatus{5, 1, 0, 0}}));
    EXPECT_EQ(r.sink.begins.size(), 2u) << "the phone's file stored again";
}

// An id alone does not identify an item. Kind, size and name must all match the completed offer
// for the final acknowledgement to be repeated, and each case changes exactly one of them.
TEST(TransferReceive, AnOfferOfOtherContentUnderACompletedIdIsANewTransfer) {
    struct Case {
        const char* what;
        proto::FileOffer again;
        bool repeated;
    };
    const proto::FileOffer first{7, FileOfferKind::File, 3 * CHUNK_SIZE, "a.txt"};
    const std::vector<Case> cases = {
        {"the same offer", first, true},
        {"another name", {7, FileOfferKind::File, 3 * CHUNK_SIZE, "b.txt"}, false},
        {"another size", {7, FileOfferKind::File, 3 * CHUNK_SIZE + 1, "a.txt"}, false},
        {"another kind", {7, FileOfferKind::InMemory, 3 * CHUNK_SIZE, "a.txt"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Receiver r;
        r.engine.handle_transfer_message(first, 0);
        for (std::uint32_t i = 0; i < 3; ++i) r.chunk(7, i, 3 * CHUNK_SIZE, 1 * MS);
        r.engine.take_outbox();
        r.engine.handle_transfer_message(c.again, 2 * MS);
        if (c.repeated) {
            EXPECT_EQ(r.statuses(), acks({proto::FileStatus{7, 3, 0, 0}}));
            EXPECT_EQ(r.sink.begins.size(), 1u);
        } else {
            EXPECT_EQ(r.statuses(), acks({proto::FileStatus{7, 0, 1, 0}}));
            EXPECT_EQ(r.sink.begins.size(), 2u);
            // Accepting the new item removes the old completion. Were it kept, a chunk of the new
            // file could be answered as if that file had already arrived.
            EXPECT_FALSE(r.engine.remembers_completed(7));
        }
    }
}

TEST(TransferReceive, PastTheMemoryOfCompletedIdsNewOffersAreDeclinedAndNoIdIsForgotten) {
    Receiver r;
    const auto max = static_cast<std::uint32_t>(COMPLETED_MAX);
    // Each empty offer completes at once and takes one place in the memory, so the memory fills up
    // while no transfer stays open.
    for (std::uint32_t id = 1; id <= max; ++id) r.offer(id, 0, 1 * SEC);
    r.engine.take_outbox();
    ASSERT_EQ(r.engine.completed_count(), COMPLETED_MAX);
    r.offer(max + 1, 0, 2 * SEC);
    EXPECT_TRUE(r.declined(max + 1));
    // An offer with content is declined up front as well, not after its bytes have arrived, since
    // its completion would need a place too.
    r.offer(max + 2, 5000, 2 * SEC);
    EXPECT_TRUE(r.declined(max + 2));
    r.offer(1, 0, 2 * SEC);  // the oldest is still answered
    EXPECT_EQ(r.statuses(), acks({proto::FileStatus{1, 0, 0, 0}}));
    // Once the memory has room again (its ids expired), offers are taken again.
    r.offer(max + 1, 0, 31 * SEC + 1);
    // The ids completed at 1 s ran out one nanosecond ago. Id 1 is still held, because it was
    // answered again at 2 s.
    EXPECT_EQ(r.statuses(), acks({proto::FileStatus{max + 1, 0, 0, 0}}));
    // The extra begin is the last offer. Neither the two declined offers nor the repeated id 1
    // reached the sink.
    EXPECT_EQ(r.sink.begins.size(), COMPLETED_MAX + 1);
}

TEST(TransferReceive, MalformedChunksAreIgnoredWithoutAnswer) {
    Receiver r;
    // This size makes three chunks of 1100, 1100 and 5 bytes, so the last one has a length of its
    // own to check.
    r.offer(3, 2 * CHUNK_SIZE + 5);
    r.engine.take_outbox();
    r.engine.take_events();
    struct Case {
        std::uint32_t index;
        std::size_t length;
    };
    // The cases are an index just past the end, the first chunk one byte short and one byte long,
    // the same for the last chunk, and the largest index, whose offset would wrap in 32 bits.
    for (const Case c : {Case{3, 5}, Case{0, 1099}, Case{0, 1101}, Case{2, 4}, Case{2, 6}, Case{0xFFFFFFFF, 5}}) {
        r.engine.handle_transfer_message(proto::FileChunk{3, c.index, Bytes(c.length, 1)}, 1 * MS);
        EXPECT_TRUE(r.engine.take_outbox().empty()) << c.index << " " << c.length;
    }
    EXPECT_EQ(r.sink.writes, 0);
    // A rejected chunk must not be marked as received either, or the correct one would later be
    // taken for a duplicate and its bytes would be missing.
    EXPECT_EQ(r.engine.incoming().at(3).received_count, 0u);
    r.engine.handle_transfer_message(proto::FileChunk{3, 2, Bytes(5, 1)}, 1 * MS);  // the right last chunk
    EXPECT_EQ(r.sink.writes, 1);
    // A chunk of an id never offered is ignored too.
    r.engine.handle_transfer_message(proto::FileChunk{4, 0, Bytes(5, 1)}, 1 * MS);
    EXPECT_TRUE(r.engine.take_outbox().empty());
}

TEST(TransferReceive, DuplicateChunkIsAcknowledgedAtOnceWithItsBlockOfBits) {
    Receiver r;
    const std::uint64_t size = 200 * CHUNK_SIZE;
    r.offer(1, size);
    // Chunks 0 to 2 put the lowest missing one at 3. The others are the first, an inner and the
    // last chunk of the block 64 to 127.
    for (std::uint32_t i : {0u, 1u, 2u, 64u, 70u, 127u}) r.chunk(1, i, size, 1 * MS);
    r.engine.take_outbox();
    r.chunk(1, 70, size, 2 * MS);
    // A chunk's own arrival is answered with the block of 64 it belongs to: 70 lies in the block
    // from 64, and bits 0, 6 and 63 are chunks 64, 70 and 127.
    EXPECT_EQ(r.statuses(), acks({proto::FileStatus{1, 3, 64, (1ull << 0) | (1ull << 6) | (1ull << 63)}}));
    // Six different chunks gave six writes, so the duplicate was acknowledged without being stored
    // again.
    EXPECT_EQ(r.sink.writes, 6);
}

TEST(TransferReceive, AcknowledgesEvery16NewChunksAndOnEveryTickWithUnacknowledgedOnes) {
    Receiver r;
    const std::uint64_t size = 100 * CHUNK_SIZE;
    r.offer(1, size);
    r.engine.take_outbox();
    for (std::uint32_t i = 0; i < 15; ++i) r.chunk(1, i, size, 1 * MS);
    EXPECT_TRUE(r.statuses().empty());
    r.chunk(1, 15, size, 1 * MS);
    EXPECT_EQ(r.statuses(), acks({proto::FileStatus{1, 16, 0, 0xFFFF}}));
    // Chunk 16 is left out, so 16 becomes the lowest missing one and 17 shows up as a separate
    // bit: 0x2FFFF is bits 0 to 15 and bit 17.
    r.chunk(1, 17, size, 2 * MS);
    r.engine.transfers_tick(2 * MS);  // one unacknowledged chunk: acknowledged before 16
    EXPECT_EQ(r.statuses(), acks({proto::FileStatus{1, 16, 0, 0x2FFFF}}));
    // Nothing new: the next one only after more than 100 ms, in the reply form.
    r.engine.transfers_tick(102 * MS);
    EXPECT_TRUE(r.statuses().empty());
    r.engine.transfers_tick(102 * MS + 1);
    // The reply form starts at 17, one past the missing chunk, so the chunk that was bit 17 before
    // is bit 0 now.
    EXPECT_EQ(r.statuses(), acks({proto::FileStatus{1, 16, 17, 0x1}}));
}

TEST(TransferReceive, ProgressEveryMoreThan200Ms) {
    Receiver r;
    const std::uint64_t size = 100 * CHUNK_SIZE;
    r.offer(1, size);
    r.engine.take_events();
    // The start's Progress at 0 is the last one raised, and exactly 200 ms later is not enough.
    // The chunk still counts: the next event shows 2200 bytes for both.
    r.chunk(1, 0, size, 200 * MS);
    EXPECT_TRUE(r.engine.take_events().empty());
    r.chunk(1, 1, size, 200 * MS + 1);
    const auto events = r.engine.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bytes_done, 2 * CHUNK_SIZE);
}

TEST(TransferReceive, InterruptedOnlyAfterMoreThan20sWithoutANewChunk) {
    Receiver r;
    const std::uint64_t size = 10 * CHUNK_SIZE;
    r.offer(1, size, 1 * SEC);
    r.chunk(1, 0, size, 2 * SEC);
    r.engine.take_events();
    // The 20 s run from the chunk at 2 s, not from the offer at 1 s, so at exactly 22 s the
    // transfer is still open.
    r.engine.transfers_tick(22 * SEC);
    EXPECT_TRUE(r.engine.has_transfers());
    r.engine.take_outbox();
    r.engine.transfers_tick(22 * SEC + 1);
    EXPECT_FALSE(r.engine.has_transfers());
    // The device is told with a FileEnd, so it can stop sending for an id that no longer exists
    // here.
    EXPECT_EQ(messages_of<proto::FileEnd>(r.engine.take_outbox()).size(), 1u);
    const auto events = r.engine.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error.kind, TransferErrorKind::Interrupted);
    EXPECT_EQ(r.sink.discards, std::vector<std::uint32_t>{1});
}

TEST(TransferReceive, SinkFailuresEndTheTransferWithTheirReasons) {
    struct Case {
        const char* what;
        std::function<void(RecordingSink&)> fault;
        TransferErrorKind error;
    };
    const std::vector<Case> cases = {
        {"refused write", [](RecordingSink& s) { s.refuse_write = true; }, TransferErrorKind::CouldNotWrite},
        {"refused finish", [](RecordingSink& s) { s.refuse_finish = true; }, TransferErrorKind::Incomplete},
        {"one byte short", [](RecordingSink& s) { s.report_size = 1099; }, TransferErrorKind::Incomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Receiver r;
        // 1100 bytes are a single chunk, so its arrival causes both the write and the finish, and
        // one call can trigger each fault. The fault is set after the offer so that the begin
        // succeeds.
        r.offer(5, 1100);
        r.engine.take_outbox();
        r.engine.take_events();
        c.fault(r.sink);
        r.chunk(5, 0, 1100, 1 * MS);
        EXPECT_EQ(messages_of<proto::FileEnd>(r.engine.take_outbox()), ends({proto::FileEnd{5}}));
        const auto events = r.engine.take_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, Type::Failed);
        EXPECT_EQ(events[0].error.kind, c.error);
        EXPECT_TRUE(events[0].incoming);
        EXPECT_EQ(r.sink.discards, std::vector<std::uint32_t>{5});
        EXPECT_FALSE(r.engine.has_transfers());
        // A failed transfer is not remembered as completed, so offering the same file again starts
        // over and does not get a false final acknowledgement.
        EXPECT_EQ(r.engine.completed_count(), 0u);
    }
}

TEST(TransferReceive, FileEndFromTheDeviceCancelsWithoutAnswer) {
    Receiver r;
    r.offer(5, 5000);
    r.engine.take_outbox();
    r.engine.take_events();
    // No FileEnd goes back, as the device ended the transfer itself. The partial file is still
    // discarded and the user is still told.
    r.engine.handle_transfer_message(proto::FileEnd{5}, 1 * MS);
    EXPECT_TRUE(r.engine.take_outbox().empty());
    const auto events = r.engine.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(transfer_error_text(events[0].error), "cancelled on the device");
    EXPECT_EQ(r.sink.discards, std::vector<std::uint32_t>{5});
}

TEST(TransferReceive, OfferedNamesAreCleanedBeforeTheSinkSeesThem) {
    Receiver r;
    r.offer(1, 10, 0, FileOfferKind::File, "../../etc/passwd");
    ASSERT_EQ(r.sink.begins.size(), 1u);
    // The slashes become dashes and the dots at the start are dropped. The inner ".." may stay,
    // because without a separator it is no step up in a path.
    EXPECT_EQ(r.sink.begins[0].name, "-..-etc-passwd");
    EXPECT_EQ(r.engine.take_events()[0].name, "-..-etc-passwd");
}

}  // namespace
}  // namespace sv::transfer
