// The process and the system it runs on, as the program's entry and start-up see them: the
// arguments (UTF-16 from GetCommandLineW on Windows, converted to UTF-8; argv as it is on
// Linux), the console set-up, the program's own path (GetModuleFileNameW; /proc/self/exe),
// the computer's DNS host name (GetComputerNameExW(ComputerNameDnsHostname); gethostname),
// and parking the main thread for good.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sv-platform/expected.hpp"
#include "sv-platform/system_error.hpp"

namespace sv::platform {

// The arguments without the program name, as UTF-8 (unpaired surrogates become U+FFFD).
std::vector<std::string> program_arguments(int argc, char** argv);

// Before anything is written: console output is UTF-8 and standard output and error write
// their bytes unchanged, line feeds included (SetConsoleOutputCP(CP_UTF8) and binary mode on
// Windows); on Linux a console that went away must not end the host (SIGPIPE ignored), writes
// to it then just fail.
void prepare_process_output() noexcept;

// The running program's full path, as UTF-8; the system's message when it cannot be had.
sv::expected<std::string, SystemFailure> executable_path();

// The process id (getpid; GetCurrentProcessId).
std::uint32_t process_id() noexcept;

// The computer's DNS host name (its first label), none when the system gives none.
std::optional<std::string> computer_dns_host_name();

// The calling thread sleeps for ever.
[[noreturn]] void park_thread_forever() noexcept;

}  // namespace sv::platform
