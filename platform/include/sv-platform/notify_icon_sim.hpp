// Controls and records of the simulated notification area and icons, for tests (simulation
// build only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sv-platform/notify_icon.hpp"

namespace sv::platform::notify_icon_sim {

// The shell as the calls find it: running; absent (not started yet, or gone): every call
// fails; busy (as at sign-in): every call fails though the shell is there.
enum class Shell { Running, Absent, Busy };

// Everything back to the start: shell running, no entries, balloons, calls, handles or
// listener, no failures pending.
void reset();
void set_shell(Shell shell);
// Explorer restarts: every entry is gone, the shell runs and it posts "TaskbarCreated" to
// every top-level window of the simulated tray window.
void restart_shell();
// Only the broadcast, as when the shell starts for the first time after the program.
void broadcast_taskbar_created();
// The user acts on the entry: its callback message is posted to its window with the
// notification code and the entry's id in lParam and the anchor point in wParam
// (NOTIFYICON_VERSION_4). False when the shell does not run or there is no such entry.
bool click(WindowHandle window, std::uint32_t id, std::uint32_t code, std::int16_t x = 0, std::int16_t y = 0);

// The next CreateDIBSection, CreateBitmap or CreateIconIndirect fails.
void fail_next_dib_section();
void fail_next_bitmap();
void fail_next_icon();

// An icon's picture as the shell shows it: B, G, R, A rows from the top, and the AND mask
// with one bit per pixel (most significant first), each row padded to 16 bits.
struct Picture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bgra;
    std::vector<std::uint8_t> mask;
    // The mask bit of one pixel (true: transparent).
    bool mask_bit(std::int32_t x, std::int32_t y) const;
};

struct Entry {
    WindowHandle window = 0;
    std::uint32_t id = 0;
    std::uint32_t callback_message = 0;
    std::uint32_t version = 0;  // 0 until NIM_SETVERSION
    bool show_tip = false;
    std::u16string tip;
    std::optional<Picture> picture;
};

struct Balloon {
    WindowHandle window = 0;
    std::uint32_t id = 0;
    std::u16string title;
    std::u16string text;
    std::uint32_t info_flags = 0;
    std::uint32_t timeout = 0;
};

struct Call {
    std::uint32_t message = 0;
    bool succeeded = false;
};

std::optional<Entry> entry(WindowHandle window, std::uint32_t id);
std::vector<Entry> entries();
std::vector<Balloon> balloons();
// Every Shell_NotifyIconW call, in order.
std::vector<Call> calls();
// Called after every Shell_NotifyIconW call, on the caller's thread with no lock of the
// simulation held (none: no more calls): for a test program that must see a change before the
// process can end.
void on_each_call(std::function<void()> listener);

std::size_t live_bitmaps();
std::size_t live_icons();
std::uint64_t icons_created();
// The picture of a live icon.
std::optional<Picture> icon_picture(IconHandle icon);

}  // namespace sv::platform::notify_icon_sim
