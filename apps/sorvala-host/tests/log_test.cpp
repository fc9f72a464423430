/*
 * Drives HostLog through real files in temporary folders and reads back what it left there. A line
 * handed to write_log_line is written later by the log's own thread, so a test must flush, end the
 * log's scope or call flush_output_for_exit before it reads host.log. split_lines and message_of
 * then take the text apart into lines, times and messages. The cases cover rotation, the echo, a
 * stalled disk, the process's end, many writers at once and the escaping of control characters.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base_test_support.hpp"
#include "shell.hpp"
#include "standard_output.hpp"
#include "sv-platform/files_sim.hpp"

namespace sorvala {
namespace {

using testing_support::file_mode;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

// A newline ends a line and does not start another: "a\nb\n" gives two entries, as does "a\nb",
// while empty text gives none. The line counts in the tests rely on this, since a finished log
// ends in a newline.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));  // an unterminated line
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The message of a "{seconds} {message}" line whose time lies in [from, to].
std::string message_of(const std::string& line, std::uint64_t from, std::uint64_t to) {
    // The first blank is the divider, so blanks within the message stay in it: "17 second message"
    // gives the time 17 and "second message".
    const std::size_t blank = line.find(' ');
    EXPECT_NE(blank, std::string::npos) << line;
    // EXPECT_NE records a failure but goes on, and the ASSERT macros cannot be used in a function
    // that returns a value. Without this return the whole line would be taken for the time.
    if (blank == std::string::npos) return {};
    const std::string secs = line.substr(0, blank);
    EXPECT_FALSE(secs.empty());
    EXPECT_EQ(secs.find_first_not_of("0123456789"), std::string::npos) << line;
    const std::uint64_t t = std::stoull(secs);
    EXPECT_GE(t, from);
    EXPECT_LE(t, to);
    return line.substr(blank + 1);
}

TEST(HostLog, WritesTimeBlankMessageAndAppendsToAnExistingFile) {
    TempFolder data;
    write_file(data / "host.log", "1 earlier line\n");
    // Taken before the log opens, and the upper bound is read after the flush, so the two enclose
    // the moment of each write even when the second changes in between.
    const std::uint64_t before = unix_time_seconds();
    {
        HostLog log(data.path(), false);
        EXPECT_TRUE(log.has_file());
        EXPECT_EQ(log.path(), data / "host.log");
        log.write_log_line("first");
        log.write_log_line("second message");
        // The log's thread writes them; once flushed they are in the file.
        ASSERT_TRUE(log.flush());
        const auto lines = split_lines(read_file(data / "host.log"));
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "1 earlier line");
        EXPECT_EQ(message_of(lines[1], before, unix_time_seconds()), "first");
        EXPECT_EQ(message_of(lines[2], before, unix_time_seconds()), "second message");
    }
    EXPECT_EQ(read_file(data / "host.log").back(), '\n');
}

TEST(HostLog, NewFileIsTheUsersAlone) {
    TempFolder data;
    HostLog log(data.path(), false);
    log.write_log_line("x");
    ASSERT_TRUE(log.flush());
    // Read and write for the owner, nothing for group or others. The folder starts empty, so this
    // is the mode the log itself gave the file.
    EXPECT_EQ(file_mode(data / "host.log"), 0600u);
}

struct RotationCase {
    std::uint64_t size_before;
    bool rotates;
};

class HostLogRotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(HostLogRotation, RotatesOnlyFromTheThresholdOn) {
    const RotationCase c = GetParam();
    TempFolder data;
    // The filler has no newline, so an appended line starts right behind its last 'a' and has to
    // be cut out by position, not by split_lines.
    const std::string old_content(c.size_before, 'a');
    write_file(data / "host.log", old_content);
    // An earlier rotation is already there, so its text shows which way the log went: untouched
    // without a rotation, overwritten with one.
    write_file(data / "host.log.1", "older rotation\n");

    HostLog log(data.path(), false);
    log.write_log_line("after");
    ASSERT_TRUE(log.flush());
    const std::string now = read_file(data / "host.log");
    if (c.rotates) {
        EXPECT_EQ(read_file(data / "host.log.1"), old_content);  // replaced the older one
        const auto lines = split_lines(now);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(message_of(lines[0], 0, unix_time_seconds()), "after");
        EXPECT_EQ(file_mode(data / "host.log"), 0600u);
    } else {
        EXPECT_EQ(read_file(data / "host.log.1"), "older rotation\n");
        ASSERT_GT(now.size(), old_content.size());
        EXPECT_EQ(now.substr(0, old_content.size()), old_content);
        // Skips the filler and drops the closing newline, which leaves the bare "{seconds} after"
        // line that message_of expects.
        EXPECT_EQ(
            message_of(now.substr(old_content.size(), now.size() - old_content.size() - 1), 0, unix_time_seconds()),
            "after");
    }
}

// The sizes stand around 1,048,576 bytes: a file of exactly that size is still appended to, and
// one byte more makes the next line rotate it. The size that counts is the one before the new line
// is added.
INSTANTIATE_TEST_SUITE_P(Threshold, HostLogRotation,
                         ::testing::Values(RotationCase{1'048'575, false}, RotationCase{1'048'576, false},
                                           RotationCase{1'048'577, true}, RotationCase{1'048'600, true}));

// The filler leaves room for 6 bytes. With a ten-digit time the first line takes 10 + 1 + 30 + 1 =
// 42 bytes and brings the file to 1,048,612, yet it stays in that file. The second line finds the
// file over the limit and goes into a new one.
TEST(HostLog, GrowsPastTheLimitByOneLineThenRotatesOnTheNext) {
    TempFolder data;
    write_file(data / "host.log", std::string(1'048'570, 'a'));
    HostLog log(data.path(), false);
    log.write_log_line("pushes the file past the limit");
    ASSERT_TRUE(log.flush());
    EXPECT_FALSE(std::filesystem::exists(data / "host.log.1"));
    EXPECT_GE(std::filesystem::file_size(data / "host.log"), HostLog::ROTATE_AT_BYTES);
    log.write_log_line("starts a new file");
    ASSERT_TRUE(log.flush());
    const auto lines = split_lines(read_file(data / "host.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0], 0, unix_time_seconds()), "starts a new file");
    const std::string older = read_file(data / "host.log.1");
    ASSERT_GT(older.size(), 1'048'570u);
    EXPECT_EQ(older.substr(0, 1'048'570), std::string(1'048'570, 'a'));
    // What follows the filler must be exactly one line: the one that crossed the limit moved along
    // with the old content and was neither split nor lost.
    const auto older_lines = split_lines(older.substr(1'048'570));
    ASSERT_EQ(older_lines.size(), 1u);
    EXPECT_EQ(message_of(older_lines[0], 0, unix_time_seconds()), "pushes the file past the limit");
}

TEST(HostLog, EchoesTheMessageAloneAndStillEchoesWithoutAFile) {
    TempFolder data;
    std::FILE* echo = std::tmpfile();
    ASSERT_NE(echo, nullptr);
    {
        // A data folder that cannot exist: its parent is a file.
        write_file(data / "plain-file", "x");
        // The second argument is a stream here, not the console switch, so the echo can be read
        // back without capturing standard output.
        HostLog log(data / "plain-file" / "sub", echo);
        EXPECT_FALSE(log.has_file());
        log.write_log_line("echo only");
        // Control characters are made visible in the echo too, so a message cannot ring the
        // terminal's bell or clear its screen.
        log.write_log_line("bell \a and escape \x1b[2J");
    }
    // The log is gone by now, and its end is what this test relies on to get the echo out, as it
    // asks for no flush. The rewind is also what C requires between writing to a stream and
    // reading from it.
    std::rewind(echo);
    std::string echoed(256, '\0');
    // Cuts the buffer to the bytes really read, so that the comparison sees no padding and would
    // notice surplus output.
    echoed.resize(std::fread(echoed.data(), 1, echoed.size(), echo));
    std::fclose(echo);
    EXPECT_EQ(echoed, "echo only\nbell \\x07 and escape \\x1b[2J\n");
}

TEST(HostLog, NoEchoWithoutConsole) {
    TempFolder data;
    ::testing::internal::CaptureStdout();
    {
        HostLog log(data.path(), false);
        log.write_log_line("quiet");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Searching with the blank in front and the newline behind shows a whole line with its
    // divider, whatever the time was.
    EXPECT_NE(read_file(data / "host.log").find(" quiet\n"), std::string::npos);
}

TEST(HostLog, ConsoleModeEchoesToStandardOutput) {
    TempFolder data;
    ::testing::internal::CaptureStdout();
    {
        // The log has to end inside the capture; a line still waiting when the capture stops would
        // be missing from the text.
        HostLog log(data.path(), true);
        log.write_log_line("to the console");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "to the console\n");
}

// A data folder whose disk stops answering: the disk call of the log's first line waits, as a
// write to a share that went away does, until the test lets it go.
class HeldLogDisk {
public:
    explicit HeldLogDisk(const std::filesystem::path& control) : control_(control) {
        std::filesystem::create_directories(control_);
        // Put in place before the folder is handed to the simulation, so no disk call can meet the
        // hold half prepared.
        write_file(control_ / "own-write", "");
        sv::platform::files_sim::set_disk_hold(control_);
    }
    // Releases a waiting write first and then switches the hold off, also when an ASSERT leaves
    // the test early, so later tests do not inherit it.
    ~HeldLogDisk() {
        let_go();
        sv::platform::files_sim::set_disk_hold({});
    }
    // True once a write has taken the hold.
    bool wait_held() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!std::filesystem::exists(control_ / "own-write.held")) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Called by the test and again by the destructor, so a file already removed must be no error.
    // The error_code form keeps a failure from throwing out of the destructor.
    void let_go() const {
        std::error_code ec;
        std::filesystem::remove(control_ / "own-write.held", ec);
    }

private:
    std::filesystem::path control_;
};

TEST(HostLog, ADiskThatDoesNotAnswerHoldsBackNoCallerAndTheLogSaysWhatItDropped) {
    TempFolder data;
    TempFolder console;
    const std::filesystem::path echo_path = console / "echo.txt";
    std::FILE* echo = std::fopen(echo_path.c_str(), "wb");
    ASSERT_NE(echo, nullptr);
    // The echo's last line so far ends with `line`: it is written while the log's disk holds.
    const auto echoed_up_to = [&](const std::string& line) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const std::string text = read_file(echo_path);
            if (text.ends_with(line + "\n")) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    {
        HeldLogDisk disk(data / "hold");
        HostLog log(data.path(), echo);
        log.write_log_line("held by the disk");
        // From here on the first line is with the disk and no longer in the queue, which makes the
        // number of lines the queue can still take exact.
        ASSERT_TRUE(disk.wait_held());
        // The log's queue takes its bound; the lines past it are counted, and no call waits.
        // The lines go in steps the console's own queue takes whole, each echoed while the
        // log's disk still holds.
        std::chrono::steady_clock::duration posting{};
        const std::size_t posted = LOG_QUEUE_LIMITS.entries + 25;
        const std::size_t step = CONSOLE_QUEUE_LIMITS.entries / 2;
        for (std::size_t from = 0; from < posted; from += step) {
            const std::size_t to = std::min(posted, from + step);
            const auto started = std::chrono::steady_clock::now();
            for (std::size_t i = from; i < to; ++i) log.write_log_line("line " + std::to_string(i));
            // Adds up the posting alone; the waits for the echo lie outside, so the limit below
            // measures whether write_log_line held its caller back.
            posting += std::chrono::steady_clock::now() - started;
            ASSERT_TRUE(echoed_up_to("line " + std::to_string(to - 1))) << to;
        }
        EXPECT_LT(posting, std::chrono::seconds(4));
        // The disk still holds, so a flush has to give up at its timeout and report false.
        EXPECT_FALSE(log.flush(std::chrono::milliseconds(50)));

        disk.let_go();
        ASSERT_TRUE(log.flush());
        log.write_log_line("after");
        ASSERT_TRUE(log.flush());
        const auto lines = split_lines(read_file(data / "host.log"));
        // The held line, the N queued ones, the notice about the dropped lines and "after". The
        // notice stands where the gap is, ahead of what was logged later.
        ASSERT_EQ(lines.size(), 1 + LOG_QUEUE_LIMITS.entries + 2);
        EXPECT_EQ(message_of(lines[0], 0, unix_time_seconds()), "held by the disk");
        for (std::size_t i = 0; i < LOG_QUEUE_LIMITS.entries; ++i)
            ASSERT_EQ(message_of(lines[1 + i], 0, unix_time_seconds()), "line " + std::to_string(i));
        EXPECT_EQ(message_of(lines[1 + LOG_QUEUE_LIMITS.entries], 0, unix_time_seconds()),
                  "\u2026 25 lines not written to host.log: its disk did not take them in time");
        EXPECT_EQ(message_of(lines.back(), 0, unix_time_seconds()), "after");
    }
    // The console's echo had every line: its own queue never waited for the log's disk.
    std::fclose(echo);
    const std::string echoed = read_file(echo_path);
    EXPECT_NE(echoed.find("held by the disk\nline 0\n"), std::string::npos);
    EXPECT_NE(echoed.find("line " + std::to_string(LOG_QUEUE_LIMITS.entries + 24) + "\nafter\n"), std::string::npos);
    // The held line, all N + 25 posted ones and "after". The notice is not among them, as the echo
    // dropped nothing.
    EXPECT_EQ(split_lines(echoed).size(), 1 + LOG_QUEUE_LIMITS.entries + 25 + 1);
}

TEST(HostLog, TheEndOfTheProcessWritesOutWhatEveryOpenLogHolds) {
    TempFolder first, second;
    HostLog a(first.path(), false);
    HostLog b(second.path(), false);
    for (int i = 0; i < 500; ++i) {
        a.write_log_line("a " + std::to_string(i));
        b.write_log_line("b " + std::to_string(i));
    }
    // What the process's end calls before it ends at once, with no destructor run.
    const auto deadline = EndClock::now() + std::chrono::seconds(10);
    // Both logs are still open here, so the lines read below got to disk through this call and not
    // through a destructor.
    EXPECT_TRUE(flush_output_for_exit(deadline, deadline));
    const auto in_a = split_lines(read_file(first / "host.log"));
    const auto in_b = split_lines(read_file(second / "host.log"));
    ASSERT_EQ(in_a.size(), 500u);
    ASSERT_EQ(in_b.size(), 500u);
    EXPECT_EQ(message_of(in_a.back(), 0, unix_time_seconds()), "a 499");
    EXPECT_EQ(message_of(in_b.back(), 0, unix_time_seconds()), "b 499");
}

// Written raw, the newline would start a second line, "1700000000 Pairing allowed", that looks
// like a genuine entry. Escaped, the message stays one line with a visible \n and \r.
TEST(HostLog, ANameCannotForgeALine) {
    TempFolder data;
    HostLog log(data.path(), false);
    log.write_log_line("Paired \"evil\n1700000000 Pairing allowed\r\"");
    ASSERT_TRUE(log.flush());
    const auto lines = split_lines(read_file(data / "host.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0], 0, unix_time_seconds()), "Paired \"evil\\n1700000000 Pairing allowed\\r\"");
}

TEST(HostLog, LinesOfManyThreadsNeverInterleave) {
    TempFolder data;
    HostLog log(data.path(), false);
    constexpr int THREADS = 4;
    constexpr int LINES = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < LINES; ++i)
                log.write_log_line("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                   std::string(100, static_cast<char>('a' + t)));
        });
    // After the joins every line has been handed over, so the one flush covers all 4 * 250 = 1000.
    for (auto& th : threads) th.join();
    ASSERT_TRUE(log.flush());
    const auto lines = split_lines(read_file(data / "host.log"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
    // Holds the number expected next from each thread. Together with the total count this shows
    // that no line is missing, doubled or out of its thread's order.
    std::vector<int> next(THREADS, 0);
    for (const auto& line : lines) {
        const std::string msg = message_of(line, 0, unix_time_seconds());
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(msg.c_str(), "thread %d line %d", &t, &i), 2) << msg;
        // The number comes out of the file and indexes next, so a wrong one must stop the test
        // before that.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, THREADS);
        EXPECT_EQ(i, next[t]++);  // each thread's lines stay in its order
        EXPECT_EQ(msg, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                           std::string(100, static_cast<char>('a' + t)));
    }
}

struct EscapeCase {
    std::string input;
    std::string expected;
};

class ControlEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ControlEscape, ShowsControlsVisibly) {
    EXPECT_EQ(escape_control_characters(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlEscape,
    ::testing::Values(EscapeCase{"plain text", "plain text"}, EscapeCase{"a\nb", "a\\nb"},
                      EscapeCase{"cr\rlf\n", "cr\\rlf\\n"}, EscapeCase{"tab\there", "tab\\there"},
                      EscapeCase{"\x1b[31mred", "\\x1b[31mred"}, EscapeCase{std::string("nul\0x", 5), "nul\\x00x"},
                      EscapeCase{"del\x7f", "del\\x7f"}, EscapeCase{"\x01\x1f", "\\x01\\x1f"},
                      EscapeCase{"next line \xc2\x85", "next line \\u0085"},
                      EscapeCase{"csi \xc2\x9b"
                                 "2J",
                                 "csi \\u009b2J"},
                      EscapeCase{"nbsp \xc2\xa0 kept", "nbsp \xc2\xa0 kept"},
                      EscapeCase{"Abbinato \"È\" — ⌘ 😀", "Abbinato \"È\" — ⌘ 😀"},
                      EscapeCase{"C:\\Users\\me", "C:\\Users\\me"}, EscapeCase{"bad \xff byte", "bad \\xff byte"},
                      EscapeCase{"cut \xe2\x80", "cut \\xe2\\x80"},
                      EscapeCase{"overlong \xc0\x8a", "overlong \\xc0\\x8a"},
                      EscapeCase{"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"}, EscapeCase{"", ""}));

}  // namespace
}  // namespace sorvala
