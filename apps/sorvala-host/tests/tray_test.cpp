// The tray window over the simulated window, shell and clipboard: what creation leaves in
// the shell, the sink's messages, balloons and their click targets, the popup menu and its
// commands, the shell restarting or absent, the session ending, quitting, the message loop,
// and messages that arrive while a handler holds the tray's state.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/monitor.hpp"
#include "sim_test_support.hpp"
#include "strings.hpp"
#include "sv-platform/clipboard_sim.hpp"
#include "sv-platform/notify_icon_sim.hpp"
#include "sv-platform/tray_window_sim.hpp"
#include "text_utf.hpp"
#include "tray_fakes.hpp"
#include "ui/tray.hpp"
#include "ui/tray_menu.hpp"

namespace sorvala {
namespace {

namespace pf = sv::platform;
namespace shell = sv::platform::notify_icon_sim;
namespace win = sv::platform::tray_window_sim;
using pf::test_support::ScopedEnv;
using pf::test_support::TempFolder;
using namespace std::chrono_literals;

// An enabled action without a mark, for tests that care about the command and not about how the
// item looks.
MenuItem plain_action(std::string label, MenuCommand command) {
    return {MenuAction{std::move(label), command, true, CheckStyle::None, false}};
}

class Tray : public ::testing::Test {
public:
    // Declared before registry_file, whose initializer uses the folder. Destruction runs the other
    // way round, so the variable is restored before the folder goes.
    TempFolder home;
    ScopedEnv registry_file{"SORVALA_REGISTRY_FILE", (home / "registry.txt").string()};
    std::shared_ptr<test::TrayFakeController> controller = std::make_shared<test::TrayFakeController>();
    std::vector<std::filesystem::path> revealed;
    std::vector<UiLanguage> send_files_started;
    // The block handed to the Send Files hook. Keeping it lets a test play the part of the file
    // dialog and put the chosen files in itself.
    std::shared_ptr<TrayShared> send_files_block;
    std::shared_ptr<ClipboardChangeChannel> changes;
    std::shared_ptr<TraySink> sink;
    pf::WindowHandle window = 0;

    // The tray's state is global to the process, so it is released here as well as in TearDown; a
    // state left over from another test would receive this test's messages.
    void SetUp() override {
        shell::reset();
        win::reset();
        pf::clipboard_sim::reset();
        release_tray_state();
    }
    void TearDown() override {
        if (changes) changes->close();
        // The state owns the drawn icons, so it has to be released before the leak counts are
        // read.
        release_tray_state();
        EXPECT_EQ(win::live_menus(), 0u) << "a menu was leaked";
        EXPECT_EQ(shell::live_icons(), 0u) << "an icon outlived the tray";
        EXPECT_EQ(shell::live_bitmaps(), 0u) << "a bitmap was never deleted";
    }

    // The hooks record their calls instead of opening Explorer, a file dialog or a reader thread.
    // They capture the fixture, which is fine because TearDown releases the tray state while the
    // fixture is still alive.
    TrayHooks hooks() {
        TrayHooks h;
        h.reveal = [this](const std::filesystem::path& path) { revealed.push_back(path); };
        h.start_send_files = [this](std::shared_ptr<TrayShared> block, pf::WindowHandle, UiLanguage language) {
            send_files_started.push_back(language);
            send_files_block = std::move(block);
        };
        h.start_clipboard_reader = [this](std::shared_ptr<ClipboardChangeChannel> c, std::weak_ptr<UiController>) {
            changes = std::move(c);
        };
        return h;
    }

    void create(bool balloon = false) {
        auto made = create_tray(controller, balloon, hooks());
        // ASSERT returns from this helper only. If creation fails the test goes on with a null
        // sink and window 0, so the first failure reported is the one to look at.
        ASSERT_TRUE(made.has_value()) << made.error().text;
        sink = *made;
        window = sink->window();
    }

    std::u16string tip() const {
        const auto entry = shell::entry(window, TRAY_ICON_ID);
        // The marker text makes a missing icon fail as a readable difference rather than as access
        // to an empty optional.
        return entry ? entry->tip : u"<no entry>";
    }

    // The shell queues its callback for the window, so a click has no effect until pump() runs. It
    // fails when the icon is not in the shell.
    void click(std::uint32_t code) { ASSERT_TRUE(shell::click(window, TRAY_ICON_ID, code)); }

    // The window's messages as the loop would handle them (none waits in these tests).
    void pump() { win::dispatch_pending(); }
};

TEST_F(Tray, CreationMakesTheHiddenWindowAndAddsTheIconWithItsTooltip) {
    create();
    const auto windows = win::windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].class_name, u"SorvalaHostTray");
    EXPECT_EQ(windows[0].title, u"Sorvala Host");
    EXPECT_NE(windows[0].instance, 0u);
    EXPECT_NE(windows[0].class_cursor, 0u);

    const auto entry = shell::entry(window, TRAY_ICON_ID);
    ASSERT_TRUE(entry.has_value());
    // The number the shell sends for clicks on the icon. It has to differ from the tray's own
    // messages, such as 0x8002 for refresh and 0x8004 for quit, because they all arrive at the
    // same window procedure.
    EXPECT_EQ(entry->callback_message, 0x8001u);
    EXPECT_EQ(entry->version, 4u);
    // Under version 4 the shell leaves out the standard tooltip unless the icon asks for it
    // explicitly.
    EXPECT_TRUE(entry->show_tip);
    EXPECT_EQ(entry->tip, u"Sorvala Host \u2014 Waiting for a device");
    ASSERT_TRUE(entry->picture.has_value());
    EXPECT_EQ(entry->picture->width, 16);
    EXPECT_TRUE(shell::balloons().empty()) << "no start balloon was asked for";
    ASSERT_NE(tray_state(), nullptr);
    EXPECT_NE(tray_state()->taskbar_created, 0u);
    EXPECT_FALSE(tray_state()->menu_open);
    EXPECT_TRUE(changes) << "the clipboard reader was not started";
}

TEST_F(Tray, TheStartBalloonIsInTheControllersLanguage) {
    for (const UiLanguage language : {UiLanguage::English, UiLanguage::Italian}) {
        SCOPED_TRACE(static_cast<int>(language));
        // Repeats the resets of SetUp, because the second round creates another tray in the same
        // test and must count one balloon, not two.
        shell::reset();
        win::reset();
        release_tray_state();
        controller->state.language = language;
        create(true);
        const auto balloons = shell::balloons();
        ASSERT_EQ(balloons.size(), 1u);
        EXPECT_EQ(balloons[0].title, utf8_to_utf16_lossy(tr(language, MessageId::ProgramTitle)));
        EXPECT_EQ(balloons[0].text, utf8_to_utf16_lossy(tr(language, MessageId::BalloonRunning)));
        EXPECT_EQ(balloons[0].info_flags, 0x81u);
        // The start balloon belongs to no file, so clicking it must reveal nothing.
        EXPECT_FALSE(tray_state()->click_target.has_value());
    }
}

TEST_F(Tray, CreationFailuresReturnTheWindowsErrorAndLeaveNoState) {
    win::fail_next_module_handle(126);
    auto made = create_tray(controller, true, hooks());
    ASSERT_FALSE(made.has_value());
    // Windows error 126 is 0x7E and appears in its HRESULT form, 0x8007007E; the 8 further down
    // likewise becomes 0x80070008.
    EXPECT_NE(made.error().text.find("0x8007007E"), std::string::npos) << made.error().text;

    win::fail_next_create_window(8);
    made = create_tray(controller, true, hooks());
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().text.find("0x80070008"), std::string::npos) << made.error().text;
    // A half-made tray would be dangerous here: with a state left behind, later messages would be
    // handled for a window that does not exist. The start balloon was asked for in both attempts
    // and must not appear either.
    EXPECT_EQ(tray_state(), nullptr);
    EXPECT_TRUE(shell::entries().empty());
    EXPECT_TRUE(shell::balloons().empty());
}

TEST_F(Tray, WithoutTheArrowCursorTheClassHasNone) {
    // The cursor is a nicety for a hidden window, so its absence does not stop creation the way a
    // missing module handle does.
    win::fail_next_cursor();
    create();
    ASSERT_EQ(win::windows().size(), 1u);
    EXPECT_EQ(win::windows()[0].class_cursor, 0u);
    EXPECT_TRUE(shell::entry(window, TRAY_ICON_ID).has_value());
}

TEST_F(Tray, TheSinkPostsItsMessagesAndAFailedPostIsDropped) {
    create();
    sink->refresh();
    sink->quit();
    // Affects one post, the second refresh. The call returns normally, and the queue still holds
    // the two messages from before.
    win::fail_next_post();
    sink->refresh();
    const auto queued = win::queued_messages(window);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].message, 0x8002u);
    EXPECT_EQ(queued[1].message, 0x8004u);
    EXPECT_EQ(queued[0].wparam, 0u);
    EXPECT_EQ(queued[0].lparam, 0);
}

TEST_F(Tray, RefreshRedrawsTheTooltip) {
    create();
    // The change alone does not reach the shell. The text is made when the refresh message is
    // handled, so the tooltip shows the state of that moment and not of the post.
    controller->state.sharing_active = false;
    sink->refresh();
    pump();
    EXPECT_EQ(tip(), u"Sorvala Host \u2014 Sharing Off");
}

TEST_F(Tray, OfTwoNotificationsBeforeTheTrayRunsOnlyTheSecondIsShown) {
    create();
    sink->notify({"first", "one", std::nullopt});
    sink->notify({"second", "two", std::filesystem::path("/tmp/two.bin")});
    // Both posts are queued, but the notification itself is not part of the message: it waits in a
    // place that holds one. The second call replaces the first, so the first message shows
    // "second" and the next one finds nothing to show.
    ASSERT_EQ(win::queued_messages(window).size(), 2u);
    pump();
    const auto balloons = shell::balloons();
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].title, u"second");
    EXPECT_EQ(balloons[0].text, u"two");
    EXPECT_EQ(tray_state()->click_target, std::filesystem::path("/tmp/two.bin"));
}

TEST_F(Tray, OnlyTheLatestBalloonsClickTargetIsShownAndOnlyOnce) {
    create();
    sink->notify({"File received", "a.txt", std::filesystem::path("/data/a.txt")});
    pump();
    click(pf::kNinBalloonUserClick);
    // The first click takes the target, so the second, queued right behind it, finds none and the
    // file is revealed once.
    click(pf::kNinBalloonUserClick);
    pump();
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0], std::filesystem::path("/data/a.txt"));

    sink->notify({"File received", "b.txt", std::filesystem::path("/data/b.txt")});
    pump();
    // A balloon without a target clears the one of b.txt. Otherwise a click on "Connected" would
    // open a file the user was not asked about.
    sink->notify({"Connected", "no target", std::nullopt});
    pump();
    click(pf::kNinBalloonUserClick);
    pump();
    EXPECT_EQ(revealed.size(), 1u) << "a click on a balloon without a target showed an older file";
}

// The menu opens where the shell anchors it (the callback's wParam): at the click for the
// mouse, at the icon for the keyboard, whose anchor has nothing to do with the mouse pointer.
TEST_F(Tray, EachOpeningCodeShowsTheMenuAtItsAnchorAndTheChosenIdReachesTheController) {
    // The two commands get ids 10 and 19, which is how the test picks an item below.
    controller->items = {plain_action("Tom & Jerry", MenuCommand::of(MenuCommandKind::ToggleSharing)),
                         plain_action("Quit", MenuCommand::of(MenuCommandKind::Quit))};
    create();
    const struct {
        std::uint32_t code;
        std::int16_t x;
        std::int16_t y;
    } cases[] = {
        {pf::kNinSelect, 1800, 1050},
        {pf::kNinKeySelect, 1764, 1062},
        {pf::kWmContextMenu, 1770, 1058},
        // A notification area on a screen left of and above the primary one.
        {pf::kNinKeySelect, -300, -20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The choice is made beforehand because showing the popup blocks until an item is taken,
        // and pump() does not return before that.
        win::choose_popup_item(10);
        ASSERT_TRUE(shell::click(window, TRAY_ICON_ID, c.code, c.x, c.y));
        pump();
    }
    const auto popups = win::popups();
    ASSERT_EQ(popups.size(), 4u);
    for (std::size_t i = 0; i < popups.size(); ++i) {
        const auto& popup = popups[i];
        EXPECT_EQ(popup.flags, 0x122u);
        EXPECT_EQ(popup.x, cases[i].x);
        EXPECT_EQ(popup.y, cases[i].y);
        EXPECT_EQ(popup.owner, window);
        ASSERT_EQ(popup.items.size(), 2u);
        EXPECT_EQ(popup.items[0].label, u"Tom && Jerry");
        EXPECT_EQ(popup.items[0].id, 10u);
        EXPECT_EQ(popup.items[1].id, 19u);
    }
    // The owner has to be brought to the foreground before the popup is shown, or Windows would
    // leave the menu open when the user clicks outside it.
    EXPECT_EQ(win::foreground_window(), window);
    // Four openings, each choosing id 10, give four commands, so none was lost or run twice.
    EXPECT_EQ(controller->commands, std::vector<MenuCommand>(4, MenuCommand::of(MenuCommandKind::ToggleSharing)));
    // Each popup is followed by WM_NULL, so the menu closes when the user clicks elsewhere.
    EXPECT_FALSE(tray_state()->menu_open);
}

TEST_F(Tray, IdsThatAreNoCommandAndSendFilesNeverReachTheController) {
    create();
    // Changed after creation, so the language given to Send Files has to be read when the command
    // runs.
    controller->state.language = UiLanguage::Italian;
    // 0 means the menu closed without a choice. 1500 is the id made for a paired device of index
    // 500, but it decodes to no command. 12 is Send Files, which the tray starts through its hook
    // instead of passing it on.
    for (const std::uint32_t id : {0u, 1500u, 12u}) {
        SCOPED_TRACE(id);
        win::choose_popup_item(id);
        click(pf::kNinSelect);
        pump();
    }
    EXPECT_TRUE(controller->commands.empty());
    EXPECT_EQ(send_files_started, std::vector<UiLanguage>{UiLanguage::Italian});
    // The menu did open all three times, so the empty command list is not due to clicks that went
    // nowhere.
    EXPECT_EQ(win::popups().size(), 3u);
}

TEST_F(Tray, WhileTheMenuIsUpASecondOpeningIsIgnoredAndARefreshIsHandled) {
    create();
    controller->items = {plain_action("Quit", MenuCommand::of(MenuCommandKind::Quit))};
    std::thread user([&] {
        // If the popup never appears, choosing 0 keeps a late one from blocking the tray thread
        // for good.
        if (!win::wait_for_popup(10s)) return win::choose_popup_item(0);
        // Both reach the tray's modal loop while the menu is up; it handles what is queued
        // before it takes the choice.
        controller->state.sharing_active = false;
        sink->refresh();
        shell::click(window, TRAY_ICON_ID, pf::kWmContextMenu);
        // Comes last, since the choice ends the modal loop and the two messages are meant to be
        // handled while the menu is still up.
        win::choose_popup_item(19);
    });
    click(pf::kNinSelect);
    // Blocks inside the popup until the other thread chooses. It has to run on this thread, which
    // created the window.
    pump();
    user.join();
    EXPECT_EQ(win::popups().size(), 1u) << "a second menu opened over the first";
    // The second opening is turned away before the controller is asked for its items, so no menu
    // is built only to be thrown away.
    EXPECT_EQ(controller->menus_built, 1u);
    EXPECT_EQ(tip(), u"Sorvala Host \u2014 Sharing Off") << "the refresh waited for the menu";
    EXPECT_EQ(controller->commands, std::vector<MenuCommand>{MenuCommand::of(MenuCommandKind::Quit)});
    // After the menu closed the next opening works again.
    win::choose_popup_item(0);
    click(pf::kNinSelect);
    pump();
    EXPECT_EQ(win::popups().size(), 2u);
}

TEST_F(Tray, AMenuThatCannotBeMadeShowsNothingAndTheNextClickWorks) {
    create();
    // The top menu itself cannot be created, so there is no popup and no choice to wait for.
    win::fail_popup_menu_after(0);
    click(pf::kNinSelect);
    pump();
    EXPECT_TRUE(win::popups().empty());
    // The flag has to be cleared on this path as well; left set, the next click would be taken for
    // a second opening and the menu would never show again.
    EXPECT_FALSE(tray_state()->menu_open);
    win::choose_popup_item(0);
    click(pf::kNinSelect);
    pump();
    EXPECT_EQ(win::popups().size(), 1u);
}

TEST_F(Tray, TheShellRestartingBringsTheIconBackWithTheCurrentTooltip) {
    create();
    controller->state.sharing_active = false;
    shell::restart_shell();
    // The restart takes the icon away at once, while its broadcast is still queued; the icon
    // returns when the tray handles that message.
    EXPECT_FALSE(shell::entry(window, TRAY_ICON_ID).has_value());
    pump();
    const auto entry = shell::entry(window, TRAY_ICON_ID);
    ASSERT_TRUE(entry.has_value());
    // The icon is added again from the controller's present state. Reusing the old text would show
    // a device being waited for although sharing is off.
    EXPECT_EQ(entry->tip, u"Sorvala Host \u2014 Sharing Off");
    // The version is a setting of the icon in the shell, so it is lost with the icon and has to be
    // set again after each add.
    EXPECT_EQ(entry->version, 4u);
    EXPECT_EQ(shell::live_icons(), 1u) << "the dropped cache kept its icon";
}

// Run as administrator, the host hears Explorer's "TaskbarCreated" only because it allowed that
// message from processes of lower integrity.
TEST_F(Tray, ElevatedTheShellRestartingStillBringsTheIconBack) {
    // Has to come before creation, when the window gets the permission to receive the broadcast.
    win::set_elevated(true);
    create();
    shell::restart_shell();
    pump();
    const auto entry = shell::entry(window, TRAY_ICON_ID);
    ASSERT_TRUE(entry.has_value()) << "the broadcast was filtered out";
    EXPECT_EQ(entry->version, 4u);
    EXPECT_EQ(tip(), u"Sorvala Host \u2014 Waiting for a device");
}

TEST_F(Tray, AShellAbsentAtStartShowsTheIconWithItsFirstBroadcast) {
    shell::set_shell(shell::Shell::Absent);
    // Creation succeeds although the icon cannot be added, because a host started before the shell
    // still has to run.
    create(true);
    EXPECT_TRUE(shell::entries().empty());
    // A refresh during the absence finds no icon to change and must do no harm.
    sink->refresh();
    pump();
    EXPECT_TRUE(shell::entries().empty());
    // The shell has to be running before the broadcast is handled, or the add would fail once
    // more.
    shell::set_shell(shell::Shell::Running);
    shell::broadcast_taskbar_created();
    pump();
    EXPECT_EQ(tip(), u"Sorvala Host \u2014 Waiting for a device");
}

TEST_F(Tray, SettingChangesRedrawForTheNewDpiAndReachTheDefaultProcedure) {
    create();
    // 192 is twice the normal 96 dots per inch, so the picture of 16 pixels has to be drawn again
    // at 32.
    win::set_window_dpi(window, 192);
    // Sent rather than posted, so it has been handled when the call returns and needs no pump().
    pf::send_message(window, pf::kWmSettingChange, 0, 0);
    const auto entry = shell::entry(window, TRAY_ICON_ID);
    ASSERT_TRUE(entry && entry->picture);
    EXPECT_EQ(entry->picture->width, 32);
    const auto defaults = win::default_handled();
    ASSERT_FALSE(defaults.empty());
    EXPECT_EQ(defaults.back().message, pf::kWmSettingChange);
}

// The session's end ends the host before WM_ENDSESSION returns (Windows may end the process
// right after), saying whether Windows signs out or shuts down; a session that goes on after
// all (wParam 0) ends nothing. Closing the window is the Quit command.
TEST_F(Tray, TheSessionEndingAndClosingEndTheHost) {
    create();
    struct Case {
        std::uint32_t message;
        std::uintptr_t wparam;
        std::intptr_t lparam;
        std::intptr_t result;
        // Endings, quits and joins are running totals over all cases, since the controller is not
        // reset between them. The fourth case therefore lists both texts and the fifth repeats
        // them.
        std::vector<std::string> endings;
        std::size_t quits;
        std::size_t joins = 0;
    };
    const std::string out = "Ended: Windows is signing out";
    const std::string down = "Ended: Windows is shutting down";
    // The query is answered with 1, which lets the session end, and changes nothing yet, as
    // another program may still object. In the cases that do end, the logoff bit in lParam selects
    // signing out and 0 selects shutting down.
    const Case cases[] = {
        {pf::kWmQueryEndSession, 0, pf::kEndSessionLogoff, 1, {}, 0, 0},
        {pf::kWmEndSession, 0, pf::kEndSessionLogoff, 0, {}, 0, 0},
        {pf::kWmEndSession, 1, pf::kEndSessionLogoff, 0, {out}, 0, 0},
        // An end under way already: it is waited for before the message is answered.
        {pf::kWmEndSession, 1, 0, 0, {out, down}, 0, 1},
        {pf::kWmClose, 0, 0, 0, {out, down}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(pf::send_message(window, c.message, c.wparam, c.lparam), c.result);
        EXPECT_EQ(controller->endings, c.endings);
        EXPECT_EQ(controller->commands.size(), c.quits);
        EXPECT_EQ(controller->joins, c.joins);
    }
    for (const MenuCommand& command : controller->commands) EXPECT_EQ(command.kind, MenuCommandKind::Quit);
    // Closing goes to the controller as a command, and the window stays until the controller's
    // quit comes back through the sink, so the icon can still be removed in order.
    EXPECT_EQ(win::live_windows(), 1u) << "WM_CLOSE destroyed the window";
}

// The session's end sent while a handler holds the tray's state (the tray thread waits in
// Shell_NotifyIcon for the shell, which signs out too, and sent messages come in meanwhile) is
// not put off: Windows may end the process as soon as it is answered.
TEST_F(Tray, TheSessionsEndWhileAHandlerHoldsTheStateEndsTheHostBeforeItIsAnswered) {
    create();
    // Stays empty if the callback never runs, which keeps the test from passing without having
    // tried the nested message.
    std::optional<std::vector<std::string>> endings_when_answered;
    // The refresh asks for the status text while it holds the state, so a message sent from here
    // re-enters the window procedure at the worst moment.
    controller->during_status_text = [&] {
        EXPECT_EQ(pf::send_message(window, pf::kWmEndSession, 1, pf::kEndSessionLogoff), 0);
        // Copied the instant the message is answered; looking after pump() could not tell an end
        // made in time from one that was put off.
        endings_when_answered = controller->endings;
    };
    sink->refresh();
    pump();  // the refresh, holding the state while the session's end comes; then what was put off
    ASSERT_TRUE(endings_when_answered) << "the refresh did not run";
    EXPECT_EQ(*endings_when_answered, std::vector<std::string>{"Ended: Windows is signing out"});
    // The message was dealt with at once and must not also be kept with those that wait for the
    // state.
    EXPECT_EQ(controller->endings.size(), 1u) << "ended again later";
}

TEST_F(Tray, QuitRemovesTheIconDestroysTheWindowAndEndsTheLoopWithZero) {
    create();
    // Posted before the loop starts; it waits in the queue and is the first thing the loop
    // handles.
    sink->quit();
    const auto loop = run_message_loop();
    ASSERT_TRUE(loop.has_value()) << loop.error().text;
    EXPECT_EQ(*loop, 0);
    EXPECT_TRUE(shell::entries().empty());
    EXPECT_EQ(win::live_windows(), 0u);
    const auto calls = shell::calls();
    ASSERT_FALSE(calls.empty());
    // The shell knows the icon by its window and id, so it is deleted as part of quitting instead
    // of lingering until the mouse passes over it.
    EXPECT_EQ(calls.back().message, pf::kNimDelete);
    EXPECT_TRUE(calls.back().succeeded);
}

TEST_F(Tray, AQuitFromAnotherThreadEndsTheLoop) {
    create();
    // The sink posts to the window instead of touching the tray's state, which is why another
    // thread may call it. The window is still destroyed on the thread that runs the loop.
    std::thread events([this] { sink->quit(); });
    const auto loop = run_message_loop();
    events.join();
    ASSERT_TRUE(loop.has_value());
    EXPECT_EQ(*loop, 0);
}

TEST_F(Tray, AFailingMessageLoopEndsWithItsErrorRatherThanSpinning) {
    create();
    // GetMessage reports failure as -1, which counts as true in a plain condition. A loop that
    // tests just for nonzero would go round forever on the same error.
    win::fail_next_get_message();
    const auto loop = run_message_loop();
    ASSERT_FALSE(loop.has_value());
    EXPECT_NE(loop.error().text.find("0x80070578"), std::string::npos) << loop.error().text;
}

TEST_F(Tray, ChosenFilesReachTheControllerAlsoWhenNoneAreLeft) {
    create();
    // Id 12 is Send Files; the hook receives the block through which the files come back.
    win::choose_popup_item(12);
    click(pf::kNinSelect);
    pump();
    ASSERT_TRUE(send_files_block) << "Send Files was not started";
    // The files go into the block before the message is posted, because the message carries no
    // data and the handler takes what it finds there.
    send_files_block->put_chosen_files({"/a/one.txt", "/a/two.txt"});
    pf::post_message(window, TRAY_FILES_CHOSEN_MESSAGE, 0, 0);
    // The first message empties the block, so the second finds no files and passes an empty list
    // on.
    pf::post_message(window, TRAY_FILES_CHOSEN_MESSAGE, 0, 0);
    pump();
    ASSERT_EQ(controller->sent_files.size(), 2u);
    EXPECT_EQ(controller->sent_files[0], (std::vector<std::filesystem::path>{"/a/one.txt", "/a/two.txt"}));
    EXPECT_TRUE(controller->sent_files[1].empty());
}

TEST_F(Tray, ClipboardUpdatesWakeTheReaderOnlyWhileSyncIsOn) {
    create();
    ASSERT_TRUE(changes);
    // The lambda holds its own reference to the channel, so the waiting thread does not depend on
    // the fixture's member.
    auto woken = std::async(std::launch::async, [c = changes] { return c->wait(); });
    controller->clipboard_sync = false;
    // The content is put there by another program, so that it counts as a change from outside; the
    // bytes are one UTF-16 unit and a zero unit that ends the text.
    pf::clipboard_sim::put_as_other_program({{13, {'h', 0, 0, 0}}});
    // The update arrives whether or not sync is on. The setting is looked at when the message is
    // handled, so it can change without registering the window anew.
    ASSERT_EQ(win::queued_messages(window).size(), 1u) << "the window is no clipboard listener";
    pump();
    // Still waiting after 200 ms: the update was handled and did not reach the reader.
    EXPECT_EQ(woken.wait_for(200ms), std::future_status::timeout);
    controller->clipboard_sync = true;
    pf::clipboard_sim::put_as_other_program({{13, {'i', 0, 0, 0}}});
    pump();
    ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
    // True means woken by a change; the result is read before TearDown closes the channel.
    EXPECT_TRUE(woken.get());
}

TEST_F(Tray, BeforeCreationMessagesAreLeftToTheDefaultProcedure) {
    // With no tray state, the tray's own messages return 0 and have no effect: no quit is posted
    // and the shell is not called.
    EXPECT_EQ(tray_wnd_proc(0x1234, TRAY_REFRESH_MESSAGE, 0, 0), 0);
    EXPECT_EQ(tray_wnd_proc(0x1234, TRAY_QUIT_MESSAGE, 0, 0), 0);
    EXPECT_FALSE(win::quit_posted().has_value());
    EXPECT_TRUE(shell::calls().empty());
    EXPECT_EQ(tray_wnd_proc(0x1234, 0xC123, 0, 0), 0);
    const auto defaults = win::default_handled();
    // Just the foreign message is in this list, so the refresh and the quit were not handed on.
    // 0xC123 lies in the range of registered messages, where "TaskbarCreated" gets its number too,
    // but without a state there is nothing to compare it with.
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_EQ(defaults[0].message, 0xC123u);
}

// A message sent to the window while a handler holds the state (here: from inside the
// controller's status text, during an icon update) is handled once the state is free.
TEST_F(Tray, MessagesThatFindTheStateInUseAreHandledOnceItIsReleased) {
    create();
    const auto adds = [] {
        std::size_t n = 0;
        for (const auto& call : shell::calls()) n += call.message == pf::kNimAdd ? 1 : 0;
        return n;
    };
    // Creation has added the icon already, so the test counts what comes on top of that.
    const std::size_t adds_before = adds();
    const std::uint32_t taskbar_created = tray_state()->taskbar_created;
    // Two ways of arriving in the middle of a handler: the notification is posted and dispatched
    // by a nested loop, and the broadcast is sent straight to the window procedure. Both find the
    // state in use and must be kept for later without waiting, since the holder is further up on
    // this same thread.
    controller->during_status_text = [&] {
        sink->notify({"Again", "inside", std::nullopt});
        ASSERT_EQ(win::queued_messages(window).size(), 1u);
        win::dispatch_pending();  // the notification message finds the state in use
        pf::send_message(window, taskbar_created, 0, 0);
    };
    sink->refresh();
    pump();  // the refresh (holding the state), then what was put off
    const auto balloons = shell::balloons();
    ASSERT_EQ(balloons.size(), 1u) << "the notification was dropped for good";
    EXPECT_EQ(balloons[0].title, u"Again");
    // Exactly one more add: the postponed restart was handled once, neither lost nor repeated.
    EXPECT_EQ(adds(), adds_before + 1) << "the shell restart was dropped for good";
    // Nothing is left over, so a message that was put off is not posted again after it has been
    // handled.
    EXPECT_TRUE(win::queued_messages(window).empty());
}

}  // namespace
}  // namespace sorvala
