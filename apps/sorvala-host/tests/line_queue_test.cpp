// The queue behind the console and the log: a device that takes nothing holds back only the
// queue, never the thread that posts; past the bound lines are counted and dropped, and one
// entry in their place says how many once the device takes output again.
#include "line_queue.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "standard_output.hpp"

namespace sorvala {
namespace {

using namespace std::chrono_literals;

// A terminal that takes nothing until let go, and records what it was given.
class HeldDevice {
public:
    LineQueue::Write write() {
        return [this](std::string_view entry) {
            std::unique_lock lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            written_.emplace_back(entry);
        };
    }
    // Waits until a write is under way (and held).
    bool wait_entered(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return entered_ >= count; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    std::vector<std::string> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = true;
    std::size_t entered_ = 0;
    std::vector<std::string> written_;
};

std::string dropped(std::uint64_t lines) { return "dropped " + std::to_string(lines); }

TEST(LineQueue, PastItsBoundLinesAreCountedAndOneEntryStandsForThemWhereTheyWere) {
    struct Case {
        const char* what;
        LineQueue::Limits limits;
        std::vector<std::string> waiting;  // posted while the device holds the first entry
        std::vector<std::string> kept;     // of those, what the device gets
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {"by entries", {2, 1000}, {"a", "b", "c", "d\ne"}, {"a", "b"}, 3},
        {"by bytes", {100, 6}, {"abc", "def", "g", "hi"}, {"abc", "def"}, 2},
        // An entry larger than the bound is taken by an empty queue, and only by one.
        {"an entry larger than the bound", {100, 4}, {"0123456789", "x"}, {"0123456789"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldDevice device;
        LineQueue queue("test-queue", c.limits, device.write(), dropped);
        queue.post("first");
        ASSERT_TRUE(device.wait_entered(1));
        // None of these waits for the device.
        for (const std::string& entry : c.waiting) queue.post(entry, console_lines_in(entry));
        EXPECT_EQ(queue.dropped_lines(), c.dropped);
        EXPECT_FALSE(queue.flush(0ms));

        device.let_go();
        ASSERT_TRUE(queue.flush(5s));
        queue.post("after");
        ASSERT_TRUE(queue.flush(5s));
        std::vector<std::string> expected{"first"};
        expected.insert(expected.end(), c.kept.begin(), c.kept.end());
        expected.push_back(dropped(c.dropped));
        expected.push_back("after");
        EXPECT_EQ(device.written(), expected);
        EXPECT_EQ(queue.dropped_lines(), c.dropped);
    }
}

TEST(LineQueue, ANewEntryAfterTheDropsComesAfterTheirNotice) {
    HeldDevice device;
    LineQueue queue("test-queue", {1, 1000}, device.write(), dropped);
    queue.post("first");
    ASSERT_TRUE(device.wait_entered(1));
    queue.post("kept");
    queue.post("lost");
    device.let_go();
    // The device takes "first" and "kept"; the next entry finds room and the notice before it.
    ASSERT_TRUE(device.wait_entered(2));
    queue.post("next");
    ASSERT_TRUE(queue.flush(5s));
    const std::vector<std::string> written = device.written();
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[0], "first");
    EXPECT_EQ(written[1], "kept");
    EXPECT_EQ(written[2], dropped(1));
    EXPECT_EQ(written[3], "next");
}

TEST(LineQueue, AQueueWhoseDeviceNeverAnswersLetsItsOwnerGo) {
    auto device = std::make_shared<HeldDevice>();
    const auto started = std::chrono::steady_clock::now();
    {
        LineQueue queue(
            "test-queue", {4, 1000}, [device](std::string_view entry) { device->write()(entry); }, dropped);
        queue.post("never written");
        ASSERT_TRUE(device->wait_entered(1));
    }
    // The destructor gave the device its second and went on; the thread ends once let go.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    device->let_go();
}

TEST(LineQueue, TheConsolesNoticeSaysHowManyLinesAndWhereTheyAre) {
    EXPECT_EQ(not_shown_text(1), "\u2026 1 line not shown on the console (a log line is in host.log)");
    EXPECT_EQ(not_shown_text(37), "\u2026 37 lines not shown on the console (log lines among them are in host.log)");
    EXPECT_EQ(console_entry("status: x"), "status: x\n");
    EXPECT_EQ(console_lines_in("one"), 1u);
    EXPECT_EQ(console_lines_in("# menu\n----\n  19  Quit"), 3u);
}

}  // namespace
}  // namespace sorvala
