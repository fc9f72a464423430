// The watch over encoder calls: a call is given up and counted in one step, and leaves the
// count in one step with its thread's end, whichever comes first; a call run under the watch
// on a thread of its own answers, throws, or is left behind and counted.
#include "sv-capture/call_watch.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "pipeline_test_support.hpp"
#include "sv-media-testing/fake_glue.hpp"
#include "sv-media/encoder_probe.hpp"
#include "sv-media/testing.hpp"

namespace sv::capture {
namespace {

using namespace std::chrono_literals;
using sv::media::EncoderBackend;

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                   .count()) +
           1;
}

TEST(WatchedCalls, GivingUpAndCountingAreOneStepAsAreTheEndAndLeavingTheCount) {
    const std::uint32_t before = stuck_encoder_workers();
    const std::uint64_t far = 3'600'000'000'000ull;  // an hour on

    // Given up, then the call returns: counted from the give-up until the thread finishes.
    WatchedCalls late;
    late.set(100ms, {});
    late.begin();
    EXPECT_FALSE(late.give_up_if_overdue(now_ns())) << "not before the bound";
    const auto counted = late.give_up_if_overdue(now_ns() + far);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, before + 1);
    EXPECT_EQ(stuck_encoder_workers(), before + 1);
    EXPECT_FALSE(late.give_up_if_overdue(now_ns() + far)) << "given up once";
    EXPECT_FALSE(late.end()) << "the call learns it was given up";
    EXPECT_EQ(stuck_encoder_workers(), before + 1) << "counted until what it held is let go";
    late.finish();
    late.finish();
    EXPECT_EQ(stuck_encoder_workers(), before);

    // The call returns and the thread ends before the watch looks: never counted, never
    // subtracted, so the count never goes below the threads really stuck.
    WatchedCalls quick;
    quick.set(100ms, {});
    quick.begin();
    EXPECT_TRUE(quick.end());
    quick.finish();
    EXPECT_FALSE(quick.give_up_if_overdue(now_ns() + far));
    EXPECT_EQ(stuck_encoder_workers(), before);

    // A thread that ends in the middle of its call (an exception) is not given up afterwards.
    WatchedCalls ended;
    ended.set(100ms, {});
    ended.begin();
    ended.finish();
    EXPECT_FALSE(ended.give_up_if_overdue(now_ns() + far));
    EXPECT_EQ(stuck_encoder_workers(), before);
}

// The watch's step and the threads' ends race, each round on one call let go at once on both
// sides: the count stays within what is really stuck, and comes back to where it was.
TEST(WatchedCalls, TheCountNeverWrapsWhileGiveUpsAndEndsRace) {
    const std::uint32_t before = stuck_encoder_workers();
    constexpr int ROUNDS = 3000;
    std::vector<std::unique_ptr<WatchedCalls>> calls;
    for (int i = 0; i < ROUNDS; ++i) {
        calls.push_back(std::make_unique<WatchedCalls>());
        calls.back()->set(0ms, {});
        calls.back()->begin();
    }
    std::atomic<int> go{-1};
    std::atomic<int> entered{-1};
    std::atomic<int> done{-1};
    std::atomic<bool> wrapped{false};
    const auto look = [&] {
        if (stuck_encoder_workers() > before + 1) wrapped = true;
    };
    std::thread watch([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            while (go.load() < i) std::this_thread::yield();
            entered = i;
            (void)calls[i]->give_up_if_overdue(now_ns() + 1'000'000);
            look();
            done = i;
        }
    });
    for (int i = 0; i < ROUNDS; ++i) {
        go = i;
        while (entered.load() < i) std::this_thread::yield();
        (void)calls[i]->end();
        calls[i]->finish();
        look();
        while (done.load() < i) std::this_thread::yield();
        look();
    }
    watch.join();
    EXPECT_FALSE(wrapped.load());
    EXPECT_EQ(stuck_encoder_workers(), before);
}

TEST(RunWatched, ACallThatAnswersComesBackAndOneThatDoesNotIsLeftBehindAndCounted) {
    const sv::media::testing::HungBackendsForgottenAtEnd forget;
    const std::uint32_t before = stuck_encoder_workers();
    int ran = 0;
    EXPECT_TRUE(run_watched([&] { ++ran; }, 5000ms));
    EXPECT_EQ(ran, 1);
    EXPECT_THROW(run_watched([] { throw std::runtime_error("refused"); }, 5000ms), std::runtime_error);

    auto latch = std::make_shared<sv::media::testing::SendLatch>();
    const sv::media::testing::ReleasedAtEnd release_at_end{latch};
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch_held = held;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_watched(
        [latch, held = std::move(held)] {
            const sv::media::OpeningBackend opening(EncoderBackend::Qsv);
            latch->wait();
        },
        200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
    EXPECT_EQ(stuck_encoder_workers(), before + 1);
    EXPECT_EQ(sv::media::backend_hung_reason(EncoderBackend::Qsv), "did not answer within 0.2 s")
        << "the backend it was opening is left out from now on";
    EXPECT_FALSE(sv::media::backend_hung_reason(EncoderBackend::Nvenc));

    latch->release();
    EXPECT_TRUE(test::wait_until([&] { return stuck_encoder_workers() == before && watch_held.expired(); }, 10000ms))
        << "once it returns, what it held goes and so does its count";
}

TEST(RunWatched, KvazaarIsNeverLeftOutForASlowAnswer) {
    const sv::media::testing::HungBackendsForgottenAtEnd forget;
    auto latch = std::make_shared<sv::media::testing::SendLatch>();
    const sv::media::testing::ReleasedAtEnd release_at_end{latch};
    EXPECT_FALSE(run_watched(
        [latch] {
            const sv::media::OpeningBackend opening(EncoderBackend::Kvazaar);
            latch->wait();
        },
        100ms));
    EXPECT_FALSE(sv::media::backend_hung_reason(EncoderBackend::Kvazaar));
    latch->release();
    EXPECT_TRUE(test::wait_until([] { return stuck_encoder_workers() == 0; }, 10000ms));
}

}  // namespace
}  // namespace sv::capture
