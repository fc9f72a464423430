// The simulated window and its thread's queues: posted messages in order and WM_QUIT last,
// messages sent from another thread running inside the owner's waiting calls, windows that
// only their own thread may destroy, broadcasts, and the popup's modal loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "sv-platform/tray_window.hpp"
#include "sv-platform/tray_window_sim.hpp"

namespace sv::platform {
namespace {

using namespace std::chrono_literals;

// What the test procedure saw, and on which thread.
struct Seen {
    std::uint32_t message;
    // Lets a test tell that a sent message ran on the window's owner and not on the thread that
    // sent it.
    std::thread::id thread;
};
std::vector<Seen> seen;
// Guards `seen` between the procedure, which appends, and messages_seen, which copies it.
std::mutex seen_lock;

std::intptr_t recording_proc(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    {
        // The guard's block ends before def_window_proc is called, so if that call led back into
        // this procedure, the non-recursive mutex would not be locked twice by one thread.
        std::lock_guard guard(seen_lock);
        seen.push_back({message, std::this_thread::get_id()});
    }
    // An answer computed from wparam proves to the sender that the value came from here: 21 gives
    // 42.
    if (message == kWmApp + 9) return static_cast<std::intptr_t>(wparam * 2);
    return def_window_proc(window, message, wparam, lparam);
}

class SimWindow : public ::testing::Test {
protected:
    WindowHandle window = 0;

    void SetUp() override {
        // Must come first: a second registration of the class "Test" is refused, so the one left
        // by an earlier test has to be gone before the assertion below.
        tray_window_sim::reset();
        seen.clear();
        ASSERT_TRUE(register_window_class(u"Test", &recording_proc, get_module_handle(), load_arrow_cursor()));
        window = create_window(u"Test", u"Title", get_module_handle());
        ASSERT_NE(window, 0u);
    }

    // The message numbers in the order they were handled, copied under the lock; the thread ids
    // are left out.
    std::vector<std::uint32_t> messages_seen() {
        std::lock_guard guard(seen_lock);
        std::vector<std::uint32_t> out;
        for (const Seen& s : seen) out.push_back(s.message);
        return out;
    }
};

TEST_F(SimWindow, PostedMessagesComeInOrderAndQuitComesLast) {
    // Posted before the two messages on purpose, yet expected after them, as a return of 0 with
    // the exit code 7 in wparam.
    post_quit_message(7);
    ASSERT_TRUE(post_message(window, kWmApp + 1, 1, 2));
    ASSERT_TRUE(post_message(window, kWmApp + 2, 0, 0));
    WindowMessage m;
    ASSERT_EQ(get_message(m), 1);
    EXPECT_EQ(m.message, kWmApp + 1);
    EXPECT_EQ(m.wparam, 1u);
    EXPECT_EQ(m.lparam, 2);
    dispatch_message(m);
    ASSERT_EQ(get_message(m), 1);
    EXPECT_EQ(m.message, kWmApp + 2);
    ASSERT_EQ(get_message(m), 0);
    EXPECT_EQ(m.wparam, 7u);
    // Only the first message was dispatched. The second was fetched but not dispatched, so the
    // procedure did not see it.
    EXPECT_EQ(messages_seen(), std::vector<std::uint32_t>{kWmApp + 1});
}

TEST_F(SimWindow, AMessageSentFromAnotherThreadRunsOnTheOwnerInsideItsWait) {
    std::intptr_t answer = 0;
    std::thread other([&] {
        // send_message returns only once the owner has answered, so the post on the next line
        // cannot overtake it.
        answer = send_message(window, kWmApp + 9, 21, 0);
        post_message(window, kWmApp + 3, 0, 0);
    });
    WindowMessage m;
    ASSERT_EQ(get_message(m), 1);  // returns the posted one, after running the sent one
    other.join();
    // Read without a lock because join has already ordered the other thread's write before this
    // line.
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(m.message, kWmApp + 3);
    // Reads `seen` itself, since messages_seen drops the thread ids this test is about.
    std::lock_guard guard(seen_lock);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, kWmApp + 9);
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
}

TEST_F(SimWindow, OnlyTheOwnerDestroysAndADestroyedWindowTakesNoMessages) {
    // Starts as true so that the expectation below can only pass if destroy_window really returned
    // false.
    bool destroyed_elsewhere = true;
    std::thread other([&] { destroyed_elsewhere = destroy_window(window); });
    other.join();
    EXPECT_FALSE(destroyed_elsewhere);
    EXPECT_EQ(tray_window_sim::live_windows(), 1u);
    ASSERT_TRUE(destroy_window(window));
    // A single kWmDestroy: the refused attempt from the other thread sent none.
    EXPECT_EQ(messages_seen(), std::vector<std::uint32_t>{kWmDestroy});
    EXPECT_FALSE(post_message(window, kWmApp, 0, 0));
    // 1400 is ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_EQ(window_last_error(), 1400u);
    EXPECT_EQ(get_dpi_for_window(window), 0u);
}

TEST_F(SimWindow, FailuresAreTheCallsOwn) {
    // SetUp has already registered this name.
    EXPECT_FALSE(register_window_class(u"Test", &recording_proc, 0, 0)) << "a class registered twice";
    EXPECT_EQ(create_window(u"Nope", u"", 0), 0u);
    EXPECT_EQ(register_window_message(u"TaskbarCreated"), register_window_message(u"TaskbarCreated"));
    EXPECT_NE(register_window_message(u"TaskbarCreated"), register_window_message(u"Other"));
    // Fails one call with -1, which a loop must tell apart from the 0 of a quit.
    tray_window_sim::fail_next_get_message();
    WindowMessage m;
    EXPECT_EQ(get_message(m), -1);
    // Only the next post fails; the one after it goes through.
    tray_window_sim::fail_next_post();
    EXPECT_FALSE(post_message(window, kWmApp, 0, 0));
    EXPECT_TRUE(post_message(window, kWmApp, 0, 0));
    EXPECT_EQ(get_dpi_for_window(window), 96u);
}

TEST_F(SimWindow, ABroadcastReachesEveryTopLevelWindow) {
    const WindowHandle second = create_window(u"Test", u"Second", 0);
    tray_window_sim::broadcast(0xC001, 0, 0);
    EXPECT_EQ(tray_window_sim::queued_messages(window).size(), 1u);
    EXPECT_EQ(tray_window_sim::queued_messages(second).size(), 1u);
    EXPECT_EQ(tray_window_sim::dispatch_pending(), 2u);
    EXPECT_EQ(messages_seen(), (std::vector<std::uint32_t>{0xC001, 0xC001}));
}

TEST_F(SimWindow, ElevatedABroadcastReachesOnlyTheWindowsThatAllowedIt) {
    const WindowHandle second = create_window(u"Test", u"Second", 0);
    tray_window_sim::set_elevated(true);
    // Only the second window allows 0xC001; the fixture's window allows nothing.
    EXPECT_TRUE(allow_message_from_lower_integrity(second, 0xC001));
    EXPECT_FALSE(allow_message_from_lower_integrity(0x1234, 0xC001));
    EXPECT_EQ(window_last_error(), 1400u);
    tray_window_sim::broadcast(0xC001, 0, 0);
    tray_window_sim::broadcast(0xC002, 0, 0);
    // Below WM_USER the system's own broadcasts pass.
    tray_window_sim::broadcast(kWmSettingChange, 0, 0);
    // The first window holds just kWmSettingChange, the second 0xC001 and kWmSettingChange. 0xC002
    // reached neither.
    EXPECT_EQ(tray_window_sim::queued_messages(window).size(), 1u);
    EXPECT_EQ(tray_window_sim::queued_messages(second).size(), 2u);
    // Not elevated, every window hears every broadcast.
    tray_window_sim::set_elevated(false);
    // Nothing was dispatched in between, so the counts grow by one each: 1 to 2 and 2 to 3.
    tray_window_sim::broadcast(0xC002, 0, 0);
    EXPECT_EQ(tray_window_sim::queued_messages(window).size(), 2u);
    EXPECT_EQ(tray_window_sim::queued_messages(second).size(), 3u);
}

TEST_F(SimWindow, ThePopupRecordsItsMenuAndHandlesMessagesUntilAChoice) {
    const MenuHandle menu = create_popup_menu();
    const char16_t label[] = u"Item";
    MenuItemInfo info;
    info.mask = kMiimId | kMiimString;
    info.id = 33;
    info.type_data = label;
    ASSERT_TRUE(insert_menu_item(menu, 0, info));
    // track_popup_menu_ex blocks this thread, so the choice has to come from another one, and only
    // after the popup is open.
    std::thread user([&] {
        ASSERT_TRUE(tray_window_sim::wait_for_popup(10s));
        // Posted before the choice, so the modal loop has to handle it before it returns.
        post_message(window, kWmApp + 4, 0, 0);
        tray_window_sim::choose_popup_item(33);
    });
    // With kTpmReturnCmd the result is the id of the chosen item.
    EXPECT_EQ(track_popup_menu_ex(menu, kTpmReturnCmd, 5, 6, window), 33u);
    user.join();
    EXPECT_FALSE(tray_window_sim::popup_open());
    EXPECT_EQ(messages_seen(), std::vector<std::uint32_t>{kWmApp + 4}) << "the modal loop left a message waiting";
    const auto popups = tray_window_sim::popups();
    ASSERT_EQ(popups.size(), 1u);
    ASSERT_EQ(popups[0].items.size(), 1u);
    EXPECT_EQ(popups[0].items[0].id, 33u);
    EXPECT_EQ(popups[0].x, 5);
    EXPECT_TRUE(destroy_menu(menu));
    // Dismissed with a WM_QUIT waiting: 0, and the quit stays for the thread's loop.
    const MenuHandle second = create_popup_menu();
    post_quit_message(3);
    // No thread chooses here: the waiting quit alone ends the modal loop.
    EXPECT_EQ(track_popup_menu_ex(second, kTpmReturnCmd, 0, 0, window), 0u);
    EXPECT_EQ(tray_window_sim::quit_posted(), 3);
    EXPECT_TRUE(destroy_menu(second));
}

}  // namespace
}  // namespace sv::platform
