#include "sv-transfer/names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "sv-proto/text.hpp"

namespace sv::transfer {

namespace {

using proto::append_utf8;
using proto::decode_utf8_lossy;
using proto::utf8_length;

bool is_white_space(char32_t c) { return proto::is_unicode_white_space(c); }

// Characters a stored name must not hold: separators, controls, the characters Windows
// refuses in names, and the bidirectional controls that can make "exe.pdf" look like
// "fdp.exe".
bool must_replace(char32_t c) {
    switch (c) {
        case '/':
        case '\\':
        case ':':
        case '<':
        case '>':
        case '"':
        case '|':
        case '?':
        case '*':
        case 0x061C:
        case 0x200E:
        case 0x200F:
            return true;
        default:
            break;
    }
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

char32_t ascii_upper(char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

bool equals_upper(std::u32string_view s, std::u32string_view upper) {
    if (s.size() != upper.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (ascii_upper(s[i]) != upper[i]) return false;
    return true;
}

// The device names that Windows opens instead of a file, whatever follows the first dot.
bool is_reserved(std::u32string_view name) {
    std::u32string_view stem = name.substr(0, std::min(name.find(U'.'), name.size()));
    // "NUL .txt" names the device as well: trailing blanks of the stem do not count.
    while (!stem.empty() && (stem.back() == U' ' || is_white_space(stem.back()))) stem.remove_suffix(1);
    for (const std::u32string_view device : {U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"})
        if (equals_upper(stem, device)) return true;
    if (stem.size() == 4 && (equals_upper(stem.substr(0, 3), U"COM") || equals_upper(stem.substr(0, 3), U"LPT"))) {
        const char32_t d = stem[3];
        return (d >= '0' && d <= '9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
    }
    return false;
}

void drop_trailing_dots_and_blanks(std::u32string& s) {
    while (!s.empty() && (s.back() == U'.' || is_white_space(s.back()))) s.pop_back();
}

std::size_t utf8_size(std::u32string_view s) {
    std::size_t n = 0;
    for (char32_t c : s) n += utf8_length(c);
    return n;
}

// The first characters of `s` that fit in `max_bytes`.
std::u32string_view prefix_within(std::u32string_view s, std::size_t max_bytes) {
    std::size_t bytes = 0, count = 0;
    while (count < s.size() && bytes + utf8_length(s[count]) <= max_bytes) bytes += utf8_length(s[count++]);
    return s.substr(0, count);
}

// An extension this short is kept whole when the name is cut.
constexpr std::size_t KEPT_EXTENSION_MAX_BYTES = 40;

// The name cut to FILE_NAME_MAX_BYTES at a character boundary, keeping a short extension,
// without trailing dots and white space.
void cut_to_bytes(std::u32string& s) {
    if (utf8_size(s) <= FILE_NAME_MAX_BYTES) return;
    const std::size_t dot = s.rfind(U'.');
    std::u32string_view extension;
    if (dot != std::u32string::npos && dot > 0) extension = std::u32string_view(s).substr(dot);
    if (utf8_size(extension) > KEPT_EXTENSION_MAX_BYTES) extension = {};
    std::u32string cut(prefix_within(std::u32string_view(s).substr(0, s.size() - extension.size()),
                                     FILE_NAME_MAX_BYTES - utf8_size(extension)));
    drop_trailing_dots_and_blanks(cut);
    cut += extension;
    s = std::move(cut);
}

// The part before the first dot is empty or white space alone: the name is only an
// extension (".txt"), which Windows hides or refuses.
bool stem_is_blank(std::u32string_view s) {
    for (char32_t c : s) {
        if (c == U'.') return true;
        if (!is_white_space(c)) return false;
    }
    return true;
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
    std::u32string s = decode_utf8_lossy(name);

    // The white space at the ends goes before anything is replaced: TAB, LF, CR and NEL are
    // white space there, not characters to keep as dashes.
    std::size_t first = 0;
    while (first < s.size() && is_white_space(s[first])) ++first;
    std::size_t last = s.size();
    while (last > first && is_white_space(s[last - 1])) --last;
    s = s.substr(first, last - first);

    for (char32_t& c : s)
        if (must_replace(c)) c = U'-';

    // No hidden name, and none that starts with white space, which the dots may have stood
    // before (". foo").
    first = 0;
    while (first < s.size() && s[first] == U'.') ++first;
    while (first < s.size() && is_white_space(s[first])) ++first;
    s.erase(0, first);

    if (s.size() > FILE_NAME_MAX_CHARS) s.resize(FILE_NAME_MAX_CHARS);
    drop_trailing_dots_and_blanks(s);
    // Each of the last steps can undo what another made sure of: the cut can leave only an
    // extension or a bare device name behind the blanks it drops, and each guard lengthens
    // the name. So the cut runs after each guard, and the guards after the cut. A name the
    // guards changed starts with "File" or '_', which no cut reaches and no guard matches.
    cut_to_bytes(s);
    if (!s.empty() && stem_is_blank(s)) {
        s.replace(0, std::min(s.find(U'.'), s.size()), U"File");
        cut_to_bytes(s);
    }
    if (!s.empty() && is_reserved(s)) {
        s.insert(s.begin(), U'_');
        cut_to_bytes(s);
    }
    if (s.empty()) return "File";

    std::string out;
    out.reserve(utf8_size(s));
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name.size() > FILE_NAME_MAX_BYTES || name.front() == '.') return false;
    const std::u32string s = decode_utf8_lossy(name);
    for (char32_t c : s)
        if (must_replace(c)) return false;
    // A U+FFFD that was in the name itself is fine; one made by decoding is not.
    std::string encoded;
    for (char32_t c : s) append_utf8(encoded, c);
    if (encoded != name) return false;
    if (s.back() == U'.' || is_white_space(s.back()) || is_white_space(s.front())) return false;
    return !stem_is_blank(s) && !is_reserved(s);
}

}  // namespace sv::transfer
