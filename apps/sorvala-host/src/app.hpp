// HostApp: the one application object of the running host. It joins the server to the user
// interface — every host event becomes changes of UiState and UI actions, which it carries
// out — switches sharing and the DNS-SD announcement, saves the settings, runs the
// "sorvala-events" and "sorvala-facts" threads and shuts the host down. It is also the
// UiController that the front ends call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bonjour/announcement.hpp"
#include "ending.hpp"
#include "hooks.hpp"
#include "log.hpp"
#include "pipeline.hpp"
#include "saver.hpp"
#include "settings.hpp"
#include "store.hpp"
#include "sv-capture/stats.hpp"
#include "sv-host/file_reader.hpp"
#include "sv-host/handle.hpp"
#include "ui/events.hpp"
#include "ui/frontend.hpp"
#include "ui/menu_commands.hpp"
#include "ui/ui_state.hpp"

namespace sorvala {

inline constexpr std::string_view HOST_VERSION = "1.0.1";

// The lines of the saves: once a save lands after a failure (the failure's own line is the
// warning of the strings table, in English), and at the end for what did not land.
inline constexpr std::string_view STORE_SAVED_LINE = "The paired devices are saved now";
inline constexpr std::string_view SETTINGS_SAVED_LINE = "The settings are saved now";
inline constexpr std::string_view STORE_SAVE_LATE_LINE =
    "Saving the paired devices did not finish in time: the last change may not be on disk";
inline constexpr std::string_view SETTINGS_SAVE_LATE_LINE =
    "Saving the settings did not finish in time: the last change may not be on disk";
inline constexpr std::string_view STORE_SAVE_LOST_LINE =
    "Saving the paired devices failed at the end: {}; the changes since the last save are lost";
inline constexpr std::string_view SETTINGS_SAVE_LOST_LINE =
    "Saving the settings failed at the end: {}; the changes since the last save are lost";

// The running host server: its handle, its receive threads and the UDP port it bound.
// Destroying it stops the receive threads and waits for them (they wake within 50 ms).
struct RunningServer {
    std::shared_ptr<sv::host::HostHandle> handle;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;

    RunningServer() = default;
    RunningServer(std::shared_ptr<sv::host::HostHandle> handle, std::vector<std::thread> threads, std::uint16_t port)
        : handle(std::move(handle)), threads(std::move(threads)), port(port) {}
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;
    ~RunningServer();
};

// The DNS-SD operations the application drives; the real responder by default, a recording
// fake in tests (a test must never send multicast from the machine).
struct AnnouncementOps {
    // The responder's own notes (a rename after a name conflict, say) go to the log function.
    std::function<std::expected<std::shared_ptr<bonjour::Responder>, bonjour::BonjourError>(bonjour::LogFn)>
        start_daemon;
    std::function<std::expected<std::string, bonjour::BonjourError>(bonjour::Announcement&, std::string_view,
                                                                    std::uint16_t)>
        announce;
    std::function<void(bonjour::Announcement&)> stop;
    std::function<void(bonjour::Announcement&)> shutdown;

    static AnnouncementOps real();
};

// Everything start-up hands to HostApp, field by field.
struct HostAppParts {
    std::filesystem::path data_dir;
    std::filesystem::path downloads_dir;
    std::string display_name;
    std::shared_ptr<RunningServer> server;
    std::shared_ptr<LockedStore> store;
    std::shared_ptr<ClipboardShared> clipboard_state;
    std::shared_ptr<CommandKeyCell> command_key_cell;
    std::shared_ptr<sv::capture::PipelineStats> stats;
    std::shared_ptr<HostLog> log;
    UiState ui;
    std::shared_ptr<PairingPrompt> prompt;
    PipelineHooks hooks;
    bool announce = true;
    AnnouncementOps announcement_ops = AnnouncementOps::real();
};

// The application between the server and the user.
//
// Threads and what they call:
//  - "sorvala-events": handle_host_message for each server event, and the UI actions that
//    come of it (log lines, the pairing answer, the two hooks, notifications).
//  - "sorvala-facts": the adapter watcher, through adapter_lister_mutex, adapter_lister and
//    host_handle.
//  - the front end's thread (tray window or console reader): the UiController and menu
//    commands, set_sharing, save_settings, send_files, shutdown.
//  - "sorvala-pairing" (console) or the dialog's thread: answer_pairing.
//  - the clipboard monitor's thread: clipboard_changed, clipboard_sync_enabled.
//
// Lock order (take a later one only while holding earlier ones, never the reverse):
//  1. prompt_lock_, then ui_lock_ (a server event updates the prompt and the state together).
//  2. hooks_lock_ is held across a hook, which may call into the host handle (its server lock)
//     and the cursor thread; announcement_lock_ across the announcement's operations, which may
//     write the log. Neither is ever taken with ui_lock_ or prompt_lock_ held.
//  3. store_->lock, sink_lock_ and the log's own lock are innermost: held only to read or
//     write their data, never across a call out.
// The server lock is never held while one of these is taken: server events reach the app
// through the event channel, and the app calls the handle only after releasing ui_lock_ and
// prompt_lock_ (the UI actions run after the state is updated).
class HostApp final : public UiController,
                      public MenuCommandHost,
                      public sv::host::HostMessageHandler,
                      public sv::host::AdapterWatcherApp,
                      public std::enable_shared_from_this<HostApp> {
public:
    explicit HostApp(HostAppParts parts);
    ~HostApp() override;
    HostApp(const HostApp&) = delete;
    HostApp& operator=(const HostApp&) = delete;

    // ---- the application's own operations ----
    void dispatch_ui_actions(const std::vector<UiAction>& actions);
    // One step of "sorvala-events".
    void handle_host_message(sv::host::HostEvent event) override;
    // Switches accepting, the announcement and the UI state.
    void set_sharing(bool on) override;
    // Writes the three settings from UiState, on the settings' own thread ("sv-settings"), so
    // that a disk that does not answer holds back no menu; a failed save is tried again until it
    // lands, the values kept meanwhile.
    void save_settings() override;
    // Waits until the saves of the paired devices and of the settings handed over so far have
    // landed (one that failed is tried once more at once), or until `deadline`. What did not
    // land is named in the log: a save still running then (it lands later if the host still
    // runs), or one whose last attempt failed. True when every save landed.
    bool flush_pending_saves(std::chrono::steady_clock::time_point deadline);
    // Fills ui_sink when it is still empty; a later sink is dropped. An end that came before
    // it (a signal while the tray was being made) ends the front end now.
    void set_ui_sink(std::shared_ptr<UiSink> sink);
    // Withdraws the announcement, stops accepting (the client is told goodbye) and switches the
    // stream hook off; waits for nothing but the server lock.
    void stop_serving();
    // The end's steps, within its deadline (an end begins here when none has): stop_serving,
    // the pending saves (until END_OUTPUT_SHARE before the deadline) and 150 ms for the goodbye
    // to leave. An end under way is joined instead: this returns once its steps are done.
    void shutdown() override;

    // ---- UiController ----
    std::vector<MenuItem> menu() override;
    std::string status_text() override;
    IconState icon_state() override;
    UiLanguage language() override;
    void handle_menu_command(const MenuCommand& command) override;
    void send_files(const std::vector<std::filesystem::path>& paths) override;
    void answer_pairing(std::uint64_t request_id, bool allowed) override;
    void clipboard_changed(ClipboardItem item) override;
    bool clipboard_sync_enabled() override;
    void log_line(std::string_view text) override;
    // The end, and the log's and the console's lines written out, within the end's deadline.
    bool end_host(std::string_view line) override;
    // Waits for the end under way (its steps and its lines), within its deadline.
    void join_end() override;

    // ---- what the menu commands use ----
    void update_ui_state(const std::function<void(UiState&)>& change) override;
    void write_log(std::string_view line) override;
    bool note_ending(std::string_view line) override;
    void disconnect_device() override;
    std::optional<MenuDevice> paired_device_at(std::size_t index) override;
    void server_remove_paired_device(const std::array<std::uint8_t, 32>& key) override;
    void store_remove_paired_device(const std::array<std::uint8_t, 32>& key) override;
    void set_clipboard_sync_flag(bool on) override;
    void set_command_key_cell(std::uint8_t mode) override;
    std::filesystem::path downloads_dir() override { return downloads_dir_; }
    std::filesystem::path data_dir() override { return data_dir_; }
    std::shared_ptr<UiSink> ui_sink() override;

    // ---- what the adapter watcher uses ----
    std::mutex& adapter_lister_mutex() override { return hooks_lock_; }
    AdapterLister& adapter_lister() override { return hooks_.network_facts_source; }
    void write_log_line(const std::string& text) override { log_->write_log_line(text); }
    std::shared_ptr<sv::host::HostHandle> host_handle() override;

    // ---- read access ----
    UiState ui_snapshot() const;
    const std::string& display_name() const noexcept { return display_name_; }
    std::uint16_t port() const noexcept { return server_ ? server_->port : 0; }
    bool has_responder() const;
    HostLog& log() noexcept { return *log_; }

private:
    std::filesystem::path data_dir_;
    std::filesystem::path downloads_dir_;
    std::string display_name_;
    std::string version_{HOST_VERSION};
    std::shared_ptr<RunningServer> server_;
    std::shared_ptr<LockedStore> store_;
    std::shared_ptr<ClipboardShared> clipboard_state_;
    std::shared_ptr<CommandKeyCell> command_key_cell_;
    std::shared_ptr<sv::capture::PipelineStats> stats_;
    std::shared_ptr<HostLog> log_;

    mutable std::mutex ui_lock_;
    UiState ui_;

    // The end, begun by the first of Quit, --seconds, a console event, a signal or the
    // session's end (or by a shutdown without a line); everything under end_lock_.
    bool begin_end(std::optional<std::string_view> line);
    void quit_front_end();
    // What the end leaves unfinished, for its last word.
    std::function<std::vector<std::string>()> unfinished_probe() const;
    void save_state_changed(bool store, const std::optional<std::string>& failure);
    std::mutex end_lock_;
    std::condition_variable end_changed_;
    bool ending_ = false;
    bool end_steps_started_ = false;
    bool end_steps_done_ = false;
    EndClock::time_point end_deadline_{};
    std::atomic<bool> quit_wanted_{false};
    std::atomic<bool> quit_sent_{false};
    std::shared_ptr<std::atomic<bool>> server_stopped_ = std::make_shared<std::atomic<bool>>(false);

    mutable std::mutex announcement_lock_;
    bonjour::Announcement announcement_;
    AnnouncementOps announcement_ops_;

    std::mutex prompt_lock_;
    std::shared_ptr<PairingPrompt> prompt_;

    std::mutex hooks_lock_;
    PipelineHooks hooks_;

    mutable std::mutex sink_lock_;
    std::shared_ptr<UiSink> ui_sink_;

    bool announce_;

    // Last, so that it is the first to go: its saves hold what they use.
    LatestSaver settings_saver_{"sv-settings"};
};

// Starts "sorvala-events" (a strong reference to the app and the event receiver) and
// "sorvala-facts" (a weak reference; the first poll `facts_interval` after the start).
// Neither is kept or joined; a thread that cannot be started is left out.
void start_worker_threads(const std::shared_ptr<HostApp>& app, sv::host::HostEventReceiver events,
                          std::chrono::milliseconds facts_interval = std::chrono::seconds(60));

// A file the user chose to send ("not a file" for a folder, a pipe or a link; otherwise the
// system's text when it cannot be opened).
using sv::host::FileToSend;
using sv::host::open_file_for_sending;

}  // namespace sorvala
