// The tray front end: a hidden top-level window on the main thread whose procedure owns the
// notification-area icon, its tooltip and balloons, the popup menu and the clipboard
// listener, and the `UiSink` through which the application reaches it from other threads
// (by posted messages, with the little data that crosses threads in `TrayShared`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sv-platform/tray_window.hpp"
#include "ui/frontend.hpp"
#include "ui/tray_icon.hpp"
#include "result.hpp"

namespace sorvala {

class ClipboardChangeChannel;

// The window's own messages (all with wParam 0 and lParam 0 but the shell's callback).
inline constexpr std::uint32_t TRAY_REFRESH_MESSAGE = sv::platform::kWmApp + 2;
inline constexpr std::uint32_t TRAY_NOTIFICATION_MESSAGE = sv::platform::kWmApp + 3;
inline constexpr std::uint32_t TRAY_QUIT_MESSAGE = sv::platform::kWmApp + 4;
inline constexpr std::uint32_t TRAY_FILES_CHOSEN_MESSAGE = sv::platform::kWmApp + 5;
static_assert(TRAY_CALLBACK_MESSAGE == sv::platform::kWmApp + 1);

inline constexpr char16_t TRAY_CLASS_NAME[] = u"SorvalaHostTray";
inline constexpr char16_t TRAY_WINDOW_TITLE[] = u"Sorvala Host";
inline constexpr char16_t TASKBAR_CREATED_MESSAGE_NAME[] = u"TaskbarCreated";
// TPM_RETURNCMD | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON.
inline constexpr std::uint32_t TRAY_POPUP_FLAGS =
    sv::platform::kTpmReturnCmd | sv::platform::kTpmBottomAlign | sv::platform::kTpmRightButton;

// Where the shell anchors the icon's popup menu: with NOTIFYICON_VERSION_4 the callback's wParam
// holds the point (x in the low word, y in the next, each signed: a screen left of or above the
// primary one has negative coordinates). For the keyboard (NIN_KEYSELECT, WM_CONTEXTMENU) it is
// the icon, not the mouse pointer, which may be anywhere.
struct TrayAnchor {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
TrayAnchor tray_callback_anchor(std::uintptr_t wparam);

// What a Send Files dialog left: the paths, and a notice to log when its selection was lost.
struct ChosenFiles {
    std::vector<std::filesystem::path> paths;
    std::optional<std::string> notice;
};

// Shared by the tray thread, the sink (on the events thread) and the Send Files dialog
// thread: each value under its own lock, held only to swap it in or out.
class TrayShared {
public:
    // The files chosen in the Send Files dialog, replacing any not yet taken.
    void put_chosen_files(std::vector<std::filesystem::path> files, std::optional<std::string> notice = std::nullopt);
    ChosenFiles take_chosen_files();
    // One slot: a newer notification replaces one not yet shown.
    void put_notification(Notification notification);
    std::optional<Notification> take_notification();

private:
    std::mutex files_lock_;
    ChosenFiles chosen_files_;
    std::mutex notification_lock_;
    std::optional<Notification> notification_;
};

// The tray thread's own state, kept in a thread-local slot of the thread that created the
// tray and borrowed by one window-procedure handler at a time.
struct TrayState {
    std::shared_ptr<ClipboardChangeChannel> clipboard_changes;
    std::optional<std::filesystem::path> click_target;  // the latest balloon's
    TrayIconEntry icon;
    std::shared_ptr<UiController> controller;
    std::shared_ptr<TrayShared> shared;
    sv::platform::WindowHandle window = 0;
    std::uint32_t taskbar_created = 0;
    bool menu_open = false;
};

// The tray's UiSink: each operation posts a message to the tray window (a failed post is
// dropped).
class TraySink final : public UiSink {
public:
    TraySink(std::shared_ptr<TrayShared> shared, sv::platform::WindowHandle window);

    void refresh() override;
    void notify(const Notification& notification) override;
    void quit() override;

    sv::platform::WindowHandle window() const { return window_; }

private:
    std::shared_ptr<TrayShared> shared_;
    sv::platform::WindowHandle window_;
};

// What the tray starts or calls outside itself: the file manager for a clicked balloon,
// the Send Files dialog's thread, the clipboard reader's thread. Tests replace them.
struct TrayHooks {
    std::function<void(const std::filesystem::path&)> reveal;
    // Starts "sorvala-open-dialog" for the window in the language.
    std::function<void(std::shared_ptr<TrayShared>, sv::platform::WindowHandle, UiLanguage)> start_send_files;
    std::function<void(std::shared_ptr<ClipboardChangeChannel>, std::weak_ptr<UiController>)> start_clipboard_reader;
};
// The program's own: reveal_in_explorer, the Send Files dialog's thread and the system
// clipboard's reader.
TrayHooks default_tray_hooks();

// Creates the window, the icon and the clipboard listener on the calling thread, which
// must then run the message loop; the start-up balloon when asked. The text of the
// Windows error when the window cannot be made.
std::expected<std::shared_ptr<TraySink>, Error> create_tray(std::shared_ptr<UiController> controller,
                                                            bool show_running_balloon,
                                                            TrayHooks hooks = default_tray_hooks());

std::intptr_t tray_wnd_proc(sv::platform::WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                            std::intptr_t lparam);

// The calling thread's tray state, for tests: null before creation (or after
// `release_tray_state`).
const TrayState* tray_state();
// Empties the calling thread's slot (destroying the cached icon), for tests.
void release_tray_state();

// GetMessageW, TranslateMessage and DispatchMessageW until WM_QUIT: its exit code; or the
// failure's text when GetMessageW fails (the loop does not go on: a failure that repeats
// would spin it for ever).
std::expected<int, Error> run_message_loop();

}  // namespace sorvala
