// The host's menu: one model built afresh from the application's state each time it is
// shown. The tray turns it into a popup menu, the console prints it with command numbers and
// --print-menu prints it without. Every selectable entry carries a MenuCommand, whose
// number is the same in the tray menu and on the console.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "strings.hpp"
#include "ui/ui_state.hpp"

namespace sorvala {

enum class CheckStyle : std::uint8_t { None = 0, Checkbox = 1, Radio = 2 };

enum class MenuCommandKind : std::uint8_t {
    ToggleSharing = 0,
    DisconnectDevice = 1,
    SendFiles = 2,
    ToggleClipboardSync = 3,
    ToggleOpenAtSignIn = 4,
    SetCommandKey = 5,       // command_key_mode: 0 Automatic, 1 Always Ctrl
    RemovePairedDevice = 6,  // device_index: position in the store's list
    ShowReceivedFiles = 7,
    ShowAcknowledgements = 8,
    Quit = 9,
};

struct MenuCommand {
    MenuCommandKind kind = MenuCommandKind::Quit;
    std::uint8_t command_key_mode = 0;  // SetCommandKey only
    std::size_t device_index = 0;       // RemovePairedDevice only

    static constexpr MenuCommand of(MenuCommandKind kind) { return MenuCommand{kind, 0, 0}; }
    static constexpr MenuCommand set_command_key(std::uint8_t mode) {
        return MenuCommand{MenuCommandKind::SetCommandKey, mode, 0};
    }
    static constexpr MenuCommand remove_paired_device(std::size_t index) {
        return MenuCommand{MenuCommandKind::RemovePairedDevice, 0, index};
    }

    friend bool operator==(const MenuCommand&, const MenuCommand&) = default;
};

// The command's number in the tray menu and on the console: 10 to 19 for the fixed
// commands (15 + mode for SetCommandKey), 1000 + index for RemovePairedDevice while the
// index is below 500, else 1500 (a number that decodes to nothing).
std::uint16_t menu_id(const MenuCommand& command);

// The command of a number, or none (0, 1500 and anything outside 10..19 and 1000..1499).
std::optional<MenuCommand> decode_menu_command(std::uint16_t id);

struct MenuItem;

// Never selectable; only the header line has emphasis.
struct MenuText {
    std::string label;
    bool emphasis = false;
    friend bool operator==(const MenuText&, const MenuText&) = default;
};

struct MenuAction {
    std::string label;
    MenuCommand command;
    bool enabled = true;
    CheckStyle check_style = CheckStyle::None;
    bool checked = false;  // meaningless for CheckStyle::None
    friend bool operator==(const MenuAction&, const MenuAction&) = default;
};

struct MenuSubmenu {
    std::string label;
    std::vector<MenuItem> children;
    friend bool operator==(const MenuSubmenu&, const MenuSubmenu&);
};

struct MenuSeparator {
    friend bool operator==(const MenuSeparator&, const MenuSeparator&) = default;
};

// The variant's index is the item's kind tag: 0 text, 1 action, 2 submenu, 3 separator.
struct MenuItem {
    std::variant<MenuText, MenuAction, MenuSubmenu, MenuSeparator> value;

    std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(value.index()); }
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

inline bool operator==(const MenuSubmenu& a, const MenuSubmenu& b) {
    return a.label == b.label && a.children == b.children;
}

// Whether an action of the items, or of their submenus, carries the command.
bool menu_has_command(std::span<const MenuItem> items, const MenuCommand& command);

// A paired device as the menu lists it: its name as stored and its public key.
struct MenuDevice {
    std::string name;
    std::array<std::uint8_t, 32> key{};
};

// Devices beyond this many are left out of the menu.
inline constexpr std::size_t MENU_MAX_DEVICES = 500;

// The first 4 bytes of the SHA-256 digest of the key as 8 upper-case hexadecimal digits.
std::string device_fingerprint(std::span<const std::uint8_t, 32> key);

// "Sending {} ({}%)" / "Receiving {} ({}%)" for each row in ascending transfer id, the
// percentage rounded half to even; names cleaned for display.
std::vector<std::string> menu_transfer_lines(const std::map<std::uint32_t, TransferRow>& transfers,
                                             UiLanguage language);

// The menu of the state, in its language, with the devices in store order and the
// program's version text.
std::vector<MenuItem> build_tray_menu(const UiState& state, std::span<const MenuDevice> devices,
                                      std::string_view version);

// Appends the items' lines to `out`, indented two blanks per depth; with ids each action
// shows its number, right-aligned in four characters.
void print_menu(std::span<const MenuItem> items, std::size_t depth, bool with_ids, std::string& out);
std::string print_menu(std::span<const MenuItem> items, bool with_ids);

// The built-in text crediting the open-source components the program is built from.
std::string_view acknowledgements_text() noexcept;

}  // namespace sorvala
