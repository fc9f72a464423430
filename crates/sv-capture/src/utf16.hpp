// UTF-16 from Windows to the UTF-8 used inside the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sv::capture {

// Picks one to four bytes by the size of the code point: U+20AC takes three, E2 82 AC. It does not
// check for surrogates or for values above U+10FFFF; utf16_to_utf8 passes neither.
inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// An unpaired surrogate makes it fail (strict) or becomes U+FFFD (lossy).
inline std::optional<std::string> utf16_to_utf8(std::u16string_view s, bool lossy) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const std::uint32_t c = s[i];
        // The bounds test comes before s[i + 1] is read, so a high surrogate at the very end falls
        // to the next branch. The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00u));
            // Steps over the low half, which would otherwise be met again as an unpaired
            // surrogate.
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (!lossy) return std::nullopt;
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

}  // namespace sv::capture
