// The end of the process. Every way the host ends (Quit, --seconds, Ctrl-C, a closed console,
// a signal, the session's end, a fatal error) takes its waits from one deadline, set when the
// end begins: the device's goodbye, the saves, the log's file and the console, in that order,
// each leaving the later ones their share. A watchdog ends the process by itself at the
// deadline without waiting on anything (a server lock held by a stuck call, a disk or a
// terminal that does not answer), and an end cut short says what it left unfinished, on the
// console and in host.log where they still take lines.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvala {

using EndClock = std::chrono::steady_clock;

// How long an end takes at most, from its start to the process's end: within the 5 s Windows
// gives a closed console's handler, and the time it waits for a program told that the session
// ends.
inline constexpr std::chrono::milliseconds END_BOUND{4500};
// The shares of that bound, counted back from its end: what the process takes to go once its
// last wait is over; what the end's last word (what it left unfinished) may wait for the log
// and the console; what the console's flush leaves for it; what the log's file leaves for the
// console; and what the saves leave for the log, the console and the last word.
inline constexpr std::chrono::milliseconds END_EXIT_SHARE{500};
inline constexpr std::chrono::milliseconds END_LAST_WORD_SHARE{250};
inline constexpr std::chrono::milliseconds END_CONSOLE_SHARE{500};
inline constexpr std::chrono::milliseconds END_OUTPUT_SHARE{1000};
// How long an end at once (a second Ctrl-C) gives the log and the console for its line.
inline constexpr std::chrono::milliseconds END_AT_ONCE_WAIT{300};

// The deadline of an end that begins now: its last wait is over by then.
EndClock::time_point end_deadline_from_now();

// The process's end has begun, with this deadline (of two, the earlier counts). Once the
// watchdog runs, it ends the process at the deadline.
void begin_process_end(EndClock::time_point deadline);
// The deadline of the process's end, once it has begun.
std::optional<EndClock::time_point> process_end_deadline();

// Starts the watchdog's thread ("sorvala-end-watch"); the program does, in-process tests do
// not. Without a thread to spare, the ends are bounded only by their own waits.
void start_end_watchdog();

// What the application may leave unfinished, as the end's last word names it ("saving the
// paired devices"). The probe is asked only at the very end and must not wait: it reads flags
// and takes no lock that is ever held across a call out.
void set_unfinished_probe(std::function<std::vector<std::string>()> probe);
// What is unfinished now: the probe's items, then the lines the log's file has not taken.
std::vector<std::string> unfinished_work();

// Writes out what the log and the console still hold, within the end's deadline (begun now
// when no end has begun), and ends the process with the code at once. Where they did not take
// everything, the last word says what is left: "The end did not finish within 4.5 s; left
// unfinished: saving the paired devices, writing 3 lines to host.log"; the watchdog says the
// same when the end has not reached this point by the deadline. Threads of the host (receive
// threads, workers, the console) are still running then, so no static destructor may run
// under them.
[[noreturn]] void end_process(int code);
// Ends the process at once after `line` (a second Ctrl-C during an end), to which what the
// end leaves unfinished is added; the log and the console get END_AT_ONCE_WAIT for it.
[[noreturn]] void end_process_at_once(int code, std::string_view line);

}  // namespace sorvala
