// The display-change watch on Windows, under Wine: its window is a hidden top-level one of its
// own class (a message-only window would not hear the broadcast), WM_DISPLAYCHANGE broadcast to
// every top-level window reaches its callback on the watch's own thread, and once the watch is
// gone its window is gone and nothing calls back.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "sv-platform/display_changes.hpp"

namespace sv::platform {
namespace {

using namespace std::chrono_literals;

// As the system announces a new mode of the primary display: the bits per pixel and its size.
void broadcast_display_change() {
    DWORD_PTR answer = 0;
    ::SendMessageTimeoutW(HWND_BROADCAST, WM_DISPLAYCHANGE, 32, MAKELPARAM(1280, 720), SMTO_ABORTIFHUNG, 5000, &answer);
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(Win32DisplayChanges, TheBroadcastReachesAHiddenTopLevelWindowOnTheWatchsThread) {
    std::atomic<int> calls{0};
    std::atomic<DWORD> called_on{0};
    auto watch = watch_display_changes([&] {
        called_on = ::GetCurrentThreadId();
        ++calls;
    });
    ASSERT_TRUE(watch) << watch.error().message();

    // FindWindow finds top-level windows only, never a message-only one.
    const HWND window = ::FindWindowW(L"SorvalaHostDisplayWatch", nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(::GetParent(window), nullptr);
    EXPECT_EQ(::GetAncestor(window, GA_PARENT), ::GetDesktopWindow());
    EXPECT_FALSE(::IsWindowVisible(window));

    broadcast_display_change();
    ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
    EXPECT_EQ(called_on.load(), ::GetWindowThreadProcessId(window, nullptr));
    EXPECT_NE(called_on.load(), ::GetCurrentThreadId());
    broadcast_display_change();
    EXPECT_TRUE(eventually([&] { return calls.load() >= 2; }));

    watch->reset();
    EXPECT_FALSE(::IsWindow(window));
    EXPECT_EQ(::FindWindowW(L"SorvalaHostDisplayWatch", nullptr), nullptr);
    const int before = calls.load();
    broadcast_display_change();
    EXPECT_EQ(calls.load(), before);
}

// A callback that throws ends only that call: the watch goes on hearing changes.
TEST(Win32DisplayChanges, ACallbackThatThrowsIsCaughtAtTheEdge) {
    std::atomic<int> calls{0};
    auto watch = watch_display_changes([&] {
        if (++calls == 1) throw std::runtime_error("first call fails");
    });
    ASSERT_TRUE(watch) << watch.error().message();
    broadcast_display_change();
    ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
    broadcast_display_change();
    EXPECT_TRUE(eventually([&] { return calls.load() >= 2; }));
}

TEST(Win32DisplayChanges, AnEmptyCallbackIsRefused) { EXPECT_FALSE(watch_display_changes({})); }

}  // namespace
}  // namespace sv::platform
