// The attributes and the free space of the real file system; SORVALA_FREE_SPACE_FILE makes the
// free space a simulated volume's, whose figure a test moves (as another program filling the
// disk and giving the room back would).
#include "sv-platform/disk.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>

namespace sv::platform {

namespace {

// The figure in the file SORVALA_FREE_SPACE_FILE names (its first line, a count of bytes), read
// at every query; none when the variable is unset or the file holds no such figure.
std::optional<std::uint64_t> simulated_free_bytes() {
    const char* file = std::getenv("SORVALA_FREE_SPACE_FILE");
    if (file == nullptr || *file == '\0') return std::nullopt;
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), bytes);
    if (error != std::errc{} || end == line.data()) return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<FileAttributes> file_attributes(const std::filesystem::path& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileAttributes{S_ISDIR(st.st_mode), std::nullopt};
}

std::optional<std::uint64_t> disk_free_bytes_available(const std::filesystem::path& path) {
    struct statvfs vfs {};
    if (path.empty() || ::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    if (const auto simulated = simulated_free_bytes()) return simulated;
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    return static_cast<std::uint64_t>(vfs.f_bavail) * unit;
}

}  // namespace sv::platform
