// The tray's popup menu over the simulated menus: the inserted tree, the model's whole menu
// with its ids decoding back to their commands, and the failures that leave items out
// without leaking a menu.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sv-platform/tray_window_sim.hpp"
#include "ui/menu.hpp"
#include "ui/tray_menu.hpp"

namespace sorvala {
namespace {

namespace pf = sv::platform;
namespace sim = sv::platform::tray_window_sim;

// Plain text is inserted disabled: state 3, or 0x1003 with emphasis, so emphasis adds 0x1000. Its
// id is 0 because it has no command to carry.
MenuItem text(std::string label, bool emphasis = false) { return {MenuText{std::move(label), emphasis}}; }
// The defaults give the simplest entry, enabled and with neither check nor radio mark. The command
// is kept as a value and becomes a number only when the menu is inserted, for example
// ToggleSharing becomes id 10.
MenuItem action(std::string label, MenuCommand command, bool enabled = true, CheckStyle style = CheckStyle::None,
                bool checked = false) {
    return {MenuAction{std::move(label), command, enabled, style, checked}};
}
MenuItem submenu(std::string label, std::vector<MenuItem> children) {
    return {MenuSubmenu{std::move(label), std::move(children)}};
}
MenuItem separator() { return {MenuSeparator{}}; }

// One item of each kind, with the states that change what is inserted: emphasized and plain text,
// enabled and disabled actions, checked and unchecked boxes and radios, and two submenus. Adding,
// moving or removing an item here means changing the expected trees of both tests that build it.
std::vector<MenuItem> fixture() {
    return {
        text("Sorvala Host \u2014 Waiting for a device", true),
        separator(),
        action("Sharing", MenuCommand::of(MenuCommandKind::ToggleSharing), true, CheckStyle::Checkbox, true),
        action("Send Files to Device\u2026", MenuCommand::of(MenuCommandKind::SendFiles), false),
        submenu("Command key",
                {action("Automatic", MenuCommand::set_command_key(0), true, CheckStyle::Radio, true),
                 action("Always Ctrl", MenuCommand::set_command_key(1), true, CheckStyle::Radio, false)}),
        submenu("Paired devices", {action("Remove Tom & Jerry's && phone", MenuCommand::remove_paired_device(3)),
                                   action("Remove the 501st", MenuCommand::remove_paired_device(500)),
                                   action("Checkbox unchecked", MenuCommand::of(MenuCommandKind::ToggleClipboardSync),
                                          true, CheckStyle::Checkbox, false),
                                   text("plain text")}),
        action("Quit", MenuCommand::of(MenuCommandKind::Quit)),
    };
}

// Expected entry without children. The order is type, state, id, label, and the first two are both
// plain numbers, so swapping them compiles and shows up only as a failing comparison.
sim::MenuEntry item(std::uint32_t type, std::uint32_t state, std::uint32_t id, std::u16string label) {
    return sim::MenuEntry{type, state, id, std::move(label), false, {}};
}
// A submenu entry has id 0: choosing it opens its children and issues no command.
sim::MenuEntry popup(std::u16string label, std::vector<sim::MenuEntry> children) {
    return sim::MenuEntry{pf::kMfPopup, 0, 0, std::move(label), true, std::move(children)};
}

// Compares recursively and extends the path at each level, so a mismatch in the second child of
// the fifth entry is reported at "menu[4][1]".
void expect_tree(const std::vector<sim::MenuEntry>& got, const std::vector<sim::MenuEntry>& want,
                 const std::string& where = "menu") {
    // Guards the indexing below. ASSERT leaves just this call, so a wrong size in one submenu
    // skips that submenu's entries while its siblings are still compared.
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        EXPECT_EQ(got[i].type, want[i].type) << at;
        EXPECT_EQ(got[i].state, want[i].state) << at;
        EXPECT_EQ(got[i].id, want[i].id) << at;
        EXPECT_EQ(got[i].label, want[i].label) << at;
        EXPECT_EQ(got[i].submenu, want[i].submenu) << at;
        expect_tree(got[i].children, want[i].children, at);
    }
}

// A radio item has type 0x200 whether chosen or not, and the chosen one has state 8. The ids
// follow the key's index: set_command_key(0) gives 15 and set_command_key(1) gives 16.
const std::vector<sim::MenuEntry> COMMAND_KEY{item(0x200, 8, 15, u"Automatic"), item(0x200, 0, 16, u"Always Ctrl")};
// Paired devices are numbered from 1000: index 3 gives 1003 and index 500 gives 1500. Each
// ampersand of a label is doubled on its own, so "&&" becomes "&&&&". The unchecked checkbox has
// type 0 and state 0, the same as an ordinary action, because only radio items get a type of their
// own.
const std::vector<sim::MenuEntry> DEVICES{item(0, 0, 1003, u"Remove Tom && Jerry's &&&& phone"),
                                          item(0, 0, 1500, u"Remove the 501st"), item(0, 0, 13, u"Checkbox unchecked"),
                                          item(0, 3, 0, u"plain text")};

class TrayMenu : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    // Runs after a failed ASSERT too, so a test that stops before destroy_menu is also reported as
    // leaking.
    void TearDown() override { EXPECT_EQ(sim::live_menus(), 0u) << "a menu was leaked"; }
};

TEST_F(TrayMenu, InsertsTheTreeOfTheItems) {
    const pf::MenuHandle menu = build_popup_menu(fixture());
    ASSERT_NE(menu, 0u);
    expect_tree(sim::menu_items(menu), {
                                           item(0, 0x1003, 0, u"Sorvala Host \u2014 Waiting for a device"),
                                           item(0x800, 0, 0, u""),
                                           item(0, 8, 10, u"Sharing"),
                                           item(0, 3, 12, u"Send Files to Device\u2026"),
                                           popup(u"Command key", COMMAND_KEY),
                                           popup(u"Paired devices", DEVICES),
                                           item(0, 0, 19, u"Quit"),
                                       });
    // The top menu and its two submenus are separate menus, hence three.
    EXPECT_EQ(sim::live_menus(), 3u);
    ASSERT_TRUE(pf::destroy_menu(menu));
    EXPECT_EQ(sim::live_menus(), 0u) << "the submenus go with the menu";
}

TEST_F(TrayMenu, FailuresLeaveItemsOutAndLeakNothing) {
    // Each case arms one failure through a captureless lambda, which converts to the plain
    // function pointer, and lists the tree that must remain.
    struct Case {
        const char* name;
        void (*fail)();
        std::vector<sim::MenuEntry> tree;
    };
    // The first two cases expect the same tree by different routes. With fail_popup_menu_after(1)
    // the top menu is created and the next creation, "Command key", fails. With fail_next_append
    // the submenu exists but cannot be attached, so the top menu does not own it and the builder
    // has to destroy it itself. In both, "Paired devices" still appears, since one lost item must
    // not end the build.
    const Case cases[] = {
        {"the first submenu cannot be created",
         [] { sim::fail_popup_menu_after(1); },
         {item(0, 0x1003, 0, u"Sorvala Host \u2014 Waiting for a device"), item(0x800, 0, 0, u""),
          item(0, 8, 10, u"Sharing"), item(0, 3, 12, u"Send Files to Device\u2026"), popup(u"Paired devices", DEVICES),
          item(0, 0, 19, u"Quit")}},
        {"the first submenu cannot be attached",
         [] { sim::fail_next_append(); },
         {item(0, 0x1003, 0, u"Sorvala Host \u2014 Waiting for a device"), item(0x800, 0, 0, u""),
          item(0, 8, 10, u"Sharing"), item(0, 3, 12, u"Send Files to Device\u2026"), popup(u"Paired devices", DEVICES),
          item(0, 0, 19, u"Quit")}},
        {"the header cannot be inserted",
         [] { sim::fail_next_insert(); },
         {item(0x800, 0, 0, u""), item(0, 8, 10, u"Sharing"), item(0, 3, 12, u"Send Files to Device\u2026"),
          popup(u"Command key", COMMAND_KEY), popup(u"Paired devices", DEVICES), item(0, 0, 19, u"Quit")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left in the simulation; the failure has to be armed after
        // this, or the reset could remove it.
        sim::reset();
        c.fail();
        const pf::MenuHandle menu = build_popup_menu(fixture());
        ASSERT_NE(menu, 0u);
        expect_tree(sim::menu_items(menu), c.tree);
        ASSERT_TRUE(pf::destroy_menu(menu));
        // Checked inside the loop because the next round's reset would hide a menu left over from
        // this case.
        EXPECT_EQ(sim::live_menus(), 0u);
    }

    // With 0 the very first creation fails, which is the top menu's. There is nothing to hold the
    // items then, so the result is the null handle and TearDown confirms that no submenu was left
    // behind.
    sim::fail_popup_menu_after(0);
    EXPECT_EQ(build_popup_menu(fixture()), 0u) << "no top menu, nothing shown";
}

// The model's own menu: every label shown with its ampersands doubled, every action's id
// decoding back to its command, the shape kept.
void expect_model(const std::vector<sim::MenuEntry>& got, const std::vector<MenuItem>& model) {
    // Entries are matched to the model by position, so the builder must insert exactly one entry
    // for each model item, separators included.
    ASSERT_EQ(got.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) {
        if (const auto* t = std::get_if<MenuText>(&model[i].value)) {
            EXPECT_EQ(got[i].label, menu_label(t->label));
            EXPECT_EQ(got[i].id, 0u);
        } else if (const auto* a = std::get_if<MenuAction>(&model[i].value)) {
            EXPECT_EQ(got[i].label, menu_label(a->label));
            // The popup's ids are 32 bits wide while the decoder takes 16, hence the narrowing.
            // The round trip from command to id and back is what makes a click run the command
            // that was shown.
            const auto decoded = decode_menu_command(static_cast<std::uint16_t>(got[i].id));
            ASSERT_TRUE(decoded.has_value()) << a->label;
            EXPECT_EQ(*decoded, a->command) << a->label;
            EXPECT_EQ((got[i].state & pf::kMfsDisabled) != 0, !a->enabled) << a->label;
        } else if (const auto* s = std::get_if<MenuSubmenu>(&model[i].value)) {
            ASSERT_TRUE(got[i].submenu);
            EXPECT_EQ(got[i].label, menu_label(s->label));
            // Descends into the submenu, so commands nested in it get the same round-trip check.
            expect_model(got[i].children, s->children);
        } else {
            EXPECT_EQ(got[i].type, pf::kMftSeparator);
        }
    }
}

TEST_F(TrayMenu, TheModelsMenuWithItsDevices) {
    // Sharing and a connected device are set by hand, and the device names contain ampersands, so
    // the labels go through the doubling with text that comes from outside the program.
    UiState state = initial_ui_state(UiLanguage::English, HostSettings{}, false);
    state.sharing_active = true;
    state.connected = ConnectedDevice{"R&D laptop", {}};
    std::vector<MenuDevice> devices;
    for (int i = 0; i < 3; ++i) devices.push_back(MenuDevice{"Phone & tablet " + std::to_string(i), {}});
    const auto model = build_tray_menu(state, devices, "1.0.1");
    const pf::MenuHandle menu = build_popup_menu(model);
    ASSERT_NE(menu, 0u);
    expect_model(sim::menu_items(menu), model);
    // The ampersand of a device name shows as itself.
    const std::string printed = print_menu(model, false);
    EXPECT_NE(printed.find("R&D laptop"), std::string::npos);
    pf::destroy_menu(menu);
}

// Menus take a single ampersand as the mark of a shortcut letter and draw a doubled one as itself.
// The last case feeds a byte that is not valid UTF-8: it becomes U+FFFD and the rest of the label
// survives.
TEST(TrayMenuLabel, DoublesEveryAmpersand) {
    EXPECT_EQ(menu_label("A&B"), u"A&&B");
    EXPECT_EQ(menu_label("&&"), u"&&&&");
    EXPECT_EQ(menu_label("plain \u00e8"), u"plain \u00e8");
    EXPECT_EQ(menu_label("bad \xff"), u"bad \uFFFD");
}

}  // namespace
}  // namespace sorvala
