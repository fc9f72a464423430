/*
 * Carries out menu commands against a MenuCommandHost, which supplies the state, settings, server,
 * store and shell. run_menu_command picks a helper by the command's kind, and the toggles share
 * one pattern: change the UiState inside update_ui_state, carry the new value out, then act on it
 * after the lock is released. A refresh at the end makes the front end show the result. The host's
 * default methods at the top forward to the real registry and shell, and can be overridden.
 */
#include "ui/menu_commands.hpp"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "shell.hpp"
#include "sign_in.hpp"
#include "sv-platform/path_text.hpp"

namespace sorvala {

bool MenuCommandHost::open_at_sign_in_enabled() { return ::sorvala::open_at_sign_in_enabled(RUN_VALUE_NAME); }

std::expected<void, Error> MenuCommandHost::set_open_at_sign_in(bool enable) {
    return set_open_at_sign_in_for_exe(enable);
}

// With no path, show_acknowledgements skips the search beside the program and goes straight to the
// copy it writes itself.
std::optional<std::filesystem::path> MenuCommandHost::program_path() {
    auto path = current_program_path();
    if (!path) return std::nullopt;
    return sv::platform::utf8_to_path(*path);
}

// The qualified name is needed: unqualified, the call would find this member first and recurse
// without end.
void MenuCommandHost::reveal_in_explorer(const std::filesystem::path& folder) { ::sorvala::reveal_in_explorer(folder); }

void MenuCommandHost::shell_open(const std::filesystem::path& file) { ::sorvala::shell_open(file); }

namespace {

void toggle_sharing(MenuCommandHost& host) {
    bool on = false;
    // The flip and the read of the new value happen in one locked step. `on` takes the value
    // outside, because saving and switching the server must not run under the UI lock.
    host.update_ui_state([&](UiState& state) {
        state.sharing = !state.sharing;
        on = state.sharing;
    });
    host.save_settings();
    host.set_sharing(on);
    host.write_log(on ? "Sharing on" : "Sharing off");
}

void toggle_clipboard_sync(MenuCommandHost& host) {
    bool on = false;
    host.update_ui_state([&](UiState& state) {
        state.clipboard_sync = !state.clipboard_sync;
        on = state.clipboard_sync;
    });
    host.set_clipboard_sync_flag(on);
    host.save_settings();
}

void toggle_open_at_sign_in(MenuCommandHost& host) {
    const bool was_on = host.open_at_sign_in_enabled();
    // The change is attempted first and the state updated afterwards, so registry access stays
    // outside the UI lock. Success also clears an earlier warning, whatever it was about.
    const auto result = host.set_open_at_sign_in(!was_on);
    // The registry is the only record: the check shows what it holds now, whatever the
    // change did.
    const bool now_on = host.open_at_sign_in_enabled();
    host.update_ui_state([&](UiState& state) {
        if (result)
            state.warning.reset();
        else
            state.warning = tr_format(state.language, MessageId::WarningOpenAtSignIn, result.error().text);
        state.open_at_sign_in = now_on;
    });
}

void set_command_key(MenuCommandHost& host, std::uint8_t mode) {
    host.update_ui_state([&](UiState& state) { state.command_key = mode; });
    host.set_command_key_cell(mode);
    host.save_settings();
}

void remove_paired_device(MenuCommandHost& host, std::size_t index) {
    // The index counts in the list as it is now, not in the menu it came from.
    const auto device = host.paired_device_at(index);
    // The list may have shrunk since the menu was shown; then nothing is removed, and the caller
    // still refreshes.
    if (!device) return;
    // Both removals go by the key from the one lookup, not by index, so a list that changes in
    // between cannot make them hit different devices.
    host.server_remove_paired_device(device->key);
    host.store_remove_paired_device(device->key);
    host.write_log(fmt::format("Removed paired device {}", device->name));
}

void show_received_files(MenuCommandHost& host) {
    const std::filesystem::path folder = host.downloads_dir();
    std::error_code ignored;
    // The folder may not exist before the first file arrives. An error is ignored, and Explorer is
    // still asked to show the folder.
    std::filesystem::create_directories(folder, ignored);
    host.reveal_in_explorer(folder);
}

// Writes to a ".tmp" file beside the target and renames it over the target, so that a write
// failing halfway leaves an existing file at `path` untouched.
bool write_file_replacing(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        // The inner block closes the stream before the rename, because Windows does not normally
        // let an open file be renamed.
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file) return false;
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        file.flush();
        if (!file) {
            file.close();
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) std::filesystem::remove(temporary, error);
    return !error;
}

void show_acknowledgements(MenuCommandHost& host) {
    // A copy beside the program wins. Otherwise the built-in text is written to the data folder
    // anew each time, so the file opened there follows the running program.
    if (const auto program = host.program_path(); program && program->has_parent_path()) {
        const std::filesystem::path beside = program->parent_path() / ACKNOWLEDGEMENTS_FILE_NAME;
        std::error_code error;
        if (std::filesystem::exists(beside, error)) {
            host.shell_open(beside);
            return;
        }
    }
    const std::filesystem::path written = host.data_dir() / ACKNOWLEDGEMENTS_FILE_NAME;
    write_file_replacing(written, acknowledgements_text());  // a failure to write is ignored
    host.shell_open(written);
}

}  // namespace

void run_menu_command(const MenuCommand& command, MenuCommandHost& host) {
    switch (command.kind) {
        case MenuCommandKind::ToggleSharing:
            toggle_sharing(host);
            break;
        case MenuCommandKind::DisconnectDevice:
            host.disconnect_device();
            break;
        case MenuCommandKind::SendFiles:
            // The front end chooses the files itself; they come back through send_files.
            break;
        case MenuCommandKind::ToggleClipboardSync:
            toggle_clipboard_sync(host);
            break;
        case MenuCommandKind::ToggleOpenAtSignIn:
            toggle_open_at_sign_in(host);
            break;
        case MenuCommandKind::SetCommandKey:
            set_command_key(host, command.command_key_mode);
            break;
        case MenuCommandKind::RemovePairedDevice:
            remove_paired_device(host, command.device_index);
            break;
        case MenuCommandKind::ShowReceivedFiles:
            show_received_files(host);
            break;
        case MenuCommandKind::ShowAcknowledgements:
            show_acknowledgements(host);
            break;
        case MenuCommandKind::Quit:
            // note_ending returns true for one caller only, so shutdown runs once here even if a
            // signal arrives at the same moment.
            if (host.note_ending(ENDED_BY_QUIT_LINE)) {
                host.shutdown();
                if (auto sink = host.ui_sink()) sink->quit();
            } else {
                // An end under way (a signal's, the session's) ends the host: Quit joins it
                // rather than running a second one beside it.
                host.join_end();
            }
            break;
    }
    // The sink is fetched afresh, since a command may have changed it, and it can be null when no
    // front end is set.
    if (auto sink = host.ui_sink()) sink->refresh();
}

}  // namespace sorvala
