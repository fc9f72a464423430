/*
 * Converts between UTF-8 and UTF-16 and checks, repairs and trims UTF-8. All reading of UTF-8 is
 * left to the protocol library, so the host's texts follow the same replacement rule as the
 * protocol's. The loops over next_code_point have no step of their own, because that call moves
 * the index past what it read.
 */
#include "text_utf.hpp"

#include <cstdint>

#include "sv-proto/bytes.hpp"

namespace sorvala {
namespace {

using sv::proto::next_code_point;
constexpr char32_t REPLACEMENT = sv::proto::REPLACEMENT_CHARACTER;

}  // namespace

std::string utf16_to_utf8_lossy(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // U+1F600.
                const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                    (static_cast<char32_t>(text[i + 1]) - 0xDC00);
                append_utf8(out, cp);
                ++i;
            } else {
                append_utf8(out, REPLACEMENT);
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            // A low half reached here has no high half before it, since a complete pair is
            // consumed above in one turn.
            append_utf8(out, REPLACEMENT);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::u16string utf8_to_utf16_lossy(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = next_code_point(text, i);
        if (c >= 0x10000) {
            // The reverse split: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower
            // ten bits 0x200 give DE00.
            const char32_t v = c - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// The protocol's lossy reading already follows the same maximal-subpart rule.
std::string sanitize_utf8(std::string_view text) {
    return sv::proto::read_lossy_string({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        // A genuine U+FFFD is three bytes EF BF BD; a replacement for bad input is not.
        if (c == REPLACEMENT && text.substr(start, i - start) != "\xEF\xBF\xBD") return false;
    }
    return true;
}

std::string trim_unicode_white_space(std::string_view text) {
    const std::u32string cps = decode_utf8_lossy(text);
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && is_unicode_white_space(cps[begin])) ++begin;
    while (end > begin && is_unicode_white_space(cps[end - 1])) --end;
    // Encoded again from code points, so ill-formed input comes out as U+FFFD; a text of white
    // space alone gives an empty string.
    return encode_utf8(std::u32string_view(cps).substr(begin, end - begin));
}

}  // namespace sorvala
