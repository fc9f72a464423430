// Whole lines to the console. Lines from the command loop, the events thread and the
// pairing answer threads may interleave, but never inside one line.
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

namespace sorvala {

// Writes one line; the writer adds the line feed.
using LineWriter = std::function<void(std::string_view line)>;

// Writes each line with its line feed to the stream in one locked write and flushes it.
LineWriter file_line_writer(std::FILE* stream);
LineWriter stdout_line_writer();

}  // namespace sorvala
