/*
 * Checks how the process environment becomes variable values, well-known folders and a user
 * interface locale. ScopedEnv sets or removes a variable for the length of a block, so the tests
 * layer one value over another to show which source wins. The environment belongs to the whole
 * process, so these tests cannot share it with others running at the same time.
 */
#include "sv-platform/known_folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "sim_test_support.hpp"

namespace sv::platform {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

TEST(Environment, SetVariablesComeAsTheyAreEvenEmpty) {
    ScopedEnv a("SV_TEST_VARIABLE", "value with blanks");
    EXPECT_EQ(environment_variable("SV_TEST_VARIABLE"), "value with blanks");
    // Set but empty is still set: the answer is the empty text, not the Linux session's folder
    // used when the variable is absent.
    ScopedEnv appdata("APPDATA", "");
    EXPECT_EQ(environment_variable("APPDATA"), "");
    ScopedEnv gone("SV_TEST_VARIABLE", std::nullopt);
    EXPECT_EQ(environment_variable("SV_TEST_VARIABLE"), std::nullopt);
}

TEST(Environment, WindowsSessionVariablesFallBackToTheLinuxSession) {
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv computer("COMPUTERNAME", std::nullopt);
    ScopedEnv home("HOME", "/home/tester");
    {
        ScopedEnv data("XDG_DATA_HOME", "/xdg/data");
        EXPECT_EQ(environment_variable("APPDATA"), "/xdg/data");
    }
    {
        // A relative data folder is passed over, and the answer is built from HOME instead.
        ScopedEnv relative("XDG_DATA_HOME", "not/absolute");
        EXPECT_EQ(environment_variable("APPDATA"), "/home/tester/.local/share");
    }
    EXPECT_EQ(environment_variable("USERPROFILE"), "/home/tester");
    // The buffer starts zeroed and one byte is held back from the call, so the name ends in a null
    // even if it was cut.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(environment_variable("COMPUTERNAME"), std::string(name));
    ScopedEnv given("COMPUTERNAME", "DESK-7");
    EXPECT_EQ(environment_variable("COMPUTERNAME"), "DESK-7");
}

TEST(KnownFolders, TempFolderAndDownloads) {
    {
        ScopedEnv tmp("TMPDIR", "/var/tmp/mine");
        EXPECT_EQ(temp_folder(), fs::path("/var/tmp/mine"));
    }
    {
        ScopedEnv tmp("TMPDIR", std::nullopt);
        EXPECT_EQ(temp_folder(), fs::path("/tmp"));
    }
    ScopedEnv home("HOME", "/home/tester");
    {
        ScopedEnv xdg("XDG_DOWNLOAD_DIR", "/data/incoming");
        EXPECT_EQ(downloads_known_folder(), fs::path("/data/incoming"));
    }
    ScopedEnv xdg("XDG_DOWNLOAD_DIR", std::nullopt);
    EXPECT_EQ(downloads_known_folder(), fs::path("/home/tester/Downloads"));
}

// An empty optional means the variable is unset, which the cases keep apart from set but empty.
struct LocaleCase {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    std::optional<std::string> expected;
};

class UiLocale : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(UiLocale, ReadsTheFirstSetVariable) {
    const auto& c = GetParam();
    // All four are set or removed each time, so the locale of whoever runs the tests cannot decide
    // a case.
    ScopedEnv a("LANGUAGE", c.language), b("LC_ALL", c.lc_all), d("LC_MESSAGES", c.lc_messages), e("LANG", c.lang);
    EXPECT_EQ(user_ui_locale_name(), c.expected);
}

const std::nullopt_t none = std::nullopt;

// Columns run from the strongest variable, LANGUAGE, to LANG. Empty values and empty list items
// are skipped, so ":fr_FR:en" gives fr-FR. Encoding and modifier are cut: "en_GB.UTF-8@euro"
// becomes en-GB. C and POSIX end the search with no name, even when LANG below them holds it_IT.
INSTANTIATE_TEST_SUITE_P(
    Variables, UiLocale,
    ::testing::Values(LocaleCase{none, none, none, "it_IT.UTF-8", "it-IT"},
                      LocaleCase{none, none, "it_CH", "en_US.UTF-8", "it-CH"},
                      LocaleCase{none, "en_GB.UTF-8@euro", "it_IT", "it_IT", "en-GB"},
                      LocaleCase{"it:en", "en_US.UTF-8", none, none, "it"},
                      LocaleCase{":fr_FR:en", none, none, none, "fr-FR"}, LocaleCase{"", "", "", "de_DE", "de-DE"},
                      LocaleCase{none, none, none, "C", none}, LocaleCase{none, "POSIX", none, "it_IT", none},
                      LocaleCase{none, none, none, none, none}, LocaleCase{none, none, none, "C.UTF-8", none}));

}  // namespace
}  // namespace sv::platform
