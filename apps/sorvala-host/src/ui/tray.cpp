// The tray window, its procedure and its sink.
//
// Every handler borrows the thread's TrayState; a message that arrives while an outer
// handler holds it (a message sent to the window while a call of that handler waits) is
// not lost: it is posted again once the state is released. The state is also released
// before the controller runs a command, builds the menu or takes the chosen files, and
// while the popup menu's modal loop runs.
#include "ui/tray.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "clipboard/monitor.hpp"
#include "shell.hpp"
#include "strings.hpp"
#include "sv-platform/clipboard.hpp"
#include "sv-platform/notify_icon.hpp"
#include "sv-platform/system_error.hpp"
#include "ui/menu.hpp"
#include "ui/send_files.hpp"
#include "ui/tray_menu.hpp"

namespace sorvala {

namespace pf = sv::platform;

void TrayShared::put_chosen_files(std::vector<std::filesystem::path> files, std::optional<std::string> notice) {
    std::lock_guard guard(files_lock_);
    chosen_files_ = ChosenFiles{std::move(files), std::move(notice)};
}

ChosenFiles TrayShared::take_chosen_files() {
    std::lock_guard guard(files_lock_);
    return std::exchange(chosen_files_, {});
}

void TrayShared::put_notification(Notification notification) {
    std::lock_guard guard(notification_lock_);
    notification_ = std::move(notification);
}

std::optional<Notification> TrayShared::take_notification() {
    std::lock_guard guard(notification_lock_);
    return std::exchange(notification_, std::nullopt);
}

TrayAnchor tray_callback_anchor(std::uintptr_t wparam) {
    return {static_cast<std::int16_t>(wparam & 0xFFFFu), static_cast<std::int16_t>((wparam >> 16) & 0xFFFFu)};
}

TraySink::TraySink(std::shared_ptr<TrayShared> shared, pf::WindowHandle window)
    : shared_(std::move(shared)), window_(window) {}

void TraySink::refresh() { pf::post_message(window_, TRAY_REFRESH_MESSAGE, 0, 0); }

void TraySink::notify(const Notification& notification) {
    shared_->put_notification(notification);
    pf::post_message(window_, TRAY_NOTIFICATION_MESSAGE, 0, 0);
}

void TraySink::quit() { pf::post_message(window_, TRAY_QUIT_MESSAGE, 0, 0); }

namespace {

struct Slot {
    std::unique_ptr<TrayState> state;
    bool in_use = false;
    // Messages that found the state in use, posted again when it is released.
    std::vector<pf::WindowMessage> deferred;
    TrayHooks hooks;
};

thread_local Slot slot;

// One handler's hold on the state. Empty when there is no state yet or another handler
// holds it; in the second case the message is deferred.
class Borrow {
public:
    Borrow(pf::WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
        if (!slot.state) return;
        if (slot.in_use) {
            const pf::WindowMessage again{window, message, wparam, lparam};
            const bool known = std::any_of(slot.deferred.begin(), slot.deferred.end(), [&](const pf::WindowMessage& m) {
                return m.window == again.window && m.message == again.message && m.wparam == again.wparam &&
                       m.lparam == again.lparam;
            });
            if (!known) slot.deferred.push_back(again);
            return;
        }
        slot.in_use = true;
        state_ = slot.state.get();
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { release(); }

    void release() {
        if (state_ == nullptr) return;
        state_ = nullptr;
        slot.in_use = false;
        for (const pf::WindowMessage& m : std::exchange(slot.deferred, {}))
            pf::post_message(m.window, m.message, m.wparam, m.lparam);
    }

    explicit operator bool() const { return state_ != nullptr; }
    TrayState* operator->() const { return state_; }
    TrayState& operator*() const { return *state_; }

private:
    TrayState* state_ = nullptr;
};

void quit_command(pf::WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    Borrow state(window, message, wparam, lparam);
    if (!state) return;
    const std::shared_ptr<UiController> controller = state->controller;
    state.release();
    controller->handle_menu_command(MenuCommand::of(MenuCommandKind::Quit));
}

// Windows ends the process soon after WM_ENDSESSION returns: the host ends here, as Quit does,
// its log's lines written out, before it returns; an end under way (a Quit, a signal) is waited
// for the same way. Not put off while another handler holds the state (this thread may wait in
// Shell_NotifyIcon for the shell, which is ending too, and take the message meanwhile): only the
// controller is read, which never changes once the tray is made.
void session_end_command(std::intptr_t lparam) {
    if (!slot.state) return;
    const std::shared_ptr<UiController> controller = slot.state->controller;
    const bool logoff = (static_cast<std::uint64_t>(lparam) & static_cast<std::uint64_t>(pf::kEndSessionLogoff)) != 0;
    if (!controller->end_host(fmt::format(fmt::runtime(ENDED_LINE), logoff ? ENDED_SIGNING_OUT : ENDED_SHUTTING_DOWN)))
        controller->join_end();
}

void show_popup_menu(pf::WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    std::shared_ptr<UiController> controller;
    std::shared_ptr<TrayShared> shared;
    {
        Borrow state(window, message, wparam, lparam);
        if (!state || state->menu_open) return;
        state->menu_open = true;
        controller = state->controller;
        shared = state->shared;
    }
    // The flag is the tray thread's alone; it is cleared whatever holds the state then.
    const auto menu_closed = [] {
        if (slot.state) slot.state->menu_open = false;
    };
    const std::vector<MenuItem> items = controller->menu();
    const pf::MenuHandle menu = build_popup_menu(items);
    if (menu == 0) return menu_closed();
    const TrayAnchor anchor = tray_callback_anchor(wparam);
    pf::set_foreground_window(window);
    const std::uint32_t chosen = pf::track_popup_menu_ex(menu, TRAY_POPUP_FLAGS, anchor.x, anchor.y, window);
    // Lets the menu close properly when the user clicks elsewhere.
    pf::post_message(window, pf::kWmNull, 0, 0);
    pf::destroy_menu(menu);
    menu_closed();

    const std::optional<MenuCommand> command = decode_menu_command(static_cast<std::uint16_t>(chosen));
    if (!command) return;
    if (command->kind == MenuCommandKind::SendFiles) {
        if (slot.hooks.start_send_files) slot.hooks.start_send_files(shared, window, controller->language());
        return;
    }
    controller->handle_menu_command(*command);
}

void balloon_clicked(pf::WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    Borrow state(window, message, wparam, lparam);
    if (!state) return;
    std::optional<std::filesystem::path> target = std::exchange(state->click_target, std::nullopt);
    state.release();
    if (target && slot.hooks.reveal) slot.hooks.reveal(*target);
}

void tray_callback(pf::WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    const auto code = static_cast<std::uint32_t>(lparam) & 0xFFFFu;
    switch (code) {
        case pf::kNinSelect:
        case pf::kNinKeySelect:
        case pf::kWmContextMenu:
            show_popup_menu(window, message, wparam, lparam);
            break;
        case pf::kNinBalloonUserClick:
            balloon_clicked(window, message, wparam, lparam);
            break;
        default:
            break;
    }
}

void clipboard_updated(pf::WindowHandle window, std::uint32_t message) {
    Borrow state(window, message, 0, 0);
    if (!state) return;
    const std::shared_ptr<UiController> controller = state->controller;
    const std::shared_ptr<ClipboardChangeChannel> changes = state->clipboard_changes;
    state.release();
    if (controller->clipboard_sync_enabled() && changes) changes->notify();
}

void refresh_icon(pf::WindowHandle window, std::uint32_t message, bool add_again) {
    Borrow state(window, message, 0, 0);
    if (!state) return;
    if (add_again) drop_tray_icon_cache(state->icon.cache);
    update_tray_icon(state->icon, state->window, *state->controller, add_again);
}

void show_pending_notification(pf::WindowHandle window, std::uint32_t message) {
    Borrow state(window, message, 0, 0);
    if (!state) return;
    std::optional<Notification> notification = state->shared->take_notification();
    if (!notification) return;
    show_balloon(state->click_target, state->window, notification->title, notification->body,
                 std::move(notification->target));
}

void end_tray(pf::WindowHandle window, std::uint32_t message) {
    Borrow state(window, message, 0, 0);
    if (!state) return;
    pf::NotifyIconData data;
    data.window = state->window;
    data.id = TRAY_ICON_ID;
    pf::shell_notify_icon(pf::kNimDelete, data);
    if (state->clipboard_changes) state->clipboard_changes->close();
    pf::destroy_window(state->window);
    pf::post_quit_message(0);
}

void hand_over_chosen_files(pf::WindowHandle window, std::uint32_t message) {
    Borrow state(window, message, 0, 0);
    if (!state) return;
    const std::shared_ptr<UiController> controller = state->controller;
    ChosenFiles chosen = state->shared->take_chosen_files();
    state.release();
    if (chosen.notice) controller->log_line(*chosen.notice);
    controller->send_files(chosen.paths);
}

}  // namespace

std::intptr_t tray_wnd_proc(pf::WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                            std::intptr_t lparam) {
    switch (message) {
        case pf::kWmClose:
            quit_command(window, message, wparam, lparam);
            return 0;
        case pf::kWmQueryEndSession:
            return 1;
        case pf::kWmEndSession:
            if (wparam != 0) session_end_command(lparam);
            return 0;
        case pf::kWmSettingChange:
            // lParam may point at a text of the sender's: a deferred update is a refresh.
            refresh_icon(window, TRAY_REFRESH_MESSAGE, false);
            return pf::def_window_proc(window, message, wparam, lparam);
        case pf::kWmClipboardUpdate:
            clipboard_updated(window, message);
            return 0;
        case TRAY_CALLBACK_MESSAGE:
            tray_callback(window, message, wparam, lparam);
            return 0;
        case TRAY_REFRESH_MESSAGE:
            refresh_icon(window, message, false);
            return 0;
        case TRAY_NOTIFICATION_MESSAGE:
            show_pending_notification(window, message);
            return 0;
        case TRAY_QUIT_MESSAGE:
            end_tray(window, message);
            return 0;
        case TRAY_FILES_CHOSEN_MESSAGE:
            hand_over_chosen_files(window, message);
            return 0;
        default:
            break;
    }
    if (slot.state && slot.state->taskbar_created != 0 && message == slot.state->taskbar_created) {
        refresh_icon(window, message, true);
        return 0;
    }
    return pf::def_window_proc(window, message, wparam, lparam);
}

TrayHooks default_tray_hooks() {
    TrayHooks hooks;
    hooks.reveal = [](const std::filesystem::path& path) { reveal_in_explorer(path); };
    hooks.start_send_files = &start_send_files_dialog;
    hooks.start_clipboard_reader = [](std::shared_ptr<ClipboardChangeChannel> changes,
                                      std::weak_ptr<UiController> controller) {
        start_clipboard_monitor(std::move(changes), std::move(controller));
    };
    return hooks;
}

std::expected<std::shared_ptr<TraySink>, Error> create_tray(std::shared_ptr<UiController> controller,
                                                            bool show_running_balloon, TrayHooks hooks) {
    const pf::ModuleHandle instance = pf::get_module_handle();
    if (instance == 0) return std::unexpected(Error{pf::windows_error_text(pf::window_last_error())});
    const pf::CursorHandle arrow = pf::load_arrow_cursor();  // none: the class has no cursor
    pf::register_window_class(TRAY_CLASS_NAME, &tray_wnd_proc, instance, arrow);
    const pf::WindowHandle window = pf::create_window(TRAY_CLASS_NAME, TRAY_WINDOW_TITLE, instance);
    if (window == 0) return std::unexpected(Error{pf::windows_error_text(pf::window_last_error())});
    const std::uint32_t taskbar_created = pf::register_window_message(TASKBAR_CREATED_MESSAGE_NAME);
    // Explorer runs with normal rights: without this an elevated host would never hear that the
    // taskbar came back, and its icon would stay away after Explorer restarts.
    if (taskbar_created != 0) pf::allow_message_from_lower_integrity(window, taskbar_created);

    auto shared = std::make_shared<TrayShared>();
    auto changes = std::make_shared<ClipboardChangeChannel>();
    if (hooks.start_clipboard_reader) {
        try {
            hooks.start_clipboard_reader(changes, controller);
        } catch (const std::system_error&) {
            // No reader: clipboard changes are then never read.
        }
    }
    pf::add_clipboard_format_listener(window);  // a failure only means no clipboard updates

    auto state = std::make_unique<TrayState>();
    state->clipboard_changes = std::move(changes);
    state->controller = controller;
    state->shared = shared;
    state->window = window;
    state->taskbar_created = taskbar_created;
    update_tray_icon(state->icon, window, *controller, true);

    const UiLanguage language = controller->language();
    slot.hooks = std::move(hooks);
    slot.deferred.clear();
    slot.in_use = false;
    slot.state = std::move(state);
    if (show_running_balloon) {
        show_balloon(slot.state->click_target, window, tr(language, MessageId::ProgramTitle),
                     tr(language, MessageId::BalloonRunning), std::nullopt);
    }
    return std::make_shared<TraySink>(std::move(shared), window);
}

const TrayState* tray_state() { return slot.state.get(); }

void release_tray_state() {
    if (slot.state) drop_tray_icon_cache(slot.state->icon.cache);
    slot.state.reset();
    slot.in_use = false;
    slot.deferred.clear();
    slot.hooks = {};
}

std::expected<int, Error> run_message_loop() {
    pf::WindowMessage message;
    for (;;) {
        const int got = pf::get_message(message);
        if (got == 0) return static_cast<int>(message.wparam);
        if (got < 0) return std::unexpected(Error{pf::windows_error_text(pf::window_last_error())});
        pf::translate_message(message);
        pf::dispatch_message(message);
    }
}

}  // namespace sorvala
