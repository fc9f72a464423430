// GetFileAttributesW (with FindFirstFileW for a reparse point's tag) and GetDiskFreeSpaceExW.
#include "sv-platform/disk.hpp"

#include "long_path.hpp"
#include "win32_text.hpp"

namespace sv::platform {

std::optional<FileAttributes> file_attributes(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    const std::wstring wide = win32::long_path(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    // A missing path and one the user may not query end alike here: the caller gets nullopt
    // without the error code.
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    FileAttributes out;
    out.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The attribute bit says only that a reparse point is there, not which kind; the tag comes
    // from the find data. If the find fails, the result is still returned, with reparse_tag as it
    // was constructed.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        WIN32_FIND_DATAW found{};
        const HANDLE find = ::FindFirstFileW(wide.c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            ::FindClose(find);
            out.reparse_tag = found.dwReserved0;  // the reparse tag, for a reparse point
        }
    }
    return out;
}

std::optional<std::uint64_t> disk_free_bytes_available(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    ULARGE_INTEGER available{};
    // The first count is what the calling user may still use, so under a disk quota it can be
    // below the volume's free space.
    if (!::GetDiskFreeSpaceExW(win32::long_folder_path(path).c_str(), &available, nullptr, nullptr))
        return std::nullopt;
    return available.QuadPart;
}

}  // namespace sv::platform
