/*
 * Checks the simulated clipboard as several programs would use it, and the texts made from Windows
 * error codes. Content goes in through put(), one whole session from opening to closing, and is
 * read back with the simulation's own peek functions. One test forks a child that fills the
 * clipboard and then holds it open, with a pipe telling the parent when to try. Another follows
 * the owner window through replacement and destruction. The clipboard's state outlives a session,
 * so both of these reset it before and after.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sim_test_support.hpp"
#include "sv-platform/clipboard.hpp"
#include "sv-platform/clipboard_sim.hpp"
#include "sv-platform/system_error.hpp"

namespace sv::platform {
namespace {

using test_support::ScopedEnv;
using test_support::TempFolder;

// Replaces the whole clipboard content in one session. It returns false at once if the clipboard
// cannot be opened; after that it closes on every path, even when a format was refused.
bool put(WindowHandle window, const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& formats) {
    if (!open_clipboard(window)) return false;
    bool ok = empty_clipboard();
    for (const auto& [format, bytes] : formats) {
        // SetClipboardData wants movable global memory, which has to be locked to get a pointer
        // for writing and unlocked before it is handed over.
        const GlobalHandle block = global_alloc(kGmemMoveable, bytes.size());
        void* p = global_lock(block);
        std::copy(bytes.begin(), bytes.end(), static_cast<std::uint8_t*>(p));
        global_unlock(block);
        // After a first failure the short circuit keeps further formats from being set.
        ok = ok && set_clipboard_data(format, block) == block;
    }
    // Closing stands first so that it runs even when ok is false.
    return close_clipboard() && ok;
}

TEST(SimClipboard, FileModeSharesOneClipboardBetweenProcesses) {
    TempFolder folder;
    // Set before the reset and the fork, so that the child inherits the variable and both
    // processes use the same file.
    ScopedEnv file("SORVALA_CLIPBOARD_FILE", (folder / "clipboard.bin").string());
    clipboard_sim::reset();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        // Another process: registers a name of its own first, so its ids differ from ours.
        register_clipboard_format(u"Unrelated");
        const std::uint32_t png = register_clipboard_format(u"PNG");
        const WindowHandle window = create_clipboard_window();
        // Text is UTF-16 in little-endian order: 'x', 0 is the character and 0, 0 its terminator.
        const bool ok = put(window, {{kCfUnicodeText, {'x', 0, 0, 0}}}) &&
                        put(window, {{png, {1, 2, 3}}, {kCfUnicodeText, {'h', 0, 0, 0}}});
        // Now hold it open for a while, and say so.
        const bool held = open_clipboard(0);
        // Sent only once the clipboard is held, so the parent does not start trying before there
        // is something to refuse it.
        const char done = ok && held ? 'y' : 'n';
        const bool told = ::write(ready[1], &done, 1) == 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close_clipboard();
        ::_exit(ok && held && told ? 0 : 1);
    }
    ::close(ready[1]);
    char done = 0;
    // Waits for the child's byte. If the child ended without writing, the read would return 0
    // instead of hanging, as the parent has closed its own write end.
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(done, 'y');
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool refused_while_held = false;
    // The condition itself opens the clipboard, so leaving the loop before the deadline means this
    // process holds it and must close it below. Error 5 is access denied.
    while (!open_clipboard(0) && std::chrono::steady_clock::now() < until) {
        refused_while_held = true;
        EXPECT_EQ(clipboard_last_error(), 5u);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int status = 0;
    ASSERT_TRUE(close_clipboard());
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(refused_while_held);
    // The second session replaced the first; "PNG" is found by its name, not its number.
    EXPECT_EQ(clipboard_sim::peek(kCfUnicodeText), (std::vector<std::uint8_t>{'h', 0, 0, 0}));
    EXPECT_EQ(clipboard_sim::peek(register_clipboard_format(u"PNG")), (std::vector<std::uint8_t>{1, 2, 3}));
    // Two, the text and the PNG: each session empties the clipboard before it sets anything.
    EXPECT_EQ(clipboard_sim::formats().size(), 2u);
    clipboard_sim::reset();
}

// The owner is told when another program empties the clipboard; a destroyed owner leaves the
// content in place and nobody to tell.
TEST(SimClipboard, AnOwnerWindowThatIsDestroyedLeavesTheContentWithoutAnOwner) {
    clipboard_sim::reset();
    const WindowHandle window = create_clipboard_window();
    ASSERT_TRUE(put(window, {{kCfUnicodeText, {'a', 0, 0, 0}}}));
    EXPECT_EQ(clipboard_sim::owner(), window);
    clipboard_sim::put_as_other_program({{kCfUnicodeText, {'b', 0, 0, 0}}});
    EXPECT_EQ(clipboard_sim::waits_on_owner(), 1u) << "a live owner is told";
    EXPECT_EQ(clipboard_sim::owner(), 0u);

    ASSERT_TRUE(put(window, {{kCfUnicodeText, {'c', 0, 0, 0}}}));
    // Taken after the put, so that only the destruction lies between the two readings.
    const std::uint32_t sequence = clipboard_sim::sequence_number();
    EXPECT_TRUE(destroy_clipboard_window(window));
    EXPECT_EQ(clipboard_sim::owner(), 0u);
    EXPECT_EQ(clipboard_sim::peek(kCfUnicodeText), (std::vector<std::uint8_t>{'c', 0, 0, 0}));
    EXPECT_EQ(clipboard_sim::sequence_number(), sequence) << "the content did not change";
    clipboard_sim::put_as_other_program({{kCfUnicodeText, {'d', 0, 0, 0}}});
    // Still the one from the first replacement; by now there is no owner left to tell.
    EXPECT_EQ(clipboard_sim::waits_on_owner(), 1u);
    // Gone for good: neither a second destruction nor an opening with it works.
    EXPECT_FALSE(destroy_clipboard_window(window));
    // 1400 is the Windows code for an invalid window handle.
    EXPECT_EQ(clipboard_last_error(), 1400u);
    EXPECT_FALSE(open_clipboard(window));
    clipboard_sim::reset();
}

// The HRESULT is 0x80070000 with the code in its low 16 bits: 1418 is 0x58A, giving 0x8007058A. A
// code without a known message, such as 12345 (0x3039), yields the number alone, without
// parentheses.
TEST(SimClipboard, ErrorTextsCarryTheHresult) {
    EXPECT_EQ(windows_error_text(5), "Access is denied. (0x80070005)");
    EXPECT_EQ(windows_error_text(1418), "Thread does not have a clipboard open. (0x8007058A)");
    EXPECT_EQ(windows_error_text(12345), "0x80073039");
}

}  // namespace
}  // namespace sv::platform
