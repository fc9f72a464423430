// Synthetic input and what the host reads to shape it: SendInput, the foreground window's
// keyboard layout (GetForegroundWindow, GetWindowThreadProcessId, GetKeyboardLayout,
// VkKeyScanExW, MapVirtualKeyExW), the keyboard repeat settings (SystemParametersInfoW),
// the virtual screen (GetSystemMetrics) and the input desktop (OpenInputDesktop,
// GetUserObjectInformationW, CloseDesktop).
//
// Here the calls act on a simulated session (input_sim.hpp): a bounded queue that keeps
// every INPUT record sent, US and German layouts per foreground thread, virtual-screen
// metrics, repeat settings that can fail, and an input desktop that can switch to
// "Winlogon" (SendInput then refuses everything) or fail to open.
#pragma once

#include <cstdint>
#include <span>

namespace sv::platform {

// INPUT types and flags.
inline constexpr std::uint32_t kInputMouse = 0;
inline constexpr std::uint32_t kInputKeyboard = 1;

inline constexpr std::uint32_t kMouseEventMove = 0x0001;
inline constexpr std::uint32_t kMouseEventLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseEventLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseEventRightDown = 0x0008;
inline constexpr std::uint32_t kMouseEventRightUp = 0x0010;
inline constexpr std::uint32_t kMouseEventMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseEventMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseEventWheel = 0x0800;
inline constexpr std::uint32_t kMouseEventHWheel = 0x1000;
inline constexpr std::uint32_t kMouseEventVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseEventAbsolute = 0x8000;

inline constexpr std::uint32_t kKeyEventExtendedKey = 0x0001;
inline constexpr std::uint32_t kKeyEventKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyEventUnicode = 0x0004;
inline constexpr std::uint32_t kKeyEventScanCode = 0x0008;

// The size of one INPUT record on 64-bit Windows, the third argument of SendInput.
inline constexpr int INPUT_RECORD_SIZE = 40;

// One INPUT record: the mouse fields (MOUSEINPUT) for kInputMouse, the keyboard fields
// (KEYBDINPUT) for kInputKeyboard; the fields of the other kind stay 0.
struct InputRecord {
    std::uint32_t type = kInputMouse;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::uint32_t mouse_data = 0;
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uint64_t extra_info = 0;
    friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

using WindowHandle = std::uintptr_t;   // HWND; 0 is none
using LayoutHandle = std::uintptr_t;   // HKL
using DesktopHandle = std::uintptr_t;  // HDESK; 0 is none

// SendInput(count, records, size): the number of records inserted (0 when blocked).
std::uint32_t send_input(std::span<const InputRecord> records, int record_size);

WindowHandle get_foreground_window();
// GetWindowThreadProcessId: the thread that created the window (0 for none); the process
// id is not asked for.
std::uint32_t get_window_thread_id(WindowHandle window);
// GetKeyboardLayout(thread id); 0 is the calling thread.
LayoutHandle get_keyboard_layout(std::uint32_t thread_id);
// VkKeyScanExW: low byte the virtual key, high byte the shift state; -1 when no key
// of the layout types the character.
std::int16_t vk_key_scan_ex(char16_t ch, LayoutHandle layout);
inline constexpr std::uint32_t kMapVkToVsc = 0;
// MapVirtualKeyExW; 0 when there is no translation.
std::uint32_t map_virtual_key_ex(std::uint32_t code, std::uint32_t map_type, LayoutHandle layout);

inline constexpr std::uint32_t kSpiGetKeyboardSpeed = 0x000A;
inline constexpr std::uint32_t kSpiGetKeyboardDelay = 0x0016;
// SystemParametersInfoW(action, 0, &value, 0) for the settings that are one UINT.
bool system_parameters_info_uint(std::uint32_t action, std::uint32_t* value);

inline constexpr int kSmXVirtualScreen = 76;
inline constexpr int kSmYVirtualScreen = 77;
inline constexpr int kSmCxVirtualScreen = 78;
inline constexpr int kSmCyVirtualScreen = 79;
int get_system_metrics(int index);

inline constexpr std::uint32_t kDesktopReadObjects = 0x0001;
inline constexpr int kUoiName = 2;
// OpenInputDesktop(flags, inherit, access); 0 on failure.
DesktopHandle open_input_desktop(std::uint32_t flags, bool inherit, std::uint32_t access);
// GetUserObjectInformationW(desktop, UOI_NAME, buffer, bytes, needed): the name as UTF-16
// with its terminating NUL; false when it does not fit or cannot be read.
bool get_user_object_name(DesktopHandle desktop, char16_t* buffer, std::uint32_t buffer_bytes,
                          std::uint32_t* needed_bytes);
bool close_desktop(DesktopHandle desktop);

}  // namespace sv::platform
