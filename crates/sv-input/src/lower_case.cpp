/*
 * Finds the lower case of a character by arithmetic for ASCII and Latin-1 and by binary search in
 * a sorted table for the rest of the 16-bit range; other input comes back unchanged.
 */
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "sv-input/keys.hpp"

namespace sv::input {
namespace {

// (character, its lower case), sorted by character.
constexpr std::pair<std::uint16_t, std::uint16_t> LOWER_CASE[] = {
#include "lower_case_table.inc"
};

}  // namespace

std::uint32_t lower_case_for_key(std::uint32_t ch) {
    if (ch >= 'A' && ch <= 'Z') return ch + 0x20;
    // 0xC4 gives 0xE4. 0xD7 is the multiplication sign, which has no case.
    if (ch >= 0xC0 && ch <= 0xDE && ch != 0xD7) return ch + 0x20;
    if (ch <= 0xFF || ch > 0xFFFF) return ch;
    const auto it = std::lower_bound(std::begin(LOWER_CASE), std::end(LOWER_CASE), ch,
                                     [](const auto& entry, std::uint32_t c) { return entry.first < c; });
    // The search stops at the first entry not below ch, so a character missing from the table
    // lands on a neighbour and has to be told apart here.
    if (it != std::end(LOWER_CASE) && it->first == ch) return it->second;
    return ch;
}

}  // namespace sv::input
