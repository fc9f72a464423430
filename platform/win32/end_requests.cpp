// End requests on Windows: the console control handler.
#include "sv-platform/end_requests.hpp"

#include <windows.h>

#include <atomic>
#include <memory>
#include <utility>

namespace sv::platform {

namespace {

// Set once before the handler is installed, never changed after.
std::function<void(EndRequest)>* installed_handler = nullptr;

BOOL WINAPI console_control(DWORD type) {
    EndRequest request{};
    switch (type) {
        case CTRL_C_EVENT:
            request = EndRequest::CtrlC;
            break;
        case CTRL_BREAK_EVENT:
            request = EndRequest::CtrlBreak;
            break;
        case CTRL_CLOSE_EVENT:
            request = EndRequest::ConsoleClosed;
            break;
        default:
            return FALSE;
    }
    try {
        (*installed_handler)(request);
    } catch (...) {
    }
    return TRUE;
}

}  // namespace

std::string_view end_request_text(EndRequest request) noexcept {
    switch (request) {
        case EndRequest::CtrlC:
            return "Ctrl-C";
        case EndRequest::CtrlBreak:
            return "Ctrl-Break";
        case EndRequest::ConsoleClosed:
            return "the console window was closed";
        case EndRequest::Terminate:
            return "a request to end";
    }
    return "a request to end";
}

std::error_code watch_end_requests(std::function<void(EndRequest)> handler) {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return std::make_error_code(std::errc::operation_not_permitted);
    installed_handler = new std::function<void(EndRequest)>(std::move(handler));  // for the process's life
    // Ctrl-C inherited ignored (a program started with `start /b`, or in a process group of its
    // own) is left so: the system then calls no handler for it, and Ctrl-Break still ends the
    // host.
    if (!::SetConsoleCtrlHandler(console_control, TRUE))
        return {static_cast<int>(::GetLastError()), std::system_category()};
    return {};
}

}  // namespace sv::platform
