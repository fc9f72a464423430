// Whole lines to the console. Lines from the command loop, the events thread and the
// pairing answer threads go through the console's one queue, whole and in the order made.
#pragma once

#include <functional>
#include <string_view>

namespace sorvala {

// Writes one line; the writer adds the line feed.
using LineWriter = std::function<void(std::string_view line)>;

// Queues each line for standard output (see standard_output.hpp); never waits for the terminal.
LineWriter stdout_line_writer();

}  // namespace sorvala
