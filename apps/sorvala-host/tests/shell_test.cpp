/*
 * Exercises the shell helpers on a POSIX system, where environment variables stand in for the
 * Windows known folders and a recording opener stands in for Explorer. The folder tests set
 * variables and compare the resulting path; the file tests work in temporary folders and check
 * contents, modes and error texts. The environment, the current folder and standard error belong
 * to the whole process, so tests that touch them can't run in parallel threads.
 */
#include "shell.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base_test_support.hpp"

namespace sorvala {
namespace {

namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::write_file;

TEST(DataFolder, IsAppDataJoinedWithSorvala) {
    ScopedEnv appdata("APPDATA", "/roaming/profile");
    EXPECT_EQ(data_folder(), fs::path("/roaming/profile/Sorvala"));
}

// An empty APPDATA is not the same as an unset one: it leads to the temporary folder, not to the
// user's data folder as in the next test.
TEST(DataFolder, EmptyAppDataGivesTheTemporaryFolder) {
    TempFolder tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    ScopedEnv appdata("APPDATA", "");
    EXPECT_EQ(data_folder(), tmp / "Sorvala");
}

// Without APPDATA, XDG_DATA_HOME comes first, and .local/share under HOME is used only when that
// is unset too.
TEST(DataFolder, UnsetAppDataFollowsTheUsersDataFolder) {
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv xdg("XDG_DATA_HOME", "/xdg/data");
    EXPECT_EQ(data_folder(), fs::path("/xdg/data/Sorvala"));
    // Covers the variable set above for the rest of the test. Locals are destroyed in reverse
    // order, so this one goes before the outer one.
    ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(data_folder(), fs::path("/home/someone/.local/share/Sorvala"));
}

TEST(DownloadsFolder, KnownFolderFirstThenTheProfile) {
    ScopedEnv xdg("XDG_DOWNLOAD_DIR", "/media/incoming");
    EXPECT_EQ(downloads_folder(), fs::path("/media/incoming"));
    ScopedEnv no_xdg("XDG_DOWNLOAD_DIR", std::nullopt);
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(downloads_folder(), fs::path("/home/someone/Downloads"));
}

// The download folder may not exist yet, so the query climbs from "there" through "yet" and "not"
// up to the temporary folder and reports its free space.
TEST(DiskFreeBytes, AMissingFolderReportsItsNearestExistingParent) {
    TempFolder tmp;
    const auto expected = fs::space(tmp.path()).available;
    const auto nested = disk_free_bytes(tmp / "not" / "yet" / "there");
    ASSERT_TRUE(nested);
    // Free space can move a little between two queries on a busy disk.
    const auto diff = *nested > expected ? *nested - expected : expected - *nested;
    // The difference is taken larger minus smaller because the values are unsigned; the wrong
    // order would wrap to a huge number. Up to 64 MiB of drift is accepted.
    EXPECT_LT(diff, 64u * 1024 * 1024);
    EXPECT_GT(*nested, 0u);

    write_file(tmp / "a-file", "x");
    EXPECT_TRUE(disk_free_bytes(tmp / "a-file"));
}

// A relative path runs out of parents without reaching a root, and the current folder is not used
// in its place, so there is no value.
TEST(DiskFreeBytes, NothingExistingGivesNone) {
    TempFolder tmp;
    const fs::path before = fs::current_path();
    // In an empty folder no entry named "no" can exist by chance and give the climb a place to
    // stop.
    fs::current_path(tmp.path());
    EXPECT_FALSE(disk_free_bytes("no/such/relative/folder"));
    EXPECT_FALSE(disk_free_bytes(""));
    // The checks above are EXPECT, not ASSERT, so a failed one still gets here and the process
    // does not stay in a folder about to be removed.
    fs::current_path(before);
}

// The type is looked up through links, so a link to a folder counts as a folder. A missing path
// can't be recognised as one and gets the /select, form, like a file.
TEST(ExplorerArgument, FolderOpensItselfAnythingElseIsSelected) {
    TempFolder tmp;
    write_file(tmp / "file.txt", "x");
    fs::create_directory_symlink(tmp.path(), tmp / "link-to-folder");
    EXPECT_EQ(explorer_argument(tmp.path()), tmp.path().string());
    EXPECT_EQ(explorer_argument(tmp / "link-to-folder"), (tmp / "link-to-folder").string());
    EXPECT_EQ(explorer_argument(tmp / "file.txt"), "/select," + (tmp / "file.txt").string());
    EXPECT_EQ(explorer_argument(tmp / "gone.txt"), "/select," + (tmp / "gone.txt").string());
}

class OpenerTest : public ::testing::Test {
protected:
    std::string wait_for_arguments() { return opener_.wait_for_output(); }

    // Must be declared before tmp_, which is a reference obtained from it.
    sv::platform::test_support::RecordingOpener opener_;
    const fs::path& tmp_ = opener_.folder();
};

// A command line run by a shell would split this name at its blanks and run the part in $(). The
// single "arg" line shows that it arrived whole. The file is never created, so its absence doesn't
// stop the call.
TEST_F(OpenerTest, ShellOpenPassesThePathAsOneArgument) {
    shell_open(tmp_ / "Acknowledgements with blanks; $(rm -rf).txt");
    EXPECT_EQ(wait_for_arguments(), "arg " + (tmp_ / "Acknowledgements with blanks; $(rm -rf).txt").string() + "\n");
}

// The opener receives only the parent folder; the file's name is not passed on.
TEST_F(OpenerTest, RevealOfAFileOpensItsFolder) {
    write_file(tmp_ / "received.bin", "x");
    reveal_in_explorer(tmp_ / "received.bin");
    EXPECT_EQ(wait_for_arguments(), "arg " + tmp_.string() + "\n");
}

TEST_F(OpenerTest, RevealOfAFolderOpensTheFolder) {
    fs::create_directory(tmp_ / "Downloads");
    reveal_in_explorer(tmp_ / "Downloads");
    EXPECT_EQ(wait_for_arguments(), "arg " + (tmp_ / "Downloads").string() + "\n");
}

// The buffer is a string with zeros inside: strings end with one zero, and two in a row end the
// list.
struct MultiselectCase {
    const char* what;
    std::u16string buffer;
    std::vector<fs::path> paths;
};

class Multiselect : public ::testing::TestWithParam<MultiselectCase> {};

// The span covers exactly the given characters and leaves out the terminator that u16string keeps
// behind them, so "/only" really is tested without a closing zero.
TEST_P(Multiselect, SplitsTheDialogBuffer) {
    const auto& c = GetParam();
    EXPECT_EQ(parse_open_file_multiselect(std::span<const char16_t>(c.buffer.data(), c.buffer.size())), c.paths)
        << c.what;
}

// The explicit lengths are needed because a literal without one would end at its first zero:
// "/home/u", "a.txt" and "b c.png" take 7 + 1 + 5 + 1 + 7 + 2 = 23. A lone string is a full path;
// with names after it, it is their folder. Half a surrogate pair becomes U+FFFD, the bytes ef bf
// bd, and a name that is itself absolute replaces the folder, as joining filesystem paths does.
INSTANTIATE_TEST_SUITE_P(
    Buffers, Multiselect,
    ::testing::Values(
        MultiselectCase{"one path", std::u16string(u"/home/u/a.txt\0\0", 15), {"/home/u/a.txt"}},
        MultiselectCase{"folder and two names",
                        std::u16string(u"/home/u\0a.txt\0b c.png\0\0", 23),
                        {"/home/u/a.txt", "/home/u/b c.png"}},
        MultiselectCase{"starts with zero", std::u16string(u"\0/x\0\0", 5), {}},
        MultiselectCase{"empty buffer", u"", {}}, MultiselectCase{"last string without zero", u"/only", {"/only"}},
        MultiselectCase{"stops at the length", std::u16string(u"/d\0n1\0n2", 8), {"/d/n1", "/d/n2"}},
        MultiselectCase{"after two zeros nothing counts", std::u16string(u"/p\0\0/ignored\0\0", 14), {"/p"}},
        MultiselectCase{"unpaired surrogate", std::u16string(u"/d\0x\xD800y\0\0", 8), {"/d/x\xEF\xBF\xBDy"}},
        MultiselectCase{"pair kept", std::u16string(u"/d\0\U0001F600\0\0", 7), {"/d/\xF0\x9F\x98\x80"}},
        MultiselectCase{"absolute name replaces the folder", std::u16string(u"/d\0/abs\0\0", 9), {"/abs"}}));

// The escape character is printed as the four characters \x1b, so the text can't clear or recolour
// a terminal, while line feeds pass through.
TEST(MessageBox, GoesToStandardErrorWithControlsShown) {
    ::testing::internal::CaptureStderr();
    message_box("Sorvala Host", "identity: bad\x1b[2J\nsecond line");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Sorvala Host: identity: bad\\x1b[2J\nsecond line\n");
}

// Compared with isatty instead of a fixed value, so it holds both in a terminal and with
// redirected output.
TEST(ParentConsole, FollowsWhetherStandardOutputIsATerminal) {
    EXPECT_EQ(attach_parent_console(), ::isatty(STDOUT_FILENO) == 1);
}

TEST(PrivateFolders, MadeFoldersAreTheUsersAloneExistingOnesUntouched) {
    TempFolder tmp;
    fs::create_directory(tmp / "exists");
    // Set explicitly because the mode of a new folder depends on the umask.
    fs::permissions(tmp / "exists", fs::perms(0755));
    ASSERT_TRUE(create_private_folders(tmp / "exists" / "new" / "deeper"));
    EXPECT_EQ(file_mode(tmp / "exists"), 0755u);
    EXPECT_EQ(file_mode(tmp / "exists" / "new"), 0700u);
    EXPECT_EQ(file_mode(tmp / "exists" / "new" / "deeper"), 0700u);
    // Asking again for a folder that is already there counts as success.
    EXPECT_TRUE(create_private_folders(tmp / "exists" / "new"));
}

// The result has mode 0600 because OwnerOnly was asked for, whatever mode the old target had.
TEST(ReplaceFile, WritesFlushesAndReplaces) {
    TempFolder tmp;
    write_file(tmp / "target", "old");
    ASSERT_TRUE(replace_file(tmp / "target", tmp / "target.tmp", "new contents", FileAccess::OwnerOnly, true));
    EXPECT_EQ(read_file(tmp / "target"), "new contents");
    EXPECT_EQ(file_mode(tmp / "target"), 0600u);
    EXPECT_FALSE(fs::exists(tmp / "target.tmp"));
}

// The link leads to a file that exists, so following it would succeed and overwrite "precious".
// The call must fail instead, name the temporary path and create no target.
TEST(ReplaceFile, RefusesALinkPlantedAtTheTemporaryName) {
    TempFolder tmp;
    write_file(tmp / "victim", "precious");
    fs::create_symlink(tmp / "victim", tmp / "target.tmp");
    const auto err = replace_file(tmp / "target", tmp / "target.tmp", "attack", FileAccess::OwnerOnly, false);
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().text.find("target.tmp"), std::string::npos) << err.error().text;
    EXPECT_EQ(read_file(tmp / "victim"), "precious");
    EXPECT_FALSE(fs::exists(tmp / "target"));
}

// Unlike save_host_settings, this does not create the folder; the caller has to do that first.
TEST(ReplaceFile, AMissingFolderIsAnError) {
    TempFolder tmp;
    const auto err = replace_file(tmp / "no" / "target", tmp / "no" / "target.tmp", "x", FileAccess::Default, false);
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().text.find("No such file or directory"), std::string::npos) << err.error().text;
}

// Whole seconds are compared, so the clock may tick over between the reads: 99.9 gives 99 before,
// and a call at 100.1 gives 100. The margin of 2 allows for that and a short delay.
TEST(UnixTime, IsTheSystemClockInSeconds) {
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto t = unix_time_seconds();
    EXPECT_GE(static_cast<long long>(t), before);
    EXPECT_LE(static_cast<long long>(t), before + 2);
}

}  // namespace
}  // namespace sorvala
