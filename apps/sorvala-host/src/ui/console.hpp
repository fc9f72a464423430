// The console front end: the command loop reading standard input, and ConsoleSink, the
// UiSink that reports status changes and notifications as printed lines.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ui/console_output.hpp"
#include "ui/frontend.hpp"

namespace sorvala {

inline constexpr std::string_view CONSOLE_USAGE_LINE = "commands: menu | <number> | send <path> | copy <text>";

// Reads commands line by line until end of input or a read error:
// "menu", a menu number, "send <path>", "copy <text>"; anything else prints the usage line.
void console_command_loop(const std::shared_ptr<UiController>& controller, std::istream& in, const LineWriter& out);
// The same over standard input and standard output.
void console_command_loop(const std::shared_ptr<UiController>& controller);

// One line of input handled as the loop does (exposed for the loop's callers and tests).
void console_handle_line(UiController& controller, std::string_view line, const LineWriter& out);

// An optional "+" and decimal digits whose value fits 16 bits; anything else is none.
std::optional<std::uint16_t> parse_console_number(std::string_view text);

class ConsoleSink final : public UiSink {
public:
    // `quit_process` ends the process with code 0; the default flushes standard output and
    // ends at once, without running static destructors under live threads.
    ConsoleSink(std::shared_ptr<ControllerLink> link, LineWriter out = stdout_line_writer(),
                std::function<void()> quit_process = {});

    // Prints "status: {}" when the tooltip's first line changed since the last print.
    void refresh() override;
    // Prints "notification: {title}: {body}".
    void notify(const Notification& notification) override;
    void quit() override;

private:
    std::shared_ptr<ControllerLink> link_;
    LineWriter out_;
    std::function<void()> quit_process_;
    std::mutex lock_;
    std::string last_key_;
};

}  // namespace sorvala
