// Unicode helpers shared by every layer that cleans texts: lossy UTF-8 decoding (each
// maximal ill-formed subpart becomes one U+FFFD, as the WHATWG decoder does), UTF-8
// encoding and the White_Space property.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sv::proto {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Reads one code point at `i`, advancing `i` (at least one byte); ill-formed input gives
// U+FFFD and skips the maximal ill-formed prefix.
char32_t next_code_point(std::string_view s, std::size_t& i);
std::u32string decode_utf8_lossy(std::string_view text);
// Surrogates and values above U+10FFFF are written as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);
std::string encode_utf8(std::u32string_view code_points);
// The number of bytes append_utf8 writes for a code point.
std::size_t utf8_length(char32_t code_point) noexcept;
// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

}  // namespace sv::proto
