// Opening the file the user chose to send, and reading it while it stays that file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "sim_test_support.hpp"
#include "sv-host/file_reader.hpp"
#include "sv-platform/files_sim.hpp"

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

// Waits until the reader says the range is read, as the engine's ticks ask; false after the
// deadline.
bool wait_ready(transfer::FileReader& reader, std::uint64_t offset, std::size_t length) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reader.ready(offset, length))
        if (std::chrono::steady_clock::now() > until)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

Bytes pattern_of(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
    return b;
}

// The blocks are read on the reader's own thread; ready() only asks and tells, and the chunks
// come from what was read, wherever they lie in the blocks.
TEST(OpenFileReader, ReadsAheadOnItsOwnThreadWithoutTheCallerWaiting) {
    // Reads of 400 ms per MiB: one block is 200 ms.
    platform::files_sim::set_slow_disk({std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                        std::chrono::milliseconds(0), std::chrono::milliseconds(400)});
    struct Reset {
        ~Reset() { platform::files_sim::set_slow_disk({}); }
    } reset;
    TempFolder dir;
    const Bytes data = pattern_of(3 * READ_AHEAD_BLOCK + 1234);
    {
        std::ofstream out(dir / "f", std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    auto opened = open_file_for_sending(dir / "f");
    ASSERT_TRUE(opened);
    auto& reader = *opened->reader;
    struct Range {
        std::uint64_t offset;
        std::size_t length;
    };
    std::chrono::steady_clock::duration longest{};
    for (const Range r : {Range{0, 1100}, Range{READ_AHEAD_BLOCK - 600, 1100}, Range{READ_AHEAD_BLOCK + 1100, 1100},
                          Range{3 * READ_AHEAD_BLOCK + 134, 1100}}) {
        SCOPED_TRACE(r.offset);
        const auto start = std::chrono::steady_clock::now();
        const bool at_once = reader.ready(r.offset, r.length);
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
        EXPECT_FALSE(at_once && r.offset == 0) << "the first block cannot be read yet";
        ASSERT_TRUE(wait_ready(reader, r.offset, r.length));
        Bytes got(r.length);
        const auto read_start = std::chrono::steady_clock::now();
        ASSERT_TRUE(reader.read_at(r.offset, got));
        longest = std::max(longest, std::chrono::steady_clock::now() - read_start);
        EXPECT_TRUE(got == Bytes(data.begin() + static_cast<std::ptrdiff_t>(r.offset),
                                 data.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length)));
    }
    EXPECT_LT(longest, std::chrono::milliseconds(100)) << "a call waited for a block's read of 200 ms";
    // Closed while a block is being read: nothing more is read, and the reader says so at once.
    auto again = open_file_for_sending(dir / "f");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->reader->ready(READ_AHEAD_BLOCK * 2 + 5, 10));
    again->reader->close();
    EXPECT_TRUE(again->reader->ready(READ_AHEAD_BLOCK * 2 + 5, 10));
    Bytes late(10);
    EXPECT_FALSE(again->reader->read_at(READ_AHEAD_BLOCK * 2 + 5, late));
    again->reader.reset();  // gone while its block may still be read: the reading thread lets go
}

TEST(OpenFileReader, AFileThatChangedSizeFailsAtTheNextBlockRead) {
    TempFolder dir;
    const Bytes data = pattern_of(4 * READ_AHEAD_BLOCK);
    {
        std::ofstream out(dir / "f", std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    auto opened = open_file_for_sending(dir / "f");
    ASSERT_TRUE(opened);
    auto& reader = *opened->reader;
    ASSERT_TRUE(wait_ready(reader, 0, 1100));
    ASSERT_EQ(::truncate((dir / "f").c_str(), 5), 0);
    // Block 1 may have been read ahead before the change; the last block is read after it,
    // and that is not the file the client was offered.
    const std::uint64_t offset = READ_AHEAD_BLOCK * 4 - 1100;
    Bytes got(1100);
    ASSERT_TRUE(wait_ready(reader, offset, got.size()));
    EXPECT_FALSE(reader.read_at(offset, got));
    EXPECT_EQ(reader.failure(), transfer::TransferErrorKind::FileChanged);
}

// A read that never comes back (a disk gone away) holds its own file alone: another file is
// read meanwhile; the stuck one answers once its stuck time has passed, and its read then
// fails as "couldn't read". When the read comes back at last, nothing more happens.
TEST(OpenFileReader, AReadThatNeverComesBackFailsOnlyItsOwnFile) {
    TempFolder dir;
    const Bytes data = pattern_of(2 * READ_AHEAD_BLOCK + 7);
    for (const char* name : {"stuck", "other"}) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    const auto holds = dir / "holds";
    std::filesystem::create_directory(holds);
    platform::files_sim::set_disk_hold(holds);
    struct Reset {
        std::filesystem::path held;
        ~Reset() {
            std::filesystem::remove(held);
            platform::files_sim::set_disk_hold({});
        }
    } reset{holds / "read.held"};
    constexpr auto STUCK = std::chrono::milliseconds(400);
    const auto open = [&](const char* name) {
        auto file = platform::open_file_for_reading(dir / name);
        EXPECT_TRUE(file);
        return std::make_unique<OpenFileReader>(std::move(*file), data.size(), STUCK);
    };
    auto stuck = open("stuck");
    auto other = open("other");
    write_file(holds / "read", "");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stuck->ready(0, 1100));
    for (const auto until = start + std::chrono::seconds(30);
         !std::filesystem::exists(holds / "read.held") && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(std::filesystem::exists(holds / "read.held")) << "the read was not held";
    // The other file goes on.
    ASSERT_TRUE(wait_ready(*other, READ_AHEAD_BLOCK + 100, 1100));
    Bytes got(1100);
    ASSERT_TRUE(other->read_at(READ_AHEAD_BLOCK + 100, got));
    EXPECT_TRUE(got == Bytes(data.begin() + READ_AHEAD_BLOCK + 100, data.begin() + READ_AHEAD_BLOCK + 1200));
    // The stuck one answers after its stuck time, and fails.
    ASSERT_TRUE(wait_ready(*stuck, 0, 1100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, STUCK);
    EXPECT_FALSE(stuck->read_at(0, got));
    EXPECT_EQ(stuck->failure(), transfer::TransferErrorKind::CouldNotRead);
    stuck->close();
    stuck.reset();  // gone while its read is held: its thread lets go when the read comes back
    std::filesystem::remove(holds / "read.held");
    EXPECT_TRUE(wait_ready(*other, 0, 1100));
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
