#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include <fmt/core.h>

#include "shell.hpp"
#include "text_utf.hpp"

namespace sorvala {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4                                 ? 4
                                                                                              : 0;
    if (length == 0 || i + length > s.size() || !is_valid_utf8(s.substr(i, length))) return 0;
    return length;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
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
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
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
    : path_(data_folder / "host.log"), echo_(echo) {
    fd_ = open_file();
}

HostLog::~HostLog() {
    if (fd_ >= 0) ::close(fd_);
}

int HostLog::open_file() const {
    // The log holds device and file names: the user's alone.
    return ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

bool HostLog::has_file() const {
    const std::lock_guard guard(lock_);
    return fd_ >= 0;
}

void HostLog::write_log_line(std::string_view message) {
    const std::string text = escape_control_characters(message);
    if (echo_ != nullptr) {
        const std::string line = text + "\n";
        std::fwrite(line.data(), 1, line.size(), echo_);
        std::fflush(echo_);
    }

    const std::lock_guard guard(lock_);
    if (fd_ >= 0) {
        struct stat st{};
        if (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= ROTATE_AT_BYTES) {
            ::close(fd_);
            fd_ = -1;
            auto older = path_;
            older.replace_extension("log.1");
            ::rename(path_.c_str(), older.c_str());
            fd_ = open_file();
        }
    }
    if (fd_ >= 0) write_all(fd_, fmt::format("{} {}\n", unix_time_seconds(), text));
}

}  // namespace sorvala
