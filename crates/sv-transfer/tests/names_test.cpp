// The names under which received items are stored.
#include <gtest/gtest.h>

#include <random>

#include "sv-transfer/names.hpp"

namespace sv::transfer {
namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(SanitizeFileName, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"a/b:c\\d.txt", "a-b-c-d.txt"},
        {"  .hidden  ", "hidden"},
        // No name starts or ends with white space, also where dots stood before it.
        {". x", "x"},
        {"..\u3000\u00A0report .pdf ", "report .pdf"},
        {". . x", "File. x"},
        {"...", "File"},
        {"   ", "File"},
        {"", "File"},
        {"report.pdf", "report.pdf"},
        {"inner  space.txt", "inner  space.txt"},
        {"../../x", "-..-x"},
        {"..\\x", "-x"},
        {"C:\\x", "C--x"},
        {"/etc/x", "-etc-x"},
        {std::string("a\0b", 3), "a-b"},
        {"tab\there\x7f\xc2\x85.txt", "tab-here--.txt"},  // U+0085 is a control inside the name
        {"a<b>c\"d|e?f*g", "a-b-c-d-e-f-g"},
        {"invoice\u202Efdp.exe", "invoice-fdp.exe"},
        {"x\u2066y\u200Fz\u061C", "x-y-z-"},
        {"x. . ", "x"},
        {"name.", "name"},
        {"CON", "_CON"},
        {"con", "_con"},
        {"nul.txt", "_nul.txt"},
        {"NUL .tar.gz", "_NUL .tar.gz"},
        {"Com1", "_Com1"},
        {"LPT9.log", "_LPT9.log"},
        {"COM\u00B9", "_COM\u00B9"},
        {"conin$", "_conin$"},
        {"CONOUT$.x", "_CONOUT$.x"},
        {"CONSOLE", "CONSOLE"},
        {"COM10", "COM10"},
        {"aux-file", "aux-file"},
        {"\xff\xfe.txt", "\uFFFD\uFFFD.txt"},
        // White-space controls at the ends are trimmed, not replaced.
        {"\treport.pdf\n", "report.pdf"},
        {"\x0b\x0c\r name \xc2\x85", "name"},
        {"\u2028a\tb\u3000", "a-b"},
        // Only an extension is left: before the cut, or by it.
        {". .txt", "File.txt"},
        {"\u3000.\u00A0.tar.gz", "File.tar.gz"},
        // The cut at 240 bytes drops the blanks in front of the extension or at the end and
        // would leave a bare device name or only the extension.
        {"CON" + repeat("\u3000", 90) + "x.txt", "_CON.txt"},
        {"NUL" + repeat("\u00A0", 130) + "y", "_NUL"},
        // The blanks behind a leading dot go with it, before any cut.
        {"." + repeat("\u3000", 90) + "x.txt", "x.txt"},
        {". ." + repeat("\u3000", 90) + "x.txt", "File.txt"},  // the cut leaves only the extension
        {"lpt1" + repeat(" ", 250) + "x", "_lpt1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
        EXPECT_TRUE(is_plain_file_name(c.out)) << c.out;
    }
}

TEST(SanitizeFileName, LongNamesAreCutAtCharactersKeepingTheExtension) {
    // 250 characters: the first 200.
    EXPECT_EQ(sanitize_file_name(std::string(250, 'a')), std::string(200, 'a'));
    // 300 two-byte characters: 200 characters are 400 bytes, cut to 240 bytes (120 é).
    EXPECT_EQ(sanitize_file_name(repeat("\u00e9", 300)), repeat("\u00e9", 120));
    // A long name with an extension keeps it; three-byte characters are never split.
    const std::string out = sanitize_file_name(repeat("\u20ac", 190) + ".pdf");
    EXPECT_EQ(out, repeat("\u20ac", 78) + ".pdf");
    EXPECT_LE(out.size(), FILE_NAME_MAX_BYTES);
    // A cut that ends at a blank or a dot drops it.
    EXPECT_EQ(sanitize_file_name(repeat("\u00e9", 119) + " " + repeat("\u00e9", 5)), repeat("\u00e9", 119));
    // Four-byte characters.
    const std::string emoji = sanitize_file_name(repeat("\U0001F600", 100));
    EXPECT_EQ(emoji, repeat("\U0001F600", 60));
}

// Names up to 600 bytes made of the pieces that have fooled the cleaning: device names,
// runs of wide and narrow blanks, white-space controls, dots, separators, long and short
// extensions, and ill-formed UTF-8 (also from cutting a character at the byte limit).
std::string generated_name(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {"CON",
                                                    "nul",
                                                    "Com1",
                                                    "LPT\u00B9",
                                                    "CONIN$",
                                                    "aux",
                                                    "PRN ",
                                                    "a",
                                                    "Z9",
                                                    "\u00e9",
                                                    "\u20ac",
                                                    "\U0001F600",
                                                    " ",
                                                    "\u3000",
                                                    "\u00A0",
                                                    "\u2028",
                                                    "\u202F",
                                                    "\t",
                                                    "\n",
                                                    "\x0b",
                                                    "\x0c",
                                                    "\r",
                                                    "\xc2\x85",
                                                    ".",
                                                    "..",
                                                    ".txt",
                                                    ".tar.gz",
                                                    "." + std::string(50, 'e'),
                                                    "/",
                                                    "\\",
                                                    ":",
                                                    "\x01",
                                                    "\x7f",
                                                    "\u202E",
                                                    "\xff",
                                                    "\xc3",
                                                    "\xe2\x82",
                                                    "\xed\xa0\x80",
                                                    std::string(1, '\0')};
    // Long runs of one piece are what reach the byte limit with few characters.
    const std::size_t target = std::uniform_int_distribution<std::size_t>(0, 600)(rng);
    std::string name;
    while (name.size() < target) {
        const std::string& piece = pieces[rng() % pieces.size()];
        const int run = rng() % 4 == 0 ? static_cast<int>(rng() % 120) + 1 : 1;
        for (int i = 0; i < run && name.size() < 600; ++i) name += piece;
    }
    if (name.size() > 600) name.resize(600);
    return name;
}

TEST(SanitizeFileName, EveryCleanedNameIsOnePlainComponent) {
    std::mt19937 rng(20261216);
    std::size_t long_ones = 0, guarded = 0;
    for (int i = 0; i < 40000; ++i) {
        const std::string name = generated_name(rng);
        const std::string out = sanitize_file_name(name);
        ASSERT_TRUE(is_plain_file_name(out))
            << "from " << ::testing::PrintToString(name) << " came " << ::testing::PrintToString(out);
        long_ones += name.size() > FILE_NAME_MAX_BYTES;
        guarded += out.starts_with("_") || out.starts_with("File");
    }
    // The generator does reach the cases that matter.
    EXPECT_GT(long_ones, 10000u);
    EXPECT_GT(guarded, 1000u);
}

TEST(PlainFileName, OnlyWhatTheCleaningCanGive) {
    for (const std::string bad : {"", ".", "..", ".x", " .x", "\u3000.txt", "a/b", "a\\b", "C:x", "x.", "x ", "CON",
                                  "lpt1.txt", "a\x01", "a?", "\xff", " x", "\u3000x.txt"})
        EXPECT_FALSE(is_plain_file_name(bad)) << bad;
    EXPECT_FALSE(is_plain_file_name(std::string(241, 'a')));
    for (const std::string& good : std::vector<std::string>{"a", "x y", "report 2.pdf", "_CON", std::string(240, 'a')})
        EXPECT_TRUE(is_plain_file_name(good)) << good;
}

}  // namespace
}  // namespace sv::transfer
