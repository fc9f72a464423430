// The sending side of the engine, driven with scripted host times.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "support.hpp"

namespace sv::transfer {
namespace {

using namespace testing;
using Type = TransferEvent::Type;

// Plays the receiving device against the engine's outgoing half: a transfer is started, scripted
// statuses answer it, and ticks move its timers. The offer leaves at once, but chunks wait for the
// first status, which accepts it. From then on a status removes chunks from flight, may widen the
// window and lets more chunks out, while ticks handle resends, losses and giving up. Tests read
// the window, the chunks in flight and those waiting for a resend straight from the engine's
// record, which exists just while the transfer is open. The shared reader log shows whether the
// source was closed.
struct Sender {
    RecordingSink sink;
    TransferEngine engine{sink, 0};  // r = 0: the first id is 2
    // Shared with the reader, which the engine owns, so the number of closes can still be read
    // after the transfer and its reader are gone.
    std::shared_ptr<ReaderLog> log = std::make_shared<ReaderLog>();

    std::uint32_t start(std::size_t size, TimeNs now = 0, std::string name = "a.bin") {
        return engine.start_outgoing_transfer(std::make_unique<PatternReader>(size, log), size, std::move(name),
                                              TransferKind::File, now);
    }
    void status(std::uint32_t id, std::uint32_t next, std::uint32_t base, std::uint64_t bits, TimeNs now) {
        engine.handle_transfer_message(proto::FileStatus{id, next, base, bits}, now);
    }
    // Empties the whole outbox, so offers and ends queued with the chunks are dropped. Tests that
    // need both take the outbox themselves and filter it twice.
    std::vector<proto::FileChunk> chunks() { return messages_of<proto::FileChunk>(engine.take_outbox()); }
    // Throws for a transfer that has ended, because at finds no entry; has_transfers is the check
    // to use then.
    const OutgoingTransfer& record(std::uint32_t id) { return engine.outgoing().at(id); }
};

TEST(TransferSend, IdsAreConsecutiveFromTheRandomBaseAndOffersLeaveInOrder) {
    Sender s;
    const std::uint32_t a = s.start(10, 0, "one");
    const std::uint32_t b = s.start(20, 0, "two");
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(b, 3u);
    const auto out = s.engine.take_outbox();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::get<proto::FileOffer>(out[0]), (proto::FileOffer{2, proto::FileOfferKind::File, 10, "one"}));
    EXPECT_EQ(std::get<proto::FileOffer>(out[1]), (proto::FileOffer{3, proto::FileOfferKind::File, 20, "two"}));
    const auto events = s.engine.take_events();
    ASSERT_EQ(events.size(), 2u);
    // The first Progress is raised at the start, before the device has answered, with 0 of 10
    // bytes done.
    EXPECT_EQ(events[0], (TransferEvent{Type::Progress, 2, TransferKind::File, false, "one", 0, 10, {}}));

    // The base is taken modulo 2^31 - 1, and ids wrap at 2^32.
    RecordingSink sink;
    // 4294967295 is 2 * 2147483647 + 1, so the remainder is 1 and the base is 2. Adding 1 keeps
    // the base from being 0.
    EXPECT_EQ(TransferEngine(sink, 0xFFFFFFFFu).last_outgoing_id(), 0xFFFFFFFFu % 2147483647u + 1);
    // The largest remainder gives the largest base, 2^31 - 1.
    TransferEngine high(sink, 2147483646u);
    EXPECT_EQ(high.last_outgoing_id(), 2147483647u);
}

TEST(TransferSend, ChunkCountsAndTheLastChunksLength) {
    struct Case {
        std::size_t size;
        std::size_t chunks;
        std::size_t last_length;
    };
    // The sizes lie on both sides of a chunk boundary. For 5000 bytes four full chunks take 4400,
    // which leaves 600 for the fifth; 2200 divides evenly and must not produce an empty third
    // chunk.
    for (const Case c :
         {Case{1, 1, 1}, Case{1100, 1, 1100}, Case{1101, 2, 1}, Case{2200, 2, 1100}, Case{5000, 5, 600}}) {
        SCOPED_TRACE(c.size);
        Sender s;
        const auto id = s.start(c.size);
        s.engine.take_outbox();
        s.status(id, 0, 1, 0, 10 * MS);  // the acceptance
        const auto chunks = s.chunks();
        // All of these files fit in the first window of 64 chunks, so one status is enough to
        // bring out every chunk.
        ASSERT_EQ(chunks.size(), c.chunks);
        EXPECT_EQ(chunks.back().data.size(), c.last_length);
        const Bytes all = pattern(c.size);
        for (const auto& ch : chunks) {
            const std::size_t offset = ch.chunk_index * CHUNK_SIZE;
            // Compares with the pattern at index * 1100, which catches a chunk that has the right
            // length but comes from the wrong place.
            EXPECT_TRUE(std::equal(ch.data.begin(), ch.data.end(), all.begin() + static_cast<std::ptrdiff_t>(offset)));
        }
    }
}

TEST(TransferSend, AnEmptyFileCompletesAtItsFirstStatusWithoutAChunk) {
    Sender s;
    const auto id = s.start(0);
    s.engine.take_events();
    s.engine.take_outbox();
    // The same status that accepts other files completes this one: lowest missing 0 already equals
    // its chunk count of 0.
    s.status(id, 0, 1, 0, 5 * MS);
    EXPECT_TRUE(s.engine.take_outbox().empty());
    const auto events = s.engine.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (TransferEvent{Type::Progress, id, TransferKind::File, false, "a.bin", 0, 0, {}}));
    EXPECT_EQ(events[1].type, Type::Sent);
    EXPECT_EQ(events[1].name, "a.bin");
    EXPECT_FALSE(s.engine.has_transfers());
    // The reader is closed exactly once even though nothing was read from it.
    EXPECT_EQ(s.log->closes, 1);
}

TEST(TransferSend, OfferIsResentAfterMoreThan250MsAndGivenUpAfterMoreThan15s) {
    Sender s;
    const auto id = s.start(100, 1 * SEC);
    s.engine.take_outbox();
    s.engine.take_events();
    // Counted from the start at 1 s, the offer goes again at 251 ms. The next 250 ms run from
    // there, so 501 ms is still too early and 502 ms is not.
    struct Step {
        TimeNs at;
        bool offer;
    };
    // Exactly 250 ms is not enough; the next resend counts from the last one.
    for (const Step step : {Step{1 * SEC + 250 * MS, false}, Step{1 * SEC + 251 * MS, true},
                            Step{1 * SEC + 501 * MS, false}, Step{1 * SEC + 502 * MS, true}}) {
        s.engine.transfers_tick(step.at);
        EXPECT_EQ(messages_of<proto::FileOffer>(s.engine.take_outbox()).size(), step.offer ? 1u : 0u) << step.at;
    }
    // The 15 s count from the start and the resends do not extend them, otherwise an absent device
    // would be offered the file forever.
    s.engine.transfers_tick(16 * SEC);  // exactly 15 s after the start
    s.engine.take_outbox();
    EXPECT_TRUE(s.engine.has_transfers());
    EXPECT_TRUE(s.engine.take_events().empty());
    s.engine.transfers_tick(16 * SEC + 1);
    const auto out = s.engine.take_outbox();
    // A FileEnd goes out even though the device never answered, since it may have seen the offer
    // while its answer was lost.
    EXPECT_EQ(messages_of<proto::FileEnd>(out), ends({proto::FileEnd{id}}));
    const auto events = s.engine.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, Type::Failed);
    EXPECT_EQ(events[0].error.kind, TransferErrorKind::NoAnswer);
    EXPECT_FALSE(s.engine.has_transfers());
    EXPECT_EQ(s.log->closes, 1);
}

TEST(TransferSend, AcceptedTransferGivesUpAfterMoreThan15sWithoutStatus) {
    Sender s;
    const auto id = s.start(100 * CHUNK_SIZE);
    s.status(id, 0, 1, 0, 1 * SEC);
    s.engine.take_outbox();
    s.engine.take_events();
    // The limit runs from the last status, at 1 s, not from the start at 0; otherwise the transfer
    // would already be over here.
    s.engine.transfers_tick(16 * SEC);
    EXPECT_TRUE(s.engine.has_transfers());
    // The tick at exactly 15 s may have queued resends and progress. They are dropped so that the
    // checks below see only the end.
    s.engine.take_outbox();
    s.engine.take_events();
    s.engine.transfers_tick(16 * SEC + 1);
    EXPECT_FALSE(s.engine.has_transfers());
    EXPECT_EQ(messages_of<proto::FileEnd>(s.engine.take_outbox()).size(), 1u);
    EXPECT_EQ(types_of(s.engine.take_events()), std::vector<Type>{Type::Failed});
}

TEST(TransferSend, WindowStartsAt64GrowsPerAckedChunkOnceAndStaysWithinItsBounds) {
    Sender s;
    const auto id = s.start(100'000 * CHUNK_SIZE);
    s.status(id, 0, 1, 0, 0);
    EXPECT_EQ(s.chunks().size(), 64u);
    // Chunk 0 twice (bitmap, then cumulative): the window grows once, to 65, and two more go.
    s.status(id, 0, 0, 1, 1 * MS);
    EXPECT_DOUBLE_EQ(s.record(id).window, 65.0);
    s.status(id, 1, 0, 1, 2 * MS);
    // The second status covers chunk 0 again through its lowest missing index of 1. A chunk that
    // has already left flight adds nothing to the window.
    EXPECT_DOUBLE_EQ(s.record(id).window, 65.0);
    EXPECT_EQ(s.chunks().size(), 2u);  // budget 65 - 63 in flight

    // Acknowledge everything in flight, round after round: linear growth to 512, then
    // 512 / window per chunk, never past 2048.
    for (int round = 0; round < 40 && s.record(id).window < WINDOW_MAX; ++round) {
        // Naming the next unsent chunk as the lowest missing one acknowledges everything in
        // flight. The first round covers 65 chunks and takes the window from 65 to 130, the second
        // to 260.
        s.status(id, s.record(id).next_chunk, 0, 0, (3 + round) * MS);
        s.engine.take_outbox();
        ASSERT_LE(s.record(id).window, WINDOW_MAX);
    }
    EXPECT_DOUBLE_EQ(s.record(id).window, WINDOW_MAX);
    s.status(id, s.record(id).next_chunk, 0, 0, 50 * MS);
    EXPECT_DOUBLE_EQ(s.record(id).window, WINDOW_MAX);
    // All chunks in flight were acknowledged at 50 ms, so the whole window is free and 2048 new
    // chunks leave with the same send time.
    EXPECT_EQ(s.chunks().size(), 2048u);

    // Every chunk in flight times out: the window halves to 1024 and, nothing being in
    // flight any more, 1024 of them go again at once.
    s.engine.transfers_tick(500 * MS);
    // At 500 ms these chunks are 450 ms old and all count as lost in the same tick. That is one
    // loss for the window, which halves once and not once per chunk.
    EXPECT_DOUBLE_EQ(s.record(id).window, 1024.0);
    EXPECT_EQ(s.chunks().size(), 1024u);
    // Of the 2048 lost chunks 1024 fit the new window, and the rest wait here for room.
    EXPECT_EQ(s.record(id).retransmit.size(), 1024u);
}

TEST(TransferSend, AHalvingWith2048InFlightSendsNothing) {
    Sender s;
    const auto id = s.start(100'000 * CHUNK_SIZE);
    s.status(id, 0, 1, 0, 0);
    for (int round = 0; round < 40 && s.record(id).window < WINDOW_MAX; ++round)
        s.status(id, s.record(id).next_chunk, 0, 0, 1 * MS);
    const TimeNs t1 = 10 * MS;
    // Everything sent so far is acknowledged, so the 2048 chunks now in flight all left at t1 and
    // have the same age later.
    s.status(id, s.record(id).next_chunk, 0, 0, t1);
    s.engine.take_outbox();
    ASSERT_EQ(s.record(id).in_flight.size(), 2048u);
    // All but the lowest chunk in flight are acknowledged 50 ms later (too soon for an
    // early resend): 2047 new ones leave, the window stays at 2048.
    const std::uint32_t lowest = s.record(id).cumulative_point;
    const TimeNs t2 = t1 + 50 * MS;
    // Acknowledges 2047 chunks in blocks of 64 bits: 31 full blocks make 1984, and the last has
    // 63. The lowest chunk is named as missing each time, so the cumulative point does not move.
    for (std::uint32_t base = lowest + 1; base < lowest + 2048; base += 64) {
        const std::uint32_t n = std::min<std::uint32_t>(64, lowest + 2048 - base);
        // A full block needs its own case, because shifting a 64-bit value by 64 is undefined.
        s.status(id, lowest, base, n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1, t2);
    }
    s.engine.take_outbox();
    // The 2047 acknowledged chunks were replaced by as many new ones, sent at t2, and the lowest
    // is the only one left from t1.
    ASSERT_EQ(s.record(id).in_flight.size(), 2048u);
    ASSERT_DOUBLE_EQ(s.record(id).window, WINDOW_MAX);
    // Only the lowest one times out: the window halves to 1024 with 2047 still in flight.
    s.engine.transfers_tick(t1 + 200 * MS + 1);
    // The lowest chunk is now 200 ms and 1 ns old, while the others left 50 ms later and have not
    // timed out.
    EXPECT_DOUBLE_EQ(s.record(id).window, 1024.0);
    EXPECT_EQ(s.record(id).in_flight.size(), 2047u);
    // With 2047 in flight and a window of 1024 there is no room, not even for the resend. It stays
    // in the set until acknowledgements bring the number in flight below the window.
    EXPECT_TRUE(s.chunks().empty());
    EXPECT_EQ(s.record(id).retransmit, std::set<std::uint32_t>{lowest});
}

TEST(TransferSend, WindowIsNeverHalvedBelow16) {
    Sender s;
    const auto id = s.start(1000 * CHUNK_SIZE);
    s.status(id, 0, 1, 0, 0);
    s.engine.take_outbox();
    TimeNs t = 0;
    // The first two losses take the window from 64 to 32 and then to 16; the remaining six must
    // leave it there. Each tick comes 201 ms after the status, so the losses are also far enough
    // apart to count separately.
    for (int loss = 0; loss < 8; ++loss) {
        t += 1 * SEC;
        s.status(id, 0, 0, 0, t);  // keeps the transfer heard, acknowledges nothing
        t += 201 * MS;
        s.engine.transfers_tick(t);
        s.engine.take_outbox();
    }
    EXPECT_DOUBLE_EQ(s.record(id).window, WINDOW_MIN);
}

TEST(TransferSend, TimersWithARoundTripTimeOfZero) {
    Sender s;
    s.engine.set_round_trip_time(0);
    const auto id = s.start(1000 * CHUNK_SIZE);
    s.status(id, 0, 1, 0, 0);             // 64 chunks at 0
    s.status(id, 1, 0, 0, 100 * MS);      // chunk 0: two more at 100 ms
    s.status(id, 2, 0, 0, 100 * MS + 1);  // chunk 1: two more at 100 ms + 1
    s.engine.take_outbox();
    // Retransmission timeout 200 ms, strictly.
    s.engine.transfers_tick(200 * MS);
    // Two acknowledged chunks raised the window from 64 to 66. In flight are 62 chunks from time
    // 0, two from 100 ms and two sent one nanosecond later.
    EXPECT_DOUBLE_EQ(s.record(id).window, 66.0);
    EXPECT_TRUE(s.chunks().empty());
    s.engine.transfers_tick(200 * MS + 1);
    // Only the 62 chunks from time 0 are older than 200 ms. They count as one loss, so 66 becomes
    // 33.
    EXPECT_DOUBLE_EQ(s.record(id).window, 33.0);
    EXPECT_EQ(s.chunks().size(), 29u);  // 33 minus the 4 still in flight
    // Halving spacing 100 ms: the loss of the chunks of 100 ms does not halve again, the
    // loss of those of 100 ms + 1, one nanosecond later, does.
    s.engine.transfers_tick(300 * MS + 1);
    // The last halving was exactly 100 ms ago, and the spacing too must be exceeded and not merely
    // reached.
    EXPECT_DOUBLE_EQ(s.record(id).window, 33.0);
    s.engine.transfers_tick(300 * MS + 2);
    EXPECT_DOUBLE_EQ(s.record(id).window, 16.5);
    s.engine.take_outbox();

    // Early retransmission applies to chunk N as soon as it was in flight any time at all.
    Sender e;
    e.engine.set_round_trip_time(0);
    const auto id2 = e.start(10 * CHUNK_SIZE);
    e.status(id2, 0, 1, 0, 5 * MS);
    e.engine.take_outbox();
    e.status(id2, 0, 0, 0b10, 5 * MS);  // no time has passed: chunk 0 is not resent
    EXPECT_TRUE(e.chunks().empty());
    e.status(id2, 0, 0, 0b100, 5 * MS + 1);
    const auto resent = e.chunks();
    ASSERT_EQ(resent.size(), 1u);
    // Chunks 3 to 9 are unacknowledged too, but nothing above them has arrived, so there is no
    // sign that they were lost.
    EXPECT_EQ(resent[0].chunk_index, 0u);
}

TEST(TransferSend, EarlyRetransmissionWaitsMoreThan1Point5RoundTrips) {
    Sender s;  // 50 ms: 75 ms
    const auto id = s.start(10 * CHUNK_SIZE);
    s.status(id, 0, 1, 0, 0);
    s.engine.take_outbox();
    // The chunks left at 0, so chunk 0 is exactly 75 ms old here. Chunk 1 arriving first hints at
    // a loss, but the age must be more than 1.5 times the round trip, as it could simply have been
    // overtaken.
    s.status(id, 0, 0, 0b10, 75 * MS);
    EXPECT_TRUE(s.chunks().empty());
    s.status(id, 0, 0, 0b100, 75 * MS + 1);
    const auto resent = s.chunks();
    ASSERT_EQ(resent.size(), 1u);
    // One resend, for the chunk the status names as missing. The ones above it are left to the
    // timeout.
    EXPECT_EQ(resent[0].chunk_index, 0u);
}

TEST(TransferSend, StatusBitsBeyondTheEndAndALargeNextMissingAreClamped) {
    Sender s;
    const auto id = s.start(3 * CHUNK_SIZE);
    s.status(id, 0, 1, 0, 0);
    s.engine.take_outbox();
    s.status(id, 0, 2, ~std::uint64_t{0}, 1 * MS);  // names chunk 2 and 62 chunks that do not exist
    EXPECT_EQ(s.record(id).acknowledged_count, 1u);
    s.status(id, 0, 0xFFFFFFF0u, ~std::uint64_t{0}, 2 * MS);  // base + k past 2^32, no wrap
    // The base plus 16 would be 2^32. Wrapped to 32 bits, bits 16 to 18 would name chunks 0 to 2,
    // and the transfer would complete without the device having them.
    EXPECT_EQ(s.record(id).acknowledged_count, 1u);
    s.engine.take_events();
    // The index is cut to the chunk count of 3, so this acknowledges the two chunks still open and
    // completes the transfer with 3300 bytes, not with a number beyond the file.
    s.status(id, 1'000'000, 0, 0, 3 * MS);
    EXPECT_FALSE(s.engine.has_transfers());
    const auto events = s.engine.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].bytes_done, 3 * CHUNK_SIZE);
    EXPECT_EQ(events[1].type, Type::Sent);
}

TEST(TransferSend, AShortOrFailedReadFailsTheTransferAndTellsTheDevice) {
    Sender s;
    auto reader = std::make_unique<BytesReader>(pattern(5 * CHUNK_SIZE), s.log);
    // Reads succeed for chunks 0 to 2 and fail from byte 3300 on, so the failure comes in the
    // middle of sending one window.
    reader->fail_from = 3 * CHUNK_SIZE;
    const auto id = s.engine.start_outgoing_transfer(std::move(reader), 5 * CHUNK_SIZE, "x", TransferKind::File, 0);
    s.engine.take_events();
    s.status(id, 0, 1, 0, 0);
    const auto out = s.engine.take_outbox();
    // The chunks read before the failure stay in the outbox, and the FileEnd tells the device to
    // give up the partial file.
    EXPECT_EQ(messages_of<proto::FileChunk>(out).size(), 3u);
    EXPECT_EQ(messages_of<proto::FileEnd>(out), ends({proto::FileEnd{id}}));
    const auto events = s.engine.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error.kind, TransferErrorKind::FileChanged);
    EXPECT_EQ(transfer_error_text(events[0].error), "the file changed while sending");
    EXPECT_FALSE(s.engine.has_transfers());
    EXPECT_EQ(s.log->closes, 1);

    // A reader whose file is one byte short of the size it was offered with.
    Sender t;
    // The only chunk needs 1100 bytes and the reader has 1099. The transfer fails instead of
    // sending a shorter chunk, which the receiving side would ignore for its length.
    const auto id2 = t.engine.start_outgoing_transfer(std::make_unique<BytesReader>(pattern(1099)), 1100, "y",
                                                      TransferKind::File, 0);
    t.status(id2, 0, 1, 0, 0);
    EXPECT_EQ(messages_of<proto::FileEnd>(t.engine.take_outbox()).size(), 1u);
    // The start's Progress was not drained here, so the failure is the last event and not the only
    // one.
    EXPECT_EQ(t.engine.take_events().back().error.kind, TransferErrorKind::FileChanged);
}

TEST(TransferSend, FileEndFromTheDeviceDeclinesWithoutAnswerAndEndsOnlyTheOutgoingOne) {
    Sender s;
    const auto id = s.start(10);
    // An incoming transfer with the same id.
    s.engine.handle_transfer_message(proto::FileOffer{id, proto::FileOfferKind::File, 5000, "in"}, 0);
    // The two directions number their transfers independently, so one id can be open in both. A
    // FileEnd carries no direction, and the outgoing transfer is the one it ends.
    ASSERT_EQ(s.engine.incoming().size(), 1u);
    s.engine.take_outbox();
    s.engine.take_events();
    s.engine.handle_transfer_message(proto::FileEnd{id}, 1 * MS);
    EXPECT_TRUE(s.engine.take_outbox().empty());
    const auto events = s.engine.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].incoming);
    EXPECT_EQ(events[0].error.kind, TransferErrorKind::DeclinedByDevice);
    EXPECT_TRUE(s.engine.outgoing().empty());
    EXPECT_EQ(s.engine.incoming().size(), 1u);
    // A status or end for an id nobody has changes nothing.
    s.status(999, 1, 0, 1, 2 * MS);
    // The device can still send messages for a transfer that has just ended here, so unknown ids
    // are dropped without a reply or an event.
    s.engine.handle_transfer_message(proto::FileEnd{999}, 2 * MS);
    EXPECT_TRUE(s.engine.take_outbox().empty());
    EXPECT_TRUE(s.engine.take_events().empty());
}

TEST(TransferSend, AbortWithAReasonSendsFileEndAndOneFailed) {
    Sender s;
    const auto id = s.start(10 * CHUNK_SIZE);
    s.engine.take_outbox();
    s.engine.take_events();
    // True means that an open transfer was ended. The given text goes into the event for the user,
    // while the device gets a plain FileEnd without a reason.
    EXPECT_TRUE(s.engine.abort_outgoing_transfer(id, TransferError::free_text("clipboard changed")));
    EXPECT_EQ(messages_of<proto::FileEnd>(s.engine.take_outbox()), ends({proto::FileEnd{id}}));
    const auto events = s.engine.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, Type::Failed);
    EXPECT_EQ(transfer_error_text(events[0].error), "clipboard changed");
    EXPECT_EQ(s.log->closes, 1);
    // The id is already gone, so the second call returns false and raises no second Failed; a
    // caller may abort without checking first.
    EXPECT_FALSE(s.engine.abort_outgoing_transfer(id, TransferError::free_text("again")));
    EXPECT_TRUE(s.engine.take_events().empty());
}

TEST(TransferSend, ProgressEveryMoreThan200MsOfTicks) {
    Sender s;
    const auto id = s.start(100 * CHUNK_SIZE);
    s.status(id, 0, 1, 0, 0);
    // Ten chunks are acknowledged at 1 ms, but that is too soon for a new event; the amount waits
    // until a tick finds the interval over.
    s.status(id, 10, 0, 0, 1 * MS);
    s.engine.take_events();
    s.engine.transfers_tick(200 * MS);
    EXPECT_TRUE(s.engine.take_events().empty());
    // Repeats the earlier status and acknowledges nothing new, so the single event below comes
    // with the tick and shows the same 10 chunks.
    s.status(id, 10, 0, 0, 200 * MS);
    s.engine.transfers_tick(200 * MS + 1);
    const auto events = s.engine.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bytes_done, 10 * CHUNK_SIZE);
    EXPECT_EQ(events[0].size, 100 * CHUNK_SIZE);
}

TEST(TransferSend, OfferNameIsCutTo600BytesWhereACharacterStarts) {
    Sender s;
    std::string name = std::string(599, 'a') + "\xC3\xA9" + "tail";  // é straddles byte 600
    s.start(1, 0, name);
    const auto offers = messages_of<proto::FileOffer>(s.engine.take_outbox());
    ASSERT_EQ(offers.size(), 1u);
    // The character takes the bytes at offsets 599 and 600, so a cut after 600 bytes would keep
    // half of it and leave invalid UTF-8. The cut moves back to where the character starts.
    EXPECT_EQ(offers[0].name, std::string(599, 'a'));
    // The round trip through the codec keeps it intact.
    const auto decoded = proto::decode_message(proto::encode_message(offers[0]));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<proto::FileOffer>(*decoded).name, std::string(599, 'a'));
    EXPECT_EQ(s.engine.take_events()[0].name, name);  // the user sees the whole name
}

TEST(TransferReset, FailsEveryTransferWithTheReasonSendsNothingAndKeepsCompletedIds) {
    Sender s;
    const auto out_id = s.start(10 * CHUNK_SIZE);
    // One incoming transfer stays open, and the empty one after it completes at once. The reset
    // thus meets an outgoing, an incoming and a completed id together.
    s.engine.handle_transfer_message(proto::FileOffer{77, proto::FileOfferKind::File, 3000, "in.txt"}, 0);
    s.engine.handle_transfer_message(proto::FileOffer{78, proto::FileOfferKind::File, 0, "done.txt"}, 0);
    ASSERT_EQ(s.engine.completed_count(), 1u);
    s.engine.take_outbox();
    s.engine.take_events();
    s.engine.transfers_reset("the client disconnected");
    // No FileEnd is queued for either transfer, because the device it would go to is no longer
    // connected.
    EXPECT_TRUE(s.engine.take_outbox().empty());
    const auto events = s.engine.take_events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.type, Type::Failed);
        EXPECT_EQ(transfer_error_text(e.error), "the client disconnected");
        EXPECT_EQ(e.incoming, e.transfer_id == 77);
    }
    // Only the unfinished file is discarded. Id 78 had already been finished in the sink and must
    // survive the reset.
    EXPECT_EQ(s.sink.discards, std::vector<std::uint32_t>{77});
    EXPECT_EQ(s.log->closes, 1);
    EXPECT_FALSE(s.engine.has_transfers());
    (void)out_id;
    // The device that reconnects and offers id 78 again is answered that it arrived...
    s.engine.handle_transfer_message(proto::FileOffer{78, proto::FileOfferKind::File, 0, "done.txt"}, 1 * SEC);
    EXPECT_EQ(messages_of<proto::FileStatus>(s.engine.take_outbox()), acks({proto::FileStatus{78, 0, 0, 0}}));
    EXPECT_EQ(s.sink.begins.size(), 2u);
    // ...while another item under that id is a new transfer.
    s.engine.handle_transfer_message(proto::FileOffer{78, proto::FileOfferKind::File, 5, "new.txt"}, 1 * SEC);
    // The name and size differ from the completed item, so the engine accepts it and waits for its
    // chunk.
    EXPECT_EQ(messages_of<proto::FileStatus>(s.engine.take_outbox()), acks({proto::FileStatus{78, 0, 1, 0}}));
}

// A reader that reads ahead on its own thread says when a chunk's bytes are not there yet.
class LateReader final : public FileReader {
public:
    explicit LateReader(Bytes bytes) : bytes_(std::move(bytes)) {}
    // Notes each question before answering it, so a test can see how far the engine looked ahead
    // and where it stopped.
    bool ready(std::uint64_t offset, std::size_t length) override {
        asked.emplace_back(offset, length);
        return is_ready(offset, length);
    }
    // Asks is_ready directly, so reads do not appear in the list of questions. Returning false
    // counts as a failed read and fails the transfer, which makes a read that comes too early
    // visible to the test.
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (!is_ready(offset, out.size())) return false;  // never asked before it is ready
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return true;
    }
    void close() override {}
    // Has to be set before the transfer is accepted, since calling an empty std::function throws.
    // Tests replace it while the transfer runs to make bytes available or take them away.
    std::function<bool(std::uint64_t, std::size_t)> is_ready;
    std::vector<std::pair<std::uint64_t, std::size_t>> asked;

private:
    Bytes bytes_;
};

TEST(TransferSend, ChunksWhoseBytesAreNotReadYetWaitForALaterPumpInTheirOrder) {
    RecordingSink sink;
    TransferEngine engine{sink, 0};
    const Bytes data = pattern(100 * CHUNK_SIZE);
    auto owned = std::make_unique<LateReader>(data);
    // Taken before the reader moves into the engine, so the test can still steer it. The reference
    // holds as long as the engine keeps the transfer open.
    LateReader& reader = *owned;
    // Chunks 0 to 9 are read, and part of 10.
    reader.is_ready = [](std::uint64_t offset, std::size_t length) { return offset + length <= 10 * CHUNK_SIZE + 500; };
    const auto id = engine.start_outgoing_transfer(std::move(owned), data.size(), "late.bin", TransferKind::File, 0);
    engine.take_outbox();
    engine.handle_transfer_message(proto::FileStatus{id, 0, 1, 0}, 10 * MS);
    auto chunks = messages_of<proto::FileChunk>(engine.take_outbox());
    // Chunk 10 needs the bytes from 11000 to 12100, but they are there only up to 11500. It is
    // held back whole, since a part of a chunk has no valid form on the wire.
    ASSERT_EQ(chunks.size(), 10u);
    // The last question was about chunk 10. The engine stops at the first chunk that is not ready
    // and does not skip ahead to later ones.
    EXPECT_EQ(reader.asked.back(), (std::pair<std::uint64_t, std::size_t>{10 * CHUNK_SIZE, CHUNK_SIZE}));
    EXPECT_EQ(engine.outgoing().at(id).next_chunk, 10u);
    EXPECT_EQ(engine.take_events().size(), 1u) << "only the start's Progress: nothing failed";
    engine.transfers_tick(20 * MS);
    EXPECT_TRUE(messages_of<proto::FileChunk>(engine.take_outbox()).empty());
    // Chunk 3 was lost and is to go again, while its bytes are no longer at hand: it waits,
    // and the new chunks after it.
    reader.is_ready = [](std::uint64_t offset, std::size_t) { return offset >= 4 * CHUNK_SIZE; };
    engine.handle_transfer_message(proto::FileStatus{id, 3, 4, 0x3F}, 300 * MS);  // 0-2 and 4-9 arrived
    EXPECT_TRUE(messages_of<proto::FileChunk>(engine.take_outbox()).empty());
    // Chunk 10 is ready under the new rule, yet nothing was sent: a resend that has to wait also
    // holds back the new chunks behind it, which keeps the order.
    EXPECT_EQ(engine.outgoing().at(id).retransmit, std::set<std::uint32_t>{3});
    EXPECT_EQ(engine.outgoing().at(id).next_chunk, 10u);
    reader.is_ready = [](std::uint64_t, std::size_t) { return true; };
    engine.transfers_tick(310 * MS);
    chunks = messages_of<proto::FileChunk>(engine.take_outbox());
    // The window has room for more than these two, so just the order of the first two is fixed
    // here.
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].chunk_index, 3u) << "the resend first";
    EXPECT_EQ(chunks[1].chunk_index, 10u);
    EXPECT_TRUE(chunks[1].data == Bytes(data.begin() + 10 * CHUNK_SIZE, data.begin() + 11 * CHUNK_SIZE));
    EXPECT_TRUE(engine.outgoing().at(id).retransmit.empty());
}

TEST(TransferDue, AbsentIsDueTheFutureIsNoTimeAndEqualityIsNotEnough) {
    EXPECT_TRUE(transfer_due(0, std::nullopt, 200 * MS));
    // The last time lies one second ahead, so no time counts as passed. With an interval of 0 that
    // is still not due, because 0 is not more than 0.
    EXPECT_FALSE(transfer_due(5 * SEC, 6 * SEC, 0));
    EXPECT_FALSE(transfer_due(1 * SEC + 200 * MS, 1 * SEC, 200 * MS));
    EXPECT_TRUE(transfer_due(1 * SEC + 200 * MS + 1, 1 * SEC, 200 * MS));
}

}  // namespace
}  // namespace sv::transfer
