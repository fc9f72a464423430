// The menu model's items as Win32 popup-menu items.
#include "ui/tray_menu.hpp"

#include <type_traits>
#include <variant>

#include "text_utf.hpp"

namespace sorvala {

namespace pf = sv::platform;

namespace {

// Windows reads only the MenuItemInfo fields whose bit is in the mask, so a field that insert_item
// starts to fill needs its bit here too.
constexpr std::uint32_t ITEM_MASK = pf::kMiimState | pf::kMiimId | pf::kMiimString | pf::kMiimFtype;

void insert_item(pf::MenuHandle menu, std::uint32_t position, std::uint32_t type, std::uint32_t state, std::uint32_t id,
                 const std::u16string& label) {
    pf::MenuItemInfo info;
    info.mask = ITEM_MASK;
    info.type = type;
    info.state = state;
    info.id = id;
    // Only the pointer is stored. The label is a temporary of the calling expression and lives
    // until insert_item returns, so the insert has to happen in here.
    info.type_data = label.c_str();
    pf::insert_menu_item(menu, position, info);  // a failed insert leaves the item out
}

}  // namespace

std::u16string menu_label(std::string_view label) {
    std::string doubled;
    doubled.reserve(label.size() + 4);
    for (const char c : label) {
        doubled += c;
        // "Sound & Video" becomes "Sound && Video", which the menu draws with a single "&". Going
        // byte by byte cannot split a character, since the byte of "&" never occurs inside a
        // longer UTF-8 sequence.
        if (c == '&') doubled += '&';
    }
    return utf8_to_utf16_lossy(doubled);
}

void append_menu_items(pf::MenuHandle menu, const MenuItem& item, std::uint32_t& position) {
    const bool placed = std::visit(
        [&](const auto& value) -> bool {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, MenuText>) {
                const std::uint32_t state = pf::kMfsDisabled | (value.emphasis ? pf::kMfsDefault : 0);
                insert_item(menu, position, pf::kMftString, state, 0, menu_label(value.label));
            } else if constexpr (std::is_same_v<T, MenuAction>) {
                const bool marked = value.check_style != CheckStyle::None && value.checked;
                // The radio type only chooses the shape of the mark. An unchecked radio action
                // keeps this type but gets no kMfsChecked, so no mark is drawn, and `checked` has
                // no effect when the style is None.
                const std::uint32_t type = value.check_style == CheckStyle::Radio ? pf::kMftRadioCheck : pf::kMftString;
                const std::uint32_t state = (value.enabled ? 0 : pf::kMfsDisabled) | (marked ? pf::kMfsChecked : 0);
                insert_item(menu, position, type, state, menu_id(value.command), menu_label(value.label));
            } else if constexpr (std::is_same_v<T, MenuSubmenu>) {
                const pf::MenuHandle submenu = pf::create_popup_menu();
                if (submenu == 0) return false;
                std::uint32_t inner = 0;
                // Positions count within one menu, so the children start again at 0 in the
                // submenu. The submenu is then appended at the end of `menu`, not at `position`;
                // the two agree as long as the caller fills the menu in order from empty.
                for (const MenuItem& child : value.children) append_menu_items(submenu, child, inner);
                // A submenu that could not be attached would outlive the menu: destroy it.
                if (!pf::append_submenu(menu, submenu, menu_label(value.label).c_str())) pf::destroy_menu(submenu);
            } else {
                pf::MenuItemInfo info;
                info.mask = pf::kMiimFtype;
                info.type = pf::kMftSeparator;
                pf::insert_menu_item(menu, position, info);
            }
            return true;
        },
        item.value);
    if (placed) ++position;
}

// The caller owns the returned menu. Destroying it also destroys the submenus attached to it, so
// they need no handles of their own.
pf::MenuHandle build_popup_menu(std::span<const MenuItem> items) {
    const pf::MenuHandle menu = pf::create_popup_menu();
    if (menu == 0) return 0;
    std::uint32_t position = 0;
    for (const MenuItem& item : items) append_menu_items(menu, item, position);
    return menu;
}

}  // namespace sorvala
