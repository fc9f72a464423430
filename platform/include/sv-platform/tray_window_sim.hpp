// Controls of the simulated tray window, for tests (simulation build only).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sv-platform/tray_window.hpp"

namespace sv::platform::tray_window_sim {

// Everything back to the start: no classes, windows, queued messages or menus, no window
// DPIs, the metrics as Windows computes them, no failures pending.
void reset();

// From now on the process has a (simulated) notification area; `reset` does not undo it.
void install_desktop();

// A live window as it was created.
struct WindowRecord {
    WindowHandle handle = 0;
    std::u16string class_name;
    std::u16string title;
    ModuleHandle instance = 0;
    CursorHandle class_cursor = 0;  // the class's cursor
};
std::vector<WindowRecord> windows();
std::size_t live_windows();

// The next GetModuleHandleW, or CreateWindowExW, fails with this error; the next
// LoadCursorW fails.
void fail_next_module_handle(std::uint32_t error);
void fail_next_create_window(std::uint32_t error);
void fail_next_cursor();
// The next GetMessageW returns -1 (ERROR_INVALID_WINDOW_HANDLE), the next PostMessageW
// fails (ERROR_NOT_ENOUGH_QUOTA).
void fail_next_get_message();
void fail_next_post();

// The messages posted to the window and not yet retrieved, oldest first.
std::vector<WindowMessage> queued_messages(WindowHandle window);
// The calling thread's loop without waiting: runs the sent messages and dispatches the
// posted ones (a WM_QUIT stays); the number handled.
std::size_t dispatch_pending();
// The calling thread's pending WM_QUIT exit code.
std::optional<int> quit_posted();
// Posts the message to every top-level window, as a broadcast (HWND_BROADCAST) of another
// program of normal integrity does: while the process runs elevated, a message from WM_USER up
// reaches only the windows that allowed it (ChangeWindowMessageFilterEx).
void broadcast(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);
// From now on the process runs elevated (as administrator) or not; `reset` ends it.
void set_elevated(bool elevated);
// The messages that reached DefWindowProcW, oldest first.
std::vector<WindowMessage> default_handled();

// The window SetForegroundWindow last made the foreground one (0: none).
WindowHandle foreground_window();
// GetDpiForWindow(window) answers `dpi` from now on (0 makes it fail).
void set_window_dpi(WindowHandle window, std::uint32_t dpi);
// GetSystemMetricsForDpi(SM_CXSMICON, …) answers this whatever the DPI (none: 16 scaled).
void set_small_icon_metric(std::optional<int> pixels);

// One item of a menu as inserted: type, state, id and label; a submenu's items below it.
struct MenuEntry {
    std::uint32_t type = 0;
    std::uint32_t state = 0;
    std::uint32_t id = 0;
    std::u16string label;
    bool submenu = false;
    std::vector<MenuEntry> children;
};

// The items of a live menu, in order (none for a handle that is not one).
std::vector<MenuEntry> menu_items(MenuHandle menu);
// Menus created and not destroyed (submenus counted apart).
std::size_t live_menus();
// The CreatePopupMenu call this many calls from now fails (0: the next one).
void fail_popup_menu_after(std::size_t successes);
// The next InsertMenuItemW, or AppendMenuW, fails.
void fail_next_insert();
void fail_next_append();

// One TrackPopupMenuEx call: its arguments and the menu tree it showed.
struct Popup {
    MenuHandle menu = 0;
    std::uint32_t flags = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    WindowHandle owner = 0;
    std::vector<MenuEntry> items;
};
std::vector<Popup> popups();
// True while a TrackPopupMenuEx runs its modal loop.
bool popup_open();
// Waits up to `timeout` for a popup to be up.
bool wait_for_popup(std::chrono::milliseconds timeout);
// Ends the modal loop of the popup that is up, or of the next one, with this item's id (0
// dismisses it). The loop first handles the messages already queued.
void choose_popup_item(std::uint32_t id);

}  // namespace sv::platform::tray_window_sim
