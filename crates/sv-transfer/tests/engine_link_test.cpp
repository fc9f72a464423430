// Two engines talking over a seeded link that drops, duplicates, delays and reorders
// messages: every item arrives byte-exact, or both sides report it failed once.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "support.hpp"

namespace sv::transfer {
namespace {

using namespace testing;
using Type = TransferEvent::Type;

// Faults are applied to each message as it leaves an engine. The delay is drawn evenly between
// min_delay and max_delay, and a max_delay below min_delay counts as min_delay.
struct LinkFaults {
    double drop = 0;
    double duplicate = 0;
    TimeNs max_delay = 0;
    TimeNs min_delay = 0;
    // Messages dropped on purpose, whatever the drop share says.
    std::function<bool(const proto::WireMessage&)> lose;
};

LinkFaults random_faults(double drop, double duplicate, TimeNs max_delay) {
    LinkFaults f;
    f.drop = drop;
    f.duplicate = duplicate;
    f.max_delay = max_delay;
    return f;
}

// The engine keeps a reference to the sink, so the sink is declared first and destroyed last.
struct Side {
    RecordingSink sink;
    std::unique_ptr<TransferEngine> engine;
    std::vector<TransferEvent> events;
};

// Carries messages between two engines on a simulated clock: carry() takes them from an outbox,
// applies the faults and queues them with a due time, and deliver() hands over those that are due.
// Time moves only in run(), and the random choices come from the seed, so a failing seed can be
// run again. A Link must stay where it was built, since the engines refer to the sinks inside it.
class Link {
public:
    Link(std::uint32_t seed, LinkFaults faults) : rng_(seed), faults_(faults) {
        a_.engine = std::make_unique<TransferEngine>(a_.sink, seed);
        b_.engine = std::make_unique<TransferEngine>(b_.sink, seed * 7 + 1);
    }

    Side& a() { return a_; }
    Side& b() { return b_; }

    // Runs in 10 ms steps until neither side holds a transfer or `limit` has passed.
    void run(TimeNs limit, const std::function<void(TimeNs)>& each_step = {}) {
        // Waiting for in_flight_ to empty as well lets late duplicates reach an engine that has
        // already finished. The limit is a point on the clock, which starts at 1 s, so a limit of
        // 60 s leaves 59 s of running.
        while (now_ < limit && (a_.engine->has_transfers() || b_.engine->has_transfers() || !in_flight_.empty())) {
            now_ += 10 * MS;
            // The sinks get the new time before anything is delivered, because a sink that
            // finishes later goes by this clock.
            a_.sink.now = b_.sink.now = now_;
            if (each_step) each_step(now_);
            deliver();
            a_.engine->transfers_tick(now_);
            b_.engine->transfers_tick(now_);
            collect();
        }
    }
    TimeNs now() const { return now_; }
    // Stops only messages collected from now on; those already in flight still arrive.
    void cut() { cut_ = true; }
    void collect() {
        carry(a_, true);
        carry(b_, false);
    }

private:
    struct Pending {
        TimeNs at;
        std::uint64_t order;
        bool to_b;
        proto::WireMessage message;
    };

    void carry(Side& from, bool to_b) {
        for (auto& e : from.engine->take_events()) from.events.push_back(std::move(e));
        std::uniform_real_distribution<double> p(0, 1);
        std::uniform_int_distribution<TimeNs> delay(faults_.min_delay, std::max(faults_.min_delay, faults_.max_delay));
        for (auto& m : from.engine->take_outbox()) {
            // The lose callback is asked last, so it sees, and can count, only messages that the
            // cut and the random drop let through.
            if (cut_ || p(rng_) < faults_.drop || (faults_.lose && faults_.lose(m))) continue;
            const int copies = p(rng_) < faults_.duplicate ? 2 : 1;
            // Each copy draws its own delay, which is what reorders messages: one sent now with 35
            // ms arrives after one sent 10 ms later with 5 ms.
            for (int c = 0; c < copies; ++c) in_flight_.push_back({now_ + delay(rng_), order_++, to_b, m});
        }
    }

    void deliver() {
        // The queue is moved out first because collect(), called inside the loop, appends answers
        // to in_flight_ and would invalidate an iteration over it.
        std::vector<Pending> current = std::move(in_flight_);
        in_flight_.clear();
        // Messages due at the same moment keep their order in the queue, so a run does not depend
        // on how the sort treats ties.
        std::stable_sort(current.begin(), current.end(),
                         [](const Pending& x, const Pending& y) { return x.at < y.at; });
        for (auto& p : current) {
            if (p.at > now_) {
                in_flight_.push_back(std::move(p));
                continue;
            }
            Side& to = p.to_b ? b_ : a_;
            to.engine->handle_transfer_message(p.message, now_);
            collect();  // answers join in_flight_, to be delivered at a later step
        }
    }

    std::mt19937 rng_;
    LinkFaults faults_;
    Side a_, b_;
    std::vector<Pending> in_flight_;
    std::uint64_t order_ = 0;
    TimeNs now_ = 1 * SEC;
    bool cut_ = false;
};

// Any event but Progress counts as an end. The callers expect exactly one, so an outcome reported
// twice fails just as a missing one does.
std::vector<TransferEvent> ends_of(const std::vector<TransferEvent>& events, std::uint32_t id, bool incoming) {
    std::vector<TransferEvent> ends;
    for (const auto& e : events)
        if (e.transfer_id == id && e.incoming == incoming && e.type != Type::Progress) ends.push_back(e);
    return ends;
}

std::uint32_t send(Side& from, std::uint64_t size, std::uint8_t seed, TimeNs now,
                   TransferKind kind = TransferKind::File) {
    return from.engine->start_outgoing_transfer(std::make_unique<BytesReader>(pattern(size, seed)), size,
                                                "item-" + std::to_string(size), kind, now);
}

TEST(TransferLink, ItemsBothWaysArriveByteExactThroughLossDuplicatesAndReordering) {
    const std::vector<std::uint64_t> sizes_ab = {0, 1, 1100, 1101, 300'000};
    // 64 chunks and 7 bytes make 65 chunks, one more than the 64 bits of an acknowledgement's
    // bitmap can show at once.
    const std::vector<std::uint64_t> sizes_ba = {64 * CHUNK_SIZE + 7, 150'001};
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        Link link(seed, random_faults(0.15, 0.05, 40 * MS));
        std::vector<std::pair<std::uint32_t, Bytes>> ab, ba;
        for (std::size_t i = 0; i < sizes_ab.size(); ++i) {
            // Each item has its own pattern seed, 1 to 5 one way and 50 and 51 the other, so that
            // bytes stored under the wrong item would show.
            const auto seed_byte = static_cast<std::uint8_t>(i + 1);
            ab.emplace_back(send(link.a(), sizes_ab[i], seed_byte, link.now()), pattern(sizes_ab[i], seed_byte));
        }
        for (std::size_t i = 0; i < sizes_ba.size(); ++i) {
            const auto seed_byte = static_cast<std::uint8_t>(i + 50);
            ba.emplace_back(send(link.b(), sizes_ba[i], seed_byte, link.now(), TransferKind::Image),
                            pattern(sizes_ba[i], seed_byte));
        }
        // Puts the offers on the link at the starting time; without this they would leave only at
        // the end of the first step.
        link.collect();
        link.run(120 * SEC);
        ASSERT_FALSE(link.a().engine->has_transfers());
        ASSERT_FALSE(link.b().engine->has_transfers());
        auto check = [](Side& from, Side& to, const std::vector<std::pair<std::uint32_t, Bytes>>& items) {
            for (const auto& [id, bytes] : items) {
                SCOPED_TRACE(id);
                const auto sent = ends_of(from.events, id, false);
                const auto received = ends_of(to.events, id, true);
                ASSERT_EQ(sent.size(), 1u);
                ASSERT_EQ(received.size(), 1u);
                EXPECT_EQ(sent[0].type, Type::Sent);
                EXPECT_EQ(received[0].type, Type::Received);
                ASSERT_EQ(to.sink.finished.count(id), 1u);
                EXPECT_TRUE(to.sink.finished.at(id) == bytes);
            }
        };
        check(link.a(), link.b(), ab);
        check(link.b(), link.a(), ba);
    }
}

// A sender resends each offer every 250 ms until it is answered. With every answer later than
// that, each offer arrives again after its item completed, among hundreds completed since;
// some final acknowledgements are lost too, so their senders go on resending. Each item lands
// once, whether the receiver's sink finishes at once or half a second later.
TEST(TransferLink, FiveHundredEmptyItemsWithEveryAnswerLateAndFinalAcknowledgementsLostLandOnceEach) {
    for (const bool finishes_later : {false, true}) {
        SCOPED_TRACE(finishes_later ? "the sink finishes later" : "the sink finishes at once");
        std::map<std::uint32_t, int> final_acks;
        LinkFaults faults;
        // Equal bounds make the delay a fixed 300 ms each way: an offer sent at 1000 ms is
        // answered at 1600 ms at the earliest, after the resends due at about 1250 and 1500 ms.
        faults.min_delay = faults.max_delay = 300 * MS;
        // The first two final acknowledgements of every fifth item never arrive.
        faults.lose = [&](const proto::WireMessage& m) {
            const auto* s = std::get_if<proto::FileStatus>(&m);
            // An empty item has no chunks, so its final acknowledgement has both next_missing and
            // bitmap_base at 0.
            if (!s || s->next_missing != 0 || s->bitmap_base != 0 || s->transfer_id % 5 != 0) return false;
            // The count goes on past 2, so the third acknowledgement gets through. It also leaves
            // one map entry for each item hit, which the size check at the end relies on.
            return ++final_acks[s->transfer_id] <= 2;
        };
        // The link copies the faults, so the callback must be set before this. It refers to
        // final_acks, which therefore has to outlive the link.
        Link link(21, faults);
        link.b().sink.later = finishes_later;
        link.b().sink.latency = 500 * MS;
        std::vector<std::uint32_t> ids;
        for (int i = 0; i < 500; ++i)
            ids.push_back(link.a().engine->start_outgoing_transfer(std::make_unique<BytesReader>(Bytes{}), 0,
                                                                   "empty " + std::to_string(i) + ".txt",
                                                                   TransferKind::File, link.now()));
        link.collect();
        link.run(60 * SEC);
        // A resent offer whose id had been forgotten would begin a second time and push this above
        // 500.
        EXPECT_EQ(link.b().sink.begins.size(), 500u) << "an offer stored again";
        EXPECT_EQ(link.b().sink.finished.size(), 500u);
        for (const std::uint32_t id : ids) {
            SCOPED_TRACE(id);
            const auto sent = ends_of(link.a().events, id, false);
            const auto received = ends_of(link.b().events, id, true);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].type, Type::Sent);
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0].type, Type::Received);
        }
        // A fifth of 500 items is about 100. Without this check the test could pass with no
        // acknowledgement lost at all.
        EXPECT_GT(final_acks.size(), 90u) << "the answers were lost as planned";
    }
}

TEST(TransferLink, ACutLinkFailsTheItemOnceOnEachSideAndKeepsNothing) {
    for (std::uint32_t seed = 11; seed <= 13; ++seed) {
        SCOPED_TRACE(seed);
        Link link(seed, random_faults(0.05, 0.02, 20 * MS));
        const std::uint32_t id = send(link.a(), 20'000'000, 3, link.now());
        link.collect();
        // The cut comes while the item is still under way, at a different point for each seed: for
        // seed 11 at 1000 + 100 + 220 = 1320 ms, for seed 13 at 1360 ms.
        const TimeNs cut_at = link.now() + 100 * MS + seed * 20 * MS;
        link.run(60 * SEC, [&](TimeNs now) {
            if (now >= cut_at) link.cut();
        });
        const auto sent = ends_of(link.a().events, id, false);
        const auto received = ends_of(link.b().events, id, true);
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(sent[0].type, Type::Failed);
        // After the cut neither side can tell the other anything, so each gives up by itself: the
        // sender for want of answers, the receiver for want of chunks.
        EXPECT_EQ(sent[0].error.kind, TransferErrorKind::NoAnswer);
        EXPECT_EQ(received[0].type, Type::Failed);
        EXPECT_EQ(received[0].error.kind, TransferErrorKind::Interrupted);
        // The partly received item must be gone from the sink, neither left open nor stored as
        // finished.
        EXPECT_TRUE(link.b().sink.open.empty());
        EXPECT_TRUE(link.b().sink.finished.empty());
    }
}

}  // namespace
}  // namespace sv::transfer
