// The form of a path that the wide file calls take beyond MAX_PATH (260 characters) without
// the system's long-path opt-in: absolute, with the prefix "\\?\" ("\\?\UNC\" for a share).
// Redirected and synced folders are often long, and a received file's cleaned name may be
// 200 characters, so every file call of the ports goes through it.
#pragma once

#include <filesystem>
#include <string>

namespace sv::platform::win32 {

// GetFullPathNameW makes the path absolute (relative parts against the current folder and
// drive, forward slashes as backslashes, "." and ".." resolved); a drive path then gets
// "\\?\" and a share "\\server\share\..." becomes "\\?\UNC\server\share\...". A path already
// in the prefixed form, and a device path ("\\.\"), are given unchanged; so is a path that
// GetFullPathNameW refuses (the call then fails on it as it would have). Empty stays empty.
std::wstring long_path(const std::filesystem::path& path);

// The long form of a folder, ending in a backslash: the form GetDiskFreeSpaceExW needs for a
// share's root, and the one a search pattern is joined onto. Empty stays empty.
std::wstring long_folder_path(const std::filesystem::path& folder);

}  // namespace sv::platform::win32
