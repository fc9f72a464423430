// Opening the file the user chose to send, and reading it while it stays that file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "sim_test_support.hpp"
#include "sv-host/file_reader.hpp"

namespace sv::host {
namespace {

using platform::test_support::TempFolder;
using platform::test_support::write_file;
using proto::Bytes;

std::optional<Bytes> read(transfer::FileReader& reader, std::uint64_t offset, std::size_t length) {
    Bytes bytes(length);
    if (!reader.read_at(offset, bytes)) return std::nullopt;
    return bytes;
}

TEST(OpenFileForSending, ReadsUpToTheRecordedSizeAndNotBeyond) {
    TempFolder dir;
    write_file(dir / "report.pdf", "0123456789");
    auto opened = open_file_for_sending(dir / "report.pdf");
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(opened->name, "report.pdf");
    EXPECT_EQ(opened->size, 10u);
    auto& reader = *opened->reader;
    EXPECT_EQ(read(reader, 2, 3), (Bytes{'2', '3', '4'}));
    EXPECT_EQ(read(reader, 7, 3), (Bytes{'7', '8', '9'}));  // exactly up to the size
    EXPECT_EQ(read(reader, 8, 3), std::nullopt);            // one byte beyond
    EXPECT_EQ(read(reader, UINT64_MAX, 2), std::nullopt);   // the end overflows
    EXPECT_EQ(read(reader, 10, 0), Bytes{});
    reader.close();
    EXPECT_EQ(read(reader, 0, 1), std::nullopt);
    reader.close();  // a second close does nothing
}

TEST(OpenFileForSending, AFileThatChangedSizeFailsAtTheNextRead) {
    for (const bool grow : {true, false}) {
        SCOPED_TRACE(grow);
        TempFolder dir;
        write_file(dir / "f", "0123456789");
        auto opened = open_file_for_sending(dir / "f");
        ASSERT_TRUE(opened);
        ASSERT_TRUE(read(*opened->reader, 0, 4));
        if (grow) {
            std::ofstream(dir / "f", std::ios::app) << "more";
        } else {
            ASSERT_EQ(::truncate((dir / "f").c_str(), 5), 0);
        }
        EXPECT_EQ(read(*opened->reader, 0, 4), std::nullopt);
    }
}

TEST(OpenFileForSending, FoldersPipesAndLinksAreNotFiles) {
    TempFolder dir;
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    write_file(dir / "target", "x");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    for (const char* name : {"folder", "pipe", "link"}) {
        auto opened = open_file_for_sending(dir / name);  // a pipe without writer must not hang
        ASSERT_FALSE(opened) << name;
        EXPECT_EQ(opened.error().text, "not a file") << name;
    }
    auto missing = open_file_for_sending(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "No such file or directory (0x00000002)");
    EXPECT_TRUE(missing.error().not_found);
}

TEST(OpenFileForSending, TheNameIsTheLastComponentCleanedOfIllFormedBytes) {
    TempFolder dir;
    write_file(dir / "caf\xe9.txt", "x");
    auto opened = open_file_for_sending(dir / "caf\xe9.txt");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->name, "caf\uFFFD.txt");
}

}  // namespace
}  // namespace sv::host
