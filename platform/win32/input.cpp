/*
 * Passes keyboard, mouse, layout and desktop requests to user32, converting between the port's own
 * handle and record types and the Win32 ones. The results chain: the foreground window gives a
 * thread id, that gives a keyboard layout, and the layout feeds the two key mapping calls. No
 * state is kept between calls, so a desktop handle that was opened stays the caller's to close.
 */
#include "sv-platform/input.hpp"

#include <windows.h>

#include <vector>

namespace sv::platform {

static_assert(sizeof(INPUT) == INPUT_RECORD_SIZE, "INPUT is 40 bytes on 64-bit Windows");

// Returns how many events the system inserted, which can be fewer than were given. SendInput fails
// unless record_size equals sizeof(INPUT).
std::uint32_t send_input(std::span<const InputRecord> records, int record_size) {
    std::vector<INPUT> inputs(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const InputRecord& r = records[i];
        INPUT& in = inputs[i];
        in = INPUT{};
        in.type = r.type;
        // The mouse and keyboard parts share one union, so only one may be filled; every type
        // other than mouse is filled as keyboard.
        if (r.type == kInputMouse) {
            in.mi.dx = r.dx;
            in.mi.dy = r.dy;
            in.mi.mouseData = r.mouse_data;
            in.mi.dwFlags = r.flags;
            in.mi.time = r.time;
            in.mi.dwExtraInfo = static_cast<ULONG_PTR>(r.extra_info);
        } else {
            in.ki.wVk = r.vk;
            in.ki.wScan = r.scan;
            in.ki.dwFlags = r.flags;
            in.ki.time = r.time;
            in.ki.dwExtraInfo = static_cast<ULONG_PTR>(r.extra_info);
        }
    }
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), record_size);
}

WindowHandle get_foreground_window() { return reinterpret_cast<WindowHandle>(GetForegroundWindow()); }

std::uint32_t get_window_thread_id(WindowHandle window) {
    return GetWindowThreadProcessId(reinterpret_cast<HWND>(window), nullptr);
}

// Thread id 0 means the calling thread.
LayoutHandle get_keyboard_layout(std::uint32_t thread_id) {
    return reinterpret_cast<LayoutHandle>(GetKeyboardLayout(thread_id));
}

std::int16_t vk_key_scan_ex(char16_t ch, LayoutHandle layout) {
    return VkKeyScanExW(static_cast<WCHAR>(ch), reinterpret_cast<HKL>(layout));
}

std::uint32_t map_virtual_key_ex(std::uint32_t code, std::uint32_t map_type, LayoutHandle layout) {
    return MapVirtualKeyExW(code, map_type, reinterpret_cast<HKL>(layout));
}

// The action must be one that writes a 4-byte value; *value is left untouched on failure.
bool system_parameters_info_uint(std::uint32_t action, std::uint32_t* value) {
    UINT v = 0;
    if (!SystemParametersInfoW(action, 0, &v, 0)) return false;
    *value = v;
    return true;
}

int get_system_metrics(int index) { return GetSystemMetrics(index); }

DesktopHandle open_input_desktop(std::uint32_t flags, bool inherit, std::uint32_t access) {
    return reinterpret_cast<DesktopHandle>(OpenInputDesktop(flags, inherit ? TRUE : FALSE, access));
}

// Sizes are in bytes, not characters. The needed size is handed back on failure too, so the caller
// can enlarge the buffer and retry.
bool get_user_object_name(DesktopHandle desktop, char16_t* buffer, std::uint32_t buffer_bytes,
                          std::uint32_t* needed_bytes) {
    DWORD needed = 0;
    const BOOL ok =
        GetUserObjectInformationW(reinterpret_cast<HANDLE>(desktop), UOI_NAME, buffer, buffer_bytes, &needed);
    if (needed_bytes != nullptr) *needed_bytes = needed;
    return ok != FALSE;
}

bool close_desktop(DesktopHandle desktop) { return CloseDesktop(reinterpret_cast<HDESK>(desktop)) != FALSE; }

}  // namespace sv::platform
