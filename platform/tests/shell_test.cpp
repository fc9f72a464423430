/*
 * Checks how paths are handed to the desktop's opener and how warnings reach stderr. A recording
 * script takes the opener's place; a test starts it through shell_execute_open or start_explorer,
 * waits for its output and compares the whole text. The script's output stays once written, so a
 * test can wait for one start only.
 */
#include "sv-platform/shell.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "sim_test_support.hpp"

namespace sv::platform {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempFolder;

class ShellPortTest : public ::testing::Test {
protected:
    std::string wait_for_output() { return opener_.wait_for_output(); }

    test_support::RecordingOpener opener_;
    // Refers into opener_, so it must be declared after it.
    const fs::path& tmp_ = opener_.folder();
};

TEST_F(ShellPortTest, OpenPassesThePathAloneAndNoDescriptors) {
    // A descriptor without close-on-exec must not reach the opener.
    const int leaky = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    // The script looks at descriptors 3 to 9 only; one outside that range would go unnoticed.
    ASSERT_GE(leaky, 3);
    ASSERT_LE(leaky, 9);
    ASSERT_TRUE(shell_execute_open(tmp_ / "a b;c'd\".txt"));
    const std::string out = wait_for_output();
    ::close(leaky);
    // Comparing the full text also rules out any "fd" line.
    EXPECT_EQ(out, "arg " + (tmp_ / "a b;c'd\".txt").string() + "\n");
}

TEST_F(ShellPortTest, APathThatLooksLikeAnOptionIsNotOne) {
    // The leading "./" keeps the opener from reading the name as a switch.
    ASSERT_TRUE(shell_execute_open("-rf"));
    EXPECT_EQ(wait_for_output(), "arg ./-rf\n");
}

TEST_F(ShellPortTest, ExplorerSelectOpensTheContainingFolder) {
    ASSERT_TRUE(start_explorer("/select," + (tmp_ / "sub" / "file.txt").string()));
    EXPECT_EQ(wait_for_output(), "arg " + (tmp_ / "sub").string() + "\n");
}

TEST_F(ShellPortTest, ExplorerWithAFolderOpensIt) {
    ASSERT_TRUE(start_explorer(tmp_.string()));
    EXPECT_EQ(wait_for_output(), "arg " + tmp_.string() + "\n");
}

TEST_F(ShellPortTest, NothingToOpenStartsNothing) {
    EXPECT_FALSE(shell_execute_open(""));
    EXPECT_FALSE(start_explorer(""));
}

TEST(ShellPort, AMissingOpenerIsReportedNotThrown) {
    TempFolder tmp;
    ScopedEnv opener("SORVALA_SHELL_OPENER", (tmp / "no-such-program").string());
    EXPECT_FALSE(shell_execute_open(tmp / "x"));
}

TEST(ShellPort, WarningBoxWritesCaptionAndBody) {
    ::testing::internal::CaptureStderr();
    // Newline and tab pass through, while other control bytes are written as visible hex.
    message_box_warning("Sorvala Host", "line one\nline\ttwo \x07\x7f");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Sorvala Host: line one\nline\ttwo \\x07\\x7f\n");
    // A text that names the program already is not given its name a second time.
    ::testing::internal::CaptureStderr();
    message_box_warning("Sorvala Host", "Sorvala Host is already running");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Sorvala Host is already running\n");
}

}  // namespace
}  // namespace sv::platform
