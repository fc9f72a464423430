#include "saver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "save_news.hpp"

namespace sorvala {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A disk that refuses while told to, recording every attempt: which snapshot, and when.
class FlakyDisk {
public:
    struct Attempt {
        int snapshot;
        Clock::time_point at;
        bool landed;
    };

    LatestSaver::Save save_of(int snapshot) {
        return [this, snapshot]() -> std::expected<void, Error> {
            std::lock_guard l(lock_);
            const bool refused = refusing_;
            attempts_.push_back({snapshot, Clock::now(), !refused});
            changed_.notify_all();
            if (refused) return std::unexpected(Error{"disk full"});
            on_disk_ = snapshot;
            return {};
        };
    }
    void refuse(bool on) {
        std::lock_guard l(lock_);
        refusing_ = on;
    }
    bool wait_attempts(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock l(lock_);
        return changed_.wait_for(l, timeout, [&] { return attempts_.size() >= n; });
    }
    std::vector<Attempt> attempts() {
        std::lock_guard l(lock_);
        return attempts_;
    }
    int on_disk() {
        std::lock_guard l(lock_);
        return on_disk_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool refusing_ = false;
    std::vector<Attempt> attempts_;
    int on_disk_ = 0;
};

using Told = testing_support::SaveNews;

constexpr std::array<std::chrono::milliseconds, 3> SHORT_DELAYS{40ms, 80ms, 160ms};

// Waits until the saver has taken a failure (the disk records an attempt before that).
bool failed_within(const LatestSaver& saver, std::chrono::milliseconds timeout) {
    for (const auto until = Clock::now() + timeout; Clock::now() < until;) {
        if (saver.failure()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return saver.failure().has_value();
}

// A failed snapshot is tried again with nothing else changing, each wait at least as long as
// its step of the delays (the last one from then on), until it lands; the owner hears once
// that it is unsaved and once that it landed.
TEST(LatestSaver, AFailedSaveIsTriedAgainWithGrowingDelaysUntilItLands) {
    FlakyDisk disk;
    Told told;
    LatestSaver saver("sv-test-saver", SHORT_DELAYS);
    saver.watch(told.watch());
    disk.refuse(true);
    saver.submit(disk.save_of(1));
    ASSERT_TRUE(disk.wait_attempts(5, 10s));
    EXPECT_TRUE(saver.unsaved());
    EXPECT_EQ(saver.failure(), std::optional<std::string>("disk full"));
    disk.refuse(false);
    ASSERT_TRUE(told.wait_count(2, 10s));
    EXPECT_EQ(told.all(), (std::vector<std::optional<std::string>>{std::string("disk full"), std::nullopt}));
    EXPECT_FALSE(saver.unsaved());
    EXPECT_FALSE(saver.failure());
    EXPECT_EQ(disk.on_disk(), 1);

    const auto attempts = disk.attempts();
    ASSERT_GE(attempts.size(), 6u);
    EXPECT_TRUE(attempts.back().landed);
    for (std::size_t i = 1; i < 5; ++i) {
        const auto wanted = SHORT_DELAYS[std::min(i, SHORT_DELAYS.size()) - 1];
        EXPECT_GE(attempts[i].at - attempts[i - 1].at, wanted) << "retry " << i;
        EXPECT_EQ(attempts[i].snapshot, 1);
    }
    // Nothing more to do: no attempt after the one that landed.
    std::this_thread::sleep_for(3 * SHORT_DELAYS.back());
    EXPECT_EQ(disk.attempts().size(), attempts.size());
}

// A newer snapshot takes the failed one's place and is tried at once, not after the delay; the
// owner is not told again while the saver stays unsaved.
TEST(LatestSaver, ANewerSnapshotReplacesAFailedOneAndIsTriedAtOnce) {
    FlakyDisk disk;
    Told told;
    const std::array<std::chrono::milliseconds, 1> long_delay{60s};
    LatestSaver saver("sv-test-saver", long_delay);
    saver.watch(told.watch());
    disk.refuse(true);
    saver.submit(disk.save_of(1));
    ASSERT_TRUE(disk.wait_attempts(1, 10s));
    saver.submit(disk.save_of(2));
    ASSERT_TRUE(disk.wait_attempts(2, 10s));
    EXPECT_EQ(disk.attempts()[1].snapshot, 2);
    disk.refuse(false);
    saver.submit(disk.save_of(3));
    ASSERT_TRUE(told.wait_count(2, 10s));
    EXPECT_EQ(told.all(), (std::vector<std::optional<std::string>>{std::string("disk full"), std::nullopt}));
    EXPECT_EQ(disk.on_disk(), 3);
    const auto attempts = disk.attempts();
    for (std::size_t i = 1; i < attempts.size(); ++i)
        EXPECT_NE(attempts[i].snapshot, 1) << "the replaced snapshot was tried again";
}

// A flush (the host's end) tries a failed snapshot once more at once and returns when that
// attempt fails, long before its deadline or the retry's delay; it returns true once the
// snapshot landed, and at once when nothing waits.
TEST(LatestSaver, AFlushTriesAFailedSaveOnceMoreAtOnce) {
    FlakyDisk disk;
    const std::array<std::chrono::milliseconds, 1> long_delay{60s};
    LatestSaver saver("sv-test-saver", long_delay);
    EXPECT_TRUE(saver.flush(Clock::now()));
    disk.refuse(true);
    saver.submit(disk.save_of(1));
    ASSERT_TRUE(failed_within(saver, 10s));
    const auto started = Clock::now();
    EXPECT_FALSE(saver.flush(started + 30s));
    EXPECT_LT(Clock::now() - started, 20s);
    EXPECT_EQ(disk.attempts().size(), 2u);
    disk.refuse(false);
    EXPECT_TRUE(saver.flush(Clock::now() + 30s));
    EXPECT_EQ(disk.attempts().size(), 3u);
    EXPECT_EQ(disk.on_disk(), 1);
    EXPECT_TRUE(saver.flush(Clock::now()));
}

// A watch installed while the saver is unsaved hears of it at once; one taken away hears
// nothing more.
TEST(LatestSaver, AWatchInstalledLateIsToldAtOnceAndNoneAfterItGoes) {
    FlakyDisk disk;
    const std::array<std::chrono::milliseconds, 1> long_delay{60s};
    LatestSaver saver("sv-test-saver", long_delay);
    disk.refuse(true);
    saver.submit(disk.save_of(1));
    ASSERT_TRUE(failed_within(saver, 10s));
    ASSERT_TRUE(saver.unsaved());
    Told told;
    saver.watch(told.watch());
    EXPECT_EQ(told.all(), (std::vector<std::optional<std::string>>{std::string("disk full")}));
    saver.watch(nullptr);
    disk.refuse(false);
    EXPECT_TRUE(saver.flush(Clock::now() + 30s));
    EXPECT_EQ(told.all().size(), 1u);
}

// The saver's end tries a snapshot that was never tried, and does not wait for the retry of a
// failed one, nor retry it for ever.
TEST(LatestSaver, TheEndTriesWhatWasNeverTriedAndStopsRetrying) {
    FlakyDisk disk;
    disk.refuse(true);
    const std::array<std::chrono::milliseconds, 1> long_delay{60s};
    auto saver = std::make_unique<LatestSaver>("sv-test-saver", long_delay);
    // The first save waits at a gate; the second is handed over while it does.
    std::atomic<bool> inside{false};
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();
    saver->submit([&inside, gate, first = disk.save_of(1)] {
        inside = true;
        gate.wait();
        return first();
    });
    const auto until = Clock::now() + 10s;
    while (!inside && Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(inside);
    saver->submit(disk.save_of(2));
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        opened.set_value();
    });
    const auto started = Clock::now();
    saver.reset();
    EXPECT_LT(Clock::now() - started, LatestSaver::DESTROY_WAIT);
    opener.join();
    const auto attempts = disk.attempts();
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].snapshot, 1);
    EXPECT_EQ(attempts[1].snapshot, 2);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(disk.attempts().size(), 2u);
}

}  // namespace
}  // namespace sorvala
