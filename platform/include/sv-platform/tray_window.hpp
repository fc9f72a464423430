// The tray's hidden window as far as it stands: GetDpiForWindow and GetSystemMetricsForDpi
// for the icon, and the popup menus (CreatePopupMenu, InsertMenuItemW with the
// MENUITEMINFOW fields the tray fills, AppendMenuW for submenus, DestroyMenu).
//
// Here (the simulation) a window's DPI is what a test set for it (0, as for a window that
// does not exist, otherwise), and the small-icon metric is 16 pixels scaled to the DPI
// as Windows rounds it, unless a test set it. Menus are counted handles holding the tree
// they were given; DestroyMenu destroys the submenus attached to a menu with it, and
// creation and insertion can be made to fail. Test controls are in tray_window_sim.hpp.
#pragma once

#include <cstdint>

namespace sv::platform {

using WindowHandle = std::uintptr_t;  // HWND; 0 is none

inline constexpr int kSmCxSmIcon = 49;

// 0 on failure.
std::uint32_t get_dpi_for_window(WindowHandle window);
// 0 on failure.
int get_system_metrics_for_dpi(int index, std::uint32_t dpi);

using MenuHandle = std::uintptr_t;  // HMENU; 0 is none

// MENUITEMINFOW.fMask, fType and fState; AppendMenuW's flags.
inline constexpr std::uint32_t kMiimState = 0x0001;
inline constexpr std::uint32_t kMiimId = 0x0002;
inline constexpr std::uint32_t kMiimString = 0x0040;
inline constexpr std::uint32_t kMiimFtype = 0x0100;
inline constexpr std::uint32_t kMftString = 0x0000;
inline constexpr std::uint32_t kMftRadioCheck = 0x0200;
inline constexpr std::uint32_t kMftSeparator = 0x0800;
inline constexpr std::uint32_t kMfsDisabled = 0x0003;
inline constexpr std::uint32_t kMfsChecked = 0x0008;
inline constexpr std::uint32_t kMfsDefault = 0x1000;
inline constexpr std::uint32_t kMfString = 0x0000;
inline constexpr std::uint32_t kMfPopup = 0x0010;

// sizeof(MENUITEMINFOW) on 64-bit Windows.
inline constexpr std::uint32_t MENU_ITEM_INFO_SIZE = 80;

// The MENUITEMINFOW fields the tray fills; `type_data` is a NUL-terminated UTF-16 label
// (copied by the call).
struct MenuItemInfo {
    std::uint32_t size = MENU_ITEM_INFO_SIZE;  // cbSize
    std::uint32_t mask = 0;                    // fMask
    std::uint32_t type = 0;                    // fType
    std::uint32_t state = 0;                   // fState
    std::uint32_t id = 0;                      // wID
    const char16_t* type_data = nullptr;       // dwTypeData
};

// 0 on failure.
MenuHandle create_popup_menu();
// InsertMenuItemW(menu, position, TRUE, &info): by position; a position past the end
// appends.
bool insert_menu_item(MenuHandle menu, std::uint32_t position, const MenuItemInfo& info);
// AppendMenuW(menu, MF_POPUP, submenu, label): the submenu is then destroyed with `menu`.
bool append_submenu(MenuHandle menu, MenuHandle submenu, const char16_t* label);
bool destroy_menu(MenuHandle menu);

}  // namespace sv::platform
