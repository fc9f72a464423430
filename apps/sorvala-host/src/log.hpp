// The host's one log writer: "host.log" in the data folder, one line per message with the
// Unix time in seconds in front, echoed to the console when the host has one, and one
// rotation step to "host.log.1" that bounds the file's size.
//
// A line is queued, never written on the thread that makes it: threads that hold the server
// lock log too (a capture's start, its failures), and neither a paused console nor a disk
// that stops answering may hold them. The file's own thread ("sorvala-log") writes every line
// in order; past its queue's bound (a disk that does not answer for long) lines are dropped
// and one line in their place says how many. The echo goes through the console's own queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ending.hpp"
#include "line_queue.hpp"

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

// What waits for a log file whose disk does not answer: minutes of a busy host's lines.
inline constexpr LineQueue::Limits LOG_QUEUE_LIMITS{4096, 1024 * 1024};
// The line that stands for lines the log dropped ("{}": how many).
inline constexpr std::string_view LOG_LINES_DROPPED =
    "\u2026 {} lines not written to host.log: its disk did not take them in time";

// Before the process ends: what every open log queued is written to its file until
// `log_deadline`, then what waits for the console until `console_deadline` (a disk or a
// terminal that does not answer keeps its lines). True when everything is out.
bool flush_output_for_exit(EndClock::time_point log_deadline, EndClock::time_point console_deadline);
// The lines the open logs have not written to their files yet.
std::uint64_t unwritten_log_lines();
// Writes the line to every open log (and so to the console where they echo); false when no
// log is open.
bool write_to_open_logs(std::string_view line);

class HostLog {
public:
    // The file rotates on the first line written once it holds this many bytes or more.
    static constexpr std::uint64_t ROTATE_AT_BYTES = 1'048'577;

    // Opens data_folder / "host.log" for appending, the user's alone (made so also when an
    // earlier build left it readable by others); when it cannot be opened the host runs
    // without a log file. Where the folder keeps no permissions, NOT_PRIVATE_LINE is its first
    // line. With console_echo every message is also written to standard output.
    HostLog(const std::filesystem::path& data_folder, bool console_echo);
    // The same with the echo going to `echo` through a console queue of its own (none: no
    // echo), for tests that own the console stream.
    HostLog(const std::filesystem::path& data_folder, std::FILE* echo);
    // Writes what waits (a bounded time, as flush) and closes the file.
    ~HostLog();

    HostLog(const HostLog&) = delete;
    HostLog& operator=(const HostLog&) = delete;

    // Queues one line; never fails, reports nothing and never waits for the disk or the
    // console. Any thread may call it, the server lock held or not.
    void write_log_line(std::string_view message);
    // The same for the file alone: a line the caller shows on the console itself.
    void write_file_line(std::string_view message);

    // Waits up to `timeout` until every line queued before the call is in the file (and its
    // echo written); false when the disk or the console still holds some.
    bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The same for the file alone, and for the echo alone.
    bool flush_file(std::chrono::milliseconds timeout);
    bool flush_echo(std::chrono::milliseconds timeout);
    // The lines the file has not taken yet.
    std::uint64_t unwritten_lines() const;

    const std::filesystem::path& path() const noexcept { return path_; }
    bool has_file() const;

    // Writes NOT_PRIVATE_LINE for the data folder, the first time only: a file of the folder
    // (the log, the settings, the store) had to be written without being made private.
    void note_not_private();
    static constexpr std::string_view NOT_PRIVATE_LINE =
        "The data folder {} cannot be made private to this user (its volume keeps no permissions, or they "
        "cannot be set there): the log, the settings and the paired devices are written without";

    struct File;

private:
    HostLog(const std::filesystem::path& data_folder, std::unique_ptr<LineQueue> own_echo, LineQueue* echo);

    std::filesystem::path path_;
    std::unique_ptr<LineQueue> own_echo_;  // the echo to a stream of the caller's
    LineQueue* echo_ = nullptr;
    std::shared_ptr<File> file_;  // written by the queue's thread only
    std::unique_ptr<LineQueue> queue_;
    std::atomic<bool> not_private_told_{false};
};

}  // namespace sorvala
