// The clipboard port over the Win32 calls themselves.
#include <windows.h>

#include <string>

#include "sv-platform/clipboard.hpp"

namespace sv::platform {

namespace {
HWND hwnd(WindowHandle w) { return reinterpret_cast<HWND>(w); }
HGLOBAL hglobal(GlobalHandle h) { return reinterpret_cast<HGLOBAL>(h); }
}  // namespace

bool open_clipboard(WindowHandle owner) { return OpenClipboard(hwnd(owner)) != FALSE; }
bool close_clipboard() { return CloseClipboard() != FALSE; }
bool empty_clipboard() { return EmptyClipboard() != FALSE; }
bool is_clipboard_format_available(std::uint32_t format) { return IsClipboardFormatAvailable(format) != FALSE; }

// The handle still belongs to the clipboard: the caller copies from it while the clipboard is open
// and does not free it.
GlobalHandle get_clipboard_data(std::uint32_t format) {
    return reinterpret_cast<GlobalHandle>(GetClipboardData(format));
}

// After success the system owns the memory; on a zero return it is still the caller's to free.
GlobalHandle set_clipboard_data(std::uint32_t format, GlobalHandle memory) {
    return reinterpret_cast<GlobalHandle>(SetClipboardData(format, hglobal(memory)));
}

// The copy supplies the terminating null that a view need not have. Zero means the registration
// failed.
std::uint32_t register_clipboard_format(std::u16string_view name) {
    const std::wstring wide(name.begin(), name.end());
    return RegisterClipboardFormatW(wide.c_str());
}

GlobalHandle global_alloc(std::uint32_t flags, std::size_t bytes) {
    return reinterpret_cast<GlobalHandle>(GlobalAlloc(flags, bytes));
}
void* global_lock(GlobalHandle memory) { return GlobalLock(hglobal(memory)); }
// False also comes back when the last lock is released, so the last error has to tell that from a
// failure.
bool global_unlock(GlobalHandle memory) { return GlobalUnlock(hglobal(memory)) != FALSE; }
std::size_t global_size(GlobalHandle memory) { return GlobalSize(hglobal(memory)); }
// Zero is the success value here; on failure the handle comes back unchanged.
GlobalHandle global_free(GlobalHandle memory) { return reinterpret_cast<GlobalHandle>(GlobalFree(hglobal(memory))); }

std::uint32_t clipboard_sequence_number() { return GetClipboardSequenceNumber(); }

// A parent of HWND_MESSAGE makes this a message-only window, never visible. It has to be destroyed
// on the thread that created it.
WindowHandle create_clipboard_window() {
    return reinterpret_cast<WindowHandle>(
        CreateWindowExW(0, L"STATIC", L"Sorvala clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr));
}

bool destroy_clipboard_window(WindowHandle window) { return DestroyWindow(hwnd(window)) != FALSE; }

bool add_clipboard_format_listener(WindowHandle window) { return AddClipboardFormatListener(hwnd(window)) != FALSE; }

std::uint32_t clipboard_last_error() { return GetLastError(); }

}  // namespace sv::platform
