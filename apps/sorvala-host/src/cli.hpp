// The program's command line: the options read into one record before anything else is
// touched, the option errors (exit code 2 with the usage line) and the number rule of the
// port and --seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "strings.hpp"

namespace sorvala {

inline constexpr std::uint16_t DEFAULT_PORT = 5960;

struct LaunchOptions {
    std::optional<std::uint64_t> seconds;
    std::optional<std::string> name;
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> downloads_dir;
    std::uint16_t port = DEFAULT_PORT;
    bool background = false;
    bool synthetic = false;
    bool auto_approve = false;
    bool audio = false;
    bool announce = true;
    bool console = false;
    bool print_menu = false;
    std::optional<UiLanguage> language;

    friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

inline constexpr std::string_view USAGE_LINE =
    "usage: SorvalaHost [--background] [--synthetic] [--port N] [--name NAME] [--data-dir DIR] "
    "[--downloads DIR] [--lang en|it] [--auto-approve] [--audio] [--no-announce] [--console] "
    "[--seconds N] [--print-menu]";

// An option error: its message ("bad --port", "unknown option --x", "help", ...).
struct UsageError {
    std::string message;
    friend bool operator==(const UsageError&, const UsageError&) = default;
};

// The arguments without the program name, in order; every option is matched whole and
// case-sensitively. A later occurrence replaces an earlier value.
std::variant<LaunchOptions, UsageError> parse_command_line(std::span<const std::string> arguments);

// One leading "+" allowed, then one or more ASCII digits whose value fits; nothing else.
std::optional<std::uint16_t> parse_port_number(std::string_view text);
std::optional<std::uint64_t> parse_seconds_number(std::string_view text);

// How long --seconds N makes the host run before it shuts down. N is any 64-bit number; one
// beyond what the monotonic clock can wait for (about 292 years) gives nothing: the host then
// runs until it is stopped, rather than a wrapped, negative wait that would end it at once.
std::optional<std::chrono::seconds> timed_run_length(std::uint64_t seconds);

// Sleeps for `length` in steps the system's sleep handles on every platform.
void sleep_for_run_length(std::chrono::seconds length);

// What an option error writes to standard error: "SorvalaHost: {message}\n{usage}\n".
std::string usage_error_text(std::string_view message);

// Writes usage_error_text to standard error and ends the process with exit code 2.
[[noreturn]] void usage_error(std::string_view message);

}  // namespace sorvala
