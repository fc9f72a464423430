// The files the host program keeps and rewrites itself: its log, settings and store in the
// data folder, and files the user chose to send. POSIX calls on Linux; CreateFileW,
// ReadFile, WriteFile, FlushFileBuffers, CreateDirectoryW and
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) on Windows.
//
// Privacy: a file or folder made "owner only" is the user's alone: mode 0600 / 0700 on Linux;
// on Windows a DACL protected from inheritance that gives full control to the current user,
// SYSTEM and the Administrators only (a folder's entries pass on to what is made in it). A
// volume that keeps no permissions (FAT32, exFAT, some network shares:
// GetVolumeInformationByHandleW without FILE_PERSISTENT_ACLS), or a file whose permissions the
// system will not let the user set, still takes the file: it is written as it is, and the open
// says that it could not be made private.
#pragma once

#include <cstdint>
#include "sv-platform/expected.hpp"
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace sv::platform {

// What an owner-only open or make_file_private made of a file.
enum class Privacy : std::uint8_t {
    NotAsked,     // opened without owner_only
    Private,      // the user's alone
    NotPossible,  // the volume keeps no permissions or the system refused them: left as it is
};

struct LocalFileFacts {
    std::uint64_t size = 0;
    bool regular = false;  // a plain file (not a folder, device or pipe)
};

// An open file, closed on destruction.
class LocalFile {
public:
    enum class Write : std::uint8_t {
        Truncate,  // created or emptied; a link planted at the path is refused, not followed
        Append,    // created or opened, every write at the end
    };

    LocalFile() = default;
    LocalFile(LocalFile&& other) noexcept
        : handle_(std::exchange(other.handle_, -1)), privacy_(std::exchange(other.privacy_, Privacy::NotAsked)) {}
    LocalFile& operator=(LocalFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, -1);
            privacy_ = std::exchange(other.privacy_, Privacy::NotAsked);
        }
        return *this;
    }
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    ~LocalFile() { close(); }

    // For reading; never hangs on a named pipe chosen by mistake.
    static sv::expected<LocalFile, std::error_code> open_for_reading(const std::filesystem::path& path);
    // Owner only: the file is made private (see above) whether it is made here or existed
    // before, with either way of writing; where that is not possible it is opened all the same
    // and privacy() says so.
    static sv::expected<LocalFile, std::error_code> open_for_writing(const std::filesystem::path& path, Write how,
                                                                     bool owner_only);

    bool is_open() const noexcept { return handle_ != -1; }
    Privacy privacy() const noexcept { return privacy_; }
    sv::expected<LocalFileFacts, std::error_code> facts() const;
    // Up to buffer.size() bytes from the current position; 0 at the end.
    sv::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) const;
    // Up to buffer.size() bytes at `offset`, leaving no position behind that matters.
    sv::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
    std::error_code write_all(std::span<const std::uint8_t> bytes) const;
    std::error_code flush_to_disk() const;
    std::error_code close() noexcept;

private:
    std::intptr_t handle_ = -1;
    Privacy privacy_ = Privacy::NotAsked;
};

// Makes a file that exists the user's alone, as an owner-only open would; a link is not
// followed (it is refused: ELOOP, ERROR_CANT_ACCESS_FILE). An error when it cannot be opened
// (is_not_found: there is none).
sv::expected<Privacy, std::error_code> make_file_private(const std::filesystem::path& path);

// Whether others than the user may read or write in the folder itself: group or other bits of
// its mode on Linux; on Windows no DACL, or an entry that allows reading or writing to anyone
// but the user, SYSTEM and the Administrators. False where the system cannot tell, and on a
// volume that keeps no permissions.
bool folder_open_to_others(const std::filesystem::path& folder);

// One folder (its parent must exist); an existing one gives an error that is_already_exists
// recognises, and keeps what it had. Owner only: mode 0700 on Linux, the private DACL on
// Windows.
std::error_code create_folder(const std::filesystem::path& folder, bool owner_only);
// Moves `from` over `to`, replacing it, in one step; written through to the disk on Windows,
// where a reader that holds `to` for a moment (an antivirus, a backup) is waited out for about
// 200 ms before its sharing violation or access denied is the error.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The system's error for "this is not a folder" (ENOTDIR, ERROR_DIRECTORY).
std::error_code not_a_folder_error() noexcept;

// Nothing at the path, or a folder on the way that is not one.
bool is_not_found(const std::error_code& error) noexcept;
bool is_already_exists(const std::error_code& error) noexcept;
// The system's message for a file error.
std::string file_error_text(const std::error_code& error);

}  // namespace sv::platform
