// The one crossing between the program's texts and its paths. Texts are UTF-8 everywhere
// inside; a path holds what the system's file calls take: bytes here, UTF-16 on Windows.
// Making a std::filesystem::path straight from a std::string, or reading one back with
// .string(), goes through the C++ library's narrow encoding, which on Windows is not UTF-8:
// every name beyond ASCII would be mangled. Every text that becomes a path, and every path
// that becomes a text, goes through these two instead.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sv::platform {

// UTF-8 text as a path. Here the bytes are taken unchanged; on Windows the text becomes
// UTF-16, each ill-formed UTF-8 sequence becoming U+FFFD.
std::filesystem::path utf8_to_path(std::string_view utf8);

// A path as UTF-8 text. Here the bytes come back unchanged (so a name that is not UTF-8
// stays what it is); on Windows the UTF-16 name becomes UTF-8, each unpaired surrogate
// becoming U+FFFD. Never throws.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace sv::platform
