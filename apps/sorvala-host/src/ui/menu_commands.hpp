// What each menu command does. The application object supplies the operations it touches
// (its locks, settings, server, store, clipboard flag and folders) through MenuCommandHost;
// run_menu_command holds the order and the rules of every command, so that the
// application's handle_menu_command is one call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/frontend.hpp"
#include "ui/menu.hpp"
#include "ui/ui_state.hpp"
#include "result.hpp"

namespace sorvala {

class MenuCommandHost {
public:
    virtual ~MenuCommandHost() = default;

    // Runs `change` on the UiState with the UI lock held (and nothing else taken inside).
    virtual void update_ui_state(const std::function<void(UiState&)>& change) = 0;
    // Writes the three settings; a failure is logged by the host and the values kept.
    virtual void save_settings() = 0;
    virtual void set_sharing(bool on) = 0;
    virtual void shutdown() = 0;
    virtual void write_log(std::string_view line) = 0;
    // Begins the end of the host: writes what ends it ("Ended: …") to the log, the first time
    // only; false when the host was ending already.
    virtual bool note_ending(std::string_view line) = 0;
    // Waits for an end under way, within its deadline.
    virtual void join_end() = 0;

    // The server's disconnect (goodbye to a streaming device; nothing otherwise).
    virtual void disconnect_device() = 0;
    // Under the store's lock: the device at this index of the current list, if any.
    virtual std::optional<MenuDevice> paired_device_at(std::size_t index) = 0;
    // The server forgets the device (its session ends).
    virtual void server_remove_paired_device(const std::array<std::uint8_t, 32>& key) = 0;
    // Under the store's lock: removes the device and saves the store; failures are silent.
    virtual void store_remove_paired_device(const std::array<std::uint8_t, 32>& key) = 0;

    // The clipboard synchronisation's sync flag.
    virtual void set_clipboard_sync_flag(bool on) = 0;
    // The command-key cell the key injector reads.
    virtual void set_command_key_cell(std::uint8_t mode) = 0;

    // Open at Sign-In under the Run value "Sorvala Host" (the real registry by default).
    virtual bool open_at_sign_in_enabled();
    virtual std::expected<void, Error> set_open_at_sign_in(bool enable);

    virtual std::filesystem::path downloads_dir() = 0;
    virtual std::filesystem::path data_dir() = 0;
    // The running program file, when it can be had.
    virtual std::optional<std::filesystem::path> program_path();
    // Opens a folder in Explorer / a file with its program (the shell helpers by default).
    virtual void reveal_in_explorer(const std::filesystem::path& folder);
    virtual void shell_open(const std::filesystem::path& file);

    // The active front end's sink, when one is set.
    virtual std::shared_ptr<UiSink> ui_sink() = 0;
};

inline constexpr std::string_view ACKNOWLEDGEMENTS_FILE_NAME = "Acknowledgements.txt";

// Carries out the command, then refreshes the front end (every command, Quit included;
// Quit then also ends the front end).
void run_menu_command(const MenuCommand& command, MenuCommandHost& host);

}  // namespace sorvala
