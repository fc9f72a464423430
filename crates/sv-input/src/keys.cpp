/*
 * Resolves X11 keysyms to what has to be pressed on Windows, a virtual key with its scan code and
 * extended flag or a plain character. keysym_to_key tries the modifier table, then the Super and
 * Meta keys, then turns control characters into named keys, then searches the table of named keys,
 * and at last lets keysym_to_char read the keysym as text. The first step that matches decides
 * whether the caller gets a modifier, a repeating key or a character. ascii_to_vk_scan is a
 * separate path from a character to its key on a US keyboard. The tables are constant, so the
 * functions share no changing state.
 */
#include "sv-input/keys.hpp"

#include <algorithm>

namespace sv::input {

// Columns are name, keysym, virtual key, scan code, extended. A match here becomes a ModifierKey
// rather than a RepeatingKey. Left and right Ctrl share scan 0x1D and differ in virtual key and
// extended flag. Alt_R, ISO_Level3_Shift and Mode_switch all press the right Alt, 0xA5. Super and
// Meta are absent because keysym_to_key handles them itself.
const std::array<KeysymEntry, 9> MODIFIER_TABLE{{
    {"Shift_L", 0xFFE1, 0xA0, 0x2A, false},
    {"Shift_R", 0xFFE2, 0xA1, 0x36, false},
    {"Control_L", 0xFFE3, 0xA2, 0x1D, false},
    {"Control_R", 0xFFE4, 0xA3, 0x1D, true},
    {"Caps_Lock", 0xFFE5, 0x14, 0x3A, false},
    {"Alt_L", 0xFFE9, 0xA4, 0x38, false},
    {"Alt_R", 0xFFEA, 0xA5, 0x38, true},
    {"ISO_Level3_Shift", 0xFE03, 0xA5, 0x38, true},
    {"Mode_switch", 0xFF7E, 0xA5, 0x38, true},
}};

// Same columns as the modifier table. The declared size has to equal the number of rows: a larger
// one would leave zero-filled rows that match keysym 0, a smaller one does not compile. Cursor
// keys and their keypad twins share both codes and differ in the extended flag: Left and KP_Left
// are both 0x25 with scan 0x4B, and Left alone is extended. The rows are not sorted by keysym, so
// a binary search would miss some.
const std::array<KeysymEntry, 100> KEYSYM_TABLE{{
    {"BackSpace", 0xFF08, 0x08, 0x0E, false},
    {"Tab", 0xFF09, 0x09, 0x0F, false},
    {"ISO_Left_Tab", 0xFE20, 0x09, 0x0F, false},
    {"Clear", 0xFF0B, 0x0C, 0x4C, false},
    {"Return", 0xFF0D, 0x0D, 0x1C, false},
    {"Pause", 0xFF13, 0x13, 0x45, false},
    {"Scroll_Lock", 0xFF14, 0x91, 0x46, false},
    {"Sys_Req", 0xFF15, 0x2C, 0x37, true},
    {"Escape", 0xFF1B, 0x1B, 0x01, false},
    {"Home", 0xFF50, 0x24, 0x47, true},
    {"Left", 0xFF51, 0x25, 0x4B, true},
    {"Up", 0xFF52, 0x26, 0x48, true},
    {"Right", 0xFF53, 0x27, 0x4D, true},
    {"Down", 0xFF54, 0x28, 0x50, true},
    {"Prior", 0xFF55, 0x21, 0x49, true},
    {"Next", 0xFF56, 0x22, 0x51, true},
    {"End", 0xFF57, 0x23, 0x4F, true},
    {"Begin", 0xFF58, 0x0C, 0x4C, false},
    {"Select", 0xFF60, 0x29, 0x00, false},
    {"Print", 0xFF61, 0x2C, 0x37, true},
    {"Execute", 0xFF62, 0x2B, 0x00, false},
    {"Insert", 0xFF63, 0x2D, 0x52, true},
    {"Menu", 0xFF67, 0x5D, 0x5D, true},
    {"Help", 0xFF6A, 0x2F, 0x00, false},
    {"Break", 0xFF6B, 0x13, 0x46, true},
    {"Num_Lock", 0xFF7F, 0x90, 0x45, true},
    {"Delete", 0xFFFF, 0x2E, 0x53, true},
    {"space", 0x0020, 0x20, 0x39, false},
    {"KP_Space", 0xFF80, 0x20, 0x39, false},
    {"KP_Tab", 0xFF89, 0x09, 0x0F, false},
    {"KP_Enter", 0xFF8D, 0x0D, 0x1C, true},
    {"KP_Home", 0xFF95, 0x24, 0x47, false},
    {"KP_Left", 0xFF96, 0x25, 0x4B, false},
    {"KP_Up", 0xFF97, 0x26, 0x48, false},
    {"KP_Right", 0xFF98, 0x27, 0x4D, false},
    {"KP_Down", 0xFF99, 0x28, 0x50, false},
    {"KP_Prior", 0xFF9A, 0x21, 0x49, false},
    {"KP_Next", 0xFF9B, 0x22, 0x51, false},
    {"KP_End", 0xFF9C, 0x23, 0x4F, false},
    {"KP_Begin", 0xFF9D, 0x0C, 0x4C, false},
    {"KP_Insert", 0xFF9E, 0x2D, 0x52, false},
    {"KP_Delete", 0xFF9F, 0x2E, 0x53, false},
    {"KP_Multiply", 0xFFAA, 0x6A, 0x37, false},
    {"KP_Add", 0xFFAB, 0x6B, 0x4E, false},
    {"KP_Separator", 0xFFAC, 0x6C, 0x53, false},
    {"KP_Subtract", 0xFFAD, 0x6D, 0x4A, false},
    {"KP_Decimal", 0xFFAE, 0x6E, 0x53, false},
    {"KP_Divide", 0xFFAF, 0x6F, 0x35, true},
    {"KP_0", 0xFFB0, 0x60, 0x52, false},
    {"KP_1", 0xFFB1, 0x61, 0x4F, false},
    {"KP_2", 0xFFB2, 0x62, 0x50, false},
    {"KP_3", 0xFFB3, 0x63, 0x51, false},
    {"KP_4", 0xFFB4, 0x64, 0x4B, false},
    {"KP_5", 0xFFB5, 0x65, 0x4C, false},
    {"KP_6", 0xFFB6, 0x66, 0x4D, false},
    {"KP_7", 0xFFB7, 0x67, 0x47, false},
    {"KP_8", 0xFFB8, 0x68, 0x48, false},
    {"KP_9", 0xFFB9, 0x69, 0x49, false},
    {"F1", 0xFFBE, 0x70, 0x3B, false},
    {"F2", 0xFFBF, 0x71, 0x3C, false},
    {"F3", 0xFFC0, 0x72, 0x3D, false},
    {"F4", 0xFFC1, 0x73, 0x3E, false},
    {"F5", 0xFFC2, 0x74, 0x3F, false},
    {"F6", 0xFFC3, 0x75, 0x40, false},
    {"F7", 0xFFC4, 0x76, 0x41, false},
    {"F8", 0xFFC5, 0x77, 0x42, false},
    {"F9", 0xFFC6, 0x78, 0x43, false},
    {"F10", 0xFFC7, 0x79, 0x44, false},
    {"F11", 0xFFC8, 0x7A, 0x57, false},
    {"F12", 0xFFC9, 0x7B, 0x58, false},
    {"F13", 0xFFCA, 0x7C, 0x64, false},
    {"F14", 0xFFCB, 0x7D, 0x65, false},
    {"F15", 0xFFCC, 0x7E, 0x66, false},
    {"F16", 0xFFCD, 0x7F, 0x67, false},
    {"F17", 0xFFCE, 0x80, 0x68, false},
    {"F18", 0xFFCF, 0x81, 0x69, false},
    {"F19", 0xFFD0, 0x82, 0x6A, false},
    {"F20", 0xFFD1, 0x83, 0x6B, false},
    {"F21", 0xFFD2, 0x84, 0x6C, false},
    {"F22", 0xFFD3, 0x85, 0x6D, false},
    {"F23", 0xFFD4, 0x86, 0x6E, false},
    {"F24", 0xFFD5, 0x87, 0x76, false},
    {"XF86Standby", 0x1008FF10, 0x5F, 0x00, false},
    {"XF86AudioLowerVolume", 0x1008FF11, 0xAE, 0x2E, true},
    {"XF86AudioMute", 0x1008FF12, 0xAD, 0x20, true},
    {"XF86AudioRaiseVolume", 0x1008FF13, 0xAF, 0x30, true},
    {"XF86AudioPlay", 0x1008FF14, 0xB3, 0x22, true},
    {"XF86AudioStop", 0x1008FF15, 0xB2, 0x24, true},
    {"XF86AudioPrev", 0x1008FF16, 0xB1, 0x10, true},
    {"XF86AudioNext", 0x1008FF17, 0xB0, 0x19, true},
    {"XF86HomePage", 0x1008FF18, 0xAC, 0x32, true},
    {"XF86Mail", 0x1008FF19, 0xB4, 0x6C, true},
    {"XF86Search", 0x1008FF1B, 0xAA, 0x65, true},
    {"XF86Calculator", 0x1008FF1D, 0xB7, 0x21, true},
    {"XF86Back", 0x1008FF26, 0xA6, 0x6A, true},
    {"XF86Forward", 0x1008FF27, 0xA7, 0x69, true},
    {"XF86Stop", 0x1008FF28, 0xA9, 0x68, true},
    {"XF86Refresh", 0x1008FF29, 0xA8, 0x67, true},
    {"XF86Favorites", 0x1008FF30, 0xAB, 0x66, true},
    {"XF86AudioPause", 0x1008FF31, 0xB3, 0x22, true},
}};

namespace {

// Works for both tables because the size is deduced. The result points into a table that lives as
// long as the program, so callers may keep it; null means no row has this keysym.
template <std::size_t N>
const KeysymEntry* find_entry(const std::array<KeysymEntry, N>& table, std::uint32_t keysym) {
    const auto it = std::find_if(table.begin(), table.end(), [&](const KeysymEntry& e) { return e.keysym == keysym; });
    return it == table.end() ? nullptr : &*it;
}

// The right Ctrl needs the extended flag, since its scan code is that of the left one.
constexpr mapping::ModifierKey LEFT_CTRL{0xA2, 0x1D, false};
constexpr mapping::ModifierKey RIGHT_CTRL{0xA3, 0x1D, true};
// Both Windows keys are extended keys and, unlike Ctrl, have a scan code each.
constexpr mapping::ModifierKey LEFT_WIN{0x5B, 0x5B, true};
constexpr mapping::ModifierKey RIGHT_WIN{0x5C, 0x5C, true};

// Unicode keysyms of control characters and the named key they stand for.
constexpr std::pair<std::uint32_t, std::uint32_t> CONTROL_KEYSYMS[] = {
    {0x01000008, 0xFF08}, {0x0100007F, 0xFF08}, {0x01000009, 0xFF09}, {0x0100000A, 0xFF0D},
    {0x0100000D, 0xFF0D}, {0x0100001B, 0xFF1B}, {0x01000020, 0x0020},
};

}  // namespace

// The mode matters for the two Super keysyms and nothing else: 0xFFEB gives the left Ctrl {0xA2,
// 0x1D, false} under AlwaysCtrl and the left Windows key {0x5B, 0x5B, true} otherwise. A keysym
// without meaning here, such as 0xFFED, ends as None.
KeyMapping keysym_to_key(std::uint32_t keysym, CommandKeyMode mode) {
    if (const KeysymEntry* e = find_entry(MODIFIER_TABLE, keysym))
        return mapping::ModifierKey{e->vk, e->scan, e->extended};
    const bool ctrl = mode == CommandKeyMode::AlwaysCtrl;
    switch (keysym) {
        case 0xFFEB:
            return ctrl ? LEFT_CTRL : LEFT_WIN;  // Super_L
        case 0xFFEC:
            return ctrl ? RIGHT_CTRL : RIGHT_WIN;  // Super_R
        // Meta is Ctrl in either mode.
        case 0xFFE7:
            return LEFT_CTRL;  // Meta_L
        case 0xFFE8:
            return RIGHT_CTRL;  // Meta_R
        default:
            break;
    }
    // Has to run before the table search, because keysym_to_char refuses control characters:
    // 0x0100000A becomes 0xFF0D and is then found as Return. Going on after a match does no harm,
    // as the replacements lie below 0x01000000 and so cannot match a later row.
    for (const auto& [unicode, named] : CONTROL_KEYSYMS) {
        if (keysym == unicode) keysym = named;
    }
    // Space is found here in both of its forms, 0x20 and 0x01000020, so it is held and repeated as
    // a key and does not become a Character.
    if (const KeysymEntry* e = find_entry(KEYSYM_TABLE, keysym))
        return mapping::RepeatingKey{e->vk, e->scan, e->extended};
    if (const auto ch = keysym_to_char(keysym)) return mapping::Character{*ch};
    return mapping::None{};
}

// Latin-1 keysyms equal their character code, and other characters are the code point plus
// 0x01000000. Keysyms outside these ranges, such as function keys, give nullopt.
std::optional<std::uint32_t> keysym_to_char(std::uint32_t keysym) {
    std::uint32_t ch = 0;
    if ((keysym >= 0x21 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
        ch = keysym;
    } else if (keysym >= 0x01000000 && keysym <= 0x0110FFFF) {
        // 0x0101F600 gives U+1F600. The upper bound 0x0110FFFF stands for U+10FFFF, the last code
        // point.
        ch = keysym - 0x01000000;
    } else {
        return std::nullopt;
    }
    // Checked after the subtraction because the Unicode form can carry what the direct ranges
    // exclude: 0x0100D800 would be half a surrogate pair, which is no character, and 0x01000085 a
    // control character.
    if ((ch >= 0xD800 && ch <= 0xDFFF) || ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) return std::nullopt;
    return ch;
}

namespace {

// Indexed by letter from 'a', in alphabetical order although scan codes follow the rows of the
// keyboard: 'c' is index 2, scan 0x2E.
constexpr std::uint8_t LETTER_SCANS[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                           0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                           0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

// One key and the two characters that select it; a row matches on either.
struct SymbolKey {
    char a;
    char b;
    std::uint16_t vk;
    std::uint16_t scan;
};

// The rows from '!' to '(' repeat one character because their keys' digits are computed before
// this table is searched. '0' is not computed, so it shares a row with ')'.
constexpr SymbolKey SYMBOL_KEYS[] = {
    {' ', ' ', 0x20, 0x39}, {'0', ')', 0x30, 0x0B},  {'!', '!', 0x31, 0x02}, {'@', '@', 0x32, 0x03},
    {'#', '#', 0x33, 0x04}, {'$', '$', 0x34, 0x05},  {'%', '%', 0x35, 0x06}, {'^', '^', 0x36, 0x07},
    {'&', '&', 0x37, 0x08}, {'*', '*', 0x38, 0x09},  {'(', '(', 0x39, 0x0A}, {'-', '_', 0xBD, 0x0C},
    {'=', '+', 0xBB, 0x0D}, {'[', '{', 0xDB, 0x1A},  {']', '}', 0xDD, 0x1B}, {'\\', '|', 0xDC, 0x2B},
    {';', ':', 0xBA, 0x27}, {'\'', '"', 0xDE, 0x28}, {'`', '~', 0xC0, 0x29}, {',', '<', 0xBC, 0x33},
    {'.', '>', 0xBE, 0x34}, {'/', '?', 0xBF, 0x35},
};

}  // namespace

// Names the key but not whether Shift is needed: '=' and '+' both give 0xBB with scan 0x0D.
// Characters that are not on a US keyboard give nullopt.
std::optional<std::pair<std::uint16_t, std::uint16_t>> ascii_to_vk_scan(std::uint32_t ch) {
    // Capitals share the key of the small letter: 'C' becomes 'c', then virtual key 0x43 and scan
    // 0x2E.
    if (ch >= 'A' && ch <= 'Z') ch += 0x20;
    if (ch >= 'a' && ch <= 'z')
        return std::pair<std::uint16_t, std::uint16_t>(0x41 + (ch - 'a'), LETTER_SCANS[ch - 'a']);
    // '5' gives 0x35 with scan 0x06. '0' cannot join in: its virtual key comes before that of '1',
    // but its scan code 0x0B comes after that of '9'.
    if (ch >= '1' && ch <= '9') return std::pair<std::uint16_t, std::uint16_t>(0x31 + (ch - '1'), 0x02 + (ch - '1'));
    for (const SymbolKey& k : SYMBOL_KEYS) {
        if (ch == static_cast<unsigned char>(k.a) || ch == static_cast<unsigned char>(k.b))
            return std::pair<std::uint16_t, std::uint16_t>(k.vk, k.scan);
    }
    return std::nullopt;
}

}  // namespace sv::input
