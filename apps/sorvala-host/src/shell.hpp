// Small helpers through which the program reaches the shell and the user's folders: the
// default data and downloads folders, free disk space, opening a document, showing a file
// or folder in the file manager, the Open dialog's multi-selection buffer, the parent
// console and the warning box; and the safe writing of the files the host rewrites.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace sorvala {

// APPDATA joined with "Sorvala"; the temporary folder takes APPDATA's place when it is
// unset or empty. Not created here.
std::filesystem::path data_folder();

// The Downloads known folder; else USERPROFILE joined with "Downloads" (the temporary
// folder in its place when it is unset; an empty one gives the relative "Downloads").
// Not created here.
std::filesystem::path downloads_folder();

// The bytes available to the user on the volume of the path or, when it does not exist,
// of its nearest existing ancestor; none when there is none or the query fails.
std::optional<std::uint64_t> disk_free_bytes(const std::filesystem::path& path);

// Opens the document with its default program; the outcome is not examined.
void shell_open(const std::filesystem::path& path);

// What the file manager is given for a path: the path itself for a folder (that is not a
// link-like reparse point), else "/select,{}" with the path, so its folder opens with the
// item selected.
std::string explorer_argument(const std::filesystem::path& path);

// Starts the file manager with explorer_argument(path); a failure leaves no trace.
void reveal_in_explorer(const std::filesystem::path& path);

// The buffer of the multiple-selection Open dialog (Explorer style), `buffer.size()` units
// long: no string gives no path, one string is the one path, and otherwise the first string
// is the folder and each later one a name in it. Strings end at a zero unit; an empty string
// ends the list; unpaired surrogates become U+FFFD.
std::vector<std::filesystem::path> parse_open_file_multiselect(std::span<const char16_t> buffer);

// True when the process writes to its parent's console.
bool attach_parent_console();

// The warning box with one OK button; returns when it is closed.
void message_box(const std::string& caption, const std::string& body);

// Creates the folder and every missing parent; each folder made here is the user's alone
// (mode 0700). Folders that exist are left as they are.
std::expected<void, Error> create_private_folders(const std::filesystem::path& folder);

struct FileContents {
    enum class Outcome : std::uint8_t {
        Read,
        Missing,  // nothing at the path, or a folder on the way is not a folder
        Failed,   // something is there but cannot be read
    };
    Outcome outcome = Outcome::Failed;
    std::string bytes;  // the whole file when read
    int error = 0;      // the system's error number otherwise
};

// Reads the whole file. Only "nothing there" counts as missing; every other failure
// (no access, a folder at the path, an I/O error) is reported as such.
FileContents read_whole_file(const std::filesystem::path& path);

enum class FileAccess : std::uint8_t {
    Default,    // as the process's umask allows
    OwnerOnly,  // the user's alone, also when the temporary file existed before; written all
                // the same where the volume keeps no permissions
};

// Writes `bytes` to `temp` (created or truncated), optionally flushes them to the disk,
// then renames `temp` to `target`, replacing it. The first failure is returned; `temp` may
// then be left behind. A link planted at `temp` is refused, not followed.
std::expected<void, Error> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                                        std::string_view bytes, FileAccess access, bool flush);

// The system time in whole seconds since 1970-01-01 00:00:00 UTC; 0 before that.
std::uint64_t unix_time_seconds();

}  // namespace sorvala
