// The download store on a real temporary folder, directly and through a wrapped file port
// whose operations fail or answer as another file system would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "sim_test_support.hpp"
#include "sv-host/download_store.hpp"
#include "sv-transfer/names.hpp"

namespace sv::host {
namespace {

using platform::test_support::read_file;
using platform::test_support::TempFolder;
using platform::test_support::write_file;
namespace fs = std::filesystem;

constexpr std::uint8_t KIND_FILE = 1;

ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Every entry of the folder: name -> content ("<dir>" for folders, "<link>" for links).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (fs::is_symlink(e.symlink_status()))
            entries[name] = "<link>";
        else if (e.is_directory())
            entries[name] = "<dir>";
        else
            entries[name] = read_file(e.path());
    }
    return entries;
}

bool no_partials(const fs::path& folder) {
    for (const auto& [name, content] : snapshot(folder))
        if (name.starts_with(".sorvala-")) return false;
    return true;
}

platform::FileError error(std::uint32_t code, bool exists = false) {
    platform::FileError e{code, "injected"};
    e.already_exists = exists;
    return e;
}

// Receives one whole file and returns the finish result.
std::pair<bool, std::uint64_t> receive(DownloadStore& store, std::uint32_t id, const std::string& name,
                                       std::string_view content) {
    if (!store.begin(id, name, KIND_FILE, content.size())) return {false, 0};
    if (!store.write_at(id, 0, view(content))) {
        store.discard(id);
        return {false, 0};
    }
    return store.finish(id);
}

TEST(DownloadStore, HostileNamesLandAsOneRegularFileDirectlyInsideUnderTheirCleanedName) {
    struct Case {
        std::string offered;
        std::string stored;
    };
    std::string e300;
    for (int i = 0; i < 300; ++i) e300 += "\u00e9";
    std::string e120;
    for (int i = 0; i < 120; ++i) e120 += "\u00e9";
    const std::vector<Case> cases = {
        {"../../x", "-..-x"},
        {"..\\x", "-x"},
        {"C:\\x", "C--x"},
        {"/etc/x", "-etc-x"},
        {std::string("a\0b", 3), "a-b"},
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"x. . ", "x"},
        {"invoice\u202Efdp.exe", "invoice-fdp.exe"},
        {e300, e120},
        {"Report.pdf", "Report.pdf"},
        {"report.pdf", "report.pdf"},
    };
    TempFolder dir;
    const fs::path downloads = dir / "Downloads";  // created by the first begin
    DownloadStore store(downloads, nullptr);
    std::uint32_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const auto before = fs::exists(downloads) ? snapshot(downloads) : std::map<std::string, std::string>{};
        const std::string content = "content of " + c.stored;
        const auto [ok, size] = receive(store, id, transfer::sanitize_file_name(c.offered), content);
        ASSERT_TRUE(ok);
        EXPECT_EQ(size, content.size());
        auto after = snapshot(downloads);
        ASSERT_EQ(after.size(), before.size() + 1);
        ASSERT_EQ(after.count(c.stored), 1u);
        EXPECT_EQ(after[c.stored], content);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(downloads / c.stored)));
        EXPECT_EQ(store.finished_path(id), (downloads / c.stored).string());
        after.erase(c.stored);
        EXPECT_EQ(after, before);  // nothing else changed
        ++id;
    }
    EXPECT_TRUE(no_partials(downloads));
    EXPECT_EQ(snapshot(dir.path()).size(), 1u);  // nothing landed beside the folder
}

TEST(DownloadStore, BeginRefusesAnythingButOnePlainComponent) {
    TempFolder dir;
    DownloadStore store(dir.path(), nullptr);
    for (const std::string name : {"", ".", "..", "../x", "a/b", "a\\b", ".hidden", "CON", "x."})
        EXPECT_FALSE(store.begin(1, name, KIND_FILE, 1)) << name;
    EXPECT_TRUE(snapshot(dir.path()).empty());
}

TEST(DownloadStore, TakenNamesGetTheNextNumber) {
    struct Case {
        std::string name;
        std::vector<std::string> existing;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"report.pdf", {"report.pdf", "report 2.pdf"}, "report 3.pdf"},
        {".profile", {".profile"}, ".profile 2"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar 2.gz"},
        {"notes", {"notes"}, "notes 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        for (const auto& e : c.existing) write_file(dir / e, "old " + e);
        EXPECT_EQ(unique_destination_path(dir.path(), c.name, 1), dir / c.name);
        // .profile is not a name the engine gives; the destination rule is checked alone.
        if (!transfer::is_plain_file_name(c.name)) {
            EXPECT_EQ(unique_destination_path(dir.path(), c.name, 2), dir / c.stored);
            continue;
        }
        DownloadStore store(dir.path(), nullptr);
        ASSERT_TRUE(receive(store, 1, c.name, "new").first);
        const auto after = snapshot(dir.path());
        EXPECT_EQ(after.at(c.stored), "new");
        for (const auto& e : c.existing) EXPECT_EQ(after.at(e), "old " + e);
    }
}

TEST(DownloadStore, WritesPastTheDeclaredSizeAndAShortFileFail) {
    TempFolder dir;
    DownloadStore store(dir.path(), nullptr);
    ASSERT_TRUE(store.begin(1, "a.bin", KIND_FILE, 10));
    EXPECT_FALSE(store.write_at(1, 8, view("abc")));
    EXPECT_FALSE(store.write_at(1, 11, view("")));
    EXPECT_FALSE(store.write_at(1, UINT64_MAX, view("a")));
    EXPECT_TRUE(store.write_at(1, 0, view("abc")));
    EXPECT_FALSE(store.write_at(2, 0, view("a")));  // never begun
    // Only 3 of 10 declared bytes written: the size is checked before the move.
    EXPECT_EQ(store.finish(1), (std::pair<bool, std::uint64_t>{false, 0}));
    EXPECT_TRUE(snapshot(dir.path()).empty());
    EXPECT_EQ(store.finish(1), (std::pair<bool, std::uint64_t>{false, 0}));  // forgotten
}

TEST(DownloadStore, RoomIsTheSizePlus512MiB) {
    TempFolder dir;
    std::uint64_t free = 0;
    std::vector<fs::path> asked;
    DownloadStore store(dir / "sub", [&](const fs::path& p) -> std::optional<std::uint64_t> {
        asked.push_back(p);
        return free;
    });
    free = 1000 + DOWNLOAD_RESERVE_BYTES;
    EXPECT_TRUE(store.has_room(1000));
    free -= 1;
    EXPECT_FALSE(store.has_room(1000));
    free = UINT64_MAX;
    EXPECT_TRUE(store.has_room(UINT64_MAX));  // the sum saturates
    EXPECT_EQ(asked.front(), dir / "sub");
    DownloadStore unknown(dir.path(), [](const fs::path&) { return std::optional<std::uint64_t>{}; });
    EXPECT_TRUE(unknown.has_room(UINT64_MAX));
}

TEST(DownloadStore, LeftoversOfAnEarlierRunAreDeletedAtTheStart) {
    TempFolder dir;
    write_file(dir / ".sorvala-12.partial", "x");
    write_file(dir / ".sorvala-4294967295.partial", "x");
    write_file(dir / ".sorvala-.partial", "keep");
    write_file(dir / ".sorvala-1a.partial", "keep");
    write_file(dir / "photo.partial", "keep");
    DownloadStore store(dir.path(), nullptr);
    EXPECT_EQ(snapshot(dir.path()),
              (std::map<std::string, std::string>{
                  {".sorvala-.partial", "keep"}, {".sorvala-1a.partial", "keep"}, {"photo.partial", "keep"}}));
    // A missing folder is no error.
    DownloadStore missing(dir / "none", nullptr);
    EXPECT_FALSE(fs::exists(dir / "none"));
}

TEST(DownloadStore, ALinkPlantedAtTheTemporaryNameIsReplacedNotFollowed) {
    TempFolder dir;
    write_file(dir / "victim", "precious");
    DownloadStore store(dir / "dl", nullptr);
    fs::create_directory(dir / "dl");
    fs::create_symlink(dir / "victim", dir / "dl" / partial_file_name(7));
    ASSERT_TRUE(receive(store, 7, "a.txt", "data").first);
    EXPECT_EQ(read_file(dir / "victim"), "precious");
    EXPECT_EQ(snapshot(dir / "dl"), (std::map<std::string, std::string>{{"a.txt", "data"}}));
}

TEST(DownloadStore, AReusedIdWhoseFinishFailsKeepsTheEarlierFile) {
    TempFolder dir;
    DownloadStore store(dir.path(), nullptr);
    ASSERT_TRUE(receive(store, 5, "first.txt", "one").first);
    ASSERT_TRUE(store.begin(5, "second.txt", KIND_FILE, 3));
    EXPECT_FALSE(store.finished_path(5));  // begin forgot the finished entry
    store.discard(5);
    EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{{"first.txt", "one"}}));
    // A finished file is never deleted by a discard.
    store.discard(5);
    EXPECT_EQ(read_file(dir / "first.txt"), "one");
}

TEST(DownloadStore, FinishedPathsAreForgottenPast64) {
    TempFolder dir;
    DownloadStore store(dir.path(), nullptr);
    for (std::uint32_t id = 1; id <= 66; ++id) ASSERT_TRUE(receive(store, id, "f.txt", "x").first);
    // The 66th finish found 65 entries and started over.
    EXPECT_FALSE(store.finished_path(1));
    EXPECT_FALSE(store.finished_path(65));
    EXPECT_EQ(store.finished_path(66), (dir / "f 66.txt").string());
}

// The port table wrapped: one operation fails or answers as another system would; after
// each case no temporary file is left and no other file changed.
TEST(DownloadStore, FailuresOfThePortLeaveNothingPartialAndChangeNothingElse) {
    struct Case {
        const char* what;
        std::function<void(platform::FileOps&, const fs::path&)> wrap;
        bool begins;
        bool writes;
        bool finishes;
        std::string stored;  // where the file lands when it finishes
    };
    const std::vector<Case> cases = {
        {"creation fails",
         [](platform::FileOps& ops, const fs::path&) {
             ops.create_new = [](const fs::path&) -> platform::FileResult<platform::File> {
                 return sv::unexpected(error(13));
             };
         },
         false, false, false, ""},
        {"the folder cannot be made",
         [](platform::FileOps& ops, const fs::path&) {
             ops.create_folders = [](const fs::path&) -> platform::FileResult<void> {
                 return sv::unexpected(error(13));
             };
         },
         false, false, false, ""},
        {"the disk is full",
         [](platform::FileOps& ops, const fs::path&) {
             ops.write_at = [](platform::File&, std::uint64_t,
                               std::span<const std::uint8_t>) -> platform::FileResult<void> {
                 return sv::unexpected(error(28));
             };
         },
         true, false, false, ""},
        {"flush fails",
         [](platform::FileOps& ops, const fs::path&) {
             ops.flush = [](platform::File&) -> platform::FileResult<void> { return sv::unexpected(error(5)); };
         },
         true, true, false, ""},
        {"the size cannot be read",
         [](platform::FileOps& ops, const fs::path&) {
             ops.facts = [](platform::File&) -> platform::FileResult<platform::OpenFileFacts> {
                 return sv::unexpected(error(5));
             };
         },
         true, true, false, ""},
        {"the move fails",
         [](platform::FileOps& ops, const fs::path&) {
             ops.move_no_replace = [](const fs::path&, const fs::path&) -> platform::FileResult<void> {
                 return sv::unexpected(error(5));
             };
         },
         true, true, false, ""},
        {"every name exists",
         [](platform::FileOps& ops, const fs::path&) {
             ops.move_no_replace = [](const fs::path&, const fs::path&) -> platform::FileResult<void> {
                 return sv::unexpected(error(183, true));
             };
         },
         true, true, false, ""},
        {"the name appears before the move",
         [](platform::FileOps& ops, const fs::path& folder) {
             ops.flush = [folder](platform::File& f) {
                 write_file(folder / "report.pdf", "someone else's");
                 return platform::flush_file(f);
             };
         },
         true, true, true, "report 2.pdf"},
        {"the name exists in another case",
         [](platform::FileOps& ops, const fs::path&) {
             // As NTFS answers: "Report.pdf" is taken when "report.pdf" exists.
             ops.move_no_replace = [](const fs::path& from, const fs::path& to) -> platform::FileResult<void> {
                 std::string lower = to.filename().string();
                 std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                 for (const auto& e : fs::directory_iterator(to.parent_path())) {
                     std::string name = e.path().filename().string();
                     std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                     if (name == lower) return sv::unexpected(error(183, true));
                 }
                 return platform::move_file_no_replace(from, to);
             };
         },
         true, true, true, "report 2.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        write_file(dir / "Report.pdf", "older");
        write_file(dir / "notes.txt", "unrelated");
        platform::FileOps ops;
        c.wrap(ops, dir.path());
        DownloadStore store(dir.path(), nullptr, ops);
        const bool began = store.begin(3, "report.pdf", KIND_FILE, 4);
        EXPECT_EQ(began, c.begins);
        if (began) {
            const bool wrote = store.write_at(3, 0, view("data"));
            EXPECT_EQ(wrote, c.writes);
            if (wrote) {
                const auto [ok, size] = store.finish(3);
                EXPECT_EQ(ok, c.finishes);
                if (ok) {
                    EXPECT_EQ(size, 4u);
                }
            } else {
                store.discard(3);
            }
        }
        auto after = snapshot(dir.path());
        EXPECT_TRUE(no_partials(dir.path()));
        if (c.finishes) {
            EXPECT_EQ(after[c.stored], "data");
            EXPECT_EQ(store.finished_path(3), (dir / c.stored).string());
            after.erase(c.stored);
            after.erase("report.pdf");  // the file that appeared, when one did
        } else {
            EXPECT_FALSE(store.finished_path(3));
        }
        EXPECT_EQ(after["Report.pdf"], "older");
        EXPECT_EQ(after["notes.txt"], "unrelated");
        EXPECT_EQ(after.size(), 2u);
    }
}

}  // namespace
}  // namespace sv::host
