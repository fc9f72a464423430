/*
 * Reads the argument list into a LaunchOptions record in one pass from left to right, and stops
 * with a UsageError at the first argument it can't accept. Ports and seconds share one digit
 * parser, which refuses a number before it could overflow. A run length is first checked against
 * the monotonic clock's range by timed_run_length and then slept off in pieces by
 * sleep_for_run_length. The parser itself prints nothing and doesn't exit; usage_error does both.
 */
#include "cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "sv-platform/path_text.hpp"
#include "sv-platform/shell.hpp"

namespace sorvala {

namespace {

// Builds the value digit by digit from the left. Leading zeros are harmless ("007" gives 7), while
// "+" alone, "++5", a minus sign or a space gives nothing.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        // Tested before multiplying, so the value can't wrap. For 16 bits, 6553 followed by 5
        // passes (65530 / 10 = 6553) and gives 65535; followed by 6 it fails, because 65529 / 10 =
        // 6552 is less than 6553.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

}  // namespace

std::optional<std::uint16_t> parse_port_number(std::string_view text) { return parse_unsigned<std::uint16_t>(text); }

std::optional<std::uint64_t> parse_seconds_number(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

std::optional<std::chrono::seconds> timed_run_length(std::uint64_t seconds) {
    constexpr auto longest =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max());
    // Compared as unsigned numbers, because a value of 2^63 or more would turn negative in the
    // signed cast below. With 64-bit nanosecond ticks the longest accepted length is 9,223,372,036
    // seconds.
    if (seconds > static_cast<std::uint64_t>(longest.count())) return std::nullopt;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// Blocks the calling thread; a zero or negative length returns at once. 200,000 seconds become two
// sleeps of 86,400 and one of 27,200.
void sleep_for_run_length(std::chrono::seconds length) {
    constexpr std::chrono::seconds step = std::chrono::hours(24);
    while (length > std::chrono::seconds::zero()) {
        const std::chrono::seconds now = std::min(length, step);
        std::this_thread::sleep_for(now);
        length -= now;
    }
}

std::variant<LaunchOptions, UsageError> parse_command_line(std::span<const std::string> arguments) {
    LaunchOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // Refers to the element, not the index, so it still names the option in an error after
        // value() has moved i.
        const std::string& arg = arguments[i];
        // Options that take a value take the next argument, whatever it looks like.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= arguments.size()) return std::nullopt;
            // Moves the loop's own index, so the loop then steps past the value instead of reading
            // it as an option.
            return arguments[++i];
        };
        auto needs_value = [&] { return UsageError{arg + " needs a value"}; };
        // A name or a folder that is empty is no value either: an empty folder would be the
        // current one without a word, an empty name a host shown as “”.
        auto text_value = [&]() -> std::optional<std::string> {
            auto v = value();
            if (v && v->empty()) return std::nullopt;
            return v;
        };

        // Help travels as an error, so options read before it are discarded. An earlier bad
        // argument is reported instead of it.
        if (arg == "-h" || arg == "--help") return UsageError{"help"};
        if (arg == "--port") {
            // An empty value is let through here and fails as a number, so it reports "bad --port"
            // rather than a missing value.
            const auto v = value();
            if (!v) return needs_value();
            const auto port = parse_port_number(*v);
            if (!port) return UsageError{"bad --port"};
            options.port = *port;
        } else if (arg == "--name") {
            const auto v = text_value();
            if (!v) return needs_value();
            options.name = *v;
        } else if (arg == "--data-dir") {
            const auto v = text_value();
            if (!v) return needs_value();
            options.data_dir = sv::platform::utf8_to_path(*v);
        } else if (arg == "--downloads") {
            const auto v = text_value();
            if (!v) return needs_value();
            options.downloads_dir = sv::platform::utf8_to_path(*v);
        } else if (arg == "--lang") {
            const auto v = value();
            if (!v) return needs_value();
            options.language = parse_language(*v);
        } else if (arg == "--seconds") {
            const auto v = value();
            if (!v) return needs_value();
            // A number too large for the clock is still accepted here; timed_run_length is what
            // turns it into no time limit.
            const auto seconds = parse_seconds_number(*v);
            if (!seconds) return UsageError{"bad --seconds"};
            options.seconds = *seconds;
        } else if (arg == "--background") {
            options.background = true;
        } else if (arg == "--synthetic") {
            options.synthetic = true;
        } else if (arg == "--auto-approve") {
            options.auto_approve = true;
        } else if (arg == "--audio") {
            options.audio = true;
        } else if (arg == "--no-announce") {
            options.announce = false;
        } else if (arg == "--console") {
            options.console = true;
        } else if (arg == "--print-menu") {
            options.print_menu = true;
        } else if (!arg.empty() && arg.front() == '-') {
            return UsageError{"unknown option " + arg};
        } else {
            // A bare number is a port too, and shares the field with --port: "5000 --port 6000"
            // gives 6000. An empty argument also lands here and is refused.
            const auto port = parse_port_number(arg);
            if (!port) return UsageError{"bad port " + arg};
            options.port = *port;
        }
    }
    return options;
}

std::string usage_error_text(std::string_view message) {
    std::string text = "SorvalaHost: ";
    text += message;
    text += '\n';
    text += USAGE_LINE;
    text += '\n';
    return text;
}

// std::exit doesn't unwind the stack, so locals of the callers are not destroyed.
void usage_error(std::string_view message) {
    // The Windows program has no console of its own: the text reaches the command prompt that
    // started it only through that prompt's console (a redirection is kept as it is).
    (void)sv::platform::attach_parent_console();
    const std::string text = usage_error_text(message);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    // Nothing has started yet: no thread, no file.
    std::exit(2);
}

}  // namespace sorvala
