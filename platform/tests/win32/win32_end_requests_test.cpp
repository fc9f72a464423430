// The console control handler's Windows side, as far as Wine shows it: the handler is
// installed once, and the texts that name each event. Wine delivers no console event to it
// here: GenerateConsoleCtrlEvent fails on Wine's consoles (ERROR_INVALID_ACCESS on the one
// the test was started with, ERROR_INVALID_HANDLE on one of its own), a SIGINT of a windowed
// program is not turned into CTRL_C_EVENT, and a ^C typed at Wine's command prompt does not
// reach a program started from it. Only a real PC shows the events arriving.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "sv-platform/end_requests.hpp"

namespace sv::platform {
namespace {

TEST(Win32EndRequests, TheHandlerIsInstalledOnceAndTheEventsAreNamed) {
    ASSERT_FALSE(watch_end_requests([](EndRequest) {}));
    EXPECT_EQ(watch_end_requests([](EndRequest) {}), std::make_error_code(std::errc::operation_not_permitted));
    EXPECT_EQ(end_request_text(EndRequest::CtrlC), "Ctrl-C");
    EXPECT_EQ(end_request_text(EndRequest::CtrlBreak), "Ctrl-Break");
    EXPECT_EQ(end_request_text(EndRequest::ConsoleClosed), "the console window was closed");
}

}  // namespace
}  // namespace sv::platform
