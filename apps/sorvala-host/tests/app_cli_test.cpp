/*
 * Checks how a list of arguments becomes launch options or an error message, and the rules for
 * port numbers, run lengths and the usage text. Two helpers unpack the parser's result, one for
 * lists that must parse and one for lists that must fail. Each reports a test failure when it
 * meets the other outcome and returns an empty value, so the test carries on. Error messages are
 * compared as whole strings, so a change of wording in the parser has to be made here too. The
 * tests share no state; the final one needs a child process because the call it checks ends the
 * program.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <limits>

namespace sorvala {
namespace {

using Args = std::vector<std::string>;

// After an unexpected error the default options come back, so later expectations may fail as well;
// the first failure names the cause.
LaunchOptions parse_ok(const Args& args) {
    auto r = parse_command_line(args);
    if (const auto* e = std::get_if<UsageError>(&r)) {
        ADD_FAILURE() << "unexpected option error: " << e->message;
        return {};
    }
    return std::get<LaunchOptions>(r);
}

std::string parse_error(const Args& args) {
    auto r = parse_command_line(args);
    if (const auto* e = std::get_if<UsageError>(&r)) return e->message;
    ADD_FAILURE() << "no option error";
    return {};
}

TEST(CommandLine, NoArgumentsGiveTheDefaults) {
    const LaunchOptions o = parse_ok({});
    EXPECT_EQ(o.port, 5960);
    EXPECT_FALSE(o.console);  // tray mode
    EXPECT_TRUE(o.announce);
    // Empty, not zero: "--seconds 0" is a held 0, as SecondsRule checks.
    EXPECT_FALSE(o.seconds);
    EXPECT_FALSE(o.name);
    EXPECT_FALSE(o.data_dir);
    EXPECT_FALSE(o.downloads_dir);
    EXPECT_FALSE(o.language);
    // One expectation for five flags: its failure does not tell which of them was set.
    EXPECT_FALSE(o.background || o.synthetic || o.auto_approve || o.audio || o.print_menu);
}

// Each value given differs from the default in the test above, so an option that is accepted but
// not stored is noticed. A new option belongs in both tests.
TEST(CommandLine, EveryOptionSetsItsField) {
    const LaunchOptions o = parse_ok({"--background", "--synthetic", "--port", "7000", "--name", "Desk PC",
                                      "--data-dir", "/d/data", "--downloads", "/d/in", "--lang", "it", "--auto-approve",
                                      "--audio", "--no-announce", "--console", "--seconds", "9", "--print-menu"});
    EXPECT_TRUE(o.background);
    EXPECT_TRUE(o.synthetic);
    EXPECT_EQ(o.port, 7000);
    EXPECT_EQ(o.name, "Desk PC");
    EXPECT_EQ(o.data_dir, std::filesystem::path("/d/data"));
    EXPECT_EQ(o.downloads_dir, std::filesystem::path("/d/in"));
    EXPECT_EQ(o.language, UiLanguage::Italian);
    EXPECT_TRUE(o.auto_approve);
    EXPECT_TRUE(o.audio);
    EXPECT_FALSE(o.announce);
    EXPECT_TRUE(o.console);
    EXPECT_EQ(o.seconds, 9u);
    EXPECT_TRUE(o.print_menu);
}

// The argument after an option that takes a value is used unexamined. Here "--console" becomes the
// name and console mode stays off.
TEST(CommandLine, AValueIsTheNextArgumentWhateverItLooksLike) {
    const LaunchOptions o = parse_ok({"--name", "--console", "--data-dir", "-x"});
    EXPECT_EQ(o.name, "--console");
    EXPECT_FALSE(o.console);
    EXPECT_EQ(o.data_dir, std::filesystem::path("-x"));
}

TEST(CommandLine, LaterOccurrencesReplaceEarlierOnes) {
    EXPECT_EQ(parse_ok({"--port", "7000", "--port", "8000"}).port, 8000);
    // The bare number and --port write the same field in argument order: 6000, then 7000, then
    // 8000, which stays.
    EXPECT_EQ(parse_ok({"6000", "--port", "7000", "8000"}).port, 8000);
    // An unsupported language is not skipped: "fr" sets English over the earlier Italian.
    EXPECT_EQ(parse_ok({"--lang", "it", "--lang", "fr"}).language, UiLanguage::English);
    const LaunchOptions twice = parse_ok({"--console", "--console"});
    EXPECT_TRUE(twice.console);
}

TEST(CommandLine, PortRuleForTheBareWordAndTheOption) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;
    };
    // An empty port means the text must be refused. One plus sign and leading zeros are accepted,
    // so "00080" is 80; a second sign, blanks and letters are not. 65535 is the largest 16-bit
    // value, and 65536 must fail rather than wrap to 0. The last text is a digit outside ASCII.
    const Case cases[] = {
        {"6000", 6000},      {"+6000", 6000}, {"0", 0},  {"65535", 65535}, {"00080", 80}, {"65536", {}},
        {"60x0", {}},        {"", {}},        {"+", {}}, {"++1", {}},      {" 6000", {}}, {"6000 ", {}},
        {"99999999999", {}}, {"٣", {}},
    };
    for (const Case& c : cases) {
        // Each text is tried on the number rule alone, then through the parser, so that the bare
        // word and the option cannot drift apart.
        EXPECT_EQ(parse_port_number(c.text), c.port) << "'" << c.text << "'";
        if (c.port) {
            EXPECT_EQ(parse_ok({c.text}).port, *c.port) << c.text;
            EXPECT_EQ(parse_ok({"--port", c.text}).port, *c.port) << c.text;
        } else {
            EXPECT_EQ(parse_error({"--port", c.text}), "bad --port") << c.text;
            // As a bare word the text is named; "+" alone and the empty text are words too.
            if (c.text.empty() || c.text.front() != '-') {
                EXPECT_EQ(parse_error({c.text}), "bad port " + c.text) << c.text;
            }
        }
    }
    // A leading minus makes a lone word an option, so it never reaches the port rule. After --port
    // the same text is a value and fails as a number.
    EXPECT_EQ(parse_error({"-5"}), "unknown option -5");
    EXPECT_EQ(parse_error({"--port", "-5"}), "bad --port");
}

TEST(CommandLine, SecondsRule) {
    EXPECT_EQ(parse_ok({"--seconds", "0"}).seconds, 0u);
    EXPECT_EQ(parse_ok({"--seconds", "+2"}).seconds, 2u);
    // This is 2^64 - 1, the largest value the field holds. One more, the first text in the list
    // below, must be an error and not wrap round to 0.
    EXPECT_EQ(parse_ok({"--seconds", "18446744073709551615"}).seconds, std::numeric_limits<std::uint64_t>::max());
    for (const char* bad : {"18446744073709551616", "-1", "", "+", "1.5", "2s"})
        EXPECT_EQ(parse_error({"--seconds", bad}), "bad --seconds") << bad;
}

// --seconds takes any 64-bit number; the host waits that long, or for ever where the clock
// cannot count that far, never a wrapped negative time that would end it at once.
TEST(CommandLine, SecondsBecomeARunLength) {
    using std::chrono::seconds;
    // A signed 64-bit count of nanoseconds ends at 9223372036854775807, which is 9223372036.85
    // seconds. So 9223372036 whole seconds fit and 9223372037 do not.
    constexpr std::uint64_t longest = 9223372036;  // whole seconds of the monotonic clock
    struct Case {
        const char* text;
        std::optional<seconds> length;
    };
    // The cases sit on both sides of two limits. 9223372036854775807 is the largest signed 64-bit
    // number; the one after it would turn negative in a plain conversion, and the last would
    // become -1.
    const Case cases[] = {
        {"0", seconds(0)},
        {"2", seconds(2)},
        {"9223372036", seconds(longest)},
        {"9223372037", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
    };
    for (const Case& c : cases) {
        const LaunchOptions o = parse_ok({"--seconds", c.text});
        // Stops the test here, since the next line reads the optional's value.
        ASSERT_TRUE(o.seconds) << c.text;
        EXPECT_EQ(timed_run_length(*o.seconds), c.length) << c.text;
    }
}

TEST(CommandLine, OptionErrors) {
    struct Case {
        Args args;
        std::string message;
    };
    // Help comes back through the error path with the message "help". In the third case it wins
    // over "--bogus" because it stands first. Option names must match exactly, so neither
    // "--port=7000" nor "--Console" is known.
    const Case cases[] = {
        {{"-h"}, "help"},
        {{"--help"}, "help"},
        {{"--console", "--help", "--bogus"}, "help"},
        {{"--port"}, "--port needs a value"},
        {{"--name"}, "--name needs a value"},
        {{"--data-dir"}, "--data-dir needs a value"},
        {{"--downloads"}, "--downloads needs a value"},
        {{"--lang"}, "--lang needs a value"},
        {{"--seconds"}, "--seconds needs a value"},
        // An empty name or folder is no value; an empty --lang is English, an empty number bad.
        {{"--name", ""}, "--name needs a value"},
        {{"--data-dir", ""}, "--data-dir needs a value"},
        {{"--downloads", "", "--console"}, "--downloads needs a value"},
        {{"--port", ""}, "bad --port"},
        {{"--seconds", ""}, "bad --seconds"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"-"}, "unknown option -"},
        {{"--port=7000"}, "unknown option --port=7000"},
        {{"--Console"}, "unknown option --Console"},
        {{"--synthetic", "7x"}, "bad port 7x"},
        // The first error ends parsing.
        {{"--bogus", "--port"}, "unknown option --bogus"},
    };
    // The failure text reads the first argument, so a case with an empty list cannot be added
    // here.
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.args), c.message) << c.args.front();
}

TEST(CommandLine, LanguageValues) {
    // Case, surrounding blanks and whatever follows "-", "_" or "." make no difference. The
    // language part must be exactly "it": "ita" and "italian" in the next list give English.
    for (const char* it : {"it", "IT", "it-CH", "it.UTF-8", " it ", "it_IT"})
        EXPECT_EQ(parse_ok({"--lang", it}).language, UiLanguage::Italian) << it;
    for (const char* en : {"en", "fr", "xx", "", "ita", "italian"})
        EXPECT_EQ(parse_ok({"--lang", en}).language, UiLanguage::English) << en;
}

TEST(CommandLine, AudioWithoutSyntheticIsParsedButChangesNothingElse) {
    LaunchOptions with = parse_ok({"--audio"});
    LaunchOptions without = parse_ok({});
    EXPECT_TRUE(with.audio);
    // With the one expected difference removed, comparing the whole structures shows that no other
    // compared field changed.
    with.audio = false;
    EXPECT_EQ(with, without);
}

// Compared to the last character, final newline included; an option added to the usage line has to
// be added here.
TEST(CommandLine, UsageErrorText) {
    EXPECT_EQ(usage_error_text("bad --port"),
              "SorvalaHost: bad --port\n"
              "usage: SorvalaHost [--background] [--synthetic] [--port N] [--name NAME] [--data-dir DIR] "
              "[--downloads DIR] [--lang en|it] [--auto-approve] [--audio] [--no-announce] [--console] "
              "[--seconds N] [--print-menu]\n");
}

TEST(CommandLineDeathTest, UsageErrorEndsWithCodeTwoOnStandardError) {
    // EXPECT_EXIT runs the call in a child process, so its exit does not end the test program. The
    // text is a pattern that has to match only part of standard error, which is why it can stop
    // after the start of the usage line.
    EXPECT_EXIT(usage_error("help"), ::testing::ExitedWithCode(2), "SorvalaHost: help\nusage: SorvalaHost ");
}

}  // namespace
}  // namespace sorvala
