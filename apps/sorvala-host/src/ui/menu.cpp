/*
 * Builds the menu as a tree of items from a UiState and the paired devices, prints that tree as
 * text, and maps commands to numbers and back. Nothing is kept between calls: a menu is a
 * snapshot, and a choice travels back as a number that decode_menu_command turns into the command
 * run elsewhere. The numbering in menu_id and the decoding must change together, since each is
 * written out by hand. Texts for people come from the language tables and the label helpers, and
 * device and file names are cleaned on the way in.
 */
#include "ui/menu.hpp"

#include <cmath>
#include <cstdio>

#include <sv-crypto/hash.hpp>
#include <sv-crypto/keys.hpp>

#include "ui/events.hpp"
#include "ui/labels.hpp"

namespace sorvala {

namespace {

constexpr std::uint16_t FIRST_FIXED_ID = 10;
// Device numbers run from here up to, but not including, NO_DEVICE_ID. The gap of 500 has to match
// MENU_MAX_DEVICES, or a listed device would get a number that decodes to nothing or to another
// entry.
constexpr std::uint16_t FIRST_DEVICE_ID = 1000;
constexpr std::uint16_t NO_DEVICE_ID = 1500;

MenuItem text_item(std::string label, bool emphasis = false) { return MenuItem{MenuText{std::move(label), emphasis}}; }

MenuItem action_item(std::string label, MenuCommand command, bool enabled = true, CheckStyle style = CheckStyle::None,
                     bool checked = false) {
    return MenuItem{MenuAction{std::move(label), command, enabled, style, checked}};
}

MenuItem separator_item() { return MenuItem{MenuSeparator{}}; }

// Each result is three characters wide, blanks included, so that labels line up in the printed
// menu whether or not an action has a check.
std::string_view check_mark(const MenuAction& action) {
    switch (action.check_style) {
        case CheckStyle::Checkbox:
            return action.checked ? "[x]" : "[ ]";
        case CheckStyle::Radio:
            return action.checked ? "(\u2022)" : "( )";
        case CheckStyle::None:
            break;
    }
    return "   ";
}

}  // namespace

std::uint16_t menu_id(const MenuCommand& command) {
    switch (command.kind) {
        case MenuCommandKind::ToggleSharing:
            return 10;
        case MenuCommandKind::DisconnectDevice:
            return 11;
        case MenuCommandKind::SendFiles:
            return 12;
        case MenuCommandKind::ToggleClipboardSync:
            return 13;
        case MenuCommandKind::ToggleOpenAtSignIn:
            return 14;
        case MenuCommandKind::SetCommandKey:
            // Mode 0 gives 15 and mode 1 gives 16. A further mode would run into 17, which is
            // already ShowReceivedFiles, so adding one means renumbering.
            return static_cast<std::uint16_t>(15 + command.command_key_mode);
        case MenuCommandKind::RemovePairedDevice:
            // The index is compared before it is narrowed to 16 bits, so a huge index cannot wrap
            // round to another command's number. Index 499 gives 1499, index 500 gives 1500.
            return command.device_index < MENU_MAX_DEVICES
                       ? static_cast<std::uint16_t>(FIRST_DEVICE_ID + command.device_index)
                       : NO_DEVICE_ID;
        case MenuCommandKind::ShowReceivedFiles:
            return 17;
        case MenuCommandKind::ShowAcknowledgements:
            return 18;
        case MenuCommandKind::Quit:
            return 19;
    }
    return 0;
}

// The inverse of menu_id for the numbers it gives to real entries. Input typed by a person can be
// any number, so whatever matches no entry yields nullopt instead of a default command.
std::optional<MenuCommand> decode_menu_command(std::uint16_t id) {
    switch (id) {
        case 10:
            return MenuCommand::of(MenuCommandKind::ToggleSharing);
        case 11:
            return MenuCommand::of(MenuCommandKind::DisconnectDevice);
        case 12:
            return MenuCommand::of(MenuCommandKind::SendFiles);
        case 13:
            return MenuCommand::of(MenuCommandKind::ToggleClipboardSync);
        case 14:
            return MenuCommand::of(MenuCommandKind::ToggleOpenAtSignIn);
        case 15:
            return MenuCommand::set_command_key(0);
        case 16:
            return MenuCommand::set_command_key(1);
        case 17:
            return MenuCommand::of(MenuCommandKind::ShowReceivedFiles);
        case 18:
            return MenuCommand::of(MenuCommandKind::ShowAcknowledgements);
        case 19:
            return MenuCommand::of(MenuCommandKind::Quit);
        default:
            break;
    }
    // 1007 becomes index 7. Only the range is checked here; whether the list still has a device at
    // that position is settled when the command runs.
    if (id >= FIRST_DEVICE_ID && id < NO_DEVICE_ID) return MenuCommand::remove_paired_device(id - FIRST_DEVICE_ID);
    return std::nullopt;
}

// Searches depth first and compares whole commands, so removing device 2 does not match removing
// device 3. Disabled actions match as well; a caller that cares about `enabled` has to look at it
// separately.
bool menu_has_command(std::span<const MenuItem> items, const MenuCommand& command) {
    for (const MenuItem& item : items) {
        if (const auto* action = std::get_if<MenuAction>(&item.value); action && action->command == command) return true;
        if (const auto* submenu = std::get_if<MenuSubmenu>(&item.value); submenu && menu_has_command(submenu->children, command))
            return true;
    }
    return false;
}

// A short mark that lets people tell apart devices of the same name. Four bytes are too few to
// identify a key, so the full key is what removal uses.
std::string device_fingerprint(std::span<const std::uint8_t, 32> key) {
    sv::crypto::Sha256 state;
    state.update(sv::crypto::ByteView(key.data(), key.size()));
    const auto digest = sv::crypto::sha256_finalize(state);
    return sv::crypto::hex_upper(sv::crypto::ByteView(digest.data(), 4));
}

std::vector<std::string> menu_transfer_lines(const std::map<std::uint32_t, TransferRow>& transfers,
                                             UiLanguage language) {
    std::vector<std::string> lines;
    lines.reserve(transfers.size());
    for (const auto& [id, row] : transfers) {
        // With no decimals, a fraction of 0.125 becomes 12.5 and prints as 12, since ties go to
        // the even digit.
        const std::string percent = fixed_decimals(row.fraction * 100.0, 0);
        const MessageId message = row.incoming ? MessageId::TransferReceiving : MessageId::TransferSending;
        lines.push_back(tr_format(language, message, sanitize_label(row.name), percent));
    }
    return lines;
}

std::vector<MenuItem> build_tray_menu(const UiState& state, std::span<const MenuDevice> devices,
                                      std::string_view version) {
    const UiLanguage lang = state.language;
    const bool connected = state.connected.has_value();
    std::vector<MenuItem> items;

    // The header follows sharing_active while the check box below follows the saved `sharing`
    // setting, so the two can differ, for instance just after start.
    items.push_back(text_item(tr(lang, MessageId::ProgramTitle) + " \u2014 " + tray_status_line(state), true));
    // Statistics need a connected device here, unlike in the tooltip, so lines left over from an
    // ended session do not appear in the menu.
    if (connected && state.stats_line_1) items.push_back(text_item(*state.stats_line_1));
    if (connected && state.stats_line_2) items.push_back(text_item(*state.stats_line_2));
    for (std::string& line : menu_transfer_lines(state.transfers, lang)) items.push_back(text_item(std::move(line)));
    if (state.notice) items.push_back(text_item(*state.notice));
    if (state.warning) items.push_back(text_item("\u26A0 " + *state.warning));
    for (std::string& warning : unsaved_warnings(state)) items.push_back(text_item(std::move(warning)));
    items.push_back(separator_item());

    items.push_back(action_item(tr(lang, MessageId::MenuAllowConnections),
                                MenuCommand::of(MenuCommandKind::ToggleSharing), true, CheckStyle::Checkbox,
                                state.sharing));
    // Without a device this entry and the next are greyed, not left out, so the entries keep their
    // places.
    items.push_back(action_item(tr(lang, MessageId::MenuDisconnectDevice),
                                MenuCommand::of(MenuCommandKind::DisconnectDevice), connected));
    items.push_back(
        action_item(tr(lang, MessageId::MenuSendFiles), MenuCommand::of(MenuCommandKind::SendFiles), connected));
    items.push_back(action_item(tr(lang, MessageId::MenuSyncClipboard),
                                MenuCommand::of(MenuCommandKind::ToggleClipboardSync), true, CheckStyle::Checkbox,
                                state.clipboard_sync));
    items.push_back(separator_item());

    MenuSubmenu paired{tr(lang, MessageId::MenuPairedDevices), {}};
    if (devices.empty()) {
        paired.children.push_back(text_item(tr(lang, MessageId::MenuNoPairedDevices)));
    } else {
        // `j` goes into the command as the device's position, so `devices` must be passed in the
        // store's order and unfiltered; otherwise Remove would hit a different device.
        const std::size_t shown = std::min(devices.size(), MENU_MAX_DEVICES);
        for (std::size_t j = 0; j < shown; ++j) {
            const MenuDevice& device = devices[j];
            MenuSubmenu entry{sanitize_label(device.name) + "   " + device_fingerprint(device.key), {}};
            entry.children.push_back(
                action_item(tr(lang, MessageId::MenuRemove), MenuCommand::remove_paired_device(j)));
            paired.children.push_back(MenuItem{std::move(entry)});
        }
    }
    items.push_back(MenuItem{std::move(paired)});

    MenuSubmenu command_key{tr(lang, MessageId::MenuCommandKey), {}};
    // The two radio entries compare against the same field, so at most one is marked; a stored
    // value that is neither mode leaves both unmarked.
    command_key.children.push_back(action_item(tr(lang, MessageId::MenuCommandKeyAutomatic),
                                               MenuCommand::set_command_key(COMMAND_KEY_AUTOMATIC), true,
                                               CheckStyle::Radio, state.command_key == COMMAND_KEY_AUTOMATIC));
    command_key.children.push_back(action_item(tr(lang, MessageId::MenuCommandKeyAlwaysCtrl),
                                               MenuCommand::set_command_key(COMMAND_KEY_ALWAYS_CTRL), true,
                                               CheckStyle::Radio, state.command_key == COMMAND_KEY_ALWAYS_CTRL));
    items.push_back(MenuItem{std::move(command_key)});

    items.push_back(action_item(tr(lang, MessageId::MenuOpenAtSignIn),
                                MenuCommand::of(MenuCommandKind::ToggleOpenAtSignIn), true, CheckStyle::Checkbox,
                                state.open_at_sign_in));
    items.push_back(
        action_item(tr(lang, MessageId::MenuShowReceivedFiles), MenuCommand::of(MenuCommandKind::ShowReceivedFiles)));
    items.push_back(separator_item());
    items.push_back(text_item(tr(lang, MessageId::MenuWorksWhileSignedIn)));
    items.push_back(text_item(tr_format(lang, MessageId::MenuVersion, version)));
    items.push_back(
        action_item(tr(lang, MessageId::MenuAcknowledgements), MenuCommand::of(MenuCommandKind::ShowAcknowledgements)));
    items.push_back(action_item(tr(lang, MessageId::MenuQuit), MenuCommand::of(MenuCommandKind::Quit)));
    return items;
}

// Walks the tree in order, calling itself for submenus with a greater depth. Only actions carry a
// number; with ids, a checked entry numbered 10 at depth 0 starts with "  10  [x] ".
void print_menu(std::span<const MenuItem> items, std::size_t depth, bool with_ids, std::string& out) {
    const std::string indent(2 * depth, ' ');
    for (const MenuItem& item : items) {
        if (const auto* text = std::get_if<MenuText>(&item.value)) {
            out += indent;
            out += text->emphasis ? "# " : "  ";
            out += text->label;
            out += '\n';
        } else if (const auto* action = std::get_if<MenuAction>(&item.value)) {
            out += indent;
            if (with_ids) {
                // Sixteen bytes are ample: a 16-bit number has at most five digits, followed by
                // two blanks and the terminator.
                char id[16];
                std::snprintf(id, sizeof id, "%4u  ", static_cast<unsigned>(menu_id(action->command)));
                out += id;
            }
            out += check_mark(*action);
            out += ' ';
            out += action->label;
            if (!action->enabled) out += "  (disabled)";
            out += '\n';
        } else if (const auto* submenu = std::get_if<MenuSubmenu>(&item.value)) {
            out += indent;
            out += "  ";
            out += submenu->label;
            out += " \u25B8\n";
            // The children follow their submenu's line directly and are indented two blanks
            // further, which is what shows the nesting in plain text.
            print_menu(submenu->children, depth + 1, with_ids, out);
        } else {
            out += indent;
            out += "----\n";
        }
    }
}

std::string print_menu(std::span<const MenuItem> items, bool with_ids) {
    std::string out;
    print_menu(items, 0, with_ids, out);
    return out;
}

}  // namespace sorvala
