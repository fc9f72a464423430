#include "log.hpp"

#include <iterator>

#include <fmt/core.h>

#include "shell.hpp"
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

}  // namespace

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
    : HostLog(data_folder, console_echo ? stdout : nullptr) {}

HostLog::HostLog(const std::filesystem::path& data_folder, std::FILE* echo)
    : path_(data_folder / sv::platform::utf8_to_path(HOST_LOG_NAME)), echo_(echo) {
    file_ = open_file();
    if (file_.privacy() == sv::platform::Privacy::NotPossible) note_not_private();
}

void HostLog::note_not_private() {
    if (not_private_told_.exchange(true)) return;
    write_log_line(fmt::format(fmt::runtime(NOT_PRIVATE_LINE), sv::platform::path_to_utf8(path_.parent_path())));
}

HostLog::~HostLog() = default;

sv::platform::LocalFile HostLog::open_file() const { return open_log_file(path_); }

void append_start_line(const std::filesystem::path& data_folder, std::string_view message) {
    (void)create_private_folders(data_folder);
    const sv::platform::LocalFile file = open_log_file(data_folder / sv::platform::utf8_to_path(HOST_LOG_NAME));
    if (file.is_open()) write_all(file, file_line(escape_control_characters(message)));
}

bool HostLog::has_file() const {
    const std::lock_guard guard(lock_);
    return file_.is_open();
}

void HostLog::write_log_line(std::string_view message) {
    const std::string text = escape_control_characters(message);
    if (echo_ != nullptr) {
        const std::string line = text + "\n";
        std::fwrite(line.data(), 1, line.size(), echo_);
        std::fflush(echo_);
    }

    const std::lock_guard guard(lock_);
    if (file_.is_open()) {
        const auto facts = file_.facts();
        if (facts && facts->size >= ROTATE_AT_BYTES) {
            file_.close();
            auto older = path_;
            older.replace_extension("log.1");
            // The predecessor is replaced (MoveFileExW with MOVEFILE_REPLACE_EXISTING on Windows).
            (void)sv::platform::replace_file(path_, older);
            file_ = open_file();
        }
    }
    if (file_.is_open()) write_all(file_, file_line(text));
}

}  // namespace sorvala
