/*
 * Drives the console front end against a fake controller and compares the text it prints with the
 * calls it makes. The command loop tests push a whole input through run_loop, which returns at the
 * end of input, so its results can be checked at once. The sink and prompt tests reach the
 * controller through a ControllerLink, which may still be empty or may point to a controller
 * already destroyed. Pairing answers arrive from another thread, so FakeController guards them
 * with a mutex and tests wait for them before checking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ui/console.hpp"
#include "ui/labels.hpp"
#include "ui/prompts.hpp"

namespace sorvala {
namespace {

using namespace std::chrono_literals;

// A controller that records every call; its menu and status come from a UiState the test
// sets.
class FakeController final : public UiController {
public:
    UiState state = [] {
        UiState s = initial_ui_state(UiLanguage::English, HostSettings{}, false);
        s.sharing_active = true;
        return s;
    }();
    std::vector<MenuDevice> devices;

    std::vector<std::string> calls;  // in order, as text
    std::vector<std::vector<std::filesystem::path>> sent;
    std::vector<ClipboardItem> clipboard;
    std::vector<MenuCommand> commands;

    // The version must be the one used for the expected text in MenuPrintsTheNumberedMenu, as both
    // menus are compared in full.
    std::vector<MenuItem> menu() override {
        record("menu");
        return build_tray_menu(state, devices, "1.0.1");
    }
    std::string status_text() override {
        record("status_text");
        return tray_tooltip_text(state);
    }
    // Separate from state.connected: this one decides icon_state, while status_text follows the
    // state. A test that needs both has to set both.
    bool connected = true;
    bool sync = true;
    // Not recorded, like language and clipboard_sync_enabled, so a refused copy can ask all three
    // and still leave calls empty.
    IconState icon_state() override { return connected ? IconState::Connected : IconState::Waiting; }
    UiLanguage language() override { return state.language; }
    void handle_menu_command(const MenuCommand& command) override {
        // Recorded by menu number, so the expected text shows the number typed: Quit appears as
        // "command 19".
        record("command " + std::to_string(menu_id(command)));
        commands.push_back(command);
    }
    void send_files(const std::vector<std::filesystem::path>& paths) override {
        record("send_files");
        sent.push_back(paths);
    }
    // Kept in answers and not in calls, because it comes from the answering thread and is read
    // back through wait_for_answers.
    void answer_pairing(std::uint64_t id, bool allowed) override {
        const std::lock_guard guard(lock_);
        answers.emplace_back(id, allowed);
        answered_.notify_all();
    }
    void clipboard_changed(ClipboardItem item) override {
        record("clipboard_changed");
        clipboard.push_back(std::move(item));
    }
    bool clipboard_sync_enabled() override { return sync; }
    void log_line(std::string_view) override {}
    bool end_host(std::string_view) override { return false; }
    void join_end() override {}

    // Waits up to two seconds for `count` pairing answers.
    std::vector<std::pair<std::uint64_t, bool>> wait_for_answers(std::size_t count) {
        std::unique_lock guard(lock_);
        // The condition is tested before the first wait, so an answer that came earlier is not
        // missed. On a timeout the list comes back short, which is why callers that use an answer
        // assert the size first.
        answered_.wait_for(guard, 2s, [&] { return answers.size() >= count; });
        return answers;
    }

private:
    void record(std::string call) {
        const std::lock_guard guard(lock_);
        calls.push_back(std::move(call));
    }
    std::mutex lock_;
    std::condition_variable answered_;
    std::vector<std::pair<std::uint64_t, bool>> answers;
};

// Collects written lines. Both members are shared pointers, so copies of a writer add to the same
// list, from any thread, even after the Lines object is gone.
struct Lines {
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    LineWriter writer() const {
        // The captures copy the pointers and not this. The line is copied into a string, since the
        // view need not stay valid after the call.
        return [lock = lock, lines = lines](std::string_view line) {
            const std::lock_guard guard(*lock);
            lines->emplace_back(line);
        };
    }
    // Returns a copy made under the lock, so a test can compare it while a writer may still be
    // called.
    std::vector<std::string> get() const {
        const std::lock_guard guard(*lock);
        return *lines;
    }
};

const std::string usage(CONSOLE_USAGE_LINE);

std::vector<std::string> run_loop(FakeController& controller, const std::string& input) {
    // The controller lives on the test's stack, so the deleter does nothing. The pointer must not
    // be kept after the loop returns, since it does not keep the controller alive.
    auto shared = std::shared_ptr<FakeController>(&controller, [](FakeController*) {});
    std::istringstream in(input);
    Lines out;
    console_command_loop(shared, in, out.writer());
    return out.get();
}

TEST(ConsoleLoop, MenuPrintsTheNumberedMenu) {
    FakeController controller;
    controller.devices = {{"Pad", {}}};
    const auto lines = run_loop(controller, "  menu \t\n");
    // The whole menu arrives in a single writer call, with line feeds inside it. Spaces and tabs
    // around the word are ignored.
    ASSERT_EQ(lines.size(), 1u);
    std::string expected = print_menu(build_tray_menu(controller.state, controller.devices, "1.0.1"), true);
    expected.pop_back();  // the writer ends the block with its line feed
    EXPECT_EQ(lines[0], expected);
    EXPECT_NE(lines[0].find("\n  10  [x] Allow Connections\n"), std::string::npos);
    // Device numbers start at 1000, so the device at index 0 is removed with 1000 and the one at
    // index 3 with 1003.
    EXPECT_NE(lines[0].find("\n    1000      Remove\n"), std::string::npos);
    EXPECT_EQ(controller.calls, (std::vector<std::string>{"menu"}));
}

TEST(ConsoleLoop, CommandsReachTheController) {
    FakeController controller;
    controller.devices = {{"A", {}}, {"B", {}}, {"C", {}}, {"D", {}}};
    // Send drops the blanks around its path but keeps those inside, giving "my file.txt". Copy
    // takes away just the one space after the word, so two spaces leave " word". Empty and blank
    // lines do nothing.
    const auto lines = run_loop(controller,
                                "send   my file.txt  \n"
                                "copy  word\n"
                                "+19\n"
                                "1003\n"
                                "16\n"
                                "\n"
                                "   \n");
    EXPECT_TRUE(lines.empty());
    // A device number is looked up in the menu first.
    EXPECT_EQ(controller.calls, (std::vector<std::string>{"send_files", "clipboard_changed", "command 19", "menu",
                                                          "command 1003", "command 16"}));
    ASSERT_EQ(controller.sent.size(), 1u);
    EXPECT_EQ(controller.sent[0], (std::vector<std::filesystem::path>{"my file.txt"}));
    ASSERT_EQ(controller.clipboard.size(), 1u);
    EXPECT_EQ(controller.clipboard[0], (ClipboardItem{ClipboardText{" word"}}));
    // Quit does not end the loop: the two numbers after it are still carried out, and it is the
    // end of input that stops the reading.
    EXPECT_EQ(controller.commands.at(0), MenuCommand::of(MenuCommandKind::Quit));
    EXPECT_EQ(controller.commands.at(1), MenuCommand::remove_paired_device(3));
    EXPECT_EQ(controller.commands.at(2), MenuCommand::set_command_key(1));
}

// A command that does nothing says why in one line, in the host's language: copy with no
// device or with Sync Clipboard off, a device number that no paired device has, Send Files
// (which has no dialog in the console; it still only refreshes, as from the tray).
TEST(ConsoleLoop, ACommandThatDoesNothingSaysWhy) {
    struct Case {
        const char* name;
        bool connected;
        bool sync;
        std::size_t devices;
        UiLanguage language;
        std::string input;
        std::string said;
        std::vector<std::string> calls;
    };
    // The missing device is reported ahead of the sync setting, as the case with both false shows.
    // With two devices the valid numbers are 1000 and 1001, so 1002 is the first one refused,
    // after a look at the menu.
    const Case cases[] = {
        {"copy, no device", false, true, 0, UiLanguage::English, "copy x", "No device connected", {}},
        {"copy, no device, sync off", false, false, 0, UiLanguage::English, "copy x", "No device connected", {}},
        {"copy, sync off", true, false, 0, UiLanguage::English, "copy x", "Sync Clipboard is off", {}},
        {"copy, sync off, Italian", true, false, 0, UiLanguage::Italian, "copy x", "Sincronizza appunti \u00E8 disattivato", {}},
        {"no paired device", true, true, 0, UiLanguage::English, "1000", "No paired device 1000", {"menu"}},
        {"past the last device", true, true, 2, UiLanguage::English, "1002", "No paired device 1002", {"menu"}},
        {"Italian device", true, true, 0, UiLanguage::Italian, "1000", "Nessun dispositivo abbinato 1000", {"menu"}},
        {"send files", true, true, 0, UiLanguage::English, "12",
         "Send Files has no dialog in the console: type send and a path", {"command 12"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeController controller;
        controller.connected = c.connected;
        controller.sync = c.sync;
        controller.state.language = c.language;
        for (std::size_t i = 0; i < c.devices; ++i) controller.devices.push_back({"D" + std::to_string(i), {}});
        // Exactly one line is expected, so the reason may not be followed by the usage line.
        EXPECT_EQ(run_loop(controller, c.input + "\n"), (std::vector<std::string>{c.said}));
        EXPECT_EQ(controller.calls, c.calls);
        EXPECT_TRUE(controller.clipboard.empty());
    }
    // Within the list the number does its work, silently.
    FakeController controller;
    controller.devices = {{"D0", {}}, {"D1", {}}};
    EXPECT_TRUE(run_loop(controller, "1001\n").empty());
    EXPECT_EQ(controller.commands, (std::vector<MenuCommand>{MenuCommand::remove_paired_device(1)}));
}

TEST(ConsoleLoop, AnythingElsePrintsTheUsageLine) {
    // Words are case sensitive, menu takes no argument, send and copy need one, and a tab does not
    // separate send from its path. Numbers such as 0, 20 and 999 can be read but belong to no
    // command. 1500 is refused without a look at the menu, unlike 1002, so it does not count as a
    // device number.
    const std::vector<std::string> bad{"Menu", "menu x", "send", "send\tx", "copy", "-19",  "19a", "65536",
                                       "+",    "-",      "0",    "20",      "1500", "++19", "999", "hello"};
    for (const std::string& line : bad) {
        FakeController controller;
        EXPECT_EQ(run_loop(controller, line + "\n"), (std::vector<std::string>{usage})) << line;
        EXPECT_TRUE(controller.calls.empty()) << line;
    }
    // The other checks compare with the constant itself, so the wording is pinned here.
    EXPECT_EQ(usage, "commands: menu | <number> | send <path> | copy <text>");
}

// Empty input prints nothing, and a last line that lacks its line feed is still handled.
TEST(ConsoleLoop, LastLineWithoutLineFeedAndEndOfInput) {
    FakeController controller;
    EXPECT_TRUE(run_loop(controller, "").empty());
    EXPECT_EQ(run_loop(controller, "bogus"), (std::vector<std::string>{usage}));
    EXPECT_TRUE(run_loop(controller, "13").empty());
    EXPECT_EQ(controller.calls, (std::vector<std::string>{"command 13"}));
}

TEST(ConsoleLoop, CopyTextIsUtf8) {
    FakeController controller;
    run_loop(controller, "copy caf\xC3\xA9 \xFF!\n");
    ASSERT_EQ(controller.clipboard.size(), 1u);
    // The valid two-byte character passes unchanged, while the lone byte FF, which cannot occur in
    // UTF-8, becomes the replacement character EF BF BD.
    EXPECT_EQ(std::get<ClipboardText>(controller.clipboard[0]).text, "caf\xC3\xA9 \xEF\xBF\xBD!");
}

// One leading plus and leading zeros are accepted. Values must fit 16 bits: 65536 is refused and
// does not wrap to 0, and so is a number too long for 64 bits. Zero is a valid number here,
// although the command loop has no use for it.
TEST(ParseConsoleNumber, Table) {
    const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
        {"0", 0},
        {"19", 19},
        {"+19", 19},
        {"0019", 19},
        {"65535", 65535},
        {"65536", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_console_number(text), value) << text;
}

// The link starts empty, and a test sets the controller when it needs one. The sink comes last
// because its initialiser uses link and out, and its quit callback counts in quits.
struct SinkFixture : ::testing::Test {
    std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
    std::shared_ptr<ControllerLink> link = std::make_shared<ControllerLink>();
    Lines out;
    int quits = 0;
    ConsoleSink sink{link, out.writer(), [this] { ++quits; }};
};

// Six refreshes print three lines. The first finds no controller, the third repeats the second,
// and the fifth differs only in its statistics. The printed line includes the statistics, but they
// do not count when deciding whether to print.
TEST_F(SinkFixture, StatusPrintedWhenItsFirstLineChanges) {
    sink.refresh();  // the link is still empty
    EXPECT_TRUE(out.get().empty());
    ASSERT_TRUE(link->set(controller));

    sink.refresh();
    sink.refresh();
    controller->state.connected = ConnectedDevice{"Pad", {}};
    controller->state.stats_line_1 = "60 fps";
    sink.refresh();
    controller->state.stats_line_1 = "59 fps";  // statistics alone print nothing
    sink.refresh();
    // Back to a text printed earlier, which is printed again, because only the last status counts.
    controller->state.connected.reset();
    controller->state.stats_line_1.reset();
    sink.refresh();
    EXPECT_EQ(out.get(), (std::vector<std::string>{
                             "status: Sorvala Host \u2014 Waiting for a device",
                             "status: Sorvala Host \u2014 Connected: Pad \u00B7 60 fps",
                             "status: Sorvala Host \u2014 Waiting for a device",
                         }));
}

TEST_F(SinkFixture, NothingOnceTheControllerIsGone) {
    ASSERT_TRUE(link->set(controller));
    // The refused second controller does not replace the first.
    EXPECT_FALSE(link->set(std::make_shared<FakeController>()));  // set once
    // This was the only owner, as the link does not keep the controller alive. The refresh must
    // then find nothing and print nothing.
    controller.reset();
    sink.refresh();
    EXPECT_TRUE(out.get().empty());
}

TEST_F(SinkFixture, NotifyAndQuit) {
    // The link is empty in this test, so a notification needs no controller. Its file path is not
    // printed.
    sink.notify(Notification{"File received", "Received a.txt in Downloads", std::filesystem::path("/d/a.txt")});
    // The escape byte must come out as the visible text \x1b, or the terminal would carry out the
    // sequence and clear its screen.
    sink.notify(Notification{"T", "evil\x1b[2J", std::nullopt});
    EXPECT_EQ(out.get(), (std::vector<std::string>{"notification: File received: Received a.txt in Downloads",
                                                   "notification: T: evil\\x1b[2J"}));
    sink.quit();
    EXPECT_EQ(quits, 1);
}

TEST(ConsolePrompt, AnswersByItselfBothWays) {
    for (const bool auto_approve : {true, false}) {
        auto controller = std::make_shared<FakeController>();
        auto link = std::make_shared<ControllerLink>();
        link->set(controller);
        Lines out;
        ConsolePairingPrompt prompt(link, auto_approve, out.writer());

        std::optional<std::uint64_t> pending;
        // Stores id 41 in pending and passes the request to the prompt, which decides from
        // auto_approve without asking anyone.
        ask_pairing_consent(UiLanguage::English, pending, 41, "Pad", "123 456", prompt);
        EXPECT_EQ(pending, 41u);
        // The answer comes from another thread, so it may not be there yet when
        // ask_pairing_consent returns.
        const auto answers = controller->wait_for_answers(1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], (std::pair<std::uint64_t, bool>{41, auto_approve}));
        EXPECT_EQ(
            out.get(),
            (std::vector<std::string>{
                auto_approve ? "Pad wants to connect to this PC \u2014 Code: 123 456: allowed (--auto-approve)"
                             : "Pad wants to connect to this PC \u2014 Code: 123 456: declined (use --auto-approve)"}));
        // The withdrawal is printed even though the request has already been answered.
        prompt.withdraw(41);
        EXPECT_EQ(out.get().back(), "Pairing request 41 withdrawn");
    }
}

TEST(ConsolePrompt, ItalianAndBlankNames) {
    auto controller = std::make_shared<FakeController>();
    auto link = std::make_shared<ControllerLink>();
    link->set(controller);
    Lines out;
    ConsolePairingPrompt prompt(link, true, out.writer());
    std::optional<std::uint64_t> pending;
    // A name made of spaces, a tab and a zero-width space counts as blank and is shown as "?". The
    // request follows the language given, while the outcome after it stays in English.
    ask_pairing_consent(UiLanguage::Italian, pending, 2, " \xE2\x80\x8B\t ", "654 321", prompt);
    // The result is not checked; the wait lets the answer arrive while the controller still
    // exists.
    controller->wait_for_answers(1);
    EXPECT_EQ(
        out.get(),
        (std::vector<std::string>{"? vuole collegarsi a questo PC \u2014 Codice: 654 321: allowed (--auto-approve)"}));
}

// With the link still empty, or its controller already destroyed, the answer is dropped:
// the answering thread must not touch a destroyed controller (the sanitizers watch the
// short wait below for that), and the request line is printed all the same.
TEST(ConsolePrompt, PrintsButDropsTheAnswerWithoutAController) {
    Lines out;
    auto empty = std::make_shared<ControllerLink>();
    auto gone = std::make_shared<ControllerLink>();
    std::weak_ptr<FakeController> watch;
    {
        auto short_lived = std::make_shared<FakeController>();
        watch = short_lived;
        gone->set(short_lived);
    }
    // Shows that the link did not keep the controller alive; otherwise the second prompt below
    // would not test a destroyed one.
    ASSERT_TRUE(watch.expired());
    // The prompt is a temporary that is gone after this statement, so a later answer cannot rely
    // on it. Of the texts only the first two are printed.
    ConsolePairingPrompt(empty, true, out.writer()).ask(ConsentPrompt{"i", "b", "a", "d", 1});
    // Only the first line of the body is printed, so "c\nmore" gives "c".
    ConsolePairingPrompt(gone, true, out.writer()).ask(ConsentPrompt{"j", "c\nmore", "a", "d", 2});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(out.get(), (std::vector<std::string>{"i \u2014 b: allowed (--auto-approve)",
                                                   "j \u2014 c: allowed (--auto-approve)"}));
}

// Cuts at the first line feed and drops a carriage return just before it. Text without a line feed
// comes back whole, and a leading line feed gives an empty line, not the next one.
TEST(FirstLine, Table) {
    EXPECT_EQ(first_line("Code: 1\n\nAdvice"), "Code: 1");
    EXPECT_EQ(first_line("Code: 1\r\nAdvice"), "Code: 1");
    EXPECT_EQ(first_line("only"), "only");
    EXPECT_EQ(first_line(""), "");
    EXPECT_EQ(first_line("\nx"), "");
}

}  // namespace
}  // namespace sorvala
