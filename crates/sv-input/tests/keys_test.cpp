/*
 * Checks the pure lookup functions that turn X11 keysyms and characters into Windows virtual-key
 * and scan codes. The first test walks the two constant tables themselves; the other four feed
 * fixed inputs to one function apiece and compare the whole result, so a wrong extended flag fails
 * just as a wrong key code does. No state passes between the tests and their order is free. The
 * rows also record what is refused, as None, an empty optional or an unchanged character,
 * depending on the function.
 */
#include <gtest/gtest.h>

#include <set>

#include "sv-input/keys.hpp"

namespace sv::input {
namespace {

using mapping::Character;
using mapping::ModifierKey;
using mapping::None;
using mapping::RepeatingKey;

// One set serves both loops, so a keysym present in both tables fails in the second loop, under
// the name of the later entry.
TEST(KeyTables, KeysymsAreUniqueAcrossBothTables) {
    std::set<std::uint32_t> seen;
    for (const auto& e : MODIFIER_TABLE) EXPECT_TRUE(seen.insert(e.keysym).second) << e.name;
    for (const auto& e : KEYSYM_TABLE) EXPECT_TRUE(seen.insert(e.keysym).second) << e.name;
    // The total is pinned as well: an entry added to or removed from either table needs this
    // number changed with it.
    EXPECT_EQ(seen.size(), 109u);
}

// The text in `what` is printed only on failure; it is what tells one row from another, since a
// single expectation serves them all.
struct MappingCase {
    const char* what;
    std::uint32_t keysym;
    CommandKeyMode mode;
    KeyMapping expected;
};

// Unicode keysyms carry the code point above 0x01000000. So 0x01000041 leaves 0x41 and becomes
// Character 'A', while 0x0100000D leaves 0x0D and must come out as the Return key, not as a
// character. 0x01110000 leaves 0x110000, one past the last code point, and maps to None. The mode
// alters the Super rows, but Meta_L is left Ctrl under both modes.
TEST(KeysymToKey, RulesInOrder) {
    constexpr auto win = CommandKeyMode::Automatic;
    constexpr auto ctrl = CommandKeyMode::AlwaysCtrl;
    const MappingCase cases[] = {
        {"Super_L, mode win: left Windows", 0xFFEB, win, ModifierKey{0x5B, 0x5B, true}},
        {"Super_L, mode ctrl: left Ctrl", 0xFFEB, ctrl, ModifierKey{0xA2, 0x1D, false}},
        {"Super_R, mode win: right Windows", 0xFFEC, win, ModifierKey{0x5C, 0x5C, true}},
        {"Super_R, mode ctrl: right Ctrl, extended", 0xFFEC, ctrl, ModifierKey{0xA3, 0x1D, true}},
        {"Meta_L, mode win: left Ctrl", 0xFFE7, win, ModifierKey{0xA2, 0x1D, false}},
        {"Meta_L, mode ctrl: left Ctrl", 0xFFE7, ctrl, ModifierKey{0xA2, 0x1D, false}},
        {"Meta_R: right Ctrl", 0xFFE8, win, ModifierKey{0xA3, 0x1D, true}},
        {"Control_L not extended", 0xFFE3, win, ModifierKey{0xA2, 0x1D, false}},
        {"Control_R extended", 0xFFE4, win, ModifierKey{0xA3, 0x1D, true}},
        {"Alt_L not extended", 0xFFE9, win, ModifierKey{0xA4, 0x38, false}},
        {"Alt_R extended", 0xFFEA, win, ModifierKey{0xA5, 0x38, true}},
        {"ISO_Level3_Shift is Alt_R", 0xFE03, win, ModifierKey{0xA5, 0x38, true}},
        {"Mode_switch is Alt_R", 0xFF7E, win, ModifierKey{0xA5, 0x38, true}},
        {"Left repeats, extended", 0xFF51, win, RepeatingKey{0x25, 0x4B, true}},
        {"KP_Left is Left without the extended flag", 0xFF96, win, RepeatingKey{0x25, 0x4B, false}},
        {"Break", 0xFF6B, win, RepeatingKey{0x13, 0x46, true}},
        {"Pause", 0xFF13, win, RepeatingKey{0x13, 0x45, false}},
        {"F24", 0xFFD5, win, RepeatingKey{0x87, 0x76, false}},
        {"KP_9", 0xFFB9, win, RepeatingKey{0x69, 0x49, false}},
        {"XF86AudioPause is Play/Pause", 0x1008FF31, win, RepeatingKey{0xB3, 0x22, true}},
        {"space", 0x20, win, RepeatingKey{0x20, 0x39, false}},
        {"U+000D is Return", 0x0100000D, win, RepeatingKey{0x0D, 0x1C, false}},
        {"U+000A is Return", 0x0100000A, win, RepeatingKey{0x0D, 0x1C, false}},
        {"U+007F is BackSpace", 0x0100007F, win, RepeatingKey{0x08, 0x0E, false}},
        {"U+0020 is space", 0x01000020, win, RepeatingKey{0x20, 0x39, false}},
        {"Unicode keysym 'A'", 0x01000041, win, Character{'A'}},
        {"Latin-1 e acute", 0xE9, win, Character{0xE9}},
        {"emoji", 0x0101F600, win, Character{0x1F600}},
        {"DEL keysym", 0x7F, win, None{}},
        {"C0 control keysym", 0x1F, win, None{}},
        {"surrogate", 0x0100D800, win, None{}},
        {"beyond Unicode", 0x01110000, win, None{}},
        {"C1 control as Unicode keysym", 0x01000085, win, None{}},
        {"Hyper_L", 0xFFED, win, None{}},
        {"Shift_Lock", 0xFFE6, win, None{}},
    };
    for (const auto& c : cases) EXPECT_EQ(keysym_to_key(c.keysym, c.mode), c.expected) << c.what;
}

// Covers both sides of the range edges: 0x7E passes and 0x7F does not, 0xFF passes and 0x100 does
// not. 0x20 gives no character here although keysym_to_key maps it, because there it is a key. The
// upper Unicode limit is inclusive: 0x0110FFFF gives 0x10FFFF.
TEST(KeysymToChar, Ranges) {
    const std::pair<std::uint32_t, std::optional<std::uint32_t>> cases[] = {
        {0x21, 0x21},
        {0x7E, 0x7E},
        {0x7F, std::nullopt},
        {0xA0, 0xA0},
        {0xFF, 0xFF},
        {0x100, std::nullopt},
        {0x20, std::nullopt},
        {0x01000041, 'A'},
        {0x0110FFFF, 0x10FFFF},
        {0x0100009F, std::nullopt},
        {0x0100DFFF, std::nullopt},
        {0x01000000, std::nullopt},
    };
    for (const auto& [keysym, expected] : cases) EXPECT_EQ(keysym_to_char(keysym), expected) << std::hex << keysym;
}

// The pair names the physical key and says nothing of Shift: '/' and '?' both give 0xBF with scan
// code 0x35, so the shift state has to come from elsewhere. Characters without a US key, and
// control characters such as newline, give an empty optional.
TEST(AsciiToVkScan, UsLayout) {
    using Key = std::pair<std::uint16_t, std::uint16_t>;
    const std::pair<std::uint32_t, std::optional<Key>> cases[] = {
        {'a', Key{0x41, 0x1E}}, {'A', Key{0x41, 0x1E}}, {'z', Key{0x5A, 0x2C}}, {'/', Key{0xBF, 0x35}},
        {'?', Key{0xBF, 0x35}}, {'0', Key{0x30, 0x0B}}, {')', Key{0x30, 0x0B}}, {'1', Key{0x31, 0x02}},
        {'9', Key{0x39, 0x0A}}, {'@', Key{0x32, 0x03}}, {'~', Key{0xC0, 0x29}}, {'"', Key{0xDE, 0x28}},
        {' ', Key{0x20, 0x39}}, {0xE9, std::nullopt},   {0x7F, std::nullopt},   {'\n', std::nullopt},
    };
    for (const auto& [ch, expected] : cases) EXPECT_EQ(ascii_to_vk_scan(ch), expected) << std::hex << ch;
}

// In Latin-1 the step is 0x20, as from 0xC0 to 0xE0, but 0xD7 (the multiplication sign) lies
// inside the capital range and has to stay as it is. A character without a single-character lower
// case is returned unchanged, never as an error.
TEST(LowerCaseForKey, LatinRangeAndGeneratedTable) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {'A', 'a'},       {'z', 'z'},         {0xC0, 0xE0},     {0xDE, 0xFE},
        {0xD7, 0xD7},     {0xDF, 0xDF},       {0x0391, 0x03B1},  // Greek Alpha
        {0x0410, 0x0430},                                        // Cyrillic A
        {0x1E9E, 0xDF},                                          // capital sharp s
        {0x0130, 0x0130},                                        // dotted I: its full lower case is two characters
        {0x03B1, 0x03B1}, {0x1F600, 0x1F600},
    };
    for (const auto& [ch, expected] : cases) EXPECT_EQ(lower_case_for_key(ch), expected) << std::hex << ch;
}

}  // namespace
}  // namespace sv::input
