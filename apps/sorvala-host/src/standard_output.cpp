/*
 * Feeds the console through one LineQueue, made by the first write and shared by the whole
 * process. A text gets its line feed and its line count on the calling thread, then is posted; the
 * queue's thread does the actual write. Flushing and counting look at the shared pointer without
 * creating a queue.
 */
#include "standard_output.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace sorvala {

namespace {

// Null until standard_output() is first called; never reset afterwards.
std::atomic<LineQueue*> standard_output_queue{nullptr};

}  // namespace

std::unique_ptr<LineQueue> console_queue(std::FILE* stream) {
    // Only the queue's thread writes the stream (and takes its lock) from then on.
    return std::make_unique<LineQueue>(
        "sorvala-console", CONSOLE_QUEUE_LIMITS,
        [stream](std::string_view entry) {
            std::fwrite(entry.data(), 1, entry.size(), stream);
            std::fflush(stream);
        },
        [](std::uint64_t lines) { return console_entry(not_shown_text(lines)); });
}

std::string not_shown_text(std::uint64_t lines) {
    if (lines == 1) return std::string(NOT_SHOWN_ONE_LINE);
    return fmt::format(fmt::runtime(NOT_SHOWN_LINES), lines);
}

std::string console_entry(std::string_view text) {
    std::string entry;
    entry.reserve(text.size() + 1);
    entry.append(text);
    entry.push_back('\n');
    return entry;
}

std::size_t console_lines_in(std::string_view text) {
    // Counts the text before console_entry adds its line feed: "a\nb" is 2 lines, and an empty
    // text is 1, the blank line it prints.
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

LineQueue& standard_output() {
    static std::once_flag made;
    std::call_once(made, [] {
        // Never destroyed: threads of the host may still write while the process ends.
        standard_output_queue.store(console_queue(stdout).release());
    });
    // Cannot be null: call_once returns to every caller only after the store has finished, even
    // when several threads arrive together.
    return *standard_output_queue.load();
}

void write_console_line(std::string_view text) { standard_output().post(console_entry(text), console_lines_in(text)); }

bool flush_standard_output(std::chrono::milliseconds timeout) {
    LineQueue* queue = standard_output_queue.load();
    return queue == nullptr || queue->flush(timeout);
}

std::uint64_t standard_output_unwritten_lines() {
    LineQueue* queue = standard_output_queue.load();
    return queue == nullptr ? 0 : queue->unwritten_lines();
}

}  // namespace sorvala
