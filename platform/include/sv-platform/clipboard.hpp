// The Windows clipboard, shaped after the calls the host makes: OpenClipboard with an owner
// window, CloseClipboard, EmptyClipboard, IsClipboardFormatAvailable, GetClipboardData,
// SetClipboardData, RegisterClipboardFormatW, the moveable global memory blocks the clipboard
// takes (GlobalAlloc, GlobalLock, GlobalUnlock, GlobalSize, GlobalFree), the message-only
// "STATIC" window "Sorvala clipboard" (CreateWindowExW with HWND_MESSAGE, DestroyWindow),
// AddClipboardFormatListener, GetClipboardSequenceNumber and GetLastError. Failures are what the calls return (false,
// a null handle, 0) with the error code left for `clipboard_last_error`.
//
// Here (the simulation) the clipboard holds formats and blocks with the system's rules: it
// is open for one thread at a time, EmptyClipboard makes the opening window the owner, a
// clipboard emptied without an owner refuses SetClipboardData, an owner window that is
// destroyed leaves the content in place without an owner, registered formats number
// from 0xC000, a change sequence number counts changed sessions, and listeners are told
// after a changed session closes. With SORVALA_CLIPBOARD_FILE set the content lives in that
// file instead, under an advisory lock held while the clipboard is open, so that several
// processes share one clipboard (the end-to-end tests look at the host's clipboard that way).
// Test controls are in clipboard_sim.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sv::platform {

using WindowHandle = std::uintptr_t;  // HWND; 0 is none
using GlobalHandle = std::uintptr_t;  // HGLOBAL; 0 is none

inline constexpr std::uint32_t kCfDib = 8;
inline constexpr std::uint32_t kCfUnicodeText = 13;
inline constexpr std::uint32_t kCfDibV5 = 17;
inline constexpr std::uint32_t kGmemMoveable = 0x0002;

bool open_clipboard(WindowHandle owner);
bool close_clipboard();
bool empty_clipboard();
bool is_clipboard_format_available(std::uint32_t format);
GlobalHandle get_clipboard_data(std::uint32_t format);
// On success the clipboard owns `memory` (the result is `memory`).
GlobalHandle set_clipboard_data(std::uint32_t format, GlobalHandle memory);
// 0 on failure.
std::uint32_t register_clipboard_format(std::u16string_view name);

GlobalHandle global_alloc(std::uint32_t flags, std::size_t bytes);
void* global_lock(GlobalHandle memory);
bool global_unlock(GlobalHandle memory);
std::size_t global_size(GlobalHandle memory);
// 0 on success, else `memory`.
GlobalHandle global_free(GlobalHandle memory);

// CreateWindowExW(0, "STATIC", "Sorvala clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, ...); 0 on
// failure.
WindowHandle create_clipboard_window();
// DestroyWindow, on the thread that made the window. When it owns the clipboard, the content
// stays and the clipboard has no owner from then on.
bool destroy_clipboard_window(WindowHandle window);
bool add_clipboard_format_listener(WindowHandle window);

// GetLastError on the calling thread.
std::uint32_t clipboard_last_error();

// GetClipboardSequenceNumber: a number that changes with every change of the clipboard's
// content, read without opening the clipboard; 0 when it cannot be had.
std::uint32_t clipboard_sequence_number();

}  // namespace sv::platform
