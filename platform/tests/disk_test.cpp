/*
 * Builds a small tree of a file, a folder and two links in a temporary folder and checks what the
 * port reports about each path. A live link is described by the folder it points to, while a path
 * that leads nowhere gives an empty result instead of attributes. Free space is compared with the
 * standard library's own figure for the same volume.
 */
#include "sv-platform/disk.hpp"

#include <gtest/gtest.h>

#include "sim_test_support.hpp"

namespace sv::platform {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;
using test_support::write_file;

TEST(FileAttributes, TellFoldersFromFilesAndFollowLinks) {
    TempFolder tmp;
    write_file(tmp / "file", "x");
    fs::create_directory(tmp / "folder");
    fs::create_directory_symlink(tmp / "folder", tmp / "link");
    fs::create_symlink(tmp / "missing", tmp / "dangling");

    const auto folder = file_attributes(tmp / "folder");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->directory);
    EXPECT_FALSE(folder->reparse_tag);
    const auto file = file_attributes(tmp / "file");
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->directory);
    const auto link = file_attributes(tmp / "link");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->directory);
    EXPECT_FALSE(file_attributes(tmp / "dangling"));
    EXPECT_FALSE(file_attributes(tmp / "nothing"));
    EXPECT_FALSE(file_attributes(tmp / "file" / "below-a-file"));
    EXPECT_FALSE(file_attributes(""));
}

TEST(DiskFreeBytes, MatchesTheVolumesAvailableSpace) {
    TempFolder tmp;
    const auto free = disk_free_bytes_available(tmp.path());
    ASSERT_TRUE(free);
    const auto expected = fs::space(tmp.path()).available;
    // Both counts are unsigned, so the smaller is taken from the larger; other programs may write
    // between the two readings, hence the 64 MiB allowance.
    const auto diff = *free > expected ? *free - expected : expected - *free;
    EXPECT_LT(diff, 64u * 1024 * 1024);
    EXPECT_FALSE(disk_free_bytes_available(tmp / "missing"));
}

}  // namespace
}  // namespace sv::platform
