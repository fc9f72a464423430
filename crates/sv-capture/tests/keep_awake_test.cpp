#include "sv-capture/keep_awake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "sv-platform/power.hpp"
#include "sv-platform/power_sim.hpp"

namespace sv::capture {
namespace {

namespace power_sim = sv::platform::power_sim;
constexpr std::uint32_t AWAKE = 0x80000003;
constexpr std::uint32_t CONTINUOUS_ALONE = 0x80000000;

// Waits up to a generous deadline for the number of threads holding the machine awake.
bool wait_for_awake_threads(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (power_sim::threads_requiring(0x3) != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The calls of each thread, in order.
std::map<std::thread::id, std::vector<std::uint32_t>> calls_by_thread() {
    std::map<std::thread::id, std::vector<std::uint32_t>> out;
    for (const auto& call : power_sim::calls()) out[call.thread].push_back(call.flags);
    return out;
}

TEST(KeepAwake, EachSenderKeepsOneThreadAwakeUntilItIsDropped) {
    power_sim::reset();
    std::optional<KeepAwakeSender> first = spawn_keep_awake();
    ASSERT_TRUE(wait_for_awake_threads(1));
    std::optional<KeepAwakeSender> second = spawn_keep_awake();
    ASSERT_TRUE(wait_for_awake_threads(2));
    // A copy of the first sender keeps its thread alive.
    std::optional<KeepAwakeSender> copy = *first;
    first.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(power_sim::threads_requiring(0x3), 2);
    copy.reset();
    ASSERT_TRUE(wait_for_awake_threads(1)) << "dropping the older sender ends only its thread";
    second.reset();
    ASSERT_TRUE(wait_for_awake_threads(0));
    // Each thread asked for system and display, then gave the request up before it ended.
    // The thread's own exit also drops its state in the simulation, so wait for both calls.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::map<std::thread::id, std::vector<std::uint32_t>> by_thread;
    do {
        by_thread = calls_by_thread();
        bool done = by_thread.size() == 2;
        for (const auto& [id, flags] : by_thread) done = done && flags.size() == 2;
        if (done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(by_thread.size(), 2u);
    for (const auto& [id, flags] : by_thread) {
        EXPECT_EQ(flags, (std::vector<std::uint32_t>{AWAKE, CONTINUOUS_ALONE}));
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(KeepAwake, TheReceiverWaitsUntilTheLastSenderGoes) {
    power_sim::reset();
    KeepAwakeReceiver receiver;
    std::optional<KeepAwakeSender> sender = keep_awake_channel(receiver);
    std::atomic<bool> ended{false};
    std::thread thread([&] {
        run_keep_awake(receiver);
        ended = true;
    });
    ASSERT_TRUE(wait_for_awake_threads(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ended.load());
    sender.reset();
    thread.join();
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(power_sim::threads_requiring(0x3), 0);
}

}  // namespace
}  // namespace sv::capture
