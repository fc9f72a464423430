/*
 * Checks the host settings file in both directions: the exact text written for a HostSettings
 * value, and the value read back from good, odd or damaged text. Reading is lenient and reports no
 * error: a line that can't be used leaves its setting as it was, and a file that can't be read or
 * decoded gives the defaults. Saving is strict: it goes through a temporary file beside the real
 * one, returns an error with the system's text, and leaves the old file in place when the
 * temporary can't be written. In the initializers the third value is the command key, 0 for win
 * and 1 for ctrl.
 */
#include "settings.hpp"

#include <gtest/gtest.h>

#include "base_test_support.hpp"

namespace sorvala {
namespace {

using testing_support::file_mode;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

// Pairs a value with the complete file it must produce, comment line and final line feed included.
struct WrittenCase {
    HostSettings settings;
    std::string file;
};

class SettingsFile : public ::testing::TestWithParam<WrittenCase> {};

// The text is compared twice, as built in memory and as found on disk, so a change made while
// writing shows up too. Loading it back then proves that the parser accepts what the writer makes.
TEST_P(SettingsFile, IsWrittenByteForByteAndReadsBack) {
    const WrittenCase& c = GetParam();
    EXPECT_EQ(host_settings_text(c.settings), c.file);

    TempFolder data;
    ASSERT_TRUE(save_host_settings(c.settings, data.path()));
    EXPECT_EQ(read_file(data / "host-settings.txt"), c.file);
    // A finished save leaves only the real file; the temporary name must be free again.
    EXPECT_FALSE(std::filesystem::exists(data / "host-settings.txt.tmp"));
    EXPECT_EQ(load_host_settings(data.path()), c.settings);
}

// Two switches and two command keys make eight files. All three keys are written each time, in a
// fixed order, even when a value is the default: {true, false, 1} gives sharing=1,
// clipboard-sync=0, command-key=ctrl.
INSTANTIATE_TEST_SUITE_P(
    EveryCombination, SettingsFile,
    ::testing::Values(WrittenCase{{true, true, 0}, "# Sorvala Host\nsharing=1\nclipboard-sync=1\ncommand-key=win\n"},
                      WrittenCase{{true, true, 1}, "# Sorvala Host\nsharing=1\nclipboard-sync=1\ncommand-key=ctrl\n"},
                      WrittenCase{{true, false, 0}, "# Sorvala Host\nsharing=1\nclipboard-sync=0\ncommand-key=win\n"},
                      WrittenCase{{true, false, 1}, "# Sorvala Host\nsharing=1\nclipboard-sync=0\ncommand-key=ctrl\n"},
                      WrittenCase{{false, true, 0}, "# Sorvala Host\nsharing=0\nclipboard-sync=1\ncommand-key=win\n"},
                      WrittenCase{{false, true, 1}, "# Sorvala Host\nsharing=0\nclipboard-sync=1\ncommand-key=ctrl\n"},
                      WrittenCase{{false, false, 0}, "# Sorvala Host\nsharing=0\nclipboard-sync=0\ncommand-key=win\n"},
                      WrittenCase{{false, false, 1},
                                  "# Sorvala Host\nsharing=0\nclipboard-sync=0\ncommand-key=ctrl\n"}));

// No value means the text was not understood, which callers must keep apart from a plain false.
struct BoolCase {
    std::string text;
    std::optional<bool> expected;
};

class SettingBool : public ::testing::TestWithParam<BoolCase> {};

// Blanks around the word are dropped first, then it must match exactly, case included.
TEST_P(SettingBool, AcceptsOnlyTheSixWords) { EXPECT_EQ(parse_setting_bool(GetParam().text), GetParam().expected); }

// The trimming covers Unicode blanks: the bytes c2 a0 are a no-break space and e3 80 80 an
// ideographic space, so that case still reads as on. A blank inside a word is kept, so "o n" is
// refused, and "01" is not taken as a number.
INSTANTIATE_TEST_SUITE_P(Words, SettingBool,
                         ::testing::Values(BoolCase{"1", true}, BoolCase{"on", true}, BoolCase{"true", true},
                                           BoolCase{"0", false}, BoolCase{"off", false}, BoolCase{"false", false},
                                           BoolCase{"  off\t", false}, BoolCase{"\xc2\xa0on\xe3\x80\x80", true},
                                           BoolCase{"", std::nullopt}, BoolCase{"   ", std::nullopt},
                                           BoolCase{"ON", std::nullopt}, BoolCase{"True", std::nullopt},
                                           BoolCase{"yes", std::nullopt}, BoolCase{"2", std::nullopt},
                                           BoolCase{"o n", std::nullopt}, BoolCase{"01", std::nullopt}));

// The text is a whole file and expected the complete result, so a line that wrongly touches
// another setting fails as well.
struct ParseCase {
    const char* what;
    std::string text;
    HostSettings expected;
};

class SettingsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SettingsParse, UsesWhatItCanAndDefaultsTheRest) {
    EXPECT_EQ(parse_host_settings(GetParam().text), GetParam().expected) << GetParam().what;
}

// Refused lines carry a value that differs from the default, so accepting one by mistake would
// show. A line splits at its first equals sign: "sharing==0" has the value "=0" and "sharing=0=1"
// the value "0=1", neither of them a known word, so sharing stays true. A refused line doesn't
// reset its key either: clipboard-sync=0 followed by clipboard-sync=maybe stays false.
INSTANTIATE_TEST_SUITE_P(
    Lines, SettingsParse,
    ::testing::Values(
        ParseCase{"empty file", "", {true, true, 0}}, ParseCase{"comment only", "# Sorvala Host\n", {true, true, 0}},
        ParseCase{"blanks around key and value", "  sharing  =  off \n", {false, true, 0}},
        ParseCase{"capital key skipped", "Sharing=off\n", {true, true, 0}},
        ParseCase{"capital command-key value ignored", "command-key=CTRL\n", {true, true, 0}},
        ParseCase{"blank before ctrl", "command-key= ctrl\n", {true, true, 1}},
        ParseCase{
            "unknown value keeps the last accepted one", "clipboard-sync=0\nclipboard-sync=maybe\n", {true, false, 0}},
        ParseCase{"last accepted line wins", "sharing=0\nsharing=on\n", {true, true, 0}},
        ParseCase{"word without equals skipped", "sharing\n", {true, true, 0}},
        ParseCase{"CRLF line ends", "sharing=0\r\nclipboard-sync=false\r\ncommand-key=ctrl\r\n", {false, false, 1}},
        ParseCase{"last line without line feed", "command-key=ctrl", {true, true, 1}},
        ParseCase{"carriage return on the last line stays", "command-key=ctrl\r", {true, true, 1}},
        ParseCase{"value is everything after the first equals", "sharing==0\n", {true, true, 0}},
        ParseCase{"key is before the first equals", "sharing=0=1\n", {true, true, 0}},
        ParseCase{"unknown keys skipped", "volume=11\nsharing=false\n", {false, true, 0}},
        ParseCase{"empty key", "=0\n", {true, true, 0}},
        ParseCase{"empty lines", "\n\n\nsharing=off\n\n", {false, true, 0}},
        ParseCase{"command-key back to win", "command-key=ctrl\ncommand-key=win\n", {true, true, 0}}));

// A first start has no file yet, so neither a missing file nor a missing folder path counts as a
// failure.
TEST(SettingsLoad, MissingFileOrFolderGivesDefaults) {
    TempFolder data;
    EXPECT_EQ(load_host_settings(data.path()), HostSettings{});
    EXPECT_EQ(load_host_settings(data / "does" / "not" / "exist"), HostSettings{});
}

// The encoding is checked for the file as a whole: ff and fe can't occur in UTF-8, and even inside
// a comment they discard the three good lines above. The second file has a valid two-byte letter
// in the same place, and all three settings are read.
TEST(SettingsLoad, BytesThatAreNotUtf8AnywhereGiveAllDefaults) {
    TempFolder data;
    write_file(data / "host-settings.txt", "sharing=0\nclipboard-sync=0\ncommand-key=ctrl\n# \xff\xfe\n");
    EXPECT_EQ(load_host_settings(data.path()), HostSettings{});
    write_file(data / "host-settings.txt", "sharing=0\nclipboard-sync=0\ncommand-key=ctrl\n# caf\xc3\xa9\n");
    EXPECT_EQ(load_host_settings(data.path()), (HostSettings{false, false, 1}));
}

// The name exists here but can't be read as a file, which a mere test for existence would miss.
TEST(SettingsLoad, AFolderInPlaceOfTheFileGivesDefaults) {
    TempFolder data;
    std::filesystem::create_directory(data / "host-settings.txt");
    EXPECT_EQ(load_host_settings(data.path()), HostSettings{});
}

// Two levels are missing, and each one created gets mode 0700, not just the last.
TEST(SettingsSave, CreatesTheMissingDataFolderForTheUserAlone) {
    TempFolder root;
    const auto data = root / "a" / "b";
    ASSERT_TRUE(save_host_settings({false, true, 1}, data));
    EXPECT_EQ(file_mode(root / "a"), 0700u);
    EXPECT_EQ(file_mode(data), 0700u);
    EXPECT_EQ(load_host_settings(data), (HostSettings{false, true, 1}));
}

// The leftover has 68 bytes and the new text 58. Writing over it without emptying it first would
// leave the last 10 bytes at the end of the settings file.
TEST(SettingsSave, ReplacesTheOldFileAndALeftoverTemporary) {
    TempFolder data;
    write_file(data / "host-settings.txt", "sharing=0\n");
    write_file(data / "host-settings.txt.tmp", "left behind by a failed save, much longer than the new text........\n");
    ASSERT_TRUE(save_host_settings({true, false, 0}, data.path()));
    EXPECT_EQ(read_file(data / "host-settings.txt"), "# Sorvala Host\nsharing=1\nclipboard-sync=0\ncommand-key=win\n");
    EXPECT_FALSE(std::filesystem::exists(data / "host-settings.txt.tmp"));
}

TEST(SettingsSave, FailuresAreReportedWithTheSystemText) {
    TempFolder root;
    write_file(root / "file", "x");
    // A plain file stands where a parent folder is needed, so the data folder can't be created.
    const auto under_file = save_host_settings({}, root / "file" / "data");
    ASSERT_FALSE(under_file);
    EXPECT_NE(under_file.error().text.find("Not a directory"), std::string::npos) << under_file.error().text;

    // The temporary name is taken by a folder: nothing replaces the existing file.
    TempFolder data;
    write_file(data / "host-settings.txt", "sharing=0\n");
    // A folder can't be opened for writing as a file, so the save stops before it reaches the real
    // name.
    std::filesystem::create_directory(data / "host-settings.txt.tmp");
    const auto blocked = save_host_settings({}, data.path());
    ASSERT_FALSE(blocked);
    // The error names the temporary path, the one that failed, rather than the settings file.
    EXPECT_NE(blocked.error().text.find("host-settings.txt.tmp"), std::string::npos) << blocked.error().text;
    EXPECT_EQ(read_file(data / "host-settings.txt"), "sharing=0\n");
}

}  // namespace
}  // namespace sorvala
