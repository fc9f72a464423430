// The Send Files dialog over the simulated Open dialog and tray window: what the dialog is
// given, what it hands over for each way it ends, the apartment it enters, and the whole
// path from the menu command through the dialog's thread to the controller.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim_test_support.hpp"
#include "sv-platform/dialogs_sim.hpp"
#include "sv-platform/notify_icon_sim.hpp"
#include "sv-platform/tray_window_sim.hpp"
#include "tray_fakes.hpp"
#include "ui/send_files.hpp"
#include "ui/tray.hpp"

namespace sorvala {
namespace {

namespace pf = sv::platform;
namespace dialogs = sv::platform::dialogs_sim;
namespace win = sv::platform::tray_window_sim;
using pf::test_support::ScopedEnv;
using pf::test_support::TempFolder;
using namespace std::chrono_literals;
using Paths = std::vector<std::filesystem::path>;

// The simulated tray, dialog and window modules keep their state outside the fixture, so it is
// reset before a test begins. The tray created by a test is reached afterwards only through its
// window handle and the fake controller.
class SendFiles : public ::testing::Test {
public:
    // Members are built in declaration order: this must stay above registry_file, whose
    // initializer takes its path from it.
    TempFolder home;
    ScopedEnv registry_file{"SORVALA_REGISTRY_FILE", (home / "registry.txt").string()};
    std::shared_ptr<test::TrayFakeController> controller = std::make_shared<test::TrayFakeController>();
    pf::WindowHandle window = 0;

    void SetUp() override {
        pf::notify_icon_sim::reset();
        win::reset();
        dialogs::reset();
        release_tray_state();
    }
    void TearDown() override { release_tray_state(); }

    // The reader hook is cleared whatever the caller passed, so no clipboard reader starts through
    // it. The ASSERT leaves only this helper, not the calling test; after a failure window keeps
    // its earlier value.
    void create(TrayHooks hooks) {
        hooks.start_clipboard_reader = nullptr;
        auto made = create_tray(controller, false, std::move(hooks));
        ASSERT_TRUE(made.has_value()) << made.error().text;
        window = (*made)->window();
    }
};

// An empty sent means that no message was queued at all, while a single empty Paths means one
// message that brought no files.
struct Case {
    const char* what;
    std::vector<dialogs::OpenAnswer> answers;  // one dialog each, all before the tray runs
    std::vector<Paths> sent;                   // what send_files then gets
    std::vector<std::string> logged;
};

// Calls the dialog function directly on the test's thread, then reads the queued messages without
// dispatching them, so the tray's own handler takes nothing from the shared block.
TEST_F(SendFiles, EachWayTheDialogEndsHandsOverWhatItShould) {
    // One such name fits the dialog's buffer of 65536 characters, but two need at least 80000, so
    // only the pair overflows it.
    const std::u16string big(40000, u'x');
    // With two dialogs, the second choice replaces the first in the shared block while both
    // messages stay queued: the first message takes /second.txt and the next finds an empty list.
    // Cancel and the other failure queue nothing. The oversized selection does queue a message,
    // since its notice has to travel with it.
    const Case cases[] = {
        {"one file", {{dialogs::OpenOutcome::Choose, {u"C:\\Users\\a\\one.txt"}, 0}}, {{"C:\\Users\\a\\one.txt"}}, {}},
        {"three files",
         {{dialogs::OpenOutcome::Choose, {u"/home/a", u"x.bin", u"y z.txt", u"\u00e8.png"}, 0}},
         {{"/home/a/x.bin", "/home/a/y z.txt", "/home/a/\u00e8.png"}},
         {}},
        {"cancel", {{dialogs::OpenOutcome::Cancel, {}, 0}}, {}, {}},
        {"another failure", {{dialogs::OpenOutcome::Fail, {}, 0x3002}}, {}, {}},
        {"two dialogs before the tray runs",
         {{dialogs::OpenOutcome::Choose, {u"/first.txt"}, 0}, {dialogs::OpenOutcome::Choose, {u"/second.txt"}, 0}},
         {{"/second.txt"}, {}},
         {}},
        {"a selection too large for the buffer",
         {{dialogs::OpenOutcome::Choose, {u"/home/a", big, big}, 0}},
         {{}},
         {"Too many files chosen at once"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework runs SetUp and TearDown once per test, not per case. Without this call the
        // dialog counters and queued messages of earlier cases would add to this one's.
        SetUp();
        create({});
        auto shared = std::make_shared<TrayShared>();
        for (const auto& answer : c.answers) {
            // The answer must be in place before the call, which shows the dialog on this same
            // thread.
            dialogs::answer_open_dialog(answer);
            choose_files_to_send_dialog(shared, window, UiLanguage::English);
        }
        // Each message takes what the dialogs left, as the tray's handler does.
        std::vector<Paths> sent;
        std::vector<std::string> notices;
        for (const auto& message : win::queued_messages(window)) {
            ASSERT_EQ(message.message, TRAY_FILES_CHOSEN_MESSAGE);
            ChosenFiles chosen = shared->take_chosen_files();
            sent.push_back(std::move(chosen.paths));
            if (chosen.notice) notices.push_back(*chosen.notice);
        }
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(notices, c.logged);
        // One apartment is entered and left per dialog, also after a cancel or a failure; the case
        // with two dialogs expects 2 of each.
        EXPECT_EQ(dialogs::co_initialized(), c.answers.size());
        EXPECT_EQ(dialogs::co_uninitialized(), c.answers.size());
        TearDown();
    }
}

// Each round ends in Cancel, which posts nothing, so 0x4242 need not be a real window: it only has
// to arrive as the owner.
TEST_F(SendFiles, TheDialogIsGivenTheBufferTitleAndFilterInTheLanguage) {
    for (const UiLanguage language : {UiLanguage::English, UiLanguage::Italian}) {
        SCOPED_TRACE(static_cast<int>(language));
        // Clears the call recorded for the previous language; otherwise the second round would
        // find two calls.
        dialogs::reset();
        dialogs::answer_open_dialog({dialogs::OpenOutcome::Cancel, {}, 0});
        choose_files_to_send_dialog(std::make_shared<TrayShared>(), 0x4242, language);
        const auto calls = dialogs::open_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].size, 152u);
        EXPECT_EQ(calls[0].owner, 0x4242u);
        EXPECT_EQ(calls[0].max_file, 65536u);
        EXPECT_TRUE(calls[0].buffer_zeroed);
        // The whole value is compared, so adding or dropping a single flag fails here.
        EXPECT_EQ(calls[0].flags, 0x81A00u);
        const bool italian = language == UiLanguage::Italian;
        EXPECT_EQ(calls[0].title, italian ? u"Scegli i file da inviare" : u"Choose files to send");
        // The filter is a label followed by its pattern; only the label changes with the language.
        EXPECT_EQ(calls[0].filter, (std::vector<std::u16string>{italian ? u"Tutti i file" : u"All files", u"*.*"}));
    }
}

// COM asks for one CoUninitialize per successful CoInitialize. Undoing a failed one would take
// away an initialization that belongs to other code on the thread.
TEST_F(SendFiles, AFailedApartmentStillShowsTheDialogAndIsNotUndone) {
    dialogs::answer_next_co_initialize(static_cast<std::int32_t>(0x80010106));  // RPC_E_CHANGED_MODE
    dialogs::answer_open_dialog({dialogs::OpenOutcome::Cancel, {}, 0});
    choose_files_to_send_dialog(std::make_shared<TrayShared>(), 0, UiLanguage::English);
    EXPECT_EQ(dialogs::open_calls().size(), 1u);
    EXPECT_EQ(dialogs::co_uninitialized(), 0u);
}

TEST_F(SendFiles, TheMenuCommandRunsTheDialogOnItsOwnThreadAndTheFilesReachTheController) {
    controller->items = {
        {MenuAction{"Send", MenuCommand::of(MenuCommandKind::SendFiles), true, CheckStyle::None, false}}};
    // The default hooks are needed here because they start the dialog on a thread of its own.
    create(default_tray_hooks());
    // The popup's answer is set before the click, because the menu is shown and answered while the
    // pending messages are dispatched.
    win::choose_popup_item(12);
    ASSERT_TRUE(pf::notify_icon_sim::click(window, TRAY_ICON_ID, pf::kNinSelect));
    win::dispatch_pending();
    // The tray's thread is free while the dialog is up on its own.
    ASSERT_TRUE(dialogs::wait_for_open_calls(1, 10s));
    // The tray handles this menu command itself and does not pass it to the controller as a
    // command.
    EXPECT_TRUE(controller->commands.empty());
    // Answered only now, so the checks above ran while the dialog was still open.
    dialogs::answer_open_dialog({dialogs::OpenOutcome::Choose, {u"/data", u"a.txt", u"b.txt"}, 0});
    pf::WindowMessage message;
    ASSERT_EQ(pf::get_message(message), 1);  // waits for the dialog thread's post
    pf::dispatch_message(message);
    // The handler ran on this thread inside dispatch_message, so the list can be read without
    // waiting.
    ASSERT_EQ(controller->sent_files.size(), 1u);
    EXPECT_EQ(controller->sent_files[0], (Paths{"/data/a.txt", "/data/b.txt"}));
}

TEST_F(SendFiles, ASelectionTooLargeIsLoggedByTheTray) {
    TrayHooks hooks;
    std::shared_ptr<TrayShared> block;
    // Keeps the tray's own shared block instead of starting a thread. The test then runs the
    // dialog itself, and its message is already queued when dispatch_pending runs.
    hooks.start_send_files = [&](std::shared_ptr<TrayShared> b, pf::WindowHandle, UiLanguage) { block = b; };
    create(hooks);
    win::choose_popup_item(12);
    ASSERT_TRUE(pf::notify_icon_sim::click(window, TRAY_ICON_ID, pf::kNinSelect));
    win::dispatch_pending();
    ASSERT_TRUE(block);
    // The single name of 70000 characters is already longer than the 65536 the buffer holds.
    dialogs::answer_open_dialog({dialogs::OpenOutcome::Choose, {u"/d", std::u16string(70000, u'n')}, 0});
    choose_files_to_send_dialog(block, window, UiLanguage::English);
    win::dispatch_pending();
    EXPECT_EQ(controller->logged, std::vector<std::string>{"Too many files chosen at once"});
    ASSERT_EQ(controller->sent_files.size(), 1u);
    // The controller is still called once, with an empty list, besides getting the log line.
    EXPECT_TRUE(controller->sent_files[0].empty());
}

}  // namespace
}  // namespace sorvala
