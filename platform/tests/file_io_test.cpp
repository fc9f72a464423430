// The local-files port's privacy: what an owner-only open, make_file_private and the folder
// check do with files that were there before, with links, and on a simulated volume that keeps
// no permissions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "sim_test_support.hpp"
#include "sv-platform/file_io.hpp"
#include "sv-platform/file_io_sim.hpp"

namespace sv::platform {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

// Uses lstat, so a link is judged by its own mode and not its target's. The mask drops the file
// type: 0100600 becomes 0600. The failure value has bits outside 07777, so it can never equal a
// real mode.
unsigned privacy_mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

std::span<const std::uint8_t> file_io_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Works through its destructor so that a failed ASSERT, which leaves the test early, still removes
// the simulated volume before the next test.
struct SimVolumesReset {
    ~SimVolumesReset() { file_io_sim::reset(); }
};

TEST(LocalFilePrivacy, AnOwnerOnlyOpenMakesAFileThatWasThereBeforePrivateEitherWay) {
    for (const auto how : {LocalFile::Write::Append, LocalFile::Write::Truncate}) {
        SCOPED_TRACE(how == LocalFile::Write::Append ? "append" : "truncate");
        TempFolder dir;
        write_file(dir / "host.log", "before\n");
        ::chmod((dir / "host.log").c_str(), 0644);
        // The file already exists with mode 0644, and a mode passed at creation has no effect on
        // an existing file, so the open has to tighten it as a separate act.
        auto file = LocalFile::open_for_writing(dir / "host.log", how, true);
        ASSERT_TRUE(file) << file.error().message();
        EXPECT_EQ(file->privacy(), Privacy::Private);
        EXPECT_EQ(privacy_mode_of(dir / "host.log"), 0600u);
        EXPECT_FALSE(file->write_all(file_io_bytes("after\n")));
        file->close();
        EXPECT_EQ(read_file(dir / "host.log"), how == LocalFile::Write::Append ? "before\nafter\n" : "after\n");

        // Without owner_only nothing is asked, and the mode stays.
        ::chmod((dir / "host.log").c_str(), 0644);
        auto plain = LocalFile::open_for_writing(dir / "host.log", how, false);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->privacy(), Privacy::NotAsked);
        EXPECT_EQ(privacy_mode_of(dir / "host.log"), 0644u);
    }
}

TEST(LocalFilePrivacy, AVolumeWithoutPermissionsTakesTheFileAsItIsAndSaysSo) {
    SimVolumesReset reset;
    TempFolder dir;
    const fs::path volume = dir / "stick";
    fs::create_directories(volume / "Sorvala");
    file_io_sim::add_volume_without_permissions(volume);
    // host.tmp has not been created yet: the answer comes from where the path lies, not from a
    // file found there.
    EXPECT_FALSE(file_io_sim::volume_keeps_permissions(volume / "Sorvala" / "host.tmp"));
    EXPECT_TRUE(file_io_sim::volume_keeps_permissions(dir / "sticky"));  // a name that only begins alike

    for (const auto how : {LocalFile::Write::Append, LocalFile::Write::Truncate}) {
        const fs::path path = volume / "Sorvala" / (how == LocalFile::Write::Append ? "host.log" : "host.tmp");
        auto file = LocalFile::open_for_writing(path, how, true);
        ASSERT_TRUE(file) << file.error().message();
        EXPECT_EQ(file->privacy(), Privacy::NotPossible);
        EXPECT_FALSE(file->write_all(file_io_bytes("kept")));
        EXPECT_FALSE(file->flush_to_disk());
        file->close();
        EXPECT_EQ(read_file(path), "kept");
        // The simulated volume really lies on an ordinary file system, so the mode can be read.
        // Finding 0600 would mean that permissions had been set where the port reported that they
        // could not be.
        EXPECT_NE(privacy_mode_of(path), 0600u);
    }
    EXPECT_EQ(make_file_private(volume / "Sorvala" / "host.log"), Privacy::NotPossible);
    // Nothing there can be told apart by its permissions.
    ::chmod((volume / "Sorvala").c_str(), 0777);
    EXPECT_FALSE(folder_open_to_others(volume / "Sorvala"));
}

TEST(LocalFilePrivacy, MakeFilePrivateTakesAFileNotALink) {
    TempFolder dir;
    write_file(dir / "host-settings.txt", "sharing=1\n");
    ::chmod((dir / "host-settings.txt").c_str(), 0664);
    EXPECT_EQ(make_file_private(dir / "host-settings.txt"), Privacy::Private);
    EXPECT_EQ(privacy_mode_of(dir / "host-settings.txt"), 0600u);
    EXPECT_EQ(read_file(dir / "host-settings.txt"), "sharing=1\n");

    write_file(dir / "elsewhere", "x");
    ::chmod((dir / "elsewhere").c_str(), 0644);
    fs::create_symlink(dir / "elsewhere", dir / "host.dpapi");
    const auto link = make_file_private(dir / "host.dpapi");
    ASSERT_FALSE(link);
    // Following the link would have changed the mode of the file it points to, so the link itself
    // is refused with ELOOP and the target must still show 0644.
    EXPECT_EQ(link.error().value(), ELOOP);
    EXPECT_EQ(privacy_mode_of(dir / "elsewhere"), 0644u);

    const auto missing = make_file_private(dir / "host.log.1");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
}

TEST(LocalFilePrivacy, AFolderIsOpenToOthersWhenTheyMayReadOrWriteInIt) {
    const struct {
        unsigned mode;
        bool open;
    } cases[] = {{0700, false}, {0711, false}, {0755, true}, {0750, true}, {0730, true}, {0703, true}, {0701, false}};
    for (const auto& c : cases) {
        // The trace prints the mode in decimal: a failure for 0755 is shown as 493.
        SCOPED_TRACE(c.mode);
        TempFolder dir;
        fs::create_directories(dir / "data");
        ::chmod((dir / "data").c_str(), c.mode);
        EXPECT_EQ(folder_open_to_others(dir / "data"), c.open);
    }
    TempFolder dir;
    // A missing folder and a path that is a file both answer false, even though the file below has
    // mode 0666; the question is about folders that exist.
    EXPECT_FALSE(folder_open_to_others(dir / "missing"));
    write_file(dir / "file", "");
    ::chmod((dir / "file").c_str(), 0666);
    EXPECT_FALSE(folder_open_to_others(dir / "file"));
}

}  // namespace
}  // namespace sv::platform
