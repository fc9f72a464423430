// Once warm, the video send path allocates nothing: queueing an encoded frame, fragmenting it
// with parity, the sent-frame stores, the paced pump, sealing into the outbox, resends on
// request and the flush reuse storage they already hold.
#include <gtest/gtest.h>

#include "counting_new.hpp"
#include "harness.hpp"

namespace sv::host::testing {
namespace {

using namespace std::chrono_literals;
using sv::proto::test::allocation_count;

struct SendPath {
    Harness h;
    TestPeer p{v4(192, 168, 1, 20, 4000)};
    std::uint32_t number = 0;
    std::size_t datagrams = 0;

    SendPath() {
        h.start_session(p);
        stage(*h.server).config().adaptive_scale = false;
        stage(*h.server).feedback().current_bitrate = 20000;
    }
    // The flush as the handle does it: each datagram from its slot.
    void flush() {
        for (; !h.server->outbox().empty(); h.server->outbox().pop_front()) ++datagrams;
        h.server->event_queue().clear();
    }
    // One encoded frame of `bytes` (made before `counted` starts) queued and paced out.
    std::size_t frame(std::size_t bytes, bool key, const std::function<void()>& between = {}) {
        auto f = test_encoded_frame(number++, key, 0, h.server->stream().encoder_generation, bytes);
        h.now = h.now + 20ms;
        stage(*h.server).feedback().last_feedback_at = h.now;
        const std::size_t before = allocation_count.load();
        h.server->submit_encoded_frame(h.server->stream().encoder_generation, std::move(f), h.now);
        h.server->tick(h.now);
        flush();
        for (int i = 0; i < 10000 && h.server->pacing().next_pump_at; ++i) {
            h.now = std::max(h.now, *h.server->pacing().next_pump_at);
            h.server->tick(h.now);
            flush();
        }
        if (between) between();
        return allocation_count.load() - before;
    }
};

TEST(VideoAllocations, AWarmSendPathAllocatesNothingPerFrameOrFragment) {
    SendPath s;
    // Warm: the stores fill to their limits and the pool, rings and buffers reach their sizes.
    for (int i = 0; i < 200; ++i) s.frame(i % 30 == 0 ? 200'000 : 60'000, i % 30 == 0);
    // The policy step (budgets, statistics, retries) is not the per-fragment path.
    stage(*s.h.server).timers().policy_timer = s.h.now + 1000s;
    const std::size_t sent_before = s.datagrams;
    std::size_t allocations = 0;
    for (int i = 0; i < 100; ++i) allocations += s.frame(i % 30 == 0 ? 200'000 : 60'000, i % 30 == 0);
    EXPECT_GT(s.datagrams - sent_before, 100u * 50u);
    EXPECT_EQ(allocations, 0u);
}

TEST(VideoAllocations, ResendsFromTheStoresAllocateNothingOnceWarm) {
    SendPath s;
    for (int i = 0; i < 120; ++i) s.frame(60'000, i == 0);
    stage(*s.h.server).timers().policy_timer = s.h.now + 1000s;
    const std::vector<std::uint16_t> lost{1, 5, 9, 13, 20};
    const auto with_resend = [&] {
        stage(*s.h.server).pacing().retransmit_budget = 1'000'000;
        stage(*s.h.server).handle_fragment_nack(s.number - 1, lost, s.h.now);
        s.flush();
    };
    // The request ring's slots get their index lists the first time round.
    for (int round = 0; round < 40; ++round) s.frame(60'000, false, with_resend);
    std::size_t allocations = 0;
    for (int round = 0; round < 40; ++round) allocations += s.frame(60'000, false, with_resend);
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(s.h.server->stats().fragments_resent, 0u);
}

}  // namespace
}  // namespace sv::host::testing
