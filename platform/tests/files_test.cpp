// The files port on the real file system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "sim_test_support.hpp"
#include "sv-platform/files.hpp"
#include "sv-platform/files_sim.hpp"

namespace sv::platform {
namespace {

using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

// A view of the same memory, not a copy, so the text must outlive the span; the literals passed
// here do.
std::span<const std::uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(FilesPort, CreateIsExclusiveAndNeverFollowsALink) {
    TempFolder dir;
    auto created = create_new_file(dir / "new");
    ASSERT_TRUE(created) << created.error().text;
    auto again = create_new_file(dir / "new");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().already_exists);
    EXPECT_EQ(again.error().code, static_cast<std::uint32_t>(EEXIST));
    // The text is the system's message followed by the code as eight hexadecimal digits: EEXIST is
    // 17, which is 0x11.
    EXPECT_EQ(again.error().text, "File exists (0x00000011)");

    write_file(dir / "target", "keep");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    // The link's own name is already taken, so the create fails although its target could be
    // opened. Following it would have put the new content into a file elsewhere.
    auto through = create_new_file(dir / "link");
    ASSERT_FALSE(through);
    EXPECT_TRUE(through.error().already_exists);
    // A dangling link is refused the same way, and nothing appears at its target.
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_FALSE(create_new_file(dir / "dangling"));
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    EXPECT_EQ(read_file(dir / "target"), "keep");
}

TEST(FilesPort, WritesAndReadsAtOffsets) {
    TempFolder dir;
    auto file = create_new_file(dir / "f");
    ASSERT_TRUE(file);
    // The later half is written first. The file then has a gap at bytes 0 to 4, which the next
    // write fills, so the size ends at 10 and not at the length of the last write.
    ASSERT_TRUE(write_file_at(*file, 5, text_bytes("world")));
    ASSERT_TRUE(write_file_at(*file, 0, text_bytes("hello")));
    std::array<std::uint8_t, 8> buffer{};
    // Asks for 8 bytes from offset 3 of a 10-byte file, so 7 remain and the count comes back short
    // instead of as an error.
    auto got = read_file_at(*file, 3, buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 7u);  // short only at the end of the file
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 7), "loworld");
    auto facts = open_file_facts(*file);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->size, 10u);
    EXPECT_TRUE(facts->regular);
    EXPECT_TRUE(flush_file(*file));
    file->close();
    EXPECT_FALSE(file->is_open());
    EXPECT_EQ(read_file(dir / "f"), "helloworld");
}

TEST(FilesPort, ReadingOpensFoldersPipesAndLinksAsWhatTheyAre) {
    TempFolder dir;
    write_file(dir / "plain", "abc");
    std::filesystem::create_directory(dir / "folder");
    // A blocking open of a pipe for reading waits until some writer opens it. None does here, so
    // the port's open must not block.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "plain", dir / "link");
    // The expected kind of each entry. The pipe is false in all three columns, since it is neither
    // a regular file, a folder nor a link.
    struct Case {
        const char* name;
        bool regular;
        bool directory;
        bool link;
    };
    for (const Case c : {Case{"plain", true, false, false}, Case{"folder", false, true, false},
                         Case{"pipe", false, false, false}, Case{"link", false, false, true}}) {
        SCOPED_TRACE(c.name);
        auto file = open_file_for_reading(dir / c.name);  // the pipe must not hang here
        ASSERT_TRUE(file) << file.error().text;
        auto facts = open_file_facts(*file);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->regular, c.regular);
        EXPECT_EQ(facts->directory, c.directory);
        // A link is opened as itself: it carries a tag and is not regular, although the file it
        // points to is.
        EXPECT_EQ(facts->reparse_tag.has_value(), c.link);
    }
    auto missing = open_file_for_reading(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found);
    EXPECT_EQ(missing.error().text, "No such file or directory (0x00000002)");
}

TEST(FilesPort, MoveNeverReplaces) {
    TempFolder dir;
    write_file(dir / "a", "A");
    write_file(dir / "b", "B");
    // A plain POSIX rename would silently replace b. The refusal must leave both files with the
    // content they had.
    auto onto = move_file_no_replace(dir / "a", dir / "b");
    ASSERT_FALSE(onto);
    EXPECT_TRUE(onto.error().already_exists);
    EXPECT_EQ(read_file(dir / "a"), "A");
    EXPECT_EQ(read_file(dir / "b"), "B");
    ASSERT_TRUE(move_file_no_replace(dir / "a", dir / "c"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_EQ(read_file(dir / "c"), "A");
    // The move just above took a away, so the same source now fails as not found and not as a name
    // collision.
    auto gone = move_file_no_replace(dir / "a", dir / "d");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().not_found);
}

TEST(FilesPort, DeleteRemovesALinkNotItsTarget) {
    TempFolder dir;
    write_file(dir / "target", "x");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    ASSERT_TRUE(delete_file(dir / "link"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(dir / "target"), "x");
    EXPECT_TRUE(delete_file(dir / "link").error().not_found);
}

TEST(FilesPort, CreateFoldersAndListThem) {
    TempFolder dir;
    ASSERT_TRUE(create_folders(dir / "a" / "b" / "c"));
    ASSERT_TRUE(create_folders(dir / "a" / "b"));  // existing: success
    write_file(dir / "a" / "file", "");
    // An existing folder counts as success, but a file does not, whether it stands at the last
    // name or in the middle of the path.
    EXPECT_FALSE(create_folders(dir / "a" / "file"));
    EXPECT_FALSE(create_folders(dir / "a" / "file" / "x"));
    auto names = list_folder(dir / "a");
    ASSERT_TRUE(names);
    // The order of a listing is not fixed, so it is sorted before comparing. The expected names
    // also show that the dot entries are left out and that c, one level further down, is not
    // listed.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"b", "file"}));
    EXPECT_TRUE(list_folder(dir / "none").error().not_found);
}

TEST(FilesPort, FlushingAFolderPutsItsEntriesOnTheDisk) {
    TempFolder dir;
    write_file(dir / "a", "A");
    ASSERT_TRUE(move_file_no_replace(dir / "a", dir / "b"));
    EXPECT_TRUE(flush_folder(dir.path()));
    EXPECT_TRUE(flush_folder(dir / "none").error().not_found);
    // After the move b is an ordinary file, and flushing it as a folder must fail with ENOTDIR
    // instead of quietly flushing the file.
    EXPECT_EQ(flush_folder(dir / "b").error().code, static_cast<std::uint32_t>(ENOTDIR));
}

TEST(FilesPortSlowDisk, TheFormOfTheVariable) {
    using files_sim::SlowDisk;
    using std::chrono::milliseconds;
    // An empty optional means that the text is refused as a whole; a disk of zeros means that it
    // was accepted and nothing is slowed.
    struct Case {
        const char* text;
        std::optional<SlowDisk> disk;
    };
    const Case cases[] = {
        {"flush=2000,move=10,write=5,read=1",
         SlowDisk{milliseconds(2000), milliseconds(10), milliseconds(5), milliseconds(1)}},
        {"write=7", SlowDisk{milliseconds(0), milliseconds(0), milliseconds(7), milliseconds(0)}},
        {"", SlowDisk{}},
        {"flush", std::nullopt},
        {"flush=-1", std::nullopt},
        {"flush=2s", std::nullopt},
        {"speed=3", std::nullopt},
        {"flush=1,,move=2", std::nullopt},
    };
    // Keys left out stay zero, so "write=7" slows writes alone and an empty text is a valid disk.
    // A key without a value, a sign, a unit, an unknown key or an empty item between commas
    // refuses the whole text.
    for (const Case& c : cases) EXPECT_EQ(files_sim::parse_slow_disk(c.text), c.disk) << c.text;
}

// Each call takes at least the simulated disk's time: flushes and moves each, writes and reads
// by their bytes.
TEST(FilesPortSlowDisk, CallsTakeTheDisksTime) {
    using namespace std::chrono_literals;
    files_sim::set_slow_disk({150ms, 100ms, 400ms, 200ms});
    // The slow disk is a setting of the whole process. Putting it back in a destructor covers an
    // ASSERT that returns early, which would otherwise leave later tests slowed.
    struct Reset {
        ~Reset() { files_sim::set_slow_disk({}); }
    } reset;
    EXPECT_EQ(files_sim::slow_disk(), (files_sim::SlowDisk{150ms, 100ms, 400ms, 200ms}));
    TempFolder dir;
    auto file = create_new_file(dir / "f");
    ASSERT_TRUE(file);
    // Half a MiB shows that write and read times are per MiB: 400 ms for writes gives at least 200
    // ms, and 200 ms for reads gives at least 100 ms. Flushes and moves cost their full time
    // whatever the size.
    const std::vector<std::uint8_t> half_mib(512 * 1024, 7);
    std::vector<std::uint8_t> back(half_mib.size());
    // Times one call and also checks that it succeeded, since a call failing early could look
    // fast. Only lower bounds are tested on the result, because a busy machine can make any call
    // take longer.
    const auto took = [](auto&& call) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(call());
        return std::chrono::steady_clock::now() - start;
    };
    EXPECT_GE(took([&] { return write_file_at(*file, 0, half_mib).has_value(); }), 200ms);
    EXPECT_GE(took([&] { return read_file_at(*file, 0, back).has_value(); }), 100ms);
    EXPECT_GE(took([&] { return flush_file(*file).has_value(); }), 150ms);
    EXPECT_GE(took([&] { return flush_folder(dir.path()).has_value(); }), 150ms);
    EXPECT_GE(took([&] { return move_file_no_replace(dir / "f", dir / "g").has_value(); }), 100ms);
    // The buffer began as zeros and the data is all sevens, so equality shows that the slowed read
    // delivered the whole half MiB.
    EXPECT_TRUE(back == half_mib);
}

}  // namespace
}  // namespace sv::platform
