// The client names keys by their X11 keysym; these tables and rules turn a keysym into a
// Windows virtual key with its set-1 scan code, or into a character to be typed. Pure and
// platform-free.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace sv::input {

struct KeysymEntry {
    std::string_view name;  // the X11 name, for reading the table
    std::uint32_t keysym = 0;
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;
    bool extended = false;
};

extern const std::array<KeysymEntry, 9> MODIFIER_TABLE;
extern const std::array<KeysymEntry, 100> KEYSYM_TABLE;

// What the client's Super and Meta keys become: 0 "win" (Super is the Windows key, Meta is
// Ctrl), 1 "ctrl" (both are Ctrl).
enum class CommandKeyMode : std::uint8_t { Automatic = 0, AlwaysCtrl = 1 };

namespace mapping {
// A key of the key table; it repeats while held.
struct RepeatingKey {
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;
    bool extended = false;
    friend bool operator==(const RepeatingKey&, const RepeatingKey&) = default;
};
// A modifier or command key; it never repeats.
struct ModifierKey {
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;
    bool extended = false;
    friend bool operator==(const ModifierKey&, const ModifierKey&) = default;
};
// A character to type (a Unicode scalar value).
struct Character {
    std::uint32_t ch = 0;
    friend bool operator==(const Character&, const Character&) = default;
};
// The keysym means nothing here.
struct None {
    friend bool operator==(const None&, const None&) = default;
};
}  // namespace mapping

using KeyMapping = std::variant<mapping::RepeatingKey, mapping::ModifierKey, mapping::Character, mapping::None>;

KeyMapping keysym_to_key(std::uint32_t keysym, CommandKeyMode mode);
std::optional<std::uint32_t> keysym_to_char(std::uint32_t keysym);
// The US-layout key of a character, without its shift state: (vk, scan).
std::optional<std::pair<std::uint16_t, std::uint16_t>> ascii_to_vk_scan(std::uint32_t ch);

// The character's lower case for finding its key: 'A'..'Z' and U+00C0..U+00DE (not U+00D7)
// by adding 0x20, above U+00FF by Unicode's lower-case mapping when that is one character
// (a table generated from the Unicode character database), otherwise unchanged.
std::uint32_t lower_case_for_key(std::uint32_t ch);

}  // namespace sv::input
