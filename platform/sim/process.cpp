/*
 * Gives the process its arguments, executable path, id and host name through POSIX calls and
 * /proc, and sets how it treats broken pipes.
 */
#include "sv-platform/process.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace sv::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    if (argc <= 1 || argv == nullptr) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
}

// With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of ending the process.
void prepare_process_output() noexcept { std::signal(SIGPIPE, SIG_IGN); }

sv::expected<std::string, SystemFailure> executable_path() {
    std::string buffer(256, '\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return sv::unexpected(SystemFailure{std::strerror(errno)});
        // readlink cuts a long path without an error, so a completely filled buffer counts as too
        // small. Sizes double from 256 to 32768 over the 8 attempts.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
    return sv::unexpected(SystemFailure{std::strerror(ENAMETOOLONG)});
}

std::uint32_t process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::string> computer_dns_host_name() {
    char buffer[HOST_NAME_MAX + 2] = {};
    // The last byte is left out and stays zero, so the text is terminated.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    std::string name(buffer);
    // The DNS host name is the first label; a configured domain is not part of it.
    if (const auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    return name;
}

void park_thread_forever() noexcept {
    // pause returns after a signal handler has run, hence the loop.
    for (;;) ::pause();
}

}  // namespace sv::platform
