// The wake-up setting of a thread on Linux: its scheduling policy. Each case runs on threads of
// its own, so that the test program's main thread keeps the scheduling it was started with.
// The Windows side's test is in win32/.
#include "sv-platform/thread_wake.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace sv::platform {
namespace {

struct SeenOnThread {
    bool before = true;
    bool set = false;
    bool after = false;
};

SeenOnThread set_on_a_fresh_thread() {
    SeenOnThread seen;
    std::thread([&] {
        seen.before = current_thread_woken_without_preempting();
        seen.set = set_current_thread_woken_without_preempting();
        seen.after = current_thread_woken_without_preempting();
    }).join();
    return seen;
}

bool fresh_thread_reports() {
    bool reported = true;
    std::thread([&] { reported = current_thread_woken_without_preempting(); }).join();
    return reported;
}

TEST(ThreadWake, IsSetForTheCallingThreadAloneAndReportedBack) {
    // Linux threads take their policy from the thread that made them.
    if (current_thread_woken_without_preempting()) {
        GTEST_SKIP() << "this test program was started so already, and its threads take that from it";
    }
    const SeenOnThread first = set_on_a_fresh_thread();
    EXPECT_FALSE(first.before) << "a fresh thread is scheduled as usual";
    EXPECT_TRUE(first.set);
    EXPECT_TRUE(first.after);

    // Neither the thread that made it nor one made after it took the setting.
    EXPECT_FALSE(current_thread_woken_without_preempting());
    EXPECT_FALSE(fresh_thread_reports());

    // Setting it twice is no error.
    std::thread([] {
        EXPECT_TRUE(set_current_thread_woken_without_preempting());
        EXPECT_TRUE(set_current_thread_woken_without_preempting());
        EXPECT_TRUE(current_thread_woken_without_preempting());
    }).join();
}

}  // namespace
}  // namespace sv::platform
