#include "log.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "shell.hpp"
#include "standard_output.hpp"
#include "sv-platform/file_io.hpp"
#include "sv-platform/path_text.hpp"
#include "text_utf.hpp"

namespace sorvala {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || i + length > s.size() || !is_valid_utf8(s.substr(i, length))) return 0;
    return length;
}

bool write_all(const sv::platform::LocalFile& file, std::string_view bytes) {
    return !file.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// A line of the file: the Unix time, a blank and the escaped message.
std::string file_line(std::string_view escaped) { return fmt::format("{} {}\n", unix_time_seconds(), escaped); }

// The log holds device and file names: the user's alone.
sv::platform::LocalFile open_log_file(const std::filesystem::path& path) {
    auto file = sv::platform::LocalFile::open_for_writing(path, sv::platform::LocalFile::Write::Append, true);
    return file ? std::move(*file) : sv::platform::LocalFile();
}

// The logs that the end of the process writes out.
struct OpenLogs {
    std::mutex mutex;
    std::vector<HostLog*> logs;
};
OpenLogs& open_logs() {
    static auto* logs = new OpenLogs;  // never destroyed: the process ends under running threads
    return *logs;
}

}  // namespace

// The file as the log's thread keeps it.
struct HostLog::File {
    std::filesystem::path path;
    sv::platform::LocalFile file;
    std::atomic<bool> open{false};

    void reopen() {
        file = open_log_file(path);
        open.store(file.is_open());
    }

    // One line ("{seconds} {message}\n"): the size test comes before the write, so the file
    // grows past the limit by the one line written after the test.
    void write(std::string_view line) {
        if (file.is_open()) {
            const auto facts = file.facts();
            if (facts && facts->size >= ROTATE_AT_BYTES) {
                file.close();
                auto older = path;
                older.replace_extension("log.1");
                // The predecessor is replaced (MoveFileExW with MOVEFILE_REPLACE_EXISTING on Windows).
                (void)sv::platform::replace_file(path, older);
                reopen();
            }
        }
        if (file.is_open()) write_all(file, line);
    }
};

namespace {

std::chrono::milliseconds time_left(EndClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - EndClock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// The open logs, copied: no wait at the end holds the list's lock. The process's end runs
// with its logs alive (they are never destroyed under it).
std::vector<HostLog*> logs_now() {
    OpenLogs& open = open_logs();
    std::lock_guard lock(open.mutex);
    return open.logs;
}

}  // namespace

bool flush_output_for_exit(EndClock::time_point log_deadline, EndClock::time_point console_deadline) {
    const std::vector<HostLog*> logs = logs_now();
    bool done = true;
    for (HostLog* log : logs) done = log->flush_file(time_left(log_deadline)) && done;
    // The logs' echoes go through standard output's queue, or a queue of a test's own.
    for (HostLog* log : logs) done = log->flush_echo(time_left(console_deadline)) && done;
    return flush_standard_output(time_left(console_deadline)) && done;
}

std::uint64_t unwritten_log_lines() {
    std::uint64_t lines = 0;
    for (const HostLog* log : logs_now()) lines += log->unwritten_lines();
    return lines;
}

bool write_to_open_logs(std::string_view line) {
    const std::vector<HostLog*> logs = logs_now();
    for (HostLog* log : logs) log->write_log_line(line);
    return !logs.empty();
}

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            switch (b) {
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (b < 0x20 || b == 0x7F)
                        fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
                    else
                        out += static_cast<char>(b);
            }
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
            ++i;
        } else if (len == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

HostLog::HostLog(const std::filesystem::path& data_folder, bool console_echo)
    : HostLog(data_folder, nullptr, console_echo ? &standard_output() : nullptr) {}

HostLog::HostLog(const std::filesystem::path& data_folder, std::FILE* echo)
    : HostLog(data_folder, echo == nullptr ? nullptr : console_queue(echo), nullptr) {}

HostLog::HostLog(const std::filesystem::path& data_folder, std::unique_ptr<LineQueue> own_echo, LineQueue* echo)
    : path_(data_folder / sv::platform::utf8_to_path(HOST_LOG_NAME)),
      own_echo_(std::move(own_echo)),
      echo_(own_echo_ ? own_echo_.get() : echo),
      file_(std::make_shared<File>()) {
    file_->path = path_;
    file_->reopen();
    const bool not_private = file_->file.privacy() == sv::platform::Privacy::NotPossible;
    queue_ = std::make_unique<LineQueue>(
        "sorvala-log", LOG_QUEUE_LIMITS, [file = file_](std::string_view line) { file->write(line); },
        [](std::uint64_t lines) { return file_line(fmt::format(fmt::runtime(LOG_LINES_DROPPED), lines)); });
    {
        OpenLogs& open = open_logs();
        std::lock_guard lock(open.mutex);
        open.logs.push_back(this);
    }
    if (not_private) note_not_private();
}

void HostLog::note_not_private() {
    if (not_private_told_.exchange(true)) return;
    write_log_line(fmt::format(fmt::runtime(NOT_PRIVATE_LINE), sv::platform::path_to_utf8(path_.parent_path())));
}

HostLog::~HostLog() {
    {
        OpenLogs& open = open_logs();
        std::lock_guard lock(open.mutex);
        std::erase(open.logs, this);
    }
    (void)flush(std::chrono::seconds(1));
    // The queues end here: the file's thread keeps the file only while its disk still holds it.
    queue_.reset();
    own_echo_.reset();
}

void append_start_line(const std::filesystem::path& data_folder, std::string_view message) {
    (void)create_private_folders(data_folder);
    const sv::platform::LocalFile file = open_log_file(data_folder / sv::platform::utf8_to_path(HOST_LOG_NAME));
    if (file.is_open()) write_all(file, file_line(escape_control_characters(message)));
}

bool HostLog::has_file() const { return file_->open.load(); }

void HostLog::write_log_line(std::string_view message) {
    const std::string text = escape_control_characters(message);
    // The time is the line's own, taken when it was made.
    queue_->post(file_line(text));
    if (echo_ != nullptr) echo_->post(console_entry(text));
}

void HostLog::write_file_line(std::string_view message) { queue_->post(file_line(escape_control_characters(message))); }

bool HostLog::flush_file(std::chrono::milliseconds timeout) { return queue_->flush(timeout); }

bool HostLog::flush_echo(std::chrono::milliseconds timeout) { return echo_ == nullptr || echo_->flush(timeout); }

std::uint64_t HostLog::unwritten_lines() const { return queue_->unwritten_lines(); }

bool HostLog::flush(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const bool file_done = queue_->flush(timeout);
    if (echo_ == nullptr) return file_done;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return echo_->flush(std::max(left, std::chrono::milliseconds(0))) && file_done;
}

}  // namespace sorvala
