// The files port over CreateFileW and its neighbours, on the system's own temporary folder:
// what the download store and the file reader rely on (exclusive create, offsets, the facts
// of an open file, a move that never replaces, sharing while open).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "sv-platform/files.hpp"

namespace sv::platform {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> span_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class Scratch {
public:
    Scratch() {
        path_ = fs::temp_directory_path() /
                ("sv-files-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64()));
        fs::create_directories(path_);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(Win32Files, CreateIsExclusiveAndWritesAndReadsAtOffsets) {
    Scratch dir;
    auto file = create_new_file(dir / "part");
    ASSERT_TRUE(file) << file.error().text;
    auto again = create_new_file(dir / "part");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().already_exists);
    EXPECT_EQ(again.error().code, static_cast<std::uint32_t>(ERROR_FILE_EXISTS));
    EXPECT_NE(again.error().text.find("(0x00000050)"), std::string::npos) << again.error().text;

    // Chunks out of order, as a transfer writes them; the gap reads as zeros.
    ASSERT_TRUE(write_file_at(*file, 6, span_of("world")));
    ASSERT_TRUE(write_file_at(*file, 0, span_of("hello")));
    ASSERT_TRUE(flush_file(*file));
    auto facts = open_file_facts(*file);
    ASSERT_TRUE(facts) << facts.error().text;
    EXPECT_EQ(facts->size, 11u);
    EXPECT_TRUE(facts->regular);
    EXPECT_FALSE(facts->directory);
    EXPECT_FALSE(facts->reparse_tag);

    std::array<std::uint8_t, 16> out{};
    auto got = read_file_at(*file, 0, out);
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(*got, 11u);  // fewer only at the end of the file
    EXPECT_EQ(std::string(out.begin(), out.begin() + 11), std::string("hello\0world", 11));
    auto tail = read_file_at(*file, 9, std::span(out).first(4));
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, 2u);
    auto past = read_file_at(*file, 40, out);
    ASSERT_TRUE(past);
    EXPECT_EQ(*past, 0u);
}

TEST(Win32Files, AFileBeingWrittenCanBeReadAndDeletedByOthers) {
    Scratch dir;
    auto writing = create_new_file(dir / "shared");
    ASSERT_TRUE(writing) << writing.error().text;
    ASSERT_TRUE(write_file_at(*writing, 0, span_of("abc")));
    auto reading = open_file_for_reading(dir / "shared");
    ASSERT_TRUE(reading) << reading.error().text;
    std::array<std::uint8_t, 3> out{};
    auto got = read_file_at(*reading, 0, out);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(out.begin(), out.end()), "abc");
    reading->close();
    // Shared for deletion: a discarded transfer's file goes while its handle is still open.
    EXPECT_TRUE(delete_file(dir / "shared"));
    writing->close();
    EXPECT_FALSE(fs::exists(dir / "shared"));

    auto missing = open_file_for_reading(dir / "never");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found);
    auto gone = delete_file(dir / "never");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().not_found);
}

TEST(Win32Files, MoveNeverReplacesAndFoldersOpenAsFolders) {
    Scratch dir;
    for (const char* name : {"a", "b"}) {
        auto f = create_new_file(dir / name);
        ASSERT_TRUE(f);
        ASSERT_TRUE(write_file_at(*f, 0, span_of(name)));
    }
    auto onto = move_file_no_replace(dir / "a", dir / "b");
    ASSERT_FALSE(onto);
    EXPECT_TRUE(onto.error().already_exists);
    EXPECT_TRUE(fs::exists(dir / "a"));
    EXPECT_EQ(fs::file_size(dir / "b"), 1u);
    ASSERT_TRUE(move_file_no_replace(dir / "a", dir / "c"));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_TRUE(fs::exists(dir / "c"));

    ASSERT_TRUE(create_folders(dir / "x" / "y" / "z"));
    EXPECT_TRUE(create_folders(dir / "x" / "y"));  // an existing folder is success
    auto names = list_folder(dir.path());
    ASSERT_TRUE(names) << names.error().text;
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"b", "c", "x"}));
    // A file where a folder must go is refused.
    EXPECT_FALSE(create_folders(dir / "b" / "inner"));

    auto folder = open_file_for_reading(dir / "x");
    ASSERT_TRUE(folder) << folder.error().text;
    auto facts = open_file_facts(*folder);
    ASSERT_TRUE(facts) << facts.error().text;
    EXPECT_TRUE(facts->directory);
    EXPECT_FALSE(facts->regular);
}

}  // namespace
}  // namespace sv::platform
