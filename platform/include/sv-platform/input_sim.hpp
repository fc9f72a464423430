// The controls of the simulated input session behind input.hpp (Linux builds only): what
// tests set up and what they read back. One session per process; reset() restores the
// start state: the US layout in the foreground, a 1920 x 1080 virtual screen at (0, 0),
// repeat delay 1 and speed 31, the "Default" input desktop, an empty record queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sv-platform/input.hpp"

namespace sv::platform::input_sim {

// The two layouts the simulation knows (their Windows layout handles).
inline constexpr LayoutHandle LAYOUT_US = 0x04090409;
inline constexpr LayoutHandle LAYOUT_GERMAN = 0x04070407;

// At most this many records are kept; older ones go first.
inline constexpr std::size_t QUEUE_LIMIT = 100000;

void reset();

// The foreground window belongs to a thread whose layout is `layout`; no foreground
// window at all when `layout` is none (GetKeyboardLayout then reads the calling thread's,
// which is the US layout).
void set_foreground_layout(std::optional<LayoutHandle> layout);

void set_virtual_screen(int x, int y, int width, int height);

// The keyboard delay (0..3) and speed (0..31) settings; none makes the call fail.
void set_repeat_settings(std::optional<std::uint32_t> delay, std::optional<std::uint32_t> speed);

// The name of the input desktop; none makes OpenInputDesktop fail. SendInput inserts
// nothing unless the input desktop is "Default".
void set_input_desktop(std::optional<std::string> name);
// Make GetUserObjectInformationW fail on an open desktop.
void set_desktop_name_unreadable(bool unreadable);
std::uint64_t desktop_opens();
// Desktops opened and not closed.
std::int64_t desktops_open();

// Every record SendInput inserted, oldest first, and the queue emptied.
std::vector<InputRecord> take_records();
// The number of SendInput calls made (also refused ones).
std::uint64_t send_input_calls();

}  // namespace sv::platform::input_sim
