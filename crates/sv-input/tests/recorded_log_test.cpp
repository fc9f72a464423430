// The recorded log behind the recording injector and its mirror file, on both platforms: the
// bound on its length and the file that follows it line for line, also across the rewrites
// that a trim and a clear make.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sv-input/injector.hpp"
#include "sv-platform/path_text.hpp"

namespace sv::input {
namespace {

using A = std::vector<InputAction>;

TEST(RecordedLogBound, AboveTheBoundTheOldestHalfGoesFirst) {
    RecordedLog log;
    for (std::int32_t i = 0; i <= static_cast<std::int32_t>(RecordedLog::TRIM_ABOVE); ++i) {
        const InputAction a = action::Wheel{i};
        log.append({&a, 1});
    }
    EXPECT_EQ(log.size(), RecordedLog::TRIM_ABOVE + 1);
    const InputAction next = action::Wheel{-1};
    log.append({&next, 1});
    const auto all = log.snapshot();
    ASSERT_EQ(all.size(), RecordedLog::TRIM_ABOVE + 2 - RecordedLog::TRIM_COUNT);
    EXPECT_EQ(all.front(), InputAction{action::Wheel{static_cast<std::int32_t>(RecordedLog::TRIM_COUNT)}});
    EXPECT_EQ(all.back(), InputAction{action::Wheel{-1}});
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(RecordedLogMirror, EveryInjectionIsALineFlushedAtOnceAndTheFileIsBoundedLikeTheLog) {
    const auto path =
        std::filesystem::temp_directory_path() / ("sv-input-record-" + std::to_string(std::random_device{}()));
    auto kept = std::make_unique<RecordedLog>();
    RecordedLog& log = *kept;
    ASSERT_TRUE(log.mirror_to(path.string()));
    const A first{action::Key{true, 0x25, 0x4B, true},
                  action::Unicode{false, 0xE9},
                  action::Move{1, 2},
                  action::Button{2, true},
                  action::Wheel{-240},
                  action::HWheel{120}};
    log.append(first);
    EXPECT_EQ(lines_of(path), (std::vector<std::string>{"key down vk 0x25 scan 0x4b extended", "unicode up 0x00e9",
                                                        "move 1 2", "button right down", "wheel -240", "hwheel 120"}));
    for (std::size_t i = 0; i < RecordedLog::TRIM_ABOVE; ++i) {
        const InputAction a = action::Wheel{1};
        log.append({&a, 1});
    }
    const auto lines = lines_of(path);
    EXPECT_EQ(lines.size(), log.size());
    EXPECT_LE(lines.size(), RecordedLog::TRIM_ABOVE + 1);
    EXPECT_EQ(lines.back(), "wheel 1");
    // Cleared, the file starts again with what comes next.
    log.clear();
    const InputAction after = action::Move{7, 8};
    log.append({&after, 1});
    EXPECT_EQ(lines_of(path), std::vector<std::string>{"move 7 8"});
    EXPECT_FALSE(RecordedLog().mirror_to((path / "no-such-folder" / "x").string()));
    kept.reset();  // Windows removes no file that is still open
    std::filesystem::remove(path);
}

// The path comes as UTF-8 text (from the environment): a folder named beyond ASCII holds
// the file under exactly that name, on Windows too.
TEST(RecordedLogMirror, APathBeyondAsciiIsTheFileUsed) {
    const std::string folder_name =
        "sv-input-r\xC3\xA9"
        "cord \xE6\x97\xA5\xE6\x9C\xAC-" +
        std::to_string(std::random_device{}());
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / sv::platform::utf8_to_path(folder_name);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::filesystem::path file = folder / sv::platform::utf8_to_path("input \xF0\x9F\x96\xB1.txt");
    {
        RecordedLog log;
        ASSERT_TRUE(log.mirror_to(sv::platform::path_to_utf8(file)));
        const InputAction a = action::Move{3, 4};
        log.append({&a, 1});
        EXPECT_EQ(lines_of(file), std::vector<std::string>{"move 3 4"});
    }
    std::vector<std::filesystem::path> entries;
    for (const auto& e : std::filesystem::directory_iterator(folder)) entries.push_back(e.path().filename());
    EXPECT_EQ(entries, std::vector<std::filesystem::path>{file.filename()}) << "nothing beside it under another name";
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace sv::input
