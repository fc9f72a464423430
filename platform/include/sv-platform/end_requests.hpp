// Requests from outside the program to end it, so that it can end as its own Quit does.
//
// Windows: the console control handler (SetConsoleCtrlHandler) hears CTRL_C_EVENT,
// CTRL_BREAK_EVENT and CTRL_CLOSE_EVENT (the console window closed). The system calls it on a
// thread it starts for each event, so a second event is heard while the first one's handler
// still runs; the handler's return answers TRUE (handled). After a CTRL_CLOSE_EVENT the system
// ends the process once the handler returns, or about 5 s after the event at the latest.
// Other events (sign-out and shutdown reach a program of the user's session by its windows)
// are left to the system. Ctrl-C that the program inherited ignored, as one started with
// `start /b` does, stays ignored (Ctrl-Break cannot be ignored).
//
// Linux: SIGINT (Ctrl-C), SIGHUP (the terminal closed) and SIGTERM. The signal handler only
// writes the signal's number into a pipe, which is all a signal handler may safely do; the
// thread "sv-end-requests" reads it and starts one thread per request that runs the handler,
// as Windows does. A signal ignored when the handler is installed (nohup ignores SIGHUP)
// stays ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <system_error>

namespace sv::platform {

enum class EndRequest : std::uint8_t {
    CtrlC,          // CTRL_C_EVENT; SIGINT
    CtrlBreak,      // CTRL_BREAK_EVENT (Linux has none)
    ConsoleClosed,  // CTRL_CLOSE_EVENT; SIGHUP
    Terminate,      // SIGTERM (Windows has none for a console program)
};

// What ended the program, as its log says it: "Ctrl-C", "Ctrl-Break", "the console window was
// closed"; on Linux the signal is named ("Ctrl-C (SIGINT)", "SIGTERM", "the terminal was closed
// (SIGHUP)").
std::string_view end_request_text(EndRequest request) noexcept;

// Installs `handler` for every request above, once per process (a second call is refused
// with operation_not_permitted). The handler runs on a thread of its own for each request and
// must catch what it throws.
std::error_code watch_end_requests(std::function<void(EndRequest)> handler);

}  // namespace sv::platform
