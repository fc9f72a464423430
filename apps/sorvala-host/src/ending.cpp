#include "ending.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "log.hpp"
#include "standard_output.hpp"
#include "sv-platform/process.hpp"
#include "sv-platform/thread_name.hpp"

namespace sorvala {
namespace {

struct ProcessEnd {
    std::mutex mutex;
    std::condition_variable begun;
    std::optional<EndClock::time_point> deadline;
    std::function<std::vector<std::string>()> probe;
    // The code the end means to exit with, for a watchdog that ends it first.
    std::atomic<int> code{0};
    // The first to say the last word ends the process; another one waits for that.
    std::atomic<bool> last_word_taken{false};
};

ProcessEnd& process_end() {
    static auto* end = new ProcessEnd;  // never destroyed: the process ends under running threads
    return *end;
}

std::string lines_item(std::uint64_t lines, std::string_view where) {
    return lines == 1 ? fmt::format("writing 1 line to {}", where)
                      : fmt::format("writing {} lines to {}", lines, where);
}

// The end's last word: what is left unfinished, said in host.log and on the console within
// `until`, then the process ends. Nothing here waits past `until`.
[[noreturn]] void say_last_word_and_exit(int code, std::string_view first, EndClock::time_point until) {
    ProcessEnd& end = process_end();
    if (end.last_word_taken.exchange(true)) sv::platform::park_thread_forever();
    // A log or a console that is only busy gets half the time first, so that lines they still
    // take are not named as lost.
    const auto now = EndClock::now();
    if (until > now) {
        const auto half = now + (until - now) / 2;
        (void)flush_output_for_exit(half, half);
    }
    const std::vector<std::string> unfinished = unfinished_work();
    std::string line(first);
    for (std::size_t i = 0; i < unfinished.size(); ++i) line += (i == 0 ? "; left unfinished: " : ", ") + unfinished[i];
    if (!write_to_open_logs(line)) write_console_line(line);
    (void)flush_output_for_exit(until, until);
    std::_Exit(code);
}

std::string cut_short_text() {
    return fmt::format("The end did not finish within {}.{} s", END_BOUND.count() / 1000,
                       END_BOUND.count() % 1000 / 100);
}

}  // namespace

EndClock::time_point end_deadline_from_now() { return EndClock::now() + END_BOUND - END_EXIT_SHARE; }

void begin_process_end(EndClock::time_point deadline) {
    ProcessEnd& end = process_end();
    {
        std::lock_guard lock(end.mutex);
        end.deadline = end.deadline ? std::min(*end.deadline, deadline) : deadline;
    }
    end.begun.notify_all();
}

std::optional<EndClock::time_point> process_end_deadline() {
    ProcessEnd& end = process_end();
    std::lock_guard lock(end.mutex);
    return end.deadline;
}

void start_end_watchdog() {
    try {
        std::thread([] {
            sv::platform::set_current_thread_name("sorvala-end-watch");
            ProcessEnd& end = process_end();
            std::unique_lock lock(end.mutex);
            end.begun.wait(lock, [&] { return end.deadline.has_value(); });
            // An earlier deadline given meanwhile counts.
            while (EndClock::now() < *end.deadline - END_LAST_WORD_SHARE)
                end.begun.wait_until(lock, *end.deadline - END_LAST_WORD_SHARE);
            const EndClock::time_point deadline = *end.deadline;
            lock.unlock();
            say_last_word_and_exit(end.code.load(), cut_short_text(), deadline);
        }).detach();
    } catch (const std::system_error&) {
        // No watchdog: each end is bounded by its own waits, short of a call that never returns.
    }
}

void set_unfinished_probe(std::function<std::vector<std::string>()> probe) {
    ProcessEnd& end = process_end();
    std::lock_guard lock(end.mutex);
    end.probe = std::move(probe);
}

std::vector<std::string> unfinished_work() {
    std::function<std::vector<std::string>()> probe;
    {
        ProcessEnd& end = process_end();
        std::lock_guard lock(end.mutex);
        probe = end.probe;
    }
    std::vector<std::string> unfinished;
    if (probe) {
        try {
            unfinished = probe();
        } catch (...) {}
    }
    if (const std::uint64_t lines = unwritten_log_lines(); lines > 0)
        unfinished.push_back(lines_item(lines, "host.log"));
    if (const std::uint64_t lines = standard_output_unwritten_lines(); lines > 0)
        unfinished.push_back(lines_item(lines, "the console"));
    return unfinished;
}

void end_process(int code) {
    ProcessEnd& end = process_end();
    end.code.store(code);
    if (!process_end_deadline()) begin_process_end(end_deadline_from_now());
    const EndClock::time_point deadline = *process_end_deadline();
    // Standard output is the console thread's alone (it may be held by a paused terminal): its
    // lines and the log's are given what is left of the deadline, and stdout itself is not
    // touched.
    if (flush_output_for_exit(deadline - END_CONSOLE_SHARE, deadline - END_LAST_WORD_SHARE)) {
        std::fflush(stderr);
        std::_Exit(code);
    }
    say_last_word_and_exit(code, cut_short_text(), deadline);
}

void end_process_at_once(int code, std::string_view line) {
    process_end().code.store(code);
    EndClock::time_point until = EndClock::now() + END_AT_ONCE_WAIT;
    if (const auto deadline = process_end_deadline()) until = std::min(until, *deadline);
    say_last_word_and_exit(code, line, until);
}

}  // namespace sorvala
