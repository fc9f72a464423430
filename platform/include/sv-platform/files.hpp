// Files as the host reads what the user sends and writes what it receives: open for
// reading (CreateFileW sharing everything, a link opened as itself), create a new file
// exclusively, read and write at an offset, the size and type of an open file
// (GetFileInformationByHandleEx), flush (FlushFileBuffers), move without replacing and written
// through to the disk (MoveFileExW with MOVEFILE_WRITE_THROUGH, without
// MOVEFILE_REPLACE_EXISTING), flush a folder's entries, delete, create folders, list a folder.
//
// Every failure carries the system's code and its text ("{message} (0x{code:08X})"); a
// move onto an existing name is told apart as `already_exists`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sv-platform/disk.hpp"
#include "sv-platform/expected.hpp"

namespace sv::platform {

struct FileError {
    std::uint32_t code = 0;  // errno here, the Win32 error code on Windows
    std::string text;
    bool already_exists = false;  // the destination of a create or move exists
    bool not_found = false;
};

template <class T>
using FileResult = sv::expected<T, FileError>;

// An open file; closed when destroyed.
class File {
public:
    File() = default;
    explicit File(std::intptr_t native) noexcept : native_(native) {}
    File(File&& other) noexcept : native_(std::exchange(other.native_, INVALID)) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            close();
            native_ = std::exchange(other.native_, INVALID);
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    bool is_open() const noexcept { return native_ != INVALID; }
    std::intptr_t native() const noexcept { return native_; }
    void close() noexcept;

    static constexpr std::intptr_t INVALID = -1;

private:
    std::intptr_t native_ = INVALID;
};

// The tag of a symbolic link, a name surrogate (REPARSE_TAG_NAME_SURROGATE of disk.hpp).
inline constexpr std::uint32_t REPARSE_TAG_SYMLINK = 0xA000000C;

struct OpenFileFacts {
    std::uint64_t size = 0;
    bool directory = false;
    bool regular = false;                      // a plain file with data of its own
    std::optional<std::uint32_t> reparse_tag;  // set for a reparse point (a link opened as itself)
};

// Read access, shared for reading, writing and deletion. A link is opened as itself, not
// followed; a named pipe opens without waiting for a writer.
FileResult<File> open_file_for_reading(const std::filesystem::path& path);
// A new file for reading and writing, shared for reading, writing and deletion; fails with
// `already_exists` when anything (a link too) is at the path.
FileResult<File> create_new_file(const std::filesystem::path& path);
// Up to out.size() bytes from `offset`; fewer only at the end of the file.
FileResult<std::size_t> read_file_at(File& file, std::uint64_t offset, std::span<std::uint8_t> out);
// All the bytes at `offset`.
FileResult<void> write_file_at(File& file, std::uint64_t offset, std::span<const std::uint8_t> bytes);
FileResult<OpenFileFacts> open_file_facts(File& file);
FileResult<void> flush_file(File& file);
// Renames within a volume; never replaces what is at `to` (`already_exists` then). On
// Windows the move is on the disk when it returns; elsewhere flush_folder makes it so.
FileResult<void> move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Puts the folder's entries (names made, moved or deleted in it) on the disk: fsync of the
// folder on Linux; on Windows nothing is left to do, the moves having been written through.
FileResult<void> flush_folder(const std::filesystem::path& path);
// Deletes a file (a link itself, not its target).
FileResult<void> delete_file(const std::filesystem::path& path);
// Creates the folder and every missing parent; an existing folder is success.
FileResult<void> create_folders(const std::filesystem::path& path);
// The names in the folder, without "." and "..".
FileResult<std::vector<std::string>> list_folder(const std::filesystem::path& path);

// The same operations as a table, so that a user can be handed a wrapped one (tests make
// single operations fail or misbehave through it).
struct FileOps {
    std::function<FileResult<File>(const std::filesystem::path&)> create_new = create_new_file;
    std::function<FileResult<void>(File&, std::uint64_t, std::span<const std::uint8_t>)> write_at = write_file_at;
    std::function<FileResult<OpenFileFacts>(File&)> facts = open_file_facts;
    std::function<FileResult<void>(File&)> flush = flush_file;
    std::function<FileResult<void>(const std::filesystem::path&, const std::filesystem::path&)> move_no_replace =
        move_file_no_replace;
    std::function<FileResult<void>(const std::filesystem::path&)> flush_folder = sv::platform::flush_folder;
    std::function<FileResult<void>(const std::filesystem::path&)> remove = delete_file;
    std::function<FileResult<void>(const std::filesystem::path&)> create_folders = sv::platform::create_folders;
    std::function<FileResult<std::vector<std::string>>(const std::filesystem::path&)> list = list_folder;
};

}  // namespace sv::platform
