// The host's one log writer: "host.log" in the data folder, one line per message with the
// Unix time in seconds in front, echoed to the console when the host has one, and one
// rotation step to "host.log.1" that bounds the file's size.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "sv-platform/file_io.hpp"

namespace sorvala {

// Control characters shown as visible escapes, so that a text from outside (a device or
// file name) can neither start a forged log line nor send a sequence to the terminal:
// "\n", "\r" and "\t" for those three, "\xHH" for the other C0 controls, DEL and any byte
// that is not part of well-formed UTF-8, and "\u00HH" for the C1 controls U+0080 to
// U+009F. Everything else, backslashes included, stays as it is.
std::string escape_control_characters(std::string_view text);

// The log in the data folder, and its one predecessor beside it: "host.log" with the
// extension "log.1".
inline constexpr std::string_view HOST_LOG_NAME = "host.log";
inline constexpr std::string_view HOST_LOG_PREDECESSOR_NAME = "host.log.1";

// Told once at start-up, with the folder's path, when others may read or write in the data
// folder.
inline constexpr std::string_view DATA_FOLDER_OPEN_LINE =
    "The data folder {} can be read or written by other users of this PC: the host's own files in it are "
    "made private to this user, the folder's permissions are left as they are";

// One line added to data_folder / "host.log" by a start that ends before it opens a log of
// its own (a second instance, a start without a notification area): the folder is made as a
// start makes it, the line is the log's own form, and nothing is echoed or rotated, since the
// host that runs may be writing the same file and rotates it itself.
void append_start_line(const std::filesystem::path& data_folder, std::string_view message);

class HostLog {
public:
    // The file rotates on the first line written once it holds this many bytes or more.
    static constexpr std::uint64_t ROTATE_AT_BYTES = 1'048'577;

    // Opens data_folder / "host.log" for appending, the user's alone (made so also when an
    // earlier build left it readable by others); when it cannot be opened the host runs
    // without a log file. Where the folder keeps no permissions, NOT_PRIVATE_LINE is its first
    // line. With console_echo every message is also written to standard output.
    HostLog(const std::filesystem::path& data_folder, bool console_echo);
    // The same with the echo going to `echo` (none: no echo), for front ends and tests
    // that own the console stream.
    HostLog(const std::filesystem::path& data_folder, std::FILE* echo);
    ~HostLog();

    HostLog(const HostLog&) = delete;
    HostLog& operator=(const HostLog&) = delete;

    // Writes one line; never fails and reports nothing. Any thread may call it.
    void write_log_line(std::string_view message);

    const std::filesystem::path& path() const noexcept { return path_; }
    bool has_file() const;

    // Writes NOT_PRIVATE_LINE for the data folder, the first time only: a file of the folder
    // (the log, the settings, the store) had to be written without being made private.
    void note_not_private();
    static constexpr std::string_view NOT_PRIVATE_LINE =
        "The data folder {} cannot be made private to this user (its volume keeps no permissions, or they "
        "cannot be set there): the log, the settings and the paired devices are written without";

private:
    sv::platform::LocalFile open_file() const;

    std::filesystem::path path_;
    std::FILE* echo_ = nullptr;
    mutable std::mutex lock_;
    sv::platform::LocalFile file_;  // guarded by lock_
    std::atomic<bool> not_private_told_{false};
};

}  // namespace sorvala
