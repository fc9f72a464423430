// The tray window, its messages and loop, its DPI and metrics and its popup menus over the
// Win32 calls themselves.
#include <windows.h>

#include <shellapi.h>

#include <atomic>

#include "callback_edge.hpp"
#include "sv-platform/tray_window.hpp"

namespace sv::platform {

// The port's constants go to Windows unchanged, so each must equal the Win32 value; a difference
// stops the build here.
static_assert(kSmCxSmIcon == SM_CXSMICON);
// insert_menu_item passes info.size on as cbSize, and Windows refuses a structure whose size it
// does not know.
static_assert(sizeof(MENUITEMINFOW) == MENU_ITEM_INFO_SIZE);
static_assert(kMiimState == MIIM_STATE && kMiimId == MIIM_ID && kMiimString == MIIM_STRING && kMiimFtype == MIIM_FTYPE);
static_assert(kMftRadioCheck == MFT_RADIOCHECK && kMftSeparator == MFT_SEPARATOR && kMfsDisabled == MFS_DISABLED &&
              kMfsChecked == MFS_CHECKED && kMfsDefault == MFS_DEFAULT && kMfPopup == MF_POPUP);

static_assert(kWmNull == WM_NULL && kWmDestroy == WM_DESTROY && kWmClose == WM_CLOSE &&
              kWmQueryEndSession == WM_QUERYENDSESSION && kWmQuit == WM_QUIT && kWmEndSession == WM_ENDSESSION &&
              kWmSettingChange == WM_SETTINGCHANGE && kWmContextMenu == WM_CONTEXTMENU &&
              kWmClipboardUpdate == WM_CLIPBOARDUPDATE && kWmApp == WM_APP);
static_assert(kNinSelect == NIN_SELECT && kNinKeySelect == NIN_KEYSELECT &&
              kNinBalloonUserClick == NIN_BALLOONUSERCLICK);
static_assert(kTpmRightButton == TPM_RIGHTBUTTON && kTpmBottomAlign == TPM_BOTTOMALIGN &&
              kTpmReturnCmd == TPM_RETURNCMD);

namespace {

// The program registers one window class; Windows calls this procedure, which hands the
// message to the port's procedure with the port's types.
std::atomic<WindowProc> class_procedure{nullptr};

LRESULT CALLBACK class_trampoline(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Loaded once, so that the test and the call below see the same procedure even if another
    // class is registered in between.
    const WindowProc procedure = class_procedure.load();
    if (procedure == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    // Both ways of answering are handed over: the port's procedure, and the system's default
    // handling of the same message.
    return callback_edge::guarded(
        [&]() -> LRESULT { return procedure(reinterpret_cast<WindowHandle>(window), message, wparam, lparam); },
        [&]() -> LRESULT { return DefWindowProcW(window, message, wparam, lparam); });
}

// Only these four fields are carried over; the time and the cursor position stay zero.
MSG to_msg(const WindowMessage& message) {
    MSG msg{};
    msg.hwnd = reinterpret_cast<HWND>(message.window);
    msg.message = message.message;
    msg.wParam = message.wparam;
    msg.lParam = message.lparam;
    return msg;
}

}  // namespace

bool notification_area_available() { return true; }

std::uint32_t window_last_error() { return GetLastError(); }

// Null names the program's own executable, not a library; the handle is not counted and needs no
// release.
ModuleHandle get_module_handle() { return reinterpret_cast<ModuleHandle>(GetModuleHandleW(nullptr)); }

CursorHandle load_arrow_cursor() { return reinterpret_cast<CursorHandle>(LoadCursorW(nullptr, IDC_ARROW)); }

bool register_window_class(const char16_t* class_name, WindowProc procedure, ModuleHandle instance,
                           CursorHandle cursor) {
    WNDCLASSW wc{};
    wc.style = 0;
    wc.lpfnWndProc = class_trampoline;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 0;
    wc.hInstance = reinterpret_cast<HINSTANCE>(instance);
    wc.hIcon = nullptr;
    wc.hCursor = reinterpret_cast<HCURSOR>(cursor);
    wc.hbrBackground = nullptr;
    wc.lpszMenuName = nullptr;
    wc.lpszClassName = reinterpret_cast<LPCWSTR>(class_name);
    // Stored before the class exists, so that no window of it can get a message without a
    // procedure. There is one slot for the process: registering a second class would send the
    // first one's messages to the new procedure too.
    class_procedure.store(procedure);
    return RegisterClassW(&wc) != 0;
}

WindowHandle create_window(const char16_t* class_name, const char16_t* title, ModuleHandle instance) {
    // Creating the window calls its procedure (WM_NCCREATE, WM_CREATE, ...).
    return callback_edge::through_system([&] {
        // Style 0 and no WS_VISIBLE: the window is never shown by this call, and its width and
        // height are 0. It is a top-level window without a parent, so it also gets broadcast
        // messages, which a message-only window would not.
        return reinterpret_cast<WindowHandle>(CreateWindowExW(
            0, reinterpret_cast<LPCWSTR>(class_name), reinterpret_cast<LPCWSTR>(title), 0, CW_USEDEFAULT, CW_USEDEFAULT,
            0, 0, nullptr, nullptr, reinterpret_cast<HINSTANCE>(instance), nullptr));
    });
}

// Must be called on the thread that created the window. WM_DESTROY reaches the window's procedure
// before this returns.
bool destroy_window(WindowHandle window) {
    return callback_edge::through_system([&] { return DestroyWindow(reinterpret_cast<HWND>(window)) != FALSE; });
}

// The same name gives the same number in every process of the session, which is how programs agree
// on a message. 0 means failure.
std::uint32_t register_window_message(const char16_t* name) {
    return RegisterWindowMessageW(reinterpret_cast<LPCWSTR>(name));
}

// Windows otherwise drops most messages that a process of lower integrity sends to a window of a
// higher one, for example from Explorer to a program run as administrator.
bool allow_message_from_lower_integrity(WindowHandle window, std::uint32_t message) {
    return ChangeWindowMessageFilterEx(reinterpret_cast<HWND>(window), message, MSGFLT_ALLOW, nullptr) != FALSE;
}

// Only queues the message and returns; true does not mean that it was handled. send_message, by
// contrast, waits for the procedure's answer.
bool post_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    return PostMessageW(reinterpret_cast<HWND>(window), message, wparam, lparam) != FALSE;
}

std::intptr_t send_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    return callback_edge::through_system(
        [&] { return SendMessageW(reinterpret_cast<HWND>(window), message, wparam, lparam); });
}

std::intptr_t def_window_proc(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    return DefWindowProcW(reinterpret_cast<HWND>(window), message, wparam, lparam);
}

int get_message(WindowMessage& message) {
    MSG msg{};
    // The wait hands messages that other threads send to this thread's windows to their procedures.
    const BOOL got = callback_edge::through_system([&] { return GetMessageW(&msg, nullptr, 0, 0); });
    message = WindowMessage{reinterpret_cast<WindowHandle>(msg.hwnd), msg.message, msg.wParam, msg.lParam};
    // Three results: 0 for WM_QUIT, -1 for an error, 1 for any other message. A loop that tests
    // only for nonzero would keep running on -1.
    return got == 0 ? 0 : (got == -1 ? -1 : 1);
}

// Posts WM_CHAR messages for key presses, so it belongs between get_message and dispatch_message.
void translate_message(const WindowMessage& message) {
    const MSG msg = to_msg(message);
    TranslateMessage(&msg);
}

std::intptr_t dispatch_message(const WindowMessage& message) {
    const MSG msg = to_msg(message);
    return callback_edge::through_system([&] { return DispatchMessageW(&msg); });
}

// Makes a later get_message on this thread return 0, with the exit code in wparam.
void post_quit_message(int exit_code) { PostQuitMessage(exit_code); }

std::uint32_t get_dpi_for_window(WindowHandle window) { return GetDpiForWindow(reinterpret_cast<HWND>(window)); }

int get_system_metrics_for_dpi(int index, std::uint32_t dpi) { return GetSystemMetricsForDpi(index, dpi); }

}  // namespace sv::platform

namespace sv::platform {

// The menu belongs to the caller until append_submenu ties it to another one; otherwise it needs
// destroy_menu.
MenuHandle create_popup_menu() { return reinterpret_cast<MenuHandle>(CreatePopupMenu()); }

bool insert_menu_item(MenuHandle menu, std::uint32_t position, const MenuItemInfo& info) {
    MENUITEMINFOW mii{};
    mii.cbSize = info.size;
    mii.fMask = info.mask;
    mii.fType = info.type;
    mii.fState = info.state;
    mii.wID = info.id;
    // The call copies the label; it never writes through the pointer.
    mii.dwTypeData = const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(info.type_data));
    // TRUE makes `position` a zero-based place in the menu rather than an item's id.
    return InsertMenuItemW(reinterpret_cast<HMENU>(menu), position, TRUE, &mii) != FALSE;
}

bool append_submenu(MenuHandle menu, MenuHandle submenu, const char16_t* label) {
    // With MF_POPUP the id argument is the submenu's handle. The parent owns it from then on, and
    // destroying the parent destroys it as well.
    return AppendMenuW(reinterpret_cast<HMENU>(menu), MF_POPUP, static_cast<UINT_PTR>(submenu),
                       reinterpret_cast<LPCWSTR>(label)) != FALSE;
}

bool destroy_menu(MenuHandle menu) { return DestroyMenu(reinterpret_cast<HMENU>(menu)) != FALSE; }

// Windows may refuse this when another program is in front. A tray menu needs its owner in the
// foreground, or it does not close on a click elsewhere.
bool set_foreground_window(WindowHandle window) { return SetForegroundWindow(reinterpret_cast<HWND>(window)) != FALSE; }

std::uint32_t track_popup_menu_ex(MenuHandle menu, std::uint32_t flags, std::int32_t x, std::int32_t y,
                                  WindowHandle owner) {
    // The menu's own loop sends the owner's procedure its messages until the menu closes.
    return callback_edge::through_system([&] {
        // With kTpmReturnCmd in `flags` the result is the chosen item's id, and 0 when the menu
        // was dismissed or failed. Without that flag it only tells success from failure.
        return static_cast<std::uint32_t>(
            TrackPopupMenuEx(reinterpret_cast<HMENU>(menu), flags, x, y, reinterpret_cast<HWND>(owner), nullptr));
    });
}

}  // namespace sv::platform
