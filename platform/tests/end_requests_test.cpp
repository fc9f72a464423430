#include "sv-platform/end_requests.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>


namespace sv::platform {
namespace {

using namespace std::chrono_literals;

// The signals reach the handler as their requests, each on a thread other than the one the
// signal interrupted, and one handler still running does not hold up the next request. The
// handler stays installed for the rest of this process, so one test covers it.
TEST(EndRequests, SignalsReachTheHandlerOnThreadsOfTheirOwn) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<EndRequest> heard;
    std::vector<std::thread::id> on;
    bool release = false;
    int waiters_done = 0;
    const std::error_code watched = watch_end_requests([&](EndRequest request) {
        std::unique_lock held(lock);
        heard.push_back(request);
        on.push_back(std::this_thread::get_id());
        changed.notify_all();
        // The first two handlers wait, as an ending does, so the third is heard while both
        // are still running: three live threads, whose ids cannot have been reused.
        if (heard.size() < 3) {
            changed.wait_for(held, 10s, [&] { return release; });
            ++waiters_done;
            changed.notify_all();
        }
    });
    ASSERT_FALSE(watched) << watched.message();
    EXPECT_EQ(watch_end_requests([](EndRequest) {}), std::make_error_code(std::errc::operation_not_permitted));

    const struct {
        int signal;
        EndRequest request;
    } cases[] = {{SIGINT, EndRequest::CtrlC}, {SIGHUP, EndRequest::ConsoleClosed}, {SIGTERM, EndRequest::Terminate}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_EQ(::raise(cases[i].signal), 0);
        std::unique_lock held(lock);
        ASSERT_TRUE(changed.wait_for(held, 10s, [&] { return heard.size() == i + 1; })) << i;
        EXPECT_EQ(heard[i], cases[i].request) << i;
        EXPECT_NE(on[i], std::this_thread::get_id()) << i;
    }
    {
        std::unique_lock held(lock);
        release = true;
        changed.notify_all();
        // This frame's state must outlive the handlers that still use it.
        EXPECT_TRUE(changed.wait_for(held, 10s, [&] { return waiters_done == 2; }));
    }
    EXPECT_NE(on[0], on[1]);
    EXPECT_NE(on[0], on[2]);
    EXPECT_NE(on[1], on[2]);
}

// A signal ignored when the handler is installed stays ignored, as nohup asks of SIGHUP; the
// others are taken. Run in a process of its own, since the handler is installed once per
// process.
TEST(EndRequests, ASignalIgnoredAtTheStartStaysIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto disposition = [](int number) {
        struct sigaction now {};
        (void)::sigaction(number, nullptr, &now);
        return now.sa_handler;
    };
    EXPECT_EXIT(
        {
            ::signal(SIGHUP, SIG_IGN);
            ::signal(SIGTERM, SIG_DFL);
            std::atomic<int> heard{0};
            if (watch_end_requests([&](EndRequest) { ++heard; })) std::_Exit(3);
            if (disposition(SIGHUP) != SIG_IGN) std::_Exit(4);
            if (disposition(SIGTERM) == SIG_IGN || disposition(SIGTERM) == SIG_DFL) std::_Exit(5);
            if (disposition(SIGINT) == SIG_IGN || disposition(SIGINT) == SIG_DFL) std::_Exit(6);
            (void)::raise(SIGHUP);  // nothing: ignored
            (void)::raise(SIGTERM);
            for (int i = 0; i < 1000 && heard.load() == 0; ++i) std::this_thread::sleep_for(10ms);
            std::_Exit(heard.load() == 1 ? 0 : 7);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EndRequests, EachRequestNamesItsSignal) {
    EXPECT_EQ(end_request_text(EndRequest::CtrlC), "Ctrl-C (SIGINT)");
    EXPECT_EQ(end_request_text(EndRequest::ConsoleClosed), "the terminal was closed (SIGHUP)");
    EXPECT_EQ(end_request_text(EndRequest::Terminate), "SIGTERM");
    EXPECT_EQ(end_request_text(EndRequest::CtrlBreak), "Ctrl-Break");
}

}  // namespace
}  // namespace sv::platform
