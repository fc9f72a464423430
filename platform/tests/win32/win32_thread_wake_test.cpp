// The wake-up setting of a thread on Windows: its dynamic priority boost, as GetThreadPriorityBoost
// reports it. Each case runs on threads of its own, so that the test program's main thread keeps
// its boost.
// winsock2.h first, as the test programs are built in batches of files that include it.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "sv-platform/thread_wake.hpp"

namespace sv::platform {
namespace {

bool running_under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// What the system itself answers for the calling thread: TRUE when its boost is switched off.
bool boost_disabled_as_reported() {
    BOOL disabled = FALSE;
    EXPECT_NE(::GetThreadPriorityBoost(::GetCurrentThread(), &disabled), FALSE) << ::GetLastError();
    return disabled != FALSE;
}

TEST(Win32ThreadWake, SwitchesTheCallingThreadsBoostOffAndReportsIt) {
    bool before = true;
    bool set = false;
    bool reported = false;
    bool after = false;
    std::thread([&] {
        before = current_thread_woken_without_preempting();
        set = set_current_thread_woken_without_preempting();
        reported = boost_disabled_as_reported();
        after = current_thread_woken_without_preempting();
    }).join();
    EXPECT_FALSE(before) << "a fresh thread is boosted as usual";
    EXPECT_TRUE(set);
    if (!reported && running_under_wine()) {
        // Wine 8 answers SetThreadPriorityBoost with success, but its GetThreadPriorityBoost
        // still reports the thread boosted; its threads are scheduled by Linux, which has no
        // such boost to switch off.
        GTEST_SKIP() << "Wine reports no priority boost setting: GetThreadPriorityBoost answers boosted after it was "
                        "switched off";
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(after, reported) << "the port reports what the system does";
    EXPECT_FALSE(current_thread_woken_without_preempting()) << "the thread that made it keeps its boost";
    bool fresh = true;
    std::thread([&] { fresh = current_thread_woken_without_preempting(); }).join();
    EXPECT_FALSE(fresh) << "a thread made afterwards is boosted as usual";
}

}  // namespace
}  // namespace sv::platform
