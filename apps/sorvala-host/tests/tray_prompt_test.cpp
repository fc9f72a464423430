// The dialog pairing prompt over the simulated task dialog, box and windows: what the dialog
// shows in each language, how each way of closing it answers, withdrawals before and after
// the dialog exists, the box it falls back to, and answers that have nobody to go to.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "strings.hpp"
#include "sv-platform/dialogs_sim.hpp"
#include "sv-platform/tray_window_sim.hpp"
#include "text_utf.hpp"
#include "tray_fakes.hpp"
#include "ui/prompts.hpp"
#include "ui/tray_prompt.hpp"

namespace sorvala {
namespace {

namespace pf = sv::platform;
namespace dialogs = sv::platform::dialogs_sim;
namespace win = sv::platform::tray_window_sim;
using namespace std::chrono_literals;

// An upper limit for things that happen on other threads. Waits end as soon as their condition
// holds, so a long limit costs time only when a test fails.
constexpr auto WAIT = 10s;

class PairingDialog : public ::testing::Test {
public:
    // Members are initialized in the order they are declared, so link has to stay above prompt,
    // which is built from it.
    std::shared_ptr<test::TrayFakeController> controller = std::make_shared<test::TrayFakeController>();
    std::shared_ptr<ControllerLink> link = std::make_shared<ControllerLink>();
    std::shared_ptr<PairingPrompt> prompt = new_dialog_table(link);
    // The id of the request last asked. ask_pairing_consent reads it to decline an earlier
    // request, so it must carry over from one ask to the next within a test.
    std::optional<std::uint64_t> pending;

    void SetUp() override {
        dialogs::reset();
        // Answers reach the controller through the link, so it has to be set before a dialog is
        // closed.
        link->set(controller);
    }
    void TearDown() override {
        // Nothing may be left up for the next test.
        for (const auto& d : dialogs::open_dialogs()) dialogs::press(d.window, d.box ? pf::kIdNo : 101);
        dialogs::release_held();
        EXPECT_TRUE(wait_until([] { return dialogs::open_dialogs().empty(); })) << "a dialog was left up";
    }

    template <typename Pred>
    static bool wait_until(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (!pred()) {
            // The deadline is looked at after the condition has failed, so the condition is tested
            // at least once and again after each sleep.
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Asks as the event translation does; returns the earlier request declined, if any.
    std::optional<std::uint64_t> ask(std::uint64_t id, std::string_view name = "Pixel 8",
                                     UiLanguage language = UiLanguage::English) {
        // The code is the same for all requests; tests tell dialogs apart by the device name in
        // the instruction.
        return ask_pairing_consent(language, pending, id, name, "123 456", *prompt);
    }

    // The open dialog of the instruction, once it has its window.
    dialogs::ShownDialog dialog_with(const std::u16string& part) {
        // When the wait runs out this default value is returned, so callers check its window
        // against 0 before using the rest.
        dialogs::ShownDialog found;
        wait_until([&] {
            for (const auto& d : dialogs::open_dialogs())
                if (d.window != 0 && d.instruction.find(part) != std::u16string::npos) return found = d, true;
            return false;
        });
        return found;
    }
};

TEST_F(PairingDialog, TheTaskDialogShowsTheRequestInTheLanguage) {
    for (const UiLanguage language : {UiLanguage::English, UiLanguage::Italian}) {
        SCOPED_TRACE(static_cast<int>(language));
        controller->state.language = language;
        // Different ids keep the answer of the second round from being mistaken for that of the
        // first.
        const std::uint64_t id = language == UiLanguage::English ? 7 : 8;
        // Makes the Italian round a first request again; with the old id still pending, the ask
        // would decline request 7, which has been answered already.
        pending.reset();
        ask(id, "Pixel 8", language);
        const dialogs::ShownDialog d = dialog_with(u"Pixel 8");
        ASSERT_NE(d.window, 0u);
        EXPECT_EQ(d.size, 160u);
        EXPECT_EQ(d.flags, 0x8u);
        EXPECT_EQ(d.title, u"Sorvala Host");
        EXPECT_EQ(d.icon, 0xFFFF);
        EXPECT_EQ(d.instruction, utf8_to_utf16_lossy(tr_format(language, MessageId(19), std::string("Pixel 8"))));
        EXPECT_EQ(d.content, utf8_to_utf16_lossy(tr_format(language, MessageId(20), std::string("123 456"))));
        // The labels are written out here rather than looked up, so a wrong translation is
        // noticed. The numbers 100 and 101 are what the answer is derived from: 100 allows and 101
        // declines.
        const std::vector<std::pair<int, std::u16string>> buttons{
            {100, language == UiLanguage::English ? u"Allow" : u"Consenti"},
            {101, language == UiLanguage::English ? u"Decline" : u"Rifiuta"}};
        EXPECT_EQ(d.buttons, buttons);
        // Decline is the default button, so pressing Enter without reading does not admit a
        // device.
        EXPECT_EQ(d.default_button, 101);
        // The dialog is made topmost after it has its window, and d is a snapshot from before
        // that, so it is fetched anew in each round.
        EXPECT_TRUE(wait_until([&] { return dialog_with(u"Pixel 8").topmost; }));
        EXPECT_EQ(win::foreground_window(), d.window);
        dialogs::press(d.window, 100);
        ASSERT_TRUE(controller->wait_for_answers(1));
        EXPECT_EQ(controller->answers_now().back(), (std::pair<std::uint64_t, bool>{id, true}));
        // wait_for_answers counts what is stored, so without clearing, the next round's wait would
        // be satisfied by this answer.
        controller->clear_answers();
    }
}

TEST_F(PairingDialog, OnlyAllowAllows) {
    struct Case {
        const char* what;
        void (*act)(pf::WindowHandle);
        bool allowed;
    };
    // Enter takes the default button and Escape cancels; both must come back as a refusal, exactly
    // like Decline.
    const Case cases[] = {
        {"Allow", [](pf::WindowHandle w) { dialogs::press(w, 100); }, true},
        {"Decline", [](pf::WindowHandle w) { dialogs::press(w, 101); }, false},
        {"Enter", [](pf::WindowHandle w) { dialogs::press_enter(w); }, false},
        {"Escape", [](pf::WindowHandle w) { dialogs::press_escape(w); }, false},
    };
    std::uint64_t id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ask(++id);
        const dialogs::ShownDialog d = dialog_with(u"Pixel 8");
        ASSERT_NE(d.window, 0u);
        c.act(d.window);
        ASSERT_TRUE(controller->wait_for_answers(1));
        EXPECT_EQ(controller->answers_now(), (std::vector<std::pair<std::uint64_t, bool>>{{id, c.allowed}}));
        controller->clear_answers();
        // All rounds use the same device name, so the old dialog must be gone before the next ask,
        // or dialog_with could find it instead of the new one.
        ASSERT_TRUE(wait_until([] { return dialogs::open_dialogs().empty(); }));
    }
}

TEST_F(PairingDialog, ANewRequestClosesTheFirstDialogAndGetsItsOwn) {
    ask(1, "First phone");
    ASSERT_NE(dialog_with(u"First phone").window, 0u);
    // Asking for 2 while 1 is pending returns 1 as the declined request. Its dialog closes without
    // a press and answers false, so the first phone is refused rather than left waiting.
    EXPECT_EQ(ask(2, "Second phone"), std::optional<std::uint64_t>(1));
    ASSERT_TRUE(controller->wait_for_answers(1));
    EXPECT_EQ(controller->answers_now(), (std::vector<std::pair<std::uint64_t, bool>>{{1, false}}));
    const dialogs::ShownDialog second = dialog_with(u"Second phone");
    ASSERT_NE(second.window, 0u);
    EXPECT_TRUE(wait_until([] { return dialogs::open_dialogs().size() == 1; }));
    dialogs::press(second.window, 100);
    // Answers were not cleared here, so the wait is for two in total: the refusal of 1 and the
    // consent to 2.
    ASSERT_TRUE(controller->wait_for_answers(2));
    EXPECT_EQ(controller->answers_now().back(), (std::pair<std::uint64_t, bool>{2, true}));
}

TEST_F(PairingDialog, AWithdrawalBeforeTheDialogExistsClosesItOnceCreated) {
    dialogs::hold_before_created(true);
    ask(5);
    // Counts open dialogs instead of using dialog_with, which would wait for a window that is
    // being held back.
    ASSERT_TRUE(dialogs::wait_for_open_dialogs(1, WAIT));
    // There is no window to close yet, so the withdrawal has to be remembered and carried out once
    // the dialog is created.
    prompt->withdraw(5);
    // Asked again while its prompt is on its way: nothing new is shown.
    prompt->ask(ConsentPrompt{"again", "Code: 1", "Allow", "Decline", 5});
    // Holding is switched off before the release, so the dialog asked for at the end is not held
    // in its turn.
    dialogs::hold_before_created(false);
    dialogs::release_held();
    ASSERT_TRUE(controller->wait_for_answers(1));
    EXPECT_EQ(controller->answers_now(), (std::vector<std::pair<std::uint64_t, bool>>{{5, false}}));
    EXPECT_TRUE(wait_until([] { return dialogs::open_dialogs().empty(); })) << "the withdrawn dialog stayed up";
    // Counts all dialogs shown since the reset, closed ones included; one means that "again" never
    // appeared.
    EXPECT_EQ(dialogs::shown_dialogs().size(), 1u);
    // Once its thread has ended the same id may be asked again.
    ASSERT_TRUE(wait_until([&] {
        prompt->ask(ConsentPrompt{"later", "Code: 1", "Allow", "Decline", 5});
        return dialogs::shown_dialogs().size() == 2;
    }));
    ASSERT_NE(dialog_with(u"later").window, 0u);
}

TEST_F(PairingDialog, WithoutTheTaskDialogTheBoxAsksAndCanBeWithdrawn) {
    // The failure covers one call, so the second request below has to arm it again. The cast is
    // needed because the error code has its top bit set and the parameter is signed.
    dialogs::fail_next_task_dialog(static_cast<std::int32_t>(0x80004005));
    ask(9, "Tab\tPhone");
    const dialogs::ShownDialog box = dialog_with(u"Tab Phone");
    ASSERT_NE(box.window, 0u);
    EXPECT_TRUE(box.box);
    EXPECT_EQ(box.flags, 0x50134u);
    EXPECT_EQ(box.title, u"Sorvala Host");
    // A box has room for one text, so instruction and code are joined with a blank line between
    // them. The tab of the device name has become a space here as well.
    EXPECT_EQ(box.instruction,
              utf8_to_utf16_lossy(tr_format(UiLanguage::English, MessageId(19), std::string("Tab Phone")) + "\n\n" +
                                  tr_format(UiLanguage::English, MessageId(20), std::string("123 456"))));
    dialogs::press_escape(box.window);  // a Yes/No box has no Cancel
    prompt->withdraw(9);
    // Exactly one answer, a refusal, shows that Escape did nothing and that the withdrawal closed
    // the box.
    ASSERT_TRUE(controller->wait_for_answers(1));
    EXPECT_EQ(controller->answers_now(), (std::vector<std::pair<std::uint64_t, bool>>{{9, false}}));

    dialogs::fail_next_task_dialog(static_cast<std::int32_t>(0x80004005));
    ask(10);
    const dialogs::ShownDialog yes = dialog_with(u"Pixel 8");
    ASSERT_TRUE(yes.box);
    // The box answers with the system's Yes rather than with 100, and both must end up as consent.
    dialogs::press(yes.window, pf::kIdYes);
    ASSERT_TRUE(controller->wait_for_answers(2));
    EXPECT_EQ(controller->answers_now().back(), (std::pair<std::uint64_t, bool>{10, true}));
}

TEST_F(PairingDialog, AnAnswerWithNobodyToTakeItIsDropped) {
    // A second prompt with a link that was never given a controller. Allow is pressed on purpose,
    // since consent is the answer that would do something if it were delivered.
    auto empty = std::make_shared<ControllerLink>();
    auto lonely = new_dialog_table(empty);
    lonely->ask(ConsentPrompt{"Nobody", "Code: 1", "Allow", "Decline", 3});
    const dialogs::ShownDialog d = dialog_with(u"Nobody");
    ASSERT_NE(d.window, 0u);
    dialogs::press(d.window, 100);
    ASSERT_TRUE(wait_until([] { return dialogs::open_dialogs().empty(); }));
    // An answer that must not come cannot be waited for, so a short pause gives a stray one the
    // chance to arrive.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(controller->answers_now().empty());
}

TEST_F(PairingDialog, OutsideTextReachesTheDialogOnlyCleaned) {
    // The direction override and the zero-width space are removed, the tab and the line break
    // become spaces and the trailing spaces go, which leaves "Evil name here". A name sent by a
    // device thus cannot reorder or split the question the user reads.
    ask(4, "\u202E\u200BEvil\tname\nhere  ");
    const dialogs::ShownDialog d = dialog_with(u"Evil");
    ASSERT_NE(d.window, 0u);
    EXPECT_EQ(d.instruction,
              utf8_to_utf16_lossy(tr_format(UiLanguage::English, MessageId(19), std::string("Evil name here"))));
    dialogs::press(d.window, 101);
    // Waits for the answer so that the dialog's thread is done with the controller before the test
    // ends.
    ASSERT_TRUE(controller->wait_for_answers(1));
}

}  // namespace
}  // namespace sorvala
