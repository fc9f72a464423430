/*
 * Checks the tray menu as data and as text, without opening a window. States and device lists go
 * into build_tray_menu, and print_menu turns the items into lines that are compared with complete
 * expected texts. Other tests look at the items themselves and check that command ids survive the
 * way through menu_id and decode_menu_command. The rest cover the texts around the menu:
 * fingerprints, transfer lines, cleaned labels, the tooltip and the acknowledgements.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "menu_golden.hpp"
#include "ui/labels.hpp"
#include "ui/menu.hpp"

namespace sorvala {
namespace {

// Repeats one byte over the whole key, so a test device has a fixed fingerprint that can be
// written into the expected text.
std::array<std::uint8_t, 32> key_of(std::uint8_t byte) {
    std::array<std::uint8_t, 32> key{};
    key.fill(byte);
    return key;
}

// A fresh data folder: default settings, sharing applied, nothing paired.
UiState fresh_state(UiLanguage language) {
    // The last argument is the Open at Sign-In state: false prints "[ ]" for command 14, and the
    // true in changed_state prints "[x]".
    UiState state = initial_ui_state(language, HostSettings{}, false);
    // The saved setting and the applied one are separate fields. The header reads the applied one,
    // so it is brought into line here.
    state.sharing_active = state.sharing;
    return state;
}

// Everything switched the other way, and two paired devices.
UiState changed_state(UiLanguage language) {
    HostSettings settings;
    settings.sharing = false;
    settings.clipboard_sync = false;
    // Moves the mark in the Command Key submenu from entry 15 to entry 16.
    settings.command_key = COMMAND_KEY_ALWAYS_CTRL;
    UiState state = initial_ui_state(language, settings, true);
    state.sharing_active = state.sharing;
    return state;
}

// The second name is printed as "Bob [31m phone": the escape character becomes a space, the three
// spaces shrink to one and the zero-width space disappears.
const std::vector<MenuDevice> two_devices{
    {"Alice's iPad", key_of(0x00)},
    {"Bob\x1b[31m   phone\xE2\x80\x8B", key_of(0x01)},  // an escape sequence and a zero-width space
};

// The version is fixed here, and the expected texts repeat it in their version line, so the two
// have to change together.
std::string render(const UiState& state, const std::vector<MenuDevice>& devices, bool with_ids) {
    return print_menu(build_tray_menu(state, devices, "1.0.1"), with_ids);
}

TEST(PrintMenu, FreshEnglish) {
    EXPECT_EQ(render(fresh_state(UiLanguage::English), {}, false), golden::FRESH_MENU_ENGLISH);
}

TEST(PrintMenu, FreshEnglishWithIds) {
    // Headings, plain text and submenus have no number, while disabled actions keep theirs. The
    // numbers don't follow the position in the menu: 14 is printed after 15 and 16.
    EXPECT_EQ(render(fresh_state(UiLanguage::English), {}, true),
              "# Sorvala Host \u2014 Waiting for a device\n"
              "----\n"
              "  10  [x] Allow Connections\n"
              "  11      Disconnect Device  (disabled)\n"
              "  12      Send Files to Device\u2026  (disabled)\n"
              "  13  [x] Sync Clipboard\n"
              "----\n"
              "  Paired Devices \u25B8\n"
              "    None yet: the first time a device connects, a code to compare appears\n"
              "  Command Key (\u2318) \u25B8\n"
              "    15  (\u2022) Automatic (\u2318 = Ctrl, Windows key apart)\n"
              "    16  ( ) Always Ctrl (older apps)\n"
              "  14  [ ] Open at Sign-In\n"
              "  17      Show Received Files\n"
              "----\n"
              "  Works while you're signed in and this PC is unlocked\n"
              "  Version 1.0.1\n"
              "  18      Acknowledgements\n"
              "  19      Quit Sorvala\n");
}

TEST(PrintMenu, TwoDevicesChangedSettingsEnglishWithIds) {
    // A Remove entry gets 1000 plus the device's index in the list, so the two devices have 1000
    // and 1001. The number depends on the list order and has to be decoded against the same list.
    EXPECT_EQ(render(changed_state(UiLanguage::English), two_devices, true),
              "# Sorvala Host \u2014 Sharing Off\n"
              "----\n"
              "  10  [ ] Allow Connections\n"
              "  11      Disconnect Device  (disabled)\n"
              "  12      Send Files to Device\u2026  (disabled)\n"
              "  13  [ ] Sync Clipboard\n"
              "----\n"
              "  Paired Devices \u25B8\n"
              "    Alice's iPad   66687AAD \u25B8\n"
              "    1000      Remove\n"
              "    Bob [31m phone   72CD6E84 \u25B8\n"
              "    1001      Remove\n"
              "  Command Key (\u2318) \u25B8\n"
              "    15  ( ) Automatic (\u2318 = Ctrl, Windows key apart)\n"
              "    16  (\u2022) Always Ctrl (older apps)\n"
              "  14  [x] Open at Sign-In\n"
              "  17      Show Received Files\n"
              "----\n"
              "  Works while you're signed in and this PC is unlocked\n"
              "  Version 1.0.1\n"
              "  18      Acknowledgements\n"
              "  19      Quit Sorvala\n");
}

TEST(PrintMenu, FreshItalian) {
    EXPECT_EQ(render(fresh_state(UiLanguage::Italian), {}, false), golden::FRESH_MENU_ITALIAN);
}

TEST(PrintMenu, TwoDevicesChangedSettingsItalian) {
    // The "(disabled)" mark stays in English, because it belongs to the printed form and not to
    // the translated menu.
    EXPECT_EQ(render(changed_state(UiLanguage::Italian), two_devices, false),
              "# Sorvala Host \u2014 Condivisione disattivata\n"
              "----\n"
              "[ ] Consenti connessioni\n"
              "    Disconnetti dispositivo  (disabled)\n"
              "    Invia file al dispositivo\u2026  (disabled)\n"
              "[ ] Sincronizza appunti\n"
              "----\n"
              "  Dispositivi abbinati \u25B8\n"
              "    Alice's iPad   66687AAD \u25B8\n"
              "        Rimuovi\n"
              "    Bob [31m phone   72CD6E84 \u25B8\n"
              "        Rimuovi\n"
              "  Tasto Comando (\u2318) \u25B8\n"
              "  ( ) Automatico (\u2318 = Ctrl, tasto Windows a parte)\n"
              "  (\u2022) Sempre Ctrl (app meno recenti)\n"
              "[x] Apri all'accesso a Windows\n"
              "    Mostra file ricevuti\n"
              "----\n"
              "  Funziona a utente collegato e con il PC sbloccato\n"
              "  Versione 1.0.1\n"
              "    Ringraziamenti\n"
              "    Esci da Sorvala\n");
}

// A connected device with statistics, a transfer, a notice and a warning: the lines above
// the first separator, and the device actions enabled.
TEST(PrintMenu, ConnectedStateShowsStatusLinesInOrder) {
    UiState state = fresh_state(UiLanguage::English);
    state.connected = ConnectedDevice{"Phone", sv::host::SocketAddress::v4(192, 168, 1, 5, 4000)};
    state.stats_line_1 = "60 fps";
    state.stats_line_2 = "kvazaar (CPU)";
    // Added before row 3 but printed after it, since the transfer lines follow the ids and not the
    // order in which they were added.
    state.transfers[7] = TransferRow{"b.txt", 1.0, true};
    // The bell character in the name turns into a space, and 0.426 is shown as 43%.
    state.transfers[3] = TransferRow{"a\x07.txt", 0.426, false};
    state.notice = "Paired \u201CPhone\u201D";
    state.warning = "Couldn't change Open at Sign-In: denied";
    const std::string text = render(state, {}, false);
    // Cuts the text just before the clipboard entry, which leaves the status lines and the three
    // entries below the separator. If that entry were gone, the whole text would be compared and
    // the test would fail.
    EXPECT_EQ(text.substr(0, text.find("[x] Sync")),
              "# Sorvala Host \u2014 Connected: Phone\n"
              "  60 fps\n"
              "  kvazaar (CPU)\n"
              "  Sending a .txt (43%)\n"
              "  Receiving b.txt (100%)\n"
              "  Paired \u201CPhone\u201D\n"
              "  \u26A0 Couldn't change Open at Sign-In: denied\n"
              "----\n"
              "[x] Allow Connections\n"
              "    Disconnect Device\n"
              "    Send Files to Device\u2026\n");
}

TEST(PrintMenu, StatisticsHiddenWithoutDevice) {
    // No device is set, so statistics left in the state must not reach the menu.
    UiState state = fresh_state(UiLanguage::English);
    state.stats_line_1 = "60 fps";
    state.stats_line_2 = "kvazaar";
    const std::string text = render(state, {}, false);
    EXPECT_EQ(text.find("60 fps"), std::string::npos);
    EXPECT_EQ(text.find("kvazaar"), std::string::npos);
}

TEST(BuildTrayMenu, HeaderFollowsAppliedSharingChecksFollowSavedSetting) {
    UiState state = fresh_state(UiLanguage::English);
    state.sharing_active = false;  // saved on, not applied yet
    const auto items = build_tray_menu(state, {}, "1.0.1");
    // Checked before std::get reads the item, because std::get throws when the variant holds
    // another kind.
    ASSERT_EQ(items[0].tag(), 0);
    EXPECT_EQ(std::get<MenuText>(items[0].value).label, "Sorvala Host \u2014 Sharing Off");
    EXPECT_TRUE(std::get<MenuText>(items[0].value).emphasis);
    // Index 2 follows the header and the separator. It holds because this state has no status
    // lines, which would push the entry further down.
    const auto& sharing = std::get<MenuAction>(items[2].value);
    EXPECT_EQ(sharing.command, MenuCommand::of(MenuCommandKind::ToggleSharing));
    // The check mark shows what the user chose, so it stays on while the header still says that
    // sharing is off.
    EXPECT_TRUE(sharing.checked);
    // Only the header line has emphasis.
    for (std::size_t i = 1; i < items.size(); ++i)
        if (const auto* t = std::get_if<MenuText>(&items[i].value)) {
            EXPECT_FALSE(t->emphasis) << i;
        }
}

TEST(BuildTrayMenu, ListsAtMostFiveHundredDevices) {
    // One device more than the menu lists. They are named d0 to d500, so d500 is the one to be
    // left out.
    std::vector<MenuDevice> devices(501);
    for (std::size_t i = 0; i < devices.size(); ++i) devices[i].name = "d" + std::to_string(i);
    const auto items = build_tray_menu(fresh_state(UiLanguage::English), devices, "1.0.1");
    const MenuSubmenu* paired = nullptr;
    // The submenu is found by its English label, so this search depends on the language passed to
    // fresh_state above.
    for (const auto& item : items)
        if (const auto* s = std::get_if<MenuSubmenu>(&item.value); s && s->label == "Paired Devices") paired = s;
    ASSERT_NE(paired, nullptr);
    ASSERT_EQ(paired->children.size(), 500u);
    // The 500 entries start at d0, so the last is d499. Its command number is 1000 + 499 = 1499.
    const auto& last = std::get<MenuSubmenu>(paired->children.back().value);
    EXPECT_TRUE(last.label.starts_with("d499   "));
    const auto& remove = std::get<MenuAction>(last.children.at(0).value);
    EXPECT_EQ(remove.command, MenuCommand::remove_paired_device(499));
    EXPECT_EQ(menu_id(remove.command), 1499);
}

TEST(DeviceFingerprint, FirstFourDigestBytesInUpperCaseHex) {
    // Four bytes give eight hex digits, the same form that stands after the device name in the
    // menu.
    EXPECT_EQ(device_fingerprint(key_of(0x00)), "66687AAD");
    EXPECT_EQ(device_fingerprint(key_of(0xAB)), "9A2DB2E2");
}

TEST(DecodeMenuCommand, Table) {
    struct Case {
        std::uint16_t id;
        std::optional<MenuCommand> command;
    };
    // Both sides of each range are covered: 9 and 20 lie just outside the fixed commands, 999 and
    // 1500 just outside the Remove entries.
    const Case cases[] = {
        {0, std::nullopt},
        {9, std::nullopt},
        {10, MenuCommand::of(MenuCommandKind::ToggleSharing)},
        {11, MenuCommand::of(MenuCommandKind::DisconnectDevice)},
        {12, MenuCommand::of(MenuCommandKind::SendFiles)},
        {13, MenuCommand::of(MenuCommandKind::ToggleClipboardSync)},
        {14, MenuCommand::of(MenuCommandKind::ToggleOpenAtSignIn)},
        {15, MenuCommand::set_command_key(0)},
        {16, MenuCommand::set_command_key(1)},
        {17, MenuCommand::of(MenuCommandKind::ShowReceivedFiles)},
        {18, MenuCommand::of(MenuCommandKind::ShowAcknowledgements)},
        {19, MenuCommand::of(MenuCommandKind::Quit)},
        {20, std::nullopt},
        {999, std::nullopt},
        {1000, MenuCommand::remove_paired_device(0)},
        {1499, MenuCommand::remove_paired_device(499)},
        {1500, std::nullopt},
        {65535, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_menu_command(c.id), c.command) << c.id;
        // Ids with a command are also checked in the other direction, so the two functions can't
        // drift apart unnoticed.
        if (c.command) {
            EXPECT_EQ(menu_id(*c.command), c.id) << c.id;
        }
    }
    // A device beyond the menu's limit carries the number that decodes to nothing.
    EXPECT_EQ(menu_id(MenuCommand::remove_paired_device(500)), 1500);
    // 1000 + 70000 is larger than 65535, the highest 16-bit number. Such an index must still give
    // an id that decodes to nothing and not one that belongs to another command.
    EXPECT_EQ(decode_menu_command(menu_id(MenuCommand::remove_paired_device(70000))), std::nullopt);
}

TEST(MenuTransferLines, PercentRoundsHalfToEven) {
    // The rows are added out of order, and the map sorts them by id, so the expected lines run 2,
    // 5, 9, 11, 12.
    std::map<std::uint32_t, TransferRow> rows;
    rows[9] = TransferRow{"c", 0.125, false};   // 12.5 -> 12
    rows[2] = TransferRow{"a", 0.426, false};   // 42.6 -> 43
    // 0.135 times 100 comes out slightly above 13.5 in floating point, so this isn't a tie and
    // rounds up, unlike 12.5 and 2.5.
    rows[5] = TransferRow{"b", 0.135, true};    // 13.500000000000002 -> 14
    rows[11] = TransferRow{"d", 0.005, false};  // 0.5 -> 0
    rows[12] = TransferRow{"e", 0.025, true};   // 2.5 -> 2
    EXPECT_EQ(menu_transfer_lines(rows, UiLanguage::English),
              (std::vector<std::string>{"Sending a (43%)", "Receiving b (14%)", "Sending c (12%)", "Sending d (0%)",
                                        "Receiving e (2%)"}));
    EXPECT_EQ(menu_transfer_lines(rows, UiLanguage::Italian).front(), "Invio di a (43%)");
}

TEST(SanitizeLabel, Table) {
    // Control characters and runs of white space become one space, and the ends are trimmed.
    // Invisible formatting characters vanish without leaving a space, so "zero" and "width" join
    // up. A name with nothing left becomes "?", and an invalid byte becomes the replacement
    // character.
    struct Case {
        std::string in, out;
    };
    // The limit is 48 characters, and the ellipsis comes on top of it: 48 pass unchanged, 49 are
    // cut to 48 plus the ellipsis. The last row shows that characters are counted and not bytes,
    // since the two-byte letter at position 48 is kept whole.
    const std::vector<Case> cases{
        {"Phone", "Phone"},
        {"  two   words\t\n", "two words"},
        {"a\x1b[2Jb", "a [2Jb"},
        {"zero\xE2\x80\x8Bwidth\xC2\xAD", "zerowidth"},
        {"rtl\xE2\x80\xAEtxt", "rtltxt"},
        {"c1\xC2\x85x", "c1 x"},
        {"   \xE2\x80\x8B\xEF\xBB\xBF ", "?"},
        {"", "?"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
        {std::string(48, 'x'), std::string(48, 'x')},
        {std::string(49, 'x'), std::string(48, 'x') + "\u2026"},
        {std::string(47, 'x') + "\u00E9\u00E9", std::string(47, 'x') + "\u00E9\u2026"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_label(c.in), c.out) << c.in;
}

TEST(TrayTooltip, StatusAndStatisticsCutTo127Units) {
    UiState state = fresh_state(UiLanguage::English);
    EXPECT_EQ(tray_tooltip_text(state), "Sorvala Host \u2014 Waiting for a device");
    state.connected = ConnectedDevice{"Phone", {}};
    state.stats_line_1 = "60 fps";
    EXPECT_EQ(tray_tooltip_text(state), "Sorvala Host \u2014 Connected: Phone\n60 fps");
    // Far over the limit, so that the cut falls inside the statistics line and not in the status
    // line.
    state.stats_line_1 = std::string(200, 's');
    const std::string cut = tray_tooltip_text(state);
    // The ellipsis counts towards the 127 units and takes one of them, so 126 units of the text
    // are left in front of it.
    EXPECT_EQ(utf16_length(cut), 127u);
    EXPECT_TRUE(cut.ends_with("s\u2026"));
    state.sharing_active = false;
    // The device is still set, but sharing that is off takes its place in the status line. The
    // statistics still follow on the second line.
    EXPECT_TRUE(tray_tooltip_text(state).starts_with("Sorvala Host \u2014 Sharing Off\n"));
}

TEST(Acknowledgements, CreditsTheBuiltInComponents) {
    const std::string_view text = acknowledgements_text();
    EXPECT_TRUE(text.starts_with("Sorvala Host \u2014 Acknowledgements\n"));
    // The last entry is a phrase from a licence and not a component name, so the text has to
    // contain licence wording as well as the list of names.
    for (std::string_view name : {"FFmpeg", "Opus", "Kvazaar", "libsodium", "libspng", "zlib", "{fmt}",
                                  "Redistribution and use in source and binary forms"})
        EXPECT_NE(text.find(name), std::string_view::npos) << name;
}

}  // namespace
}  // namespace sorvala
