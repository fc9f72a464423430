// The tray's entry in the notification area: the icon drawn for the tray window's DPI, the
// Windows theme and the controller's state, kept in a cache under that key, and the entry
// that shows it with the tooltip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "sv-platform/notify_icon.hpp"
#include "ui/frontend.hpp"

namespace sorvala {

// The entry's id and the callback message the shell sends the tray window (WM_APP + 1).
inline constexpr std::uint32_t TRAY_ICON_ID = 1;
inline constexpr std::uint32_t TRAY_CALLBACK_MESSAGE = 0x8001;

// The theme value of a cache that holds nothing.
inline constexpr std::uint8_t ICON_CACHE_EMPTY = 2;

// The last drawn icon and its key (size, theme 0 dark or 1 light, state).
struct TrayIconCache {
    std::uint32_t size = 0;
    std::uint8_t theme = ICON_CACHE_EMPTY;
    std::uint8_t state = 0;
    sv::platform::IconHandle icon = 0;
};

// The small-icon size of the window's DPI (below 97, a failed call included, counts as
// 96), clamped to 16..64 pixels.
std::uint32_t tray_icon_size(sv::platform::WindowHandle window);
// SystemUsesLightTheme is a REG_DWORD of 1; a missing value, another value or another type
// means the dark theme.
bool light_theme_in_use();

// A Windows icon of the RGBA picture (size × size): a top-down 32-bit colour section and a
// mask whose bits are set where alpha is 0. Both bitmaps are deleted again whatever
// happens; 0 when the section or the icon cannot be made.
sv::platform::IconHandle icon_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t size);

// The icon for the current DPI, theme and state: the cached one when the key is unchanged,
// else a new one that replaces (and destroys) the cached one. None when the icon cannot be
// made: the cache then stays as it was.
std::optional<sv::platform::IconHandle> current_tray_icon(TrayIconCache& cache, sv::platform::WindowHandle window,
                                                          IconState state);
// Empties the cache and destroys its icon.
void drop_tray_icon_cache(TrayIconCache& cache);

// The cache, and whether the shell has taken the entry. A NIM_ADD the shell refuses (busy
// at sign-in, not started yet) is tried again at the next update rather than waiting for
// Explorer to restart.
struct TrayIconEntry {
    TrayIconCache cache;
    bool in_shell = false;
};

// Draws or reuses the icon and adds (NIM_ADD, then NIM_SETVERSION 4) or modifies the entry
// with the controller's status text as the tooltip. When the icon cannot be drawn nothing
// is sent to the shell: the previous icon and tooltip stay.
void update_tray_icon(TrayIconEntry& entry, sv::platform::WindowHandle window, UiController& controller, bool add);

// A balloon on the entry (NIF_INFO, NIIF_INFO | NIIF_RESPECT_QUIET_TIME): the title cut to
// 63 UTF-16 units, the text to 255. Its click target replaces the pending one (a balloon
// without one clears it), so only the latest balloon's click does anything.
void show_balloon(std::optional<std::filesystem::path>& pending_target, sv::platform::WindowHandle window,
                  std::string_view title, std::string_view text, std::optional<std::filesystem::path> target);

// The text as UTF-16 in a fixed field: ill-formed UTF-8 as U+FFFD, at most the field's size
// less one unit, never half of a surrogate pair, the rest of the field NUL.
void copy_to_wide_field(std::span<char16_t> field, std::string_view text);

}  // namespace sorvala
