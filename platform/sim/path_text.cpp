// A Linux path is the bytes the file calls take, and the program's texts are UTF-8: the
// library's char8_t forms copy them one for one, in both directions.
#include "sv-platform/path_text.hpp"

namespace sv::platform {

std::filesystem::path utf8_to_path(std::string_view utf8) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace sv::platform
