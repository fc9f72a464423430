// The simulated tray window: per-window DPIs that tests set, the small-icon metric, and
// popup menus as counted handles holding their items.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>

#include "sv-platform/tray_window.hpp"
#include "sv-platform/tray_window_sim.hpp"

namespace sv::platform {
namespace {

struct MenuSlot {
    std::uint32_t type = 0;
    std::uint32_t state = 0;
    std::uint32_t id = 0;
    std::u16string label;
    MenuHandle submenu = 0;
};

struct Menu {
    std::vector<MenuSlot> items;
    MenuHandle parent = 0;  // set once attached as a submenu
};

struct State {
    std::mutex lock;
    std::map<WindowHandle, std::uint32_t> dpi;
    std::optional<int> small_icon;
    std::map<MenuHandle, Menu> menus;
    MenuHandle next_menu = 0x20000000;
    std::optional<std::size_t> popup_failure_in;
    bool fail_insert = false;
    bool fail_append = false;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

std::uint32_t get_dpi_for_window(WindowHandle window) {
    State& s = state();
    std::lock_guard guard(s.lock);
    const auto found = s.dpi.find(window);
    return found == s.dpi.end() ? 0 : found->second;
}

int get_system_metrics_for_dpi(int index, std::uint32_t dpi) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (index != kSmCxSmIcon || dpi == 0) return 0;
    if (s.small_icon) return *s.small_icon;
    // 16 pixels at 96 DPI, scaled as MulDiv rounds (half away from zero).
    return static_cast<int>((16u * dpi + 48u) / 96u);
}

namespace {

void destroy_tree(State& s, MenuHandle menu) {
    const auto found = s.menus.find(menu);
    if (found == s.menus.end()) return;
    const std::vector<MenuSlot> items = std::move(found->second.items);
    s.menus.erase(found);
    for (const MenuSlot& item : items) {
        if (item.submenu != 0) destroy_tree(s, item.submenu);
    }
}

std::vector<tray_window_sim::MenuEntry> entries_of(const State& s, MenuHandle menu) {
    std::vector<tray_window_sim::MenuEntry> out;
    const auto found = s.menus.find(menu);
    if (found == s.menus.end()) return out;
    for (const MenuSlot& item : found->second.items) {
        tray_window_sim::MenuEntry entry{item.type, item.state, item.id, item.label, item.submenu != 0, {}};
        if (item.submenu != 0) entry.children = entries_of(s, item.submenu);
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

MenuHandle create_popup_menu() {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (s.popup_failure_in) {
        if (*s.popup_failure_in == 0) {
            s.popup_failure_in.reset();
            return 0;
        }
        --*s.popup_failure_in;
    }
    const MenuHandle handle = s.next_menu++;
    s.menus.emplace(handle, Menu{});
    return handle;
}

bool insert_menu_item(MenuHandle menu, std::uint32_t position, const MenuItemInfo& info) {
    State& s = state();
    std::lock_guard guard(s.lock);
    const auto found = s.menus.find(menu);
    if (std::exchange(s.fail_insert, false) || found == s.menus.end() || info.size != MENU_ITEM_INFO_SIZE) return false;
    MenuSlot slot;
    if ((info.mask & kMiimFtype) != 0) slot.type = info.type;
    if ((info.mask & kMiimState) != 0) slot.state = info.state;
    if ((info.mask & kMiimId) != 0) slot.id = info.id;
    if ((info.mask & kMiimString) != 0) {
        if (info.type_data == nullptr) return false;
        slot.label = info.type_data;
    }
    auto& items = found->second.items;
    items.insert(items.begin() + std::min<std::size_t>(position, items.size()), std::move(slot));
    return true;
}

bool append_submenu(MenuHandle menu, MenuHandle submenu, const char16_t* label) {
    State& s = state();
    std::lock_guard guard(s.lock);
    const auto found = s.menus.find(menu);
    const auto child = s.menus.find(submenu);
    if (std::exchange(s.fail_append, false) || found == s.menus.end() || child == s.menus.end() ||
        child->second.parent != 0 || submenu == menu || label == nullptr)
        return false;
    child->second.parent = menu;
    found->second.items.push_back(MenuSlot{kMfPopup, 0, 0, label, submenu});
    return true;
}

bool destroy_menu(MenuHandle menu) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (!s.menus.contains(menu)) return false;
    destroy_tree(s, menu);
    return true;
}

namespace tray_window_sim {

std::vector<MenuEntry> menu_items(MenuHandle menu) {
    State& s = state();
    std::lock_guard guard(s.lock);
    return entries_of(s, menu);
}

std::size_t live_menus() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.menus.size();
}

void fail_popup_menu_after(std::size_t successes) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.popup_failure_in = successes;
}

void fail_next_insert() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.fail_insert = true;
}

void fail_next_append() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.fail_append = true;
}

void reset() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.dpi.clear();
    s.small_icon.reset();
    s.menus.clear();
    s.popup_failure_in.reset();
    s.fail_insert = s.fail_append = false;
}

void set_window_dpi(WindowHandle window, std::uint32_t dpi) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.dpi[window] = dpi;
}

void set_small_icon_metric(std::optional<int> pixels) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.small_icon = pixels;
}

}  // namespace tray_window_sim
}  // namespace sv::platform
