// File-system facts as Windows reports them: the attributes of a path (GetFileAttributesW
// and, for reparse points, the reparse tag) and the free space of a volume
// (GetDiskFreeSpaceExW).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace sv::platform {

// The name-surrogate bit of a reparse tag: the reparse point stands for another name
// (a symbolic link or a junction), not for data of its own.
inline constexpr std::uint32_t REPARSE_TAG_NAME_SURROGATE = 0x20000000;

struct FileAttributes {
    bool directory = false;
    // Set for a reparse point: its tag. Links are followed here, so only a reparse point
    // that is not a link (none exist on this system) keeps one.
    std::optional<std::uint32_t> reparse_tag;
};

// The attributes of what the path names, links followed; none when they cannot be read
// (the path does not exist, or a folder on the way cannot be searched).
std::optional<FileAttributes> file_attributes(const std::filesystem::path& path);

// The bytes free on the path's volume and available to the calling user (the first result
// of GetDiskFreeSpaceExW); none when the query fails.
std::optional<std::uint64_t> disk_free_bytes_available(const std::filesystem::path& path);

}  // namespace sv::platform
