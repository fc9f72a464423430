// The names under which received items are stored.
#include <gtest/gtest.h>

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
        {". x", " x"},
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

TEST(PlainFileName, OnlyWhatTheCleaningCanGive) {
    for (const std::string bad :
         {"", ".", "..", ".x", "a/b", "a\\b", "C:x", "x.", "x ", "CON", "lpt1.txt", "a\x01", "a?", "\xff"})
        EXPECT_FALSE(is_plain_file_name(bad)) << bad;
    EXPECT_FALSE(is_plain_file_name(std::string(241, 'a')));
    for (const std::string& good : std::vector<std::string>{"a", " x", "report 2.pdf", "_CON", std::string(240, 'a')})
        EXPECT_TRUE(is_plain_file_name(good)) << good;
}

}  // namespace
}  // namespace sv::transfer
