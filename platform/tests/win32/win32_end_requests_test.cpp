// The console control handler under Wine: a Ctrl-C and a Ctrl-Break generated on this
// process's console reach the handler as their requests, each on a thread the system starts
// for it, and the system's call waits for the handler. The closed console's 5 s and the
// session's end are Windows's own: only a real PC shows them.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sv-platform/end_requests.hpp"

namespace sv::platform {
namespace {

using namespace std::chrono_literals;

TEST(Win32EndRequests, ConsoleEventsReachTheHandlerOnThreadsOfTheirOwn) {
    // A console to generate the events on, when the test was started without one.
    if (::GetConsoleWindow() == nullptr) (void)::AllocConsole();
    // The handler stays for the process's life: what it writes to outlives the test.
    static std::mutex lock;
    static std::condition_variable changed;
    static std::vector<EndRequest> heard;
    static std::vector<DWORD> threads;
    const std::error_code watched = watch_end_requests([](EndRequest request) {
        std::lock_guard held(lock);
        heard.push_back(request);
        threads.push_back(::GetCurrentThreadId());
        changed.notify_all();
    });
    ASSERT_FALSE(watched) << watched.message();
    EXPECT_EQ(watch_end_requests([](EndRequest) {}), std::make_error_code(std::errc::operation_not_permitted));

    const struct {
        DWORD event;
        EndRequest request;
    } cases[] = {{CTRL_C_EVENT, EndRequest::CtrlC}, {CTRL_BREAK_EVENT, EndRequest::CtrlBreak}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(::GenerateConsoleCtrlEvent(cases[i].event, 0)) << ::GetLastError();
        std::unique_lock held(lock);
        ASSERT_TRUE(changed.wait_for(held, 10s, [&] { return heard.size() == i + 1; })) << i;
        EXPECT_EQ(heard[i], cases[i].request) << i;
        EXPECT_NE(threads[i], ::GetCurrentThreadId()) << i;
    }
    EXPECT_EQ(end_request_text(EndRequest::CtrlC), "Ctrl-C");
    EXPECT_EQ(end_request_text(EndRequest::ConsoleClosed), "the console window was closed");
}

}  // namespace
}  // namespace sv::platform
