#include "sv-platform/disk.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace sv::platform {

std::optional<FileAttributes> file_attributes(const std::filesystem::path& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileAttributes{S_ISDIR(st.st_mode), std::nullopt};
}

std::optional<std::uint64_t> disk_free_bytes_available(const std::filesystem::path& path) {
    struct statvfs vfs {};
    if (path.empty() || ::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    return static_cast<std::uint64_t>(vfs.f_bavail) * unit;
}

}  // namespace sv::platform
