// The tray's hidden window: its class and the window (GetModuleHandleW, LoadCursorW,
// RegisterClassW, CreateWindowExW, DestroyWindow, RegisterWindowMessageW,
// ChangeWindowMessageFilterEx), its messages and
// the thread's message loop (PostMessageW, SendMessageW, DefWindowProcW, GetMessageW,
// TranslateMessage, DispatchMessageW, PostQuitMessage), GetDpiForWindow and
// GetSystemMetricsForDpi for the icon, and the popup menus (CreatePopupMenu,
// InsertMenuItemW with the MENUITEMINFOW fields the tray fills, AppendMenuW for submenus,
// DestroyMenu, SetForegroundWindow, TrackPopupMenuEx).
//
// Here (the simulation) windows belong to the thread that created them and each thread has
// its own queues: posted messages wait for GetMessageW, sent ones from another thread run
// the window procedure inside whichever port call of the owning thread waits (GetMessageW,
// SendMessageW, TrackPopupMenuEx's modal loop). A window's DPI is 96 unless a test set it
// (0 for a window that does not exist), and the small-icon metric is 16 pixels scaled to
// the DPI as Windows rounds it, unless a test set it. Menus are counted handles holding
// the tree they were given; DestroyMenu destroys the submenus attached to a menu with it.
// TrackPopupMenuEx records the menu it shows and runs its modal loop until a test chooses.
// Creation, insertion and the loop can be made to fail. The process can be made to run
// elevated, and then broadcasts of the shell (a process of normal integrity) reach a window
// only for the messages it allowed. Test controls are in tray_window_sim.hpp.
#pragma once

#include <cstdint>

namespace sv::platform {

using WindowHandle = std::uintptr_t;  // HWND; 0 is none

inline constexpr int kSmCxSmIcon = 49;

using ModuleHandle = std::uintptr_t;  // HMODULE; 0 is none
using CursorHandle = std::uintptr_t;  // HCURSOR; 0 is none

// WNDPROC: (window, message, wParam, lParam) → LRESULT.
using WindowProc = std::intptr_t (*)(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                     std::intptr_t lparam);

inline constexpr std::uint32_t kWmNull = 0x0000;
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmQueryEndSession = 0x0011;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmEndSession = 0x0016;
// WM_QUERYENDSESSION's and WM_ENDSESSION's lParam: the user signs out (else Windows shuts down
// or restarts).
inline constexpr std::intptr_t kEndSessionLogoff = static_cast<std::intptr_t>(0x80000000u);
inline constexpr std::uint32_t kWmSettingChange = 0x001A;
inline constexpr std::uint32_t kWmContextMenu = 0x007B;
inline constexpr std::uint32_t kWmClipboardUpdate = 0x031D;
inline constexpr std::uint32_t kWmApp = 0x8000;

// The notify icon's callback codes (NOTIFYICON_VERSION_4, in LOWORD(lParam)).
inline constexpr std::uint32_t kNinSelect = 0x0400;
inline constexpr std::uint32_t kNinKeySelect = 0x0401;
inline constexpr std::uint32_t kNinBalloonUserClick = 0x0405;

// TrackPopupMenuEx's flags.
inline constexpr std::uint32_t kTpmRightButton = 0x0002;
inline constexpr std::uint32_t kTpmBottomAlign = 0x0020;
inline constexpr std::uint32_t kTpmReturnCmd = 0x0100;

// MSG as the loop uses it.
struct WindowMessage {
    WindowHandle window = 0;
    std::uint32_t message = 0;
    std::uintptr_t wparam = 0;
    std::intptr_t lparam = 0;
};

// Whether the session has a notification area for the tray: always on Windows; in the
// simulation only once a test installed a simulated desktop.
bool notification_area_available();

// GetLastError on the calling thread, for the calls below.
std::uint32_t window_last_error();

// GetModuleHandleW(NULL); 0 on failure.
ModuleHandle get_module_handle();
// LoadCursorW(NULL, IDC_ARROW); 0 on failure.
CursorHandle load_arrow_cursor();
// RegisterClassW with style 0, no extra bytes, no icon, no background brush and no menu;
// false on failure (a class of that name exists already, among others).
bool register_window_class(const char16_t* class_name, WindowProc procedure, ModuleHandle instance,
                           CursorHandle cursor);
// CreateWindowExW(0, class, title, 0, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, no parent, no
// menu, instance, NULL): a hidden top-level window of the calling thread; 0 on failure.
WindowHandle create_window(const char16_t* class_name, const char16_t* title, ModuleHandle instance);
// Only the window's own thread may destroy it.
bool destroy_window(WindowHandle window);
// The same number for the same name in every program; 0 on failure.
std::uint32_t register_window_message(const char16_t* name);
// ChangeWindowMessageFilterEx(window, message, MSGFLT_ALLOW, NULL): the message reaches the
// window also from processes of lower integrity, which User Interface Privilege Isolation
// otherwise keeps from an elevated process's windows (the shell's broadcasts among them);
// false on failure.
bool allow_message_from_lower_integrity(WindowHandle window, std::uint32_t message);

bool post_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);
std::intptr_t send_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);
std::intptr_t def_window_proc(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);

// GetMessageW(&message, NULL, 0, 0): > 0 for a message, 0 for WM_QUIT (its exit code in
// wparam), -1 on failure.
int get_message(WindowMessage& message);
void translate_message(const WindowMessage& message);
std::intptr_t dispatch_message(const WindowMessage& message);
void post_quit_message(int exit_code);

// 0 on failure.
std::uint32_t get_dpi_for_window(WindowHandle window);
// 0 on failure.
int get_system_metrics_for_dpi(int index, std::uint32_t dpi);

using MenuHandle = std::uintptr_t;  // HMENU; 0 is none

// MENUITEMINFOW.fMask, fType and fState; AppendMenuW's flags.
inline constexpr std::uint32_t kMiimState = 0x0001;
inline constexpr std::uint32_t kMiimId = 0x0002;
inline constexpr std::uint32_t kMiimString = 0x0040;
inline constexpr std::uint32_t kMiimFtype = 0x0100;
inline constexpr std::uint32_t kMftString = 0x0000;
inline constexpr std::uint32_t kMftRadioCheck = 0x0200;
inline constexpr std::uint32_t kMftSeparator = 0x0800;
inline constexpr std::uint32_t kMfsDisabled = 0x0003;
inline constexpr std::uint32_t kMfsChecked = 0x0008;
inline constexpr std::uint32_t kMfsDefault = 0x1000;
inline constexpr std::uint32_t kMfString = 0x0000;
inline constexpr std::uint32_t kMfPopup = 0x0010;

// sizeof(MENUITEMINFOW) on 64-bit Windows.
inline constexpr std::uint32_t MENU_ITEM_INFO_SIZE = 80;

// The MENUITEMINFOW fields the tray fills; `type_data` is a NUL-terminated UTF-16 label
// (copied by the call).
struct MenuItemInfo {
    std::uint32_t size = MENU_ITEM_INFO_SIZE;  // cbSize
    std::uint32_t mask = 0;                    // fMask
    std::uint32_t type = 0;                    // fType
    std::uint32_t state = 0;                   // fState
    std::uint32_t id = 0;                      // wID
    const char16_t* type_data = nullptr;       // dwTypeData
};

// 0 on failure.
MenuHandle create_popup_menu();
// InsertMenuItemW(menu, position, TRUE, &info): by position; a position past the end
// appends.
bool insert_menu_item(MenuHandle menu, std::uint32_t position, const MenuItemInfo& info);
// AppendMenuW(menu, MF_POPUP, submenu, label): the submenu is then destroyed with `menu`.
bool append_submenu(MenuHandle menu, MenuHandle submenu, const char16_t* label);
bool destroy_menu(MenuHandle menu);

bool set_foreground_window(WindowHandle window);
// TrackPopupMenuEx(menu, flags, x, y, owner, NULL): with TPM_RETURNCMD the chosen item's id,
// 0 when the menu was dismissed or failed. Runs a modal loop on the calling thread while
// the menu is up.
std::uint32_t track_popup_menu_ex(MenuHandle menu, std::uint32_t flags, std::int32_t x, std::int32_t y,
                                  WindowHandle owner);

}  // namespace sv::platform
