// Small Unicode helpers shared by the program's text rules: lossy UTF-8 and UTF-16
// conversion (every ill-formed sequence or unpaired surrogate becomes U+FFFD) and the
// Unicode White_Space trimming that names and registry texts are cleaned with.
#pragma once

#include <string>
#include <string_view>

#include "sv-proto/text.hpp"

namespace sorvala {

// Decodes UTF-8 into code points; each ill-formed sequence becomes one U+FFFD.
using sv::proto::append_utf8;
using sv::proto::decode_utf8_lossy;
using sv::proto::encode_utf8;

// UTF-16 to UTF-8, each unpaired surrogate becoming U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);
// UTF-8 to UTF-16, each ill-formed UTF-8 sequence becoming U+FFFD.
std::u16string utf8_to_utf16_lossy(std::string_view text);

// Replaces every ill-formed sequence with U+FFFD; well-formed text comes back unchanged.
std::string sanitize_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property.
using sv::proto::is_unicode_white_space;
// The text without White_Space characters at both ends.
std::string trim_unicode_white_space(std::string_view text);

}  // namespace sorvala
