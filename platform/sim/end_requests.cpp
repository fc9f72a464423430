// End requests on Linux: SIGINT, SIGHUP and SIGTERM through a pipe to a thread of their own.
#include "sv-platform/end_requests.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "sv-platform/thread_name.hpp"

namespace sv::platform {

namespace {

std::atomic<int> request_pipe_write{-1};

// Runs in signal context: write(2) is async-signal-safe, and errno is the interrupted
// code's.
void on_signal(int number) {
    const int saved = errno;
    const int fd = request_pipe_write.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(number);
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

EndRequest request_of(int number) {
    switch (number) {
        case SIGHUP:
            return EndRequest::ConsoleClosed;
        case SIGTERM:
            return EndRequest::Terminate;
        default:
            return EndRequest::CtrlC;
    }
}

void run_handler(const std::function<void(EndRequest)>& handler, EndRequest request) {
    try {
        handler(request);
    } catch (...) {
    }
}

}  // namespace

std::string_view end_request_text(EndRequest request) noexcept {
    switch (request) {
        case EndRequest::CtrlC:
            return "Ctrl-C (SIGINT)";
        case EndRequest::CtrlBreak:
            return "Ctrl-Break";
        case EndRequest::ConsoleClosed:
            return "the terminal was closed (SIGHUP)";
        case EndRequest::Terminate:
            return "SIGTERM";
    }
    return "a request to end";
}

std::error_code watch_end_requests(std::function<void(EndRequest)> handler) {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return std::make_error_code(std::errc::operation_not_permitted);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        installed = false;
        return {errno, std::system_category()};
    }
    // A full pipe loses only a repeat of a request already waiting to be read.
    (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    try {
        auto shared = std::make_shared<const std::function<void(EndRequest)>>(std::move(handler));
        std::thread([read_fd = fds[0], shared] {
            set_current_thread_name("sv-end-requests");
            for (;;) {
                unsigned char byte = 0;
                const ssize_t n = ::read(read_fd, &byte, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                const EndRequest request = request_of(byte);
                try {
                    std::thread([shared, request] { run_handler(*shared, request); }).detach();
                } catch (const std::system_error&) {
                    run_handler(*shared, request);  // no thread to spare: heard here, later ones wait
                }
            }
        }).detach();
    } catch (const std::system_error& e) {
        ::close(fds[0]);
        ::close(fds[1]);
        installed = false;
        return e.code();
    }
    request_pipe_write.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = on_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGINT, SIGHUP, SIGTERM}) {
        // A signal ignored at the start stays ignored, as in every Unix program: nohup, a
        // service manager or a detached multiplexer asked for that (SIGINT is ignored for a
        // job started in the background of a script).
        struct sigaction inherited {};
        if (::sigaction(number, nullptr, &inherited) != 0) return {errno, std::system_category()};
        if (inherited.sa_handler == SIG_IGN) continue;
        if (::sigaction(number, &action, nullptr) != 0) return {errno, std::system_category()};
    }
    return {};
}

}  // namespace sv::platform
