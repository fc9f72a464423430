// A Windows path is UTF-16 (its native form, taken and given without the C++ library's
// narrow conversion); the program's texts are UTF-8.
#include "sv-platform/path_text.hpp"

#include "win32_text.hpp"

namespace sv::platform {

std::filesystem::path utf8_to_path(std::string_view utf8) { return std::filesystem::path(win32::widen(utf8)); }

std::string path_to_utf8(const std::filesystem::path& path) { return win32::narrow(path.native()); }

}  // namespace sv::platform
