// The tray's popup menu: the menu model's items as Win32 popup-menu items.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sv-platform/tray_window.hpp"
#include "ui/menu.hpp"

namespace sorvala {

// A label as a menu shows it: every "&" doubled, so that none becomes a mnemonic, as
// UTF-16 (ill-formed UTF-8 as U+FFFD).
std::u16string menu_label(std::string_view label);

// One item into `menu` at `position`, which then advances by one (not when a submenu
// cannot be created: it is left out). Texts are disabled, the header line bold; actions
// carry their command's menu id, radio or check marks and their enabled state.
void append_menu_items(sv::platform::MenuHandle menu, const MenuItem& item, std::uint32_t& position);

// A new popup menu holding the items in order; 0 when the menu cannot be created.
sv::platform::MenuHandle build_popup_menu(std::span<const MenuItem> items);

}  // namespace sorvala
