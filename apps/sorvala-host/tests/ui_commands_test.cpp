/*
 * Runs menu commands against a fake host and compares the exact sequence of effects they have.
 * FakeHost appends an entry to one trace for its operations, and its RecordingSink writes into the
 * same vector, so the place of a refresh or quit among saves and shutdowns is checked as well. The
 * run helper empties the trace before a command, while the state, device list and sink carry over
 * from one command to the next within a test. Files are created below the host's own TempFolder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base_test_support.hpp"
#include "sign_in.hpp"
#include "ui/menu_commands.hpp"

namespace sorvala {
namespace {

using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

// Keeps a reference to the trace and no copy, so the vector must outlive the sink.
class RecordingSink final : public UiSink {
public:
    explicit RecordingSink(std::vector<std::string>& trace) : trace_(trace) {}
    void refresh() override { trace_.push_back("refresh"); }
    void notify(const Notification&) override { trace_.push_back("notify"); }
    void quit() override { trace_.push_back("quit"); }

private:
    std::vector<std::string>& trace_;
};

// The application's side of the commands, with every operation written to one trace so
// that the tests can check the order as well as the effects.
class FakeHost : public MenuCommandHost {
public:
    // Declared before sink, so the vector exists when the sink binds to it and is destroyed after
    // the host has let go of the sink.
    std::vector<std::string> trace;
    // Starts with sharing on, clipboard sync on and command key 0, which is why the first toggle
    // in a test turns a setting off.
    UiState state = initial_ui_state(UiLanguage::English, HostSettings{}, false);
    std::vector<MenuDevice> store;
    // True only while a change passed to update_ui_state runs. A change that called
    // update_ui_state again would find it set and fail the expectation there.
    bool lock_held = false;

    bool registry_on = false;
    std::optional<std::string> registry_error;  // the next change fails with it
    bool use_real_registry = false;

    TempFolder folders;
    std::optional<std::filesystem::path> program;
    std::shared_ptr<UiSink> sink = std::make_shared<RecordingSink>(trace);

    void update_ui_state(const std::function<void(UiState&)>& change) override {
        EXPECT_FALSE(lock_held);
        lock_held = true;
        change(state);
        lock_held = false;
        // Recorded after the change has run, so an entry made by the change itself would stand
        // before "ui".
        trace.push_back("ui");
    }
    // The entry carries the state at the moment of saving. A save made before the state was
    // updated would therefore show the old values and fail the comparison.
    void save_settings() override { trace.push_back(with_state("save")); }
    void set_sharing(bool on) override { trace.push_back(on ? "set_sharing on" : "set_sharing off"); }
    void shutdown() override { trace.push_back("shutdown"); }
    void write_log(std::string_view line) override { trace.push_back("log " + std::string(line)); }
    bool ending = false;  // an end is under way: note_ending refuses
    // The line is recorded even when the end is refused, so a trace shows the attempt in both
    // cases.
    bool note_ending(std::string_view line) override {
        trace.push_back("ending " + std::string(line));
        return !ending;
    }
    void join_end() override { trace.push_back("join"); }
    void disconnect_device() override { trace.push_back("disconnect"); }
    // Returns a copy of the device, so its name can still be logged after
    // store_remove_paired_device has erased the element. An index past the end gives nullopt, not
    // an error.
    std::optional<MenuDevice> paired_device_at(std::size_t index) override {
        if (index >= store.size()) return std::nullopt;
        return store[index];
    }
    // Only the first byte of the key goes into the trace, so devices in a test need keys that
    // differ in that byte.
    void server_remove_paired_device(const std::array<std::uint8_t, 32>& key) override {
        trace.push_back("server_remove " + std::to_string(key[0]));
    }
    void store_remove_paired_device(const std::array<std::uint8_t, 32>& key) override {
        // Matches by key and not by index; two entries with the same key would both go.
        std::erase_if(store, [&](const MenuDevice& d) { return d.key == key; });
        trace.push_back("store_remove " + std::to_string(key[0]));
    }
    void set_clipboard_sync_flag(bool on) override { trace.push_back(on ? "sync_flag on" : "sync_flag off"); }
    void set_command_key_cell(std::uint8_t mode) override {
        trace.push_back("command_key_cell " + std::to_string(mode));
    }

    // With use_real_registry set, this and set_open_at_sign_in run the base class code and leave
    // no registry entry in the trace.
    bool open_at_sign_in_enabled() override {
        if (use_real_registry) return MenuCommandHost::open_at_sign_in_enabled();
        return registry_on;
    }
    std::expected<void, Error> set_open_at_sign_in(bool enable) override {
        if (use_real_registry) return MenuCommandHost::set_open_at_sign_in(enable);
        trace.push_back(enable ? "registry on" : "registry off");
        // The exchange empties registry_error as it takes the text, so one change fails and the
        // following one works. The attempt is already in the trace, and registry_on keeps its old
        // value.
        if (registry_error) return std::unexpected(Error{*std::exchange(registry_error, std::nullopt)});
        registry_on = enable;
        return {};
    }

    // Nothing in the fixture creates "deep", so a command that needs this folder has to create the
    // missing parent too.
    std::filesystem::path downloads_dir() override { return folders.path() / "deep" / "Downloads"; }
    std::filesystem::path data_dir() override { return folders.path() / "data"; }
    std::optional<std::filesystem::path> program_path() override { return program; }
    void reveal_in_explorer(const std::filesystem::path& folder) override {
        trace.push_back("reveal " + folder.string());
    }
    void shell_open(const std::filesystem::path& file) override { trace.push_back("open " + file.string()); }
    std::shared_ptr<UiSink> ui_sink() override { return sink; }

private:
    // The bool values are printed as 0 or 1, giving for example "save sharing=0 sync=1 key=0".
    std::string with_state(std::string what) const {
        return what + " sharing=" + std::to_string(state.sharing) + " sync=" + std::to_string(state.clipboard_sync) +
               " key=" + std::to_string(state.command_key);
    }
};

using Trace = std::vector<std::string>;

// Clearing first makes each expected trace cover one command only, without the entries of earlier
// runs.
void run(FakeHost& host, MenuCommand command) {
    host.trace.clear();
    run_menu_command(command, host);
}

// The order matters here: the state changes first, so that the save holds the new value, and the
// refresh comes last, so that the front end sees the finished change.
TEST(MenuCommands, ToggleSharingSavesAppliesLogsAndRefreshes) {
    FakeHost host;
    run(host, MenuCommand::of(MenuCommandKind::ToggleSharing));
    EXPECT_FALSE(host.state.sharing);
    EXPECT_EQ(host.trace,
              (Trace{"ui", "save sharing=0 sync=1 key=0", "set_sharing off", "log Sharing off", "refresh"}));
    run(host, MenuCommand::of(MenuCommandKind::ToggleSharing));
    EXPECT_TRUE(host.state.sharing);
    EXPECT_EQ(host.trace, (Trace{"ui", "save sharing=1 sync=1 key=0", "set_sharing on", "log Sharing on", "refresh"}));
}

// Both commands pass the new value on before saving, and neither writes a log line.
TEST(MenuCommands, ClipboardSyncAndCommandKey) {
    FakeHost host;
    run(host, MenuCommand::of(MenuCommandKind::ToggleClipboardSync));
    EXPECT_EQ(host.trace, (Trace{"ui", "sync_flag off", "save sharing=1 sync=0 key=0", "refresh"}));
    run(host, MenuCommand::set_command_key(1));
    EXPECT_EQ(host.state.command_key, 1);
    EXPECT_EQ(host.trace, (Trace{"ui", "command_key_cell 1", "save sharing=1 sync=0 key=1", "refresh"}));
    run(host, MenuCommand::set_command_key(0));
    EXPECT_EQ(host.state.command_key, 0);
}

TEST(MenuCommands, OpenAtSignInShowsTheRegistryAndItsFailure) {
    FakeHost host;
    run(host, MenuCommand::of(MenuCommandKind::ToggleOpenAtSignIn));
    EXPECT_TRUE(host.state.open_at_sign_in);
    EXPECT_FALSE(host.state.warning);
    EXPECT_EQ(host.trace, (Trace{"registry on", "ui", "refresh"}));  // no settings save

    host.registry_error = "Access is denied. (0x80070005)";
    run(host, MenuCommand::of(MenuCommandKind::ToggleOpenAtSignIn));
    // The first run left the registry on, so this toggle asks for off. The "ui" entry is still
    // there after the failure because the warning has to reach the state.
    EXPECT_EQ(host.trace, (Trace{"registry off", "ui", "refresh"}));
    EXPECT_TRUE(host.state.open_at_sign_in);  // what the registry still holds
    EXPECT_EQ(host.state.warning, "Couldn't change Open at Sign-In: Access is denied. (0x80070005)");

    // The error was used up by the previous run, so the same request for off now succeeds.
    run(host, MenuCommand::of(MenuCommandKind::ToggleOpenAtSignIn));
    EXPECT_FALSE(host.state.open_at_sign_in);
    EXPECT_FALSE(host.state.warning);  // cleared by the next change that works
}

TEST(MenuCommands, OpenAtSignInThroughTheUsersRegistry) {
    FakeHost host;
    // Declared after host because its path lies in the host's folder; it is also destroyed first,
    // while that folder still exists.
    const testing_support::ScopedEnv registry("SORVALA_REGISTRY_FILE", (host.folders.path() / "registry").string());
    host.use_real_registry = true;
    // The starting value is read and not assumed. Two toggles must then lead to its opposite and
    // back again.
    const bool before = open_at_sign_in_enabled(RUN_VALUE_NAME);
    run(host, MenuCommand::of(MenuCommandKind::ToggleOpenAtSignIn));
    EXPECT_EQ(open_at_sign_in_enabled(RUN_VALUE_NAME), !before);
    EXPECT_EQ(host.state.open_at_sign_in, !before);
    run(host, MenuCommand::of(MenuCommandKind::ToggleOpenAtSignIn));
    EXPECT_EQ(open_at_sign_in_enabled(RUN_VALUE_NAME), before);
    EXPECT_EQ(host.state.open_at_sign_in, before);
}

// With A, B, C in the list, index 1 removes B, then C, which has moved up. The third time only A
// is left, index 1 is past the end, and nothing but the refresh happens. The server is told before
// the store forgets the device.
TEST(MenuCommands, RemoveTakesTheIndexInTheCurrentList) {
    FakeHost host;
    host.store = {{"A", {1}}, {"B", {2}}, {"C", {3}}};
    run(host, MenuCommand::remove_paired_device(1));
    EXPECT_EQ(host.trace, (Trace{"server_remove 2", "store_remove 2", "log Removed paired device B", "refresh"}));
    // The same number again removes the device that moved into that place.
    run(host, MenuCommand::remove_paired_device(1));
    EXPECT_EQ(host.trace, (Trace{"server_remove 3", "store_remove 3", "log Removed paired device C", "refresh"}));
    run(host, MenuCommand::remove_paired_device(1));
    EXPECT_EQ(host.trace, (Trace{"refresh"}));
    ASSERT_EQ(host.store.size(), 1u);
    EXPECT_EQ(host.store[0].name, "A");
}

TEST(MenuCommands, DisconnectSendFilesAndQuit) {
    FakeHost host;
    run(host, MenuCommand::of(MenuCommandKind::DisconnectDevice));
    EXPECT_EQ(host.trace, (Trace{"disconnect", "refresh"}));
    // Send Files has no effect on the host through this path; the refresh that ends a command is
    // all that is left.
    run(host, MenuCommand::of(MenuCommandKind::SendFiles));
    EXPECT_EQ(host.trace, (Trace{"refresh"}));
    run(host, MenuCommand::of(MenuCommandKind::Quit));
    // What ended the host is told before the shutdown, so the log has it whatever follows.
    EXPECT_EQ(host.trace, (Trace{"ending Ended: Quit", "shutdown", "quit", "refresh"}));

    host.sink.reset();  // no front end yet: nothing to refresh or end
    run(host, MenuCommand::of(MenuCommandKind::Quit));
    EXPECT_EQ(host.trace, (Trace{"ending Ended: Quit", "shutdown"}));
}

// Quit while the host ends already (a signal's end, the session's): it joins that end and
// runs no second shutdown beside it, nor ends the front end a second time.
TEST(MenuCommands, QuitDuringAnEndJoinsIt) {
    FakeHost host;
    // Makes note_ending return false. The command then calls join_end in place of shutdown and the
    // sink's quit, but still refreshes.
    host.ending = true;
    run(host, MenuCommand::of(MenuCommandKind::Quit));
    EXPECT_EQ(host.trace, (Trace{"ending Ended: Quit", "join", "refresh"}));
}

TEST(MenuCommands, ShowReceivedFilesCreatesTheFolder) {
    FakeHost host;
    run(host, MenuCommand::of(MenuCommandKind::ShowReceivedFiles));
    // The folder was missing before the command, so this shows that it was created along with its
    // parent.
    EXPECT_TRUE(std::filesystem::is_directory(host.downloads_dir()));
    EXPECT_EQ(host.trace, (Trace{"reveal " + host.downloads_dir().string(), "refresh"}));
}

TEST(MenuCommands, AcknowledgementsBesideTheProgramAreOpenedAsTheyAre) {
    FakeHost host;
    const auto program_dir = host.folders.path() / "program";
    std::filesystem::create_directories(program_dir);
    write_file(program_dir / "Acknowledgements.txt", "shipped");
    // Only the path is set and no executable is created; the command looks for the text in the
    // folder that holds it.
    host.program = program_dir / "SorvalaHost.exe";
    run(host, MenuCommand::of(MenuCommandKind::ShowAcknowledgements));
    EXPECT_EQ(host.trace, (Trace{"open " + (program_dir / "Acknowledgements.txt").string(), "refresh"}));
    EXPECT_EQ(read_file(program_dir / "Acknowledgements.txt"), "shipped");
    // The shipped file is opened where it lies, with no copy made in the data folder.
    EXPECT_FALSE(std::filesystem::exists(host.data_dir() / "Acknowledgements.txt"));
}

TEST(MenuCommands, AcknowledgementsWrittenToTheDataFolderOtherwise) {
    // Two ways to have no shipped file: a program path with nothing beside it, and no program path
    // at all. Both must replace the stale copy in the data folder with the built-in text.
    for (const bool has_program : {true, false}) {
        FakeHost host;
        std::filesystem::create_directories(host.data_dir());
        const auto written = host.data_dir() / "Acknowledgements.txt";
        write_file(written, "stale");
        if (has_program) host.program = host.folders.path() / "bin" / "SorvalaHost.exe";
        run(host, MenuCommand::of(MenuCommandKind::ShowAcknowledgements));
        EXPECT_EQ(host.trace, (Trace{"open " + written.string(), "refresh"}));
        EXPECT_EQ(read_file(written), std::string(acknowledgements_text()));
        // No temporary file may be left beside the finished one.
        EXPECT_FALSE(std::filesystem::exists(host.data_dir() / "Acknowledgements.txt.tmp"));
    }
}

TEST(MenuCommands, AcknowledgementsStillOpenedWhenTheyCannotBeWritten) {
    FakeHost host;  // the data folder does not exist, so nothing can be written there
    run(host, MenuCommand::of(MenuCommandKind::ShowAcknowledgements));
    EXPECT_EQ(host.trace, (Trace{"open " + (host.data_dir() / "Acknowledgements.txt").string(), "refresh"}));
    // The command must not create the data folder itself. The failed write is not reported in the
    // trace, and the same path is opened as after a successful one.
    EXPECT_FALSE(std::filesystem::exists(host.data_dir()));
}

}  // namespace
}  // namespace sorvala
