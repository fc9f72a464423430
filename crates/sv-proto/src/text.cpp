/*
 * Converts between UTF-8 and code points without ever failing. Decoding goes through
 * next_code_point, which moves an index through the input and substitutes a replacement for
 * ill-formed bytes; encoding goes through append_utf8, which substitutes the same character for
 * values UTF-8 cannot carry. utf8_length follows the same rules as append_utf8, so the two must
 * change together.
 */
#include "sv-proto/text.hpp"

#include <cstdint>

namespace sv::proto {

namespace {
constexpr char32_t REPLACEMENT = REPLACEMENT_CHARACTER;
}  // namespace

// Reads one code point at `i`, advancing `i`; ill-formed input yields U+FFFD and skips the
// maximal ill-formed prefix (at least one byte), as the WHATWG decoder does.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // Requires i < s.size(); the byte is read without a check.
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lower = 0xA0;
        if (b0 == 0xED) upper = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lower = 0x90;
        if (b0 == 0xF4) upper = 0x8F;
    } else {
        ++i;
        return REPLACEMENT;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        if (j >= s.size()) {
            // The byte that broke the sequence is not consumed, so the next call starts on it.
            // Since j is at least i + 1, a loop over the text makes progress.
            i = j;
            return REPLACEMENT;
        }
        const auto b = static_cast<std::uint8_t>(s[j]);
        if (b < lower || b > upper) {
            i = j;
            return REPLACEMENT;
        }
        // The narrowed range applies to the first continuation byte only. For E2 82 AC, cp goes
        // from 2 to 0x82 to 0x20AC.
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    i = j;
    return cp;
}

std::u32string decode_utf8_lossy(std::string_view text) {
    std::u32string out;
    // An upper bound, as a code point uses up at least one byte.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) out.push_back(next_code_point(text, i));
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    // Surrogates and values above U+10FFFF have no valid UTF-8 form. Replacing them first keeps
    // the output well-formed and the lead byte within range.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) append_utf8(out, c);
    return out;
}

std::size_t utf8_length(char32_t c) noexcept {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT;
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

bool is_unicode_white_space(char32_t c) noexcept {
    // The set is fixed and independent of locale. The zero width space U+200B lies just past the
    // 0x2000 to 0x200A range and does not count.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace sv::proto
