/*
 * Carries server events to the user interface and the user's commands back to the server, around
 * one UiState guarded by ui_lock_. A server event changes that state under the lock and yields a
 * list of UI actions; these are carried out after the lock is released, since they call the server
 * handle, the hooks and the front end's sink. The savers report each outcome back here, so a
 * failed save becomes part of the menu's state. An end happens once: begin_end claims it and fixes
 * the deadline, shutdown does the steps, and join_end waits for them and then flushes the output.
 */
#include "app.hpp"

#include <fmt/format.h>

#include <system_error>
#include <type_traits>

#include "clipboard/access.hpp"
#include "clipboard/images.hpp"
#include "sv-platform/path_text.hpp"
#include "text_utf.hpp"
#include "ui/labels.hpp"
#include "ui/menu.hpp"

namespace sorvala {

namespace {

// Used while no prompt was given: a pairing request then waits at the server until it
// expires, as an unanswered dialog would.
class SilentPrompt final : public PairingPrompt {
public:
    void ask(ConsentPrompt) override {}
    void withdraw(std::uint64_t) override {}
};

}  // namespace

// ---------------------------------------------------------------- running server

RunningServer::~RunningServer() {
    // The flag goes up before the joins: a receive thread that has not been told to stop would
    // keep join waiting.
    if (handle) handle->stop().store(true);
    for (std::thread& t : threads) {
        if (!t.joinable()) continue;
        // The last reference can be dropped on one of these threads. A thread that joins itself
        // gets std::system_error, which would end the process when thrown out of a destructor, so
        // that one is detached.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

AnnouncementOps AnnouncementOps::real() {
    AnnouncementOps ops;
    ops.start_daemon = [](bonjour::LogFn log) { return bonjour::bonjour_start_daemon(std::move(log)); };
    ops.announce = [](bonjour::Announcement& a, std::string_view name, std::uint16_t port) {
        return bonjour::bonjour_announce(a, name, port);
    };
    ops.stop = [](bonjour::Announcement& a) { bonjour::bonjour_stop(a); };
    ops.shutdown = [](bonjour::Announcement& a) { bonjour::bonjour_shutdown(a); };
    return ops;
}

// ---------------------------------------------------------------- HostApp

HostApp::HostApp(HostAppParts parts)
    : data_dir_(std::move(parts.data_dir)),
      downloads_dir_(std::move(parts.downloads_dir)),
      display_name_(std::move(parts.display_name)),
      server_(std::move(parts.server)),
      store_(std::move(parts.store)),
      clipboard_state_(parts.clipboard_state ? std::move(parts.clipboard_state)
                                             : std::make_shared<ClipboardShared>(parts.ui.clipboard_sync)),
      command_key_cell_(parts.command_key_cell ? std::move(parts.command_key_cell)
                                               : std::make_shared<CommandKeyCell>(0)),
      stats_(parts.stats ? std::move(parts.stats) : std::make_shared<sv::capture::PipelineStats>()),
      log_(std::move(parts.log)),
      ui_(std::move(parts.ui)),
      announcement_ops_(std::move(parts.announcement_ops)),
      prompt_(parts.prompt ? std::move(parts.prompt) : std::make_shared<SilentPrompt>()),
      hooks_(std::move(parts.hooks)),
      announce_(parts.announce) {
    // Parts left empty get a default here, so the rest of the class calls the store and the hooks
    // without testing them. The log has no default and must be given. Members are initialised in
    // the order of the class, so clipboard_state_ reads parts.ui.clipboard_sync before ui_ takes
    // parts.ui; keep that order when moving fields.
    if (!store_) store_ = std::make_shared<LockedStore>();
    if (!hooks_.client_cursor_hook) hooks_.client_cursor_hook = DoNothing{};
    if (!hooks_.stream_active_hook) hooks_.stream_active_hook = DoNothing{};
    if (!hooks_.network_facts_source) hooks_.network_facts_source = [] { return sv::host::NetworkFacts{}; };
    // The savers outlive no HostApp with these: the destructor takes them back.
    store_->saver.watch([this](const std::optional<std::string>& failure) { save_state_changed(true, failure); });
    settings_saver_.watch([this](const std::optional<std::string>& failure) { save_state_changed(false, failure); });
}

HostApp::~HostApp() {
    // Both callbacks captured this. The store is shared and its saver may outlive the app, so the
    // callbacks go before any member does.
    store_->saver.watch(nullptr);
    settings_saver_.watch(nullptr);
    std::lock_guard lock(announcement_lock_);
    // stop_serving and set_sharing(false) only withdraw the service and keep the responder; this
    // is where the responder itself is shut down.
    if (announcement_.responder && announcement_ops_.shutdown) announcement_ops_.shutdown(announcement_);
}

// Null when the app was built without a server, so callers test it first; the cursor hook is
// handed the pointer as it is.
std::shared_ptr<sv::host::HostHandle> HostApp::host_handle() { return server_ ? server_->handle : nullptr; }

void HostApp::dispatch_ui_actions(const std::vector<UiAction>& actions) {
    for (const UiAction& action : actions) {
        std::visit(
            [&](const auto& a) {
                using A = std::decay_t<decltype(a)>;
                // An action type without a branch in this chain still compiles and does nothing,
                // so a new alternative of UiAction needs its own branch here.
                if constexpr (std::is_same_v<A, ui_action::WriteLog>) {
                    log_->write_log_line(a.text);
                } else if constexpr (std::is_same_v<A, ui_action::AnswerPairing>) {
                    log_->write_log_line(a.allowed ? "Pairing allowed" : "Pairing declined");
                    if (auto handle = host_handle()) handle->answer_pairing(a.request_id, a.allowed);
                } else if constexpr (std::is_same_v<A, ui_action::StreamActive>) {
                    std::lock_guard lock(hooks_lock_);
                    hooks_.stream_active_hook(a.active);
                } else if constexpr (std::is_same_v<A, ui_action::ClientCursor>) {
                    std::lock_guard lock(hooks_lock_);
                    hooks_.client_cursor_hook(a.client_draws_cursor, host_handle());
                } else if constexpr (std::is_same_v<A, ui_action::Notify>) {
                    if (auto sink = ui_sink()) sink->notify(a.notification);
                } else if constexpr (std::is_same_v<A, ui_action::Refresh>) {
                    if (auto sink = ui_sink()) sink->refresh();
                }
            },
            action);
    }
}

void HostApp::handle_host_message(sv::host::HostEvent event) {
    std::optional<sv::capture::PipelineStatsSnapshot> snapshot;
    // Only a Stats event gets a snapshot; the others pass an empty one on. The test has to come
    // before the event is moved into apply_host_event_to_ui.
    if (std::holds_alternative<sv::host::event::Stats>(event)) {
        snapshot = sv::capture::pipeline_stats_snapshot(*stats_);
        if (snapshot->last_error) log_->write_log_line("Encoder error: " + *snapshot->last_error);
    }
    std::vector<UiAction> actions;
    {
        std::lock_guard prompt_lock(prompt_lock_);
        std::lock_guard ui_lock(ui_lock_);
        actions = apply_host_event_to_ui(ui_, std::move(event), snapshot, *prompt_);
    }
    // Lines queued by the clipboard side are picked up on each server event and reach the log
    // ahead of what this event's actions write.
    for (const std::string& line : clipboard_state_->take_log_lines()) log_->write_log_line(line);
    dispatch_ui_actions(actions);
}

// Switching on accepts first and announces second, so a device that finds the announcement is not
// turned away; switching off goes the other way round. A failed announcement is only logged:
// sharing still counts as active, because the server accepts without it.
void HostApp::set_sharing(bool on) {
    const auto handle = host_handle();
    if (on) {
        if (handle) handle->start_accepting();
        if (announce_) {
            std::lock_guard lock(announcement_lock_);
            // The responder survives switching off, so off and on again registers the service anew
            // without a second start. When the start failed, the pointer is still null and the
            // next switch to on tries again.
            bool have_responder = announcement_.responder != nullptr;
            if (!have_responder && announcement_ops_.start_daemon) {
                // The callback holds the log by shared pointer and not through this, so a note
                // that comes late still has a log to go to.
                auto started =
                    announcement_ops_.start_daemon([log = log_](std::string note) { log->write_log_line(note); });
                if (started) {
                    announcement_.responder = std::move(*started);
                    have_responder = true;
                } else {
                    log_->write_log_line("Bonjour: " + started.error().text);
                }
            }
            if (have_responder && announcement_ops_.announce) {
                auto registered = announcement_ops_.announce(announcement_, display_name_, port());
                if (registered)
                    log_->write_log_line(fmt::format("Announced as {} (TXT p=win v=2)", *registered));
                else
                    log_->write_log_line("Bonjour: " + registered.error().text);
            }
        }
    } else {
        {
            std::lock_guard lock(announcement_lock_);
            if (announcement_.responder && announcement_ops_.stop) announcement_ops_.stop(announcement_);
        }
        if (handle) handle->stop_accepting();
    }
    std::lock_guard lock(ui_lock_);
    ui_.sharing_active = on;
    if (!on) {
        // What belonged to the connection goes with it. An empty connected also makes
        // clipboard_changed ignore local copies.
        ui_.connected.reset();
        ui_.stats_line_1.reset();
        ui_.stats_line_2.reset();
    }
}

void HostApp::save_settings() {
    HostSettings settings;
    {
        std::lock_guard lock(ui_lock_);
        // This is ui_.sharing and not sharing_active, the field that set_sharing changes.
        settings.sharing = ui_.sharing;
        settings.clipboard_sync = ui_.clipboard_sync;
        settings.command_key = ui_.command_key;
    }
    // The job carries its own copies of the values and the path, so the saver's thread needs
    // neither ui_lock_ nor this, and later changes of ui_ do not reach a job already handed over.
    settings_saver_.submit([settings, data_dir = data_dir_] { return save_host_settings(settings, data_dir); });
}

// Runs as the callback of both savers; store tells which one reports. A failure's text is kept in
// the state as the warning, and an empty failure clears it. The refresh comes last and without
// ui_lock_, so a front end that asks for the menu in response finds the new state and a free lock.
void HostApp::save_state_changed(bool store, const std::optional<std::string>& failure) {
    // The menu's state first: whoever reads the line and opens the menu finds the warning.
    {
        std::lock_guard lock(ui_lock_);
        (store ? ui_.store_unsaved : ui_.settings_unsaved) = failure;
    }
    if (failure)
        log_->write_log_line(tr_format(UiLanguage::English,
                                       store ? MessageId::WarningStoreNotSaved : MessageId::WarningSettingsNotSaved,
                                       *failure));
    else
        log_->write_log_line(store ? STORE_SAVED_LINE : SETTINGS_SAVED_LINE);
    if (auto sink = ui_sink()) sink->refresh();
}

bool HostApp::flush_pending_saves(std::chrono::steady_clock::time_point deadline) {
    // Both flushes run before their results are combined; calling them inside the && would skip
    // the settings whenever the store failed. They share one absolute deadline, so time spent on
    // the store is no longer there for the settings.
    const bool store_saved = store_->flush_saves(deadline);
    const bool settings_saved = settings_saver_.flush(deadline);
    if (!store_saved) {
        const auto failure = store_->saver.failure();
        // A failure text means the last attempt failed; none means the save was still running at
        // the deadline. With fmt::runtime the placeholders are checked only here, so one without
        // an argument would throw at the end of the host and not fail the build.
        log_->write_log_line(failure ? fmt::format(fmt::runtime(STORE_SAVE_LOST_LINE), *failure)
                                     : std::string(STORE_SAVE_LATE_LINE));
    }
    if (!settings_saved) {
        const auto failure = settings_saver_.failure();
        log_->write_log_line(failure ? fmt::format(fmt::runtime(SETTINGS_SAVE_LOST_LINE), *failure)
                                     : std::string(SETTINGS_SAVE_LATE_LINE));
    }
    return store_saved && settings_saved;
}

void HostApp::set_ui_sink(std::shared_ptr<UiSink> sink) {
    {
        std::lock_guard lock(sink_lock_);
        if (ui_sink_) return;
        ui_sink_ = sink;
    }
    // Pairs with quit_front_end, which stores the wish and then looks for the sink, while this
    // stores the sink and then looks for the wish. Whatever the interleaving, at least one of the
    // two sees both, and the exchange lets just one call quit.
    if (quit_wanted_.load() && !quit_sent_.exchange(true)) sink->quit();
}

std::shared_ptr<UiSink> HostApp::ui_sink() {
    std::lock_guard lock(sink_lock_);
    // The caller gets its own reference, so it can call the sink after sink_lock_ is released.
    return ui_sink_;
}

void HostApp::quit_front_end() {
    quit_wanted_.store(true);
    if (auto sink = ui_sink(); sink && !quit_sent_.exchange(true)) sink->quit();
}

std::function<std::vector<std::string>()> HostApp::unfinished_probe() const {
    // The probe captures no this: the store and the stop flag are held by shared pointers. An
    // empty list means that nothing is left to name.
    return [store = store_, settings_unsaved = settings_saver_.unsaved_probe(), stopped = server_stopped_] {
        std::vector<std::string> unfinished;
        if (!stopped->load()) unfinished.emplace_back("stopping the server (a device may not have been told goodbye)");
        if (store->saver.unsaved()) unfinished.emplace_back("saving the paired devices");
        if (settings_unsaved()) unfinished.emplace_back("saving the settings");
        return unfinished;
    };
}

bool HostApp::begin_end(std::optional<std::string_view> line) {
    EndClock::time_point deadline;
    {
        std::lock_guard lock(end_lock_);
        // The first caller wins and the others get false. The deadline is set under the same lock
        // as ending_, so whoever sees ending_ also sees a valid deadline.
        if (ending_) return false;
        ending_ = true;
        deadline = end_deadline_ = end_deadline_from_now();
    }
    set_unfinished_probe(unfinished_probe());
    begin_process_end(deadline);
    // Only the winner's line is written, so the log names at most one cause of the end.
    if (line) log_->write_log_line(*line);
    return true;
}

void HostApp::stop_serving() {
    {
        std::lock_guard lock(announcement_lock_);
        if (announcement_.responder && announcement_ops_.stop) announcement_ops_.stop(announcement_);
    }
    if (auto handle = host_handle()) handle->stop_accepting();
    // Set only after stop_accepting has returned; until then the probe lists the server as
    // unfinished.
    server_stopped_->store(true);
    {
        std::lock_guard lock(hooks_lock_);
        // Called whether or not a stream was running, so the hook has to accept false more than
        // once.
        hooks_.stream_active_hook(false);
    }
}

// The result of begin_end does not matter here: after note_ending or end_host the end has already
// begun, and this call does the steps under the deadline set then.
void HostApp::shutdown() {
    (void)begin_end(std::nullopt);
    EndClock::time_point deadline;
    {
        std::unique_lock lock(end_lock_);
        if (end_steps_started_) {
            end_changed_.wait_until(lock, end_deadline_, [&] { return end_steps_done_; });
            return;
        }
        // Marks the steps as taken, so a second caller waits above. The steps then run without
        // end_lock_: a timed wait must get the lock back before it can return, so holding it here
        // would keep waiters past their deadline.
        end_steps_started_ = true;
        deadline = end_deadline_;
    }
    stop_serving();
    // The goodbye's 150 ms count from here, so time spent saving is part of them: saves that take
    // 40 ms leave about 110 ms to sleep, and saves that take 200 ms leave none.
    const auto stopped_at = EndClock::now();
    // Nothing changes the store from here on: what is still being saved lands before the end,
    // and a save that failed is tried once more.
    const auto saves_until = deadline - END_OUTPUT_SHARE;
    (void)flush_pending_saves(saves_until);
    // The device's goodbye is on its way.
    std::this_thread::sleep_until(std::min(stopped_at + std::chrono::milliseconds(150), saves_until));
    {
        std::lock_guard lock(end_lock_);
        // Set under the lock, so that a waiter cannot test the flag, miss the change and then
        // sleep through the notification.
        end_steps_done_ = true;
    }
    end_changed_.notify_all();
}

void HostApp::join_end() {
    EndClock::time_point deadline;
    {
        std::unique_lock lock(end_lock_);
        // With no end begun there is no deadline to wait for, so the call returns at once.
        if (!ending_) return;
        end_changed_.wait_until(lock, end_deadline_, [&] { return end_steps_done_; });
        // The flush limits count back from the deadline that begin_end set, so slow steps shorten
        // the flush and do not move the end. After a wait that ran to the deadline both limits
        // have already passed.
        deadline = end_deadline_;
    }
    (void)flush_output_for_exit(deadline - END_CONSOLE_SHARE, deadline - END_LAST_WORD_SHARE);
}

bool HostApp::has_responder() const {
    std::lock_guard lock(announcement_lock_);
    return announcement_.responder != nullptr;
}

UiState HostApp::ui_snapshot() const {
    std::lock_guard lock(ui_lock_);
    // The copy is made before the guard is destroyed, so it is one consistent state.
    return ui_;
}

// ---------------------------------------------------------------- UiController

std::vector<MenuItem> HostApp::menu() {
    // The devices are copied and the store's lock is released before ui_lock_ is taken, so the two
    // are not held together.
    std::vector<MenuDevice> devices;
    {
        std::lock_guard lock(store_->lock);
        devices.reserve(store_->store.devices.size());
        for (const PairedDevice& d : store_->store.devices) devices.push_back(MenuDevice{d.name, d.key});
    }
    std::lock_guard lock(ui_lock_);
    // Asked anew for each menu, so the entry does not rest on an earlier answer.
    ui_.open_at_sign_in = open_at_sign_in_enabled();
    return build_tray_menu(ui_, devices, version_);
}

std::string HostApp::status_text() {
    std::lock_guard lock(ui_lock_);
    return tray_tooltip_text(ui_);
}

IconState HostApp::icon_state() {
    std::lock_guard lock(ui_lock_);
    if (!ui_.sharing_active) return IconState::SharingOff;
    return ui_.connected ? IconState::Connected : IconState::Waiting;
}

UiLanguage HostApp::language() {
    std::lock_guard lock(ui_lock_);
    return ui_.language;
}

void HostApp::handle_menu_command(const MenuCommand& command) { run_menu_command(command, *this); }

void HostApp::send_files(const std::vector<std::filesystem::path>& paths) {
    // Each file stands alone: if the second of three cannot be opened, that is logged and the
    // third is still offered.
    for (const std::filesystem::path& path : paths) {
        auto opened = open_file_for_sending(path);
        if (!opened) {
            log_->write_log_line(
                fmt::format("Can't open {}: {}", sanitize_utf8(sv::platform::path_to_utf8(path)), opened.error().text));
            continue;
        }
        FileToSend file = std::move(opened).value();
        const std::string name = file.name;
        const std::uint64_t size = file.size;
        auto handle = host_handle();
        // False both without a server and when send_file refuses; the log line is the same for the
        // two.
        const bool accepted = handle && handle->send_file(std::move(file.reader), size, name).has_value();
        if (accepted)
            log_->write_log_line(fmt::format("Sending {} ({} bytes)", name, size));
        else
            log_->write_log_line(fmt::format("Can't send {}: no device connected, or too large", name));
    }
}

void HostApp::answer_pairing(std::uint64_t request_id, bool allowed) {
    std::vector<UiAction> actions;
    {
        std::lock_guard lock(ui_lock_);
        // Only the request still pending is answered, and it is cleared under the same lock. If 7
        // is pending and the answer for 7 comes twice, the second finds the field empty and sends
        // nothing; an answer to an older request is dropped the same way.
        if (ui_.pending_pairing == request_id) {
            ui_.pending_pairing.reset();
            actions.push_back(ui_action::AnswerPairing{request_id, allowed});
        }
    }
    dispatch_ui_actions(actions);
}

void HostApp::clipboard_changed(ClipboardItem item) {
    {
        std::lock_guard lock(ui_lock_);
        if (!ui_.connected) return;
    }
    if (!clipboard_state_->sync_on.load()) return;
    const std::size_t size = sv::transfer::clipboard_item_size(item);
    const bool text = std::holds_alternative<ClipboardText>(item);
    if (size == 0) return;
    // The limit itself still passes; only a larger item is dropped and logged.
    if (size > (text ? CLIPBOARD_TEXT_MAX_BYTES : CLIPBOARD_PNG_MAX_BYTES)) {
        log_->write_log_line(
            clipboard_drop_line(ClipboardDrop{text ? ClipboardDrop::Kind::Text : ClipboardDrop::Kind::Image, size}));
        return;
    }
    // Not the echo of a client item (handed to the writer or the last one it wrote), and not
    // what was sent last.
    const std::uint64_t hash = sv::transfer::clipboard_item_hash(item);
    if (hash == clipboard_state_->last_received_hash.load() || hash == clipboard_state_->last_written_hash.load() ||
        hash == clipboard_state_->last_sent_hash.load())
        return;
    // Only the latest item is remembered: copying A twice sends it once, while A, B, A sends three
    // items.
    clipboard_state_->last_sent_hash.store(hash);
    auto handle = host_handle();
    if (auto* text = std::get_if<ClipboardText>(&item)) {
        // Counted before the text is moved into the handle. The log gets the number of characters
        // and not the text; "é" counts as one, though it takes two bytes.
        const std::size_t characters = decode_utf8_lossy(text->text).size();
        log_->write_log_line(fmt::format("Clipboard to the client: {} characters", characters));
        if (handle) handle->send_clipboard_text(std::move(text->text));
    } else if (auto* image = std::get_if<ClipboardImage>(&item)) {
        log_->write_log_line(fmt::format("Image to the client: {} bytes", image->png.size()));
        if (handle) handle->send_clipboard_image(std::move(image->png));
    }
}

bool HostApp::clipboard_sync_enabled() { return clipboard_state_->sync_on.load(); }

void HostApp::log_line(std::string_view text) { log_->write_log_line(text); }

bool HostApp::end_host(std::string_view line) {
    // False means that another caller began the end and nothing was done here; such a caller can
    // wait with join_end.
    if (!begin_end(line)) return false;
    // What Quit finishes before the end (the device's goodbye, pending saves) is finished for
    // these endings too.
    shutdown();
    // The front end is told only after the steps, so that its leaving does not overtake the
    // goodbye and the saves.
    quit_front_end();
    // Whoever ends the process next (Windows, once the session's end is answered) finds the
    // lines written.
    join_end();
    return true;
}

// ---------------------------------------------------------------- menu command operations

void HostApp::update_ui_state(const std::function<void(UiState&)>& change) {
    // The change runs with ui_lock_ held. It must not call menu, set_sharing, save_settings or
    // anything else that takes this lock, because std::mutex is not recursive.
    std::lock_guard lock(ui_lock_);
    change(ui_);
}

void HostApp::write_log(std::string_view line) { log_->write_log_line(line); }

// Claims the end and starts its deadline, but does none of the steps; these run when shutdown is
// called.
bool HostApp::note_ending(std::string_view line) { return begin_end(line); }

void HostApp::disconnect_device() {
    if (auto handle = host_handle()) handle->disconnect_device();
}

std::optional<MenuDevice> HostApp::paired_device_at(std::size_t index) {
    std::lock_guard lock(store_->lock);
    // The index may come from a menu older than the list, so one past the end gives nothing. The
    // copy carries the key, and the two removals below work by key and not by position.
    if (index >= store_->store.devices.size()) return std::nullopt;
    const PairedDevice& d = store_->store.devices[index];
    return MenuDevice{d.name, d.key};
}

void HostApp::server_remove_paired_device(const std::array<std::uint8_t, 32>& key) {
    if (auto handle = host_handle()) handle->remove_paired_device(key);
}

void HostApp::store_remove_paired_device(const std::array<std::uint8_t, 32>& key) {
    std::lock_guard lock(store_->lock);
    // A save is asked for only when the removal reports a change, so an unknown key causes no
    // write.
    if (remove_device_from_list(store_->store, key)) store_->save_later();
}

// This is the flag the clipboard code tests without ui_lock_. The value that save_settings writes
// is ui_.clipboard_sync, which has to be changed separately.
void HostApp::set_clipboard_sync_flag(bool on) { clipboard_state_->sync_on.store(on); }

void HostApp::set_command_key_cell(std::uint8_t mode) { command_key_cell_->store(mode); }

// ---------------------------------------------------------------- worker threads

void start_worker_threads(const std::shared_ptr<HostApp>& app, sv::host::HostEventReceiver events,
                          std::chrono::milliseconds facts_interval) {
    // A thread that cannot be started is left out; the host runs on without it.
    try {
        // Each start has its own try, so a failure of the first does not keep the second from
        // being started.
        sv::host::spawn_host_event_pump(std::move(events), app).detach();
    } catch (const std::system_error&) {}
    try {
        sv::host::spawn_network_adapter_watcher(app, facts_interval).detach();
    } catch (const std::system_error&) {}
}

}  // namespace sorvala
