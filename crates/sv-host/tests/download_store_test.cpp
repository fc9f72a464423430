// The download store on a real temporary folder, directly and through a wrapped file port
// whose operations fail or answer as another file system would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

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

TEST(DownloadStore, FilesOfOneNameGoOnFromTheLastNumberWithTwoMovesEach) {
    TempFolder dir;
    std::size_t moves = 0;
    // Numbers from 10 up are taken all the way to the last one, when `top_taken` is set.
    bool top_taken = false;
    platform::FileOps ops;
    ops.move_no_replace = [&](const fs::path& from, const fs::path& to) -> platform::FileResult<void> {
        ++moves;
        const std::string name = to.filename().string();
        if (top_taken && name.starts_with("same ") && name.ends_with(".txt") &&
            std::stoul(name.substr(5, name.size() - 9)) >= 10)
            return sv::unexpected(error(17, true));
        return platform::move_file_no_replace(from, to);
    };
    DownloadStore store(dir.path(), nullptr, ops);
    constexpr std::uint32_t files = 300;
    for (std::uint32_t i = 1; i <= files; ++i) {
        const std::size_t before = moves;
        ASSERT_TRUE(receive(store, i, "same.txt", std::to_string(i)).first) << i;
        // The name itself, then the number after the last one given.
        EXPECT_LE(moves - before, 2u) << i;
        const std::string expected = i == 1 ? "same.txt" : "same " + std::to_string(i) + ".txt";
        EXPECT_EQ(store.finished_path(i), (dir / expected).string());
    }
    const auto after = snapshot(dir.path());
    EXPECT_EQ(after.size(), files);
    EXPECT_EQ(after.at("same.txt"), "1");
    EXPECT_EQ(after.at("same 300.txt"), "300");

    // A name taken meanwhile by someone else is never replaced: the search goes on past it.
    write_file(dir / "same 301.txt", "theirs");
    write_file(dir / "same 302.txt", "theirs too");
    ASSERT_TRUE(receive(store, 400, "same.txt", "next").first);
    EXPECT_EQ(store.finished_path(400), (dir / "same 303.txt").string());
    EXPECT_EQ(read_file(dir / "same 301.txt"), "theirs");
    EXPECT_EQ(read_file(dir / "same 302.txt"), "theirs too");
    // Another name has a number of its own.
    ASSERT_TRUE(receive(store, 401, "other.txt", "a").first);
    ASSERT_TRUE(receive(store, 402, "other.txt", "b").first);
    EXPECT_EQ(store.finished_path(402), (dir / "other 2.txt").string());

    // Every number from the remembered one up is taken: a name freed below it is used.
    top_taken = true;
    fs::remove(dir / "same 4.txt");
    ASSERT_TRUE(receive(store, 403, "same.txt", "low").first);
    EXPECT_EQ(store.finished_path(403), (dir / "same 4.txt").string());
    EXPECT_EQ(read_file(dir / "same 4.txt"), "low");
    // With none free at all the file is not kept; once all were found taken, a later file
    // of the name tries a few numbers only, going on from where the last one stopped, and
    // takes a name freed meanwhile.
    EXPECT_FALSE(receive(store, 404, "same.txt", "none").first);
    std::size_t before = moves;
    EXPECT_FALSE(receive(store, 405, "same.txt", "none").first);
    EXPECT_LE(moves - before, 1 + TAKEN_NAME_TRIES);
    top_taken = false;
    fs::remove(dir / "same 100.txt");
    before = moves;
    ASSERT_TRUE(receive(store, 406, "same.txt", "freed").first);
    EXPECT_LE(moves - before, 1 + TAKEN_NAME_TRIES);
    EXPECT_EQ(read_file(dir / "same 100.txt"), "freed");
    EXPECT_TRUE(no_partials(dir.path()));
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

// A file of several disk blocks, as the engine writes it: chunks of 1100 bytes, each once,
// in the order of arrival.
struct ChunkedFile {
    static constexpr std::uint64_t CHUNK = 1100;
    std::string content;
    std::uint64_t chunks() const { return (content.size() + CHUNK - 1) / CHUNK; }
    ByteView chunk(std::uint64_t i) const {
        const std::uint64_t at = i * CHUNK;
        return view(std::string_view(content).substr(at, std::min<std::uint64_t>(CHUNK, content.size() - at)));
    }
    explicit ChunkedFile(std::size_t size, unsigned seed) : content(size, '\0') {
        std::uint32_t x = seed * 2654435761u + 1;
        for (char& c : content) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
    }
};

std::vector<std::uint64_t> arrival_order(std::uint64_t n, const std::string& how) {
    std::vector<std::uint64_t> order(n);
    for (std::uint64_t i = 0; i < n; ++i) order[i] = i;
    if (how == "reversed") std::reverse(order.begin(), order.end());
    if (how == "shuffled") {
        std::uint32_t x = 7;
        for (std::uint64_t i = n - 1; i > 0; --i) {
            x = x * 1664525u + 1013904223u;
            std::swap(order[i], order[x % (i + 1)]);
        }
    }
    if (how == "gaps filled later") {
        // Every third chunk first, then the rest: a resend filling the holes.
        std::vector<std::uint64_t> first, later;
        for (const std::uint64_t i : order) (i % 3 == 0 ? first : later).push_back(i);
        order = first;
        order.insert(order.end(), later.begin(), later.end());
    }
    return order;
}

// The names in a folder and a file's bytes read at once (the files here are megabytes).
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
std::string whole_file(const fs::path& path) {
    std::error_code ec;
    std::string bytes(static_cast<std::size_t>(fs::file_size(path, ec)), '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

TEST(DownloadStore, ChunksInAnyOrderLandByteExactAcrossManyDiskBlocks) {
    const ChunkedFile a(3 * DOWNLOAD_WRITE_BLOCK + 12345, 1);
    const ChunkedFile b(DOWNLOAD_WRITE_BLOCK + 1, 2);
    for (const std::string how : {"in order", "reversed", "shuffled", "gaps filled later"}) {
        SCOPED_TRACE(how);
        TempFolder dir;
        DownloadStore store(dir.path(), nullptr);
        ASSERT_TRUE(store.begin(1, "a.bin", KIND_FILE, a.content.size()));
        ASSERT_TRUE(store.begin(2, "b.bin", KIND_FILE, b.content.size()));
        // Two files at once, their chunks interleaved.
        const auto order_a = arrival_order(a.chunks(), how);
        const auto order_b = arrival_order(b.chunks(), how);
        for (std::size_t i = 0; i < std::max(order_a.size(), order_b.size()); ++i) {
            if (i < order_a.size()) {
                ASSERT_TRUE(store.write_at(1, order_a[i] * a.CHUNK, a.chunk(order_a[i])));
            }
            if (i < order_b.size()) {
                ASSERT_TRUE(store.write_at(2, order_b[i] * b.CHUNK, b.chunk(order_b[i])));
            }
        }
        EXPECT_EQ(store.finish(1), (std::pair<bool, std::uint64_t>{true, a.content.size()}));
        EXPECT_EQ(store.finish(2), (std::pair<bool, std::uint64_t>{true, b.content.size()}));
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.bin", "b.bin"}));
        EXPECT_TRUE(whole_file(dir / "a.bin") == a.content);
        EXPECT_TRUE(whole_file(dir / "b.bin") == b.content);
    }
}

// The disk refuses writes from some offset on: a later write of the file says so, at the
// latest the one completing it, and every write after it too; nothing partial stays.
TEST(DownloadStore, AFailedDiskWriteIsReportedByALaterWriteOfTheFile) {
    const ChunkedFile file(3 * DOWNLOAD_WRITE_BLOCK + 500, 3);
    const struct {
        const char* what;
        std::uint64_t refused_from;
    } cases[] = {
        {"the first block", 0},
        {"a middle block", DOWNLOAD_WRITE_BLOCK + 7},
        {"the last block", file.content.size() - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        write_file(dir / "notes.txt", "unrelated");
        platform::FileOps ops;
        ops.write_at = [&](platform::File& f, std::uint64_t offset,
                           std::span<const std::uint8_t> bytes) -> platform::FileResult<void> {
            if (offset + bytes.size() > c.refused_from) return sv::unexpected(error(28));
            return platform::write_file_at(f, offset, bytes);
        };
        DownloadStore store(dir.path(), nullptr, ops);
        ASSERT_TRUE(store.begin(4, "big.bin", KIND_FILE, file.content.size()));
        std::optional<std::uint64_t> first_refused;
        for (std::uint64_t i = 0; i < file.chunks(); ++i) {
            const bool wrote = store.write_at(4, i * file.CHUNK, file.chunk(i));
            if (!wrote && !first_refused) first_refused = i;
            if (first_refused) {
                EXPECT_FALSE(wrote) << "chunk " << i << " after a refused one";
            }
        }
        ASSERT_TRUE(first_refused) << "no write told of the failure";
        EXPECT_GE(*first_refused * file.CHUNK + file.CHUNK, c.refused_from);
        store.discard(4);
        EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{{"notes.txt", "unrelated"}}));
    }
}

// A large file is flushed as it is written, so that its finish (under the server's lock)
// has only the tail left; a flush failing on the way fails the file like a failed write.
TEST(DownloadStore, ALargeFileIsFlushedAsItIsWritten) {
    const std::string content(2 * DOWNLOAD_FLUSH_EVERY + 3 * DOWNLOAD_WRITE_BLOCK + 17, 'x');
    constexpr std::size_t PIECE = 64 * 1024;
    for (const bool flush_fails : {false, true}) {
        SCOPED_TRACE(flush_fails ? "a flush fails" : "flushes succeed");
        TempFolder dir;
        std::atomic<int> flushes{0};
        platform::FileOps ops;
        ops.flush = [&](platform::File& f) -> platform::FileResult<void> {
            ++flushes;
            if (flush_fails) return sv::unexpected(error(5));
            return platform::flush_file(f);
        };
        DownloadStore store(dir.path(), nullptr, ops);
        ASSERT_TRUE(store.begin(6, "large.bin", KIND_FILE, content.size()));
        bool all_written = true;
        for (std::size_t at = 0; at < content.size(); at += PIECE)
            all_written = store.write_at(6, at, view(std::string_view(content).substr(at, PIECE))) && all_written;
        if (flush_fails) {
            EXPECT_FALSE(all_written);
            store.discard(6);
            EXPECT_TRUE(names_in(dir.path()).empty());
            continue;
        }
        ASSERT_TRUE(all_written);
        EXPECT_EQ(flushes.load(), 2) << "before the finish";
        EXPECT_EQ(store.finish(6), (std::pair<bool, std::uint64_t>{true, content.size()}));
        EXPECT_EQ(flushes.load(), 3);
        EXPECT_TRUE(whole_file(dir / "large.bin") == content);
    }
}

// A slow disk with blocks still waiting: a discard, a new begin of the same id and the store's
// end each wait for the writer and leave nothing partial.
TEST(DownloadStore, BlocksStillWaitingForASlowDiskNeverOutliveTheirFile) {
    const ChunkedFile file(6 * DOWNLOAD_WRITE_BLOCK, 4);
    const auto slow = [](platform::File& f, std::uint64_t offset,
                         std::span<const std::uint8_t> bytes) -> platform::FileResult<void> {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return platform::write_file_at(f, offset, bytes);
    };
    for (const std::string how : {"discard", "begin again", "store ends"}) {
        SCOPED_TRACE(how);
        TempFolder dir;
        platform::FileOps ops;
        ops.write_at = slow;
        {
            DownloadStore store(dir.path(), nullptr, ops);
            ASSERT_TRUE(store.begin(5, "slow.bin", KIND_FILE, file.content.size()));
            for (std::uint64_t i = 0; i + 1 < file.chunks(); ++i)
                ASSERT_TRUE(store.write_at(5, i * file.CHUNK, file.chunk(i)));
            if (how == "discard") store.discard(5);
            if (how == "begin again") {
                ASSERT_TRUE(store.begin(5, "small.txt", KIND_FILE, 4));
                ASSERT_TRUE(store.write_at(5, 0, view("data")));
                EXPECT_EQ(store.finish(5), (std::pair<bool, std::uint64_t>{true, 4}));
            }
        }
        auto after = snapshot(dir.path());
        if (how == "begin again") {
            EXPECT_EQ(after, (std::map<std::string, std::string>{{"small.txt", "data"}}));
        } else {
            EXPECT_TRUE(after.empty());
        }
    }
}

}  // namespace
}  // namespace sv::host
