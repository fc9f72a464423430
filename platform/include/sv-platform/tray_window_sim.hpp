// Controls of the simulated tray window, for tests (simulation build only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sv-platform/tray_window.hpp"

namespace sv::platform::tray_window_sim {

// Everything back to the start: no window DPIs, the metrics as Windows computes them.
void reset();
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

}  // namespace sv::platform::tray_window_sim
