// The crossing between UTF-8 texts and paths, run against both sides: byte for byte here,
// UTF-8 to and from UTF-16 under Wine. Each text is checked against the native form the
// system's file calls get (a pair of conversions that mangle alike would still round trip),
// and through the files port, whose folder listing gives the names back as UTF-8.
#include "sv-platform/path_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sv-platform/files.hpp"

namespace sv::platform {
namespace {

namespace fs = std::filesystem;

constexpr bool WIDE_PATHS = std::is_same_v<fs::path::value_type, wchar_t>;

// The native form a path should hold for a text: its UTF-16 on Windows, its bytes here.
fs::path::string_type native_of(std::u16string_view utf16, std::string_view utf8) {
    if constexpr (WIDE_PATHS) {
        return fs::path::string_type(utf16.begin(), utf16.end());
    } else {
        (void)utf16;
        return fs::path::string_type(utf8.begin(), utf8.end());
    }
}

struct RoundTrip {
    const char* what;
    std::string_view utf8;
    std::u16string_view utf16;
};

const RoundTrip ROUND_TRIPS[] = {
    {"ASCII", "report 2.txt", u"report 2.txt"},
    {"Latin", "d\u00e4t\u00e4 Zo\u00eb \u00e9t\u00e9.txt", u"d\u00e4t\u00e4 Zo\u00eb \u00e9t\u00e9.txt"},
    {"CJK", "\u65e5\u672c\u8a9e.txt", u"\u65e5\u672c\u8a9e.txt"},
    {"emoji beyond the BMP", "\U0001F600 smile.png", u"\U0001F600 smile.png"},
    {"mixed, with a folder", "Jos\u00e9/\u4e0b\u8f7d/na\u00efve caf\u00e9.pdf",
     u"Jos\u00e9/\u4e0b\u8f7d/na\u00efve caf\u00e9.pdf"},
    {"empty", "", u""},
};

TEST(PathText, WellFormedTextsBecomeTheNativeNameAndComeBackUnchanged) {
    for (const RoundTrip& c : ROUND_TRIPS) {
        SCOPED_TRACE(c.what);
        const fs::path path = utf8_to_path(c.utf8);
        EXPECT_EQ(path.native(), native_of(c.utf16, c.utf8));
        EXPECT_EQ(path_to_utf8(path), c.utf8);
    }
}

TEST(PathText, JoinedPartsKeepTheirNames) {
    const fs::path joined = utf8_to_path("d\u00e4t\u00e4 Zo\u00eb") / utf8_to_path("\u65e5\u672c\u8a9e.txt");
    EXPECT_EQ(path_to_utf8(joined.filename()), "\u65e5\u672c\u8a9e.txt");
    EXPECT_EQ(path_to_utf8(joined.parent_path()), "d\u00e4t\u00e4 Zo\u00eb");
    EXPECT_EQ(path_to_utf8(joined.stem()), "\u65e5\u672c\u8a9e");
}

// Names that are not well formed: on Windows a lone surrogate in a name the system gives
// comes out as U+FFFD (never an exception), and ill-formed UTF-8 goes in as U+FFFD; here both
// stay the very bytes the name has, so that such a file can still be named.
TEST(PathText, IllFormedNamesAreReplacedOnWindowsAndKeptByteForByteHere) {
    const std::string_view surrogate_bytes = "x\xED\xA0\x80.txt";  // U+D800 written as if it were a character
    const std::string_view bad_utf8 = "x\xFF\xC3.txt";
    if constexpr (WIDE_PATHS) {
        const fs::path from_windows(std::wstring{L'x', static_cast<wchar_t>(0xD800), L'.', L't', L'x', L't'});
        EXPECT_EQ(path_to_utf8(from_windows), "x\uFFFD.txt");
        const fs::path trailing(std::wstring{L'a', static_cast<wchar_t>(0xDC00)});
        EXPECT_EQ(path_to_utf8(trailing), "a\uFFFD");
        EXPECT_EQ(utf8_to_path(bad_utf8).native(), native_of(u"x\uFFFD\uFFFD.txt", ""));
        (void)surrogate_bytes;
    } else {
        for (const std::string_view bytes : {surrogate_bytes, bad_utf8}) {
            const fs::path path = utf8_to_path(bytes);
            EXPECT_EQ(path.native(), fs::path::string_type(bytes.begin(), bytes.end()));
            EXPECT_EQ(path_to_utf8(path), bytes);
        }
    }
}

// Through the system: a folder and files made under such names are listed under the same
// UTF-8 names.
TEST(PathText, TheSystemKeepsTheNamesItIsGiven) {
    const fs::path root =
        fs::temp_directory_path() /
        utf8_to_path("sv-path-text-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    const std::string folder_name = "d\u00e4t\u00e4 Zo\u00eb \u4e0b\u8f7d";
    const fs::path folder = root / utf8_to_path(folder_name);
    ASSERT_TRUE(create_folders(folder).has_value());
    for (const RoundTrip& c : ROUND_TRIPS) {
        if (c.utf8.empty() || c.utf8.find('/') != std::string_view::npos) continue;
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(create_new_file(folder / utf8_to_path(c.utf8)).has_value());
    }
    const auto top = list_folder(root);
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(*top, std::vector<std::string>{folder_name});
    auto names = list_folder(folder);
    ASSERT_TRUE(names.has_value());
    std::sort(names->begin(), names->end());
    std::vector<std::string> expected;
    for (const RoundTrip& c : ROUND_TRIPS)
        if (!c.utf8.empty() && c.utf8.find('/') == std::string_view::npos) expected.emplace_back(c.utf8);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*names, expected);
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace sv::platform
