// The tray window's DPI and metrics over the Win32 calls themselves.
#include <windows.h>

#include "sv-platform/tray_window.hpp"

namespace sv::platform {

static_assert(kSmCxSmIcon == SM_CXSMICON);
static_assert(sizeof(MENUITEMINFOW) == MENU_ITEM_INFO_SIZE);
static_assert(kMiimState == MIIM_STATE && kMiimId == MIIM_ID && kMiimString == MIIM_STRING && kMiimFtype == MIIM_FTYPE);
static_assert(kMftRadioCheck == MFT_RADIOCHECK && kMftSeparator == MFT_SEPARATOR && kMfsDisabled == MFS_DISABLED &&
              kMfsChecked == MFS_CHECKED && kMfsDefault == MFS_DEFAULT && kMfPopup == MF_POPUP);

std::uint32_t get_dpi_for_window(WindowHandle window) { return GetDpiForWindow(reinterpret_cast<HWND>(window)); }

int get_system_metrics_for_dpi(int index, std::uint32_t dpi) { return GetSystemMetricsForDpi(index, dpi); }

}  // namespace sv::platform

namespace sv::platform {

MenuHandle create_popup_menu() { return reinterpret_cast<MenuHandle>(CreatePopupMenu()); }

bool insert_menu_item(MenuHandle menu, std::uint32_t position, const MenuItemInfo& info) {
    MENUITEMINFOW mii{};
    mii.cbSize = info.size;
    mii.fMask = info.mask;
    mii.fType = info.type;
    mii.fState = info.state;
    mii.wID = info.id;
    // The call copies the label; it never writes through the pointer.
    mii.dwTypeData = const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(info.type_data));
    return InsertMenuItemW(reinterpret_cast<HMENU>(menu), position, TRUE, &mii) != FALSE;
}

bool append_submenu(MenuHandle menu, MenuHandle submenu, const char16_t* label) {
    return AppendMenuW(reinterpret_cast<HMENU>(menu), MF_POPUP, static_cast<UINT_PTR>(submenu),
                       reinterpret_cast<LPCWSTR>(label)) != FALSE;
}

bool destroy_menu(MenuHandle menu) { return DestroyMenu(reinterpret_cast<HMENU>(menu)) != FALSE; }

}  // namespace sv::platform
