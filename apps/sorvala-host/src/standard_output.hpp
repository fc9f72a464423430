// The host's standard output, written by one thread of its own ("sorvala-console") from a
// bounded queue: the status lines, notifications, the menu, the pairing prompt's lines and the
// log's echo all go through it, in the order they were made, and no other thread of the host
// ever waits in a write to the console. While the terminal takes nothing (Ctrl-S, a
// selection in a Windows console, a pipe nobody reads), lines wait in the queue; past its
// bound they are dropped from the console only, and one line says how many once the terminal
// takes output again.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "line_queue.hpp"

namespace sorvala {

// What waits for a terminal that takes nothing: a few screens of lines.
inline constexpr LineQueue::Limits CONSOLE_QUEUE_LIMITS{512, 64 * 1024};

// The line that stands for lines the console dropped ("{}": how many). The log's lines among
// them are in host.log; the console's own (a menu listing, the status lines, notifications)
// are not.
inline constexpr std::string_view NOT_SHOWN_LINES =
    "\u2026 {} lines not shown on the console (log lines among them are in host.log)";
inline constexpr std::string_view NOT_SHOWN_ONE_LINE =
    "\u2026 1 line not shown on the console (a log line is in host.log)";
std::string not_shown_text(std::uint64_t lines);

// A text as the console writes it: its line feed added. `lines` counts the lines it holds.
std::string console_entry(std::string_view text);
std::size_t console_lines_in(std::string_view text);

// A console queue ("sorvala-console") writing to `stream`, each entry flushed.
std::unique_ptr<LineQueue> console_queue(std::FILE* stream);
// The queue of standard output (console_queue(stdout)), started on first use and never ended.
LineQueue& standard_output();
// One text (one line, or several separated by line feeds) to standard output.
void write_console_line(std::string_view text);
// Waits up to `timeout` until what was queued for standard output is written; true at once
// when nothing ever was.
bool flush_standard_output(std::chrono::milliseconds timeout);
// The lines that wait for standard output (0 when nothing ever was queued).
std::uint64_t standard_output_unwritten_lines();

}  // namespace sorvala
