// The receiving side over a sink that begins and finishes later, as the download store does on
// its disk thread, and one that is full for a while: what is answered before the outcome,
// what after, and that no acknowledgement ever covers every chunk before the item is in place.
#include <gtest/gtest.h>

#include <algorithm>

#include "support.hpp"

namespace sv::transfer {
namespace {

using namespace testing;
using Type = TransferEvent::Type;
using proto::FileOfferKind;

struct LateReceiver {
    RecordingSink sink;
    TransferEngine engine{sink, 0};

    LateReceiver() {
        sink.later = true;
        sink.latency = 500 * MS;
    }
    void offer(std::uint32_t id, std::uint64_t size, TimeNs now, std::string name = "in.bin") {
        sink.now = now;
        engine.handle_transfer_message(proto::FileOffer{id, FileOfferKind::File, size, std::move(name)}, now);
    }
    void chunk(std::uint32_t id, std::uint32_t index, std::uint64_t size, TimeNs now) {
        sink.now = now;
        const std::uint64_t offset = std::uint64_t{index} * CHUNK_SIZE;
        const Bytes all = pattern(static_cast<std::size_t>(size));
        const auto from = all.begin() + static_cast<std::ptrdiff_t>(offset);
        engine.handle_transfer_message(
            proto::FileChunk{id, index,
                             Bytes(from, from + static_cast<std::ptrdiff_t>(std::min(CHUNK_SIZE, size - offset)))},
            now);
    }
    void tick(TimeNs now) {
        sink.now = now;
        engine.transfers_tick(now);
    }
    std::vector<proto::WireMessage> out() { return engine.take_outbox(); }
};

TEST(TransferPendingSink, AnOfferIsAnsweredOnlyOnceTheSinkHasBegunIt) {
    for (const bool begins : {true, false}) {
        SCOPED_TRACE(begins ? "begun" : "refused");
        LateReceiver r;
        r.sink.refuse_begin = !begins;
        r.offer(5, 3 * CHUNK_SIZE, 1 * SEC);
        EXPECT_TRUE(r.out().empty());
        EXPECT_TRUE(r.engine.take_events().empty());
        // The sender offers again meanwhile: still nothing, and no second begin.
        r.offer(5, 3 * CHUNK_SIZE, 1 * SEC + 260 * MS);
        r.tick(1 * SEC + 400 * MS);
        EXPECT_TRUE(r.out().empty());
        EXPECT_EQ(r.sink.begins.size(), 1u);
        r.tick(1 * SEC + 500 * MS);
        const auto out = r.out();
        const auto events = r.engine.take_events();
        if (begins) {
            EXPECT_EQ(messages_of<proto::FileStatus>(out), acks({proto::FileStatus{5, 0, 1, 0}}));
            ASSERT_EQ(types_of(events), std::vector<Type>{Type::Progress});
            EXPECT_EQ(events[0].bytes_done, 0u);
            EXPECT_TRUE(r.engine.has_transfers());
        } else {
            // Declined as a begin refused at once is: FileEnd, nothing for the application.
            EXPECT_EQ(messages_of<proto::FileEnd>(out), ends({proto::FileEnd{5}}));
            EXPECT_TRUE(messages_of<proto::FileStatus>(out).empty());
            EXPECT_TRUE(events.empty());
            EXPECT_FALSE(r.engine.has_transfers());
        }
    }
}

TEST(TransferPendingSink, TheFinalAcknowledgementWaitsForTheFinishAndNothingBeforeCoversTheLastChunk) {
    LateReceiver r;
    r.sink.latency = 0;
    const std::uint64_t size = 40 * CHUNK_SIZE;
    r.offer(9, size, 0);
    r.tick(0);
    r.out();
    r.engine.take_events();
    // Every chunk but 37, then 37 completes it: the finish is under way.
    r.sink.latency = 2 * SEC;
    for (std::uint32_t i = 0; i < 40; ++i)
        if (i != 37) r.chunk(9, i, size, 1 * MS);
    r.out();
    r.chunk(9, 37, size, 2 * MS);
    EXPECT_EQ(r.sink.finishes, 1);
    // For two seconds every answer, whatever asks for it, leaves chunk 37 out.
    std::vector<proto::FileStatus> statuses;
    for (TimeNs t = 10 * MS; t < 2 * SEC; t += 10 * MS) {
        if (t % (250 * MS) == 0) r.chunk(9, 37, size, t);  // the sender's resend of it
        if (t % (500 * MS) == 0) r.chunk(9, 3, size, t);
        if (t % (700 * MS) == 0) r.offer(9, size, t);
        r.tick(t);
        for (const auto& s : messages_of<proto::FileStatus>(r.out())) statuses.push_back(s);
    }
    ASSERT_GE(statuses.size(), 15u) << "the sender is kept waiting, not left to give up";
    for (const auto& s : statuses) {
        EXPECT_EQ(s.next_missing, 37u);
        if (s.bitmap_base <= 37 && 37 < s.bitmap_base + 64) {
            EXPECT_EQ(s.received_bitmap >> (37 - s.bitmap_base) & 1, 0u);
        }
    }
    EXPECT_TRUE(r.engine.take_events().empty());
    // The finish is done: the final acknowledgement, then Progress and Received.
    r.tick(2 * SEC + 2 * MS);
    EXPECT_EQ(messages_of<proto::FileStatus>(r.out()), acks({proto::FileStatus{9, 40, 0, 0}}));
    const auto events = r.engine.take_events();
    ASSERT_EQ(types_of(events), (std::vector<Type>{Type::Progress, Type::Received}));
    EXPECT_EQ(events[0].bytes_done, size);
    EXPECT_FALSE(r.engine.has_transfers());
    EXPECT_TRUE(r.sink.finished.at(9) == pattern(size));
    // Late resends are answered from the completed ids.
    r.chunk(9, 37, size, 3 * SEC);
    EXPECT_EQ(messages_of<proto::FileStatus>(r.out()), acks({proto::FileStatus{9, 40, 0, 0}}));
}

TEST(TransferPendingSink, AnEmptyItemIsNotAnsweredAtAllUntilItIsInPlace) {
    LateReceiver r;
    r.offer(3, 0, 0, "empty.txt");
    r.tick(500 * MS);  // begun: its Progress, and its finish asked for
    EXPECT_TRUE(r.out().empty());
    EXPECT_EQ(r.sink.finishes, 1);
    // Any status would tell its sender that all of its no chunks arrived.
    for (TimeNs t = 510 * MS; t < 1 * SEC; t += 10 * MS) {
        if (t % (250 * MS) == 0) r.offer(3, 0, t, "empty.txt");
        r.tick(t);
        EXPECT_TRUE(r.out().empty()) << t;
    }
    r.tick(1 * SEC);
    EXPECT_EQ(messages_of<proto::FileStatus>(r.out()), acks({proto::FileStatus{3, 0, 0, 0}}));
    EXPECT_EQ(types_of(r.engine.take_events()), (std::vector<Type>{Type::Progress, Type::Progress, Type::Received}));
}

TEST(TransferPendingSink, AFinishThatFailsLaterEndsTheTransferWithItsReason) {
    struct Case {
        const char* what;
        std::function<void(RecordingSink&)> fault;
        TransferErrorKind error;
    };
    const std::vector<Case> cases = {
        {"the disk refused it", [](RecordingSink& s) { s.refuse_finish = true; }, TransferErrorKind::Incomplete},
        {"one byte short", [](RecordingSink& s) { s.report_size = 1099; }, TransferErrorKind::Incomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LateReceiver r;
        r.offer(5, 1100, 0);
        r.tick(500 * MS);
        r.out();
        r.engine.take_events();
        c.fault(r.sink);
        r.chunk(5, 0, 1100, 600 * MS);
        EXPECT_TRUE(messages_of<proto::FileEnd>(r.out()).empty());
        r.tick(1100 * MS);
        EXPECT_EQ(messages_of<proto::FileEnd>(r.out()), ends({proto::FileEnd{5}}));
        const auto events = r.engine.take_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, Type::Failed);
        EXPECT_EQ(events[0].error.kind, c.error);
        EXPECT_FALSE(r.engine.has_transfers());
        EXPECT_FALSE(r.engine.remembers_completed(5));
    }
}

// The device gives up while the sink begins or finishes its item: the sink drops it. One being
// finished was reported and fails; one not accepted yet goes as a declined offer, unreported.
TEST(TransferPendingSink, TheDeviceCancellingWhileItIsBegunOrFinishedDiscardsIt) {
    for (const bool finishing : {false, true}) {
        SCOPED_TRACE(finishing ? "finishing" : "beginning");
        LateReceiver r;
        r.offer(5, 1100, 0);
        if (finishing) {
            r.tick(500 * MS);
            r.chunk(5, 0, 1100, 600 * MS);
        }
        r.out();
        const auto before = r.engine.take_events();
        EXPECT_EQ(before.empty(), !finishing);
        r.engine.handle_transfer_message(proto::FileEnd{5}, 700 * MS);
        EXPECT_TRUE(r.out().empty());
        const auto events = r.engine.take_events();
        if (finishing) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(transfer_error_text(events[0].error), "cancelled on the device");
        } else {
            EXPECT_TRUE(events.empty());
        }
        EXPECT_EQ(r.sink.discards, std::vector<std::uint32_t>{5});
        EXPECT_FALSE(r.engine.has_transfers());
        r.tick(2 * SEC);  // whatever the sink had under way is never reported
        EXPECT_TRUE(r.out().empty());
        EXPECT_TRUE(r.engine.take_events().empty());
    }
}

TEST(TransferPendingSink, ChunksTheSinkCannotTakeYetAreNotAcknowledgedAndKeepTheTransferAlive) {
    RecordingSink sink;
    TransferEngine engine{sink, 0};
    const std::uint64_t size = 4 * CHUNK_SIZE;
    engine.handle_transfer_message(proto::FileOffer{2, FileOfferKind::File, size, "b.bin"}, 0);
    engine.take_outbox();
    const Bytes data = pattern(size);
    const auto chunk = [&](std::uint32_t i, TimeNs now) {
        const auto from = data.begin() + static_cast<std::ptrdiff_t>(i * CHUNK_SIZE);
        engine.handle_transfer_message(proto::FileChunk{2, i, Bytes(from, from + CHUNK_SIZE)}, now);
    };
    chunk(0, 1 * SEC);
    // The disk is behind for 25 s: chunk 1 is sent again and again and never taken.
    sink.busy_writes = 1000;
    for (TimeNs t = 2 * SEC; t <= 26 * SEC; t += 1 * SEC) {
        chunk(1, t);
        engine.transfers_tick(t);
        for (const auto& s : messages_of<proto::FileStatus>(engine.take_outbox())) {
            EXPECT_EQ(s.next_missing, 1u);
            EXPECT_EQ(s.received_bitmap & ~1ull, 0u) << "only chunk 0 is acknowledged";
        }
    }
    EXPECT_TRUE(engine.has_transfers()) << "a sender that keeps sending is not given up";
    EXPECT_EQ(engine.incoming().at(2).received_count, 1u);
    sink.busy_writes = 0;
    for (std::uint32_t i = 1; i < 4; ++i) chunk(i, 27 * SEC);
    EXPECT_EQ(messages_of<proto::FileStatus>(engine.take_outbox()), acks({proto::FileStatus{2, 4, 0, 0}}));
    EXPECT_TRUE(sink.finished.at(2) == data);
}

TEST(TransferPendingSink, AtTheSinksLimitOfWaitingItemsFurtherOffersAreLeftForTheirSenderToRepeat) {
    LateReceiver r;
    for (std::uint32_t id = 1; id <= SINK_PENDING_MAX; ++id) r.offer(id, 0, 0);
    r.offer(1000, 0, 0);
    r.offer(1001, 5000, 0);
    EXPECT_TRUE(r.out().empty()) << "neither declined nor accepted";
    EXPECT_EQ(r.sink.begins.size(), SINK_PENDING_MAX);
    // Begun, then finished: room again, and the repeated offers are taken.
    r.tick(500 * MS);
    r.tick(1 * SEC);
    EXPECT_EQ(messages_of<proto::FileStatus>(r.out()).size(), SINK_PENDING_MAX);
    r.offer(1000, 0, 1 * SEC + 10 * MS);
    r.offer(1001, 5000, 1 * SEC + 10 * MS);
    EXPECT_EQ(r.sink.begins.size(), SINK_PENDING_MAX + 2);
}

TEST(TransferPendingSink, AFileFinishingWhenTheSessionEndsLandsAndIsAnsweredInTheNextSession) {
    LateReceiver r;
    r.sink.latency = 0;
    const std::uint64_t size = 2 * CHUNK_SIZE;
    r.offer(4, size, 0, "late.bin");
    r.offer(6, size, 0, "half.bin");
    r.tick(0);
    r.sink.latency = 1 * SEC;
    r.offer(8, size, 0, "unanswered.bin");  // not begun yet when the session ends
    r.chunk(6, 0, size, 1 * MS);
    r.sink.latency = 1 * SEC;
    r.chunk(4, 0, size, 1 * MS);
    r.chunk(4, 1, size, 1 * MS);
    r.out();
    r.engine.take_events();
    r.engine.transfers_reset("the connection changed, try again");
    // The half-received one fails; the finishing one goes on, and nothing is sent for it;
    // the one never accepted goes unreported.
    const auto failed = r.engine.take_events();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].transfer_id, 6u);
    auto discards = r.sink.discards;
    std::sort(discards.begin(), discards.end());
    EXPECT_EQ(discards, (std::vector<std::uint32_t>{6, 8}));
    EXPECT_TRUE(r.engine.has_transfers());
    for (TimeNs t = 10 * MS; t <= 1 * SEC + 10 * MS; t += 10 * MS) r.tick(t);
    EXPECT_TRUE(r.out().empty());
    const auto events = r.engine.take_events();
    ASSERT_EQ(types_of(events), (std::vector<Type>{Type::Progress, Type::Received}));
    EXPECT_EQ(events[1].name, "late.bin");
    EXPECT_FALSE(r.engine.has_transfers());
    // The device, reconnected, offers it again: the final acknowledgement, no second file.
    r.offer(4, size, 2 * SEC, "late.bin");
    r.chunk(4, 1, size, 2 * SEC);
    EXPECT_EQ(messages_of<proto::FileStatus>(r.out()), (acks({{4, 2, 0, 0}, {4, 2, 0, 0}})));
    EXPECT_EQ(r.sink.begins.size(), 3u);
}

}  // namespace
}  // namespace sv::transfer
