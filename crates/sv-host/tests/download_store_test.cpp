// The download store on a real temporary folder, directly and through a wrapped file port
// whose operations fail or answer as another file system would, and over the files port's
// simulated slow disk. The store does its disk work on a thread of its own: the tests collect
// its outcomes as the server does, waiting for them with a deadline.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "sim_test_support.hpp"
#include "sv-host/download_store.hpp"
#include "sv-platform/files_sim.hpp"
#include "sv-transfer/names.hpp"

namespace sv::host {
namespace {

using namespace std::chrono_literals;
using platform::test_support::read_file;
using platform::test_support::TempFolder;
using platform::test_support::write_file;
using transfer::TransferErrorKind;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Step = SinkOutcome::Step;

constexpr std::uint8_t KIND_FILE = 1;
// How long the disk thread may take for anything in these tests, on a loaded machine.
constexpr auto DISK_DEADLINE = 30s;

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

// The store's outcomes as the server collects them: the one asked for is waited for (the
// disk thread's time, up to a deadline); the others are kept for later questions.
class Outcomes {
public:
    explicit Outcomes(DownloadStore& store) : store_(store) {}

    std::optional<SinkOutcome> wait(std::uint32_t id, Step step) {
        const auto until = Clock::now() + DISK_DEADLINE;
        for (;;) {
            store_.take_outcomes(seen_);
            const auto it = std::find_if(seen_.begin(), seen_.end(),
                                         [&](const SinkOutcome& o) { return o.transfer_id == id && o.step == step; });
            if (it != seen_.end()) {
                SinkOutcome found = *it;
                seen_.erase(it);
                // A landed file's outcome names where it is; the cases compare the rest.
                if (found.step == Step::Finish && found.ok) {
                    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(found.path))) << found.path;
                    EXPECT_EQ(store_.finished_path(id), found.path);
                    found.path.clear();
                }
                return found;
            }
            if (Clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
    }
    // Every outcome reported so far and not asked for, after the disk thread has finished.
    std::vector<SinkOutcome> rest() {
        EXPECT_TRUE(store_.wait_idle(DISK_DEADLINE));
        store_.take_outcomes(seen_);
        return std::exchange(seen_, {});
    }

private:
    DownloadStore& store_;
    std::vector<SinkOutcome> seen_;
};

bool begin(DownloadStore& store, Outcomes& outcomes, std::uint32_t id, const std::string& name, std::uint64_t size) {
    if (store.begin(id, name, KIND_FILE, size) != SinkStatus::Pending) return false;
    const auto begun = outcomes.wait(id, Step::Begin);
    return begun && begun->ok;
}

// Hands the bytes over as the engine does; a chunk the store cannot take yet is offered again
// a little later, as its sender would. False when a write is refused.
bool write(DownloadStore& store, std::uint32_t id, std::uint64_t offset, ByteView bytes) {
    const auto until = Clock::now() + DISK_DEADLINE;
    for (;;) {
        const WriteStatus wrote = store.write_at(id, offset, bytes);
        if (wrote != WriteStatus::Busy) return wrote == WriteStatus::Written;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
}

std::optional<SinkOutcome> finish(DownloadStore& store, Outcomes& outcomes, std::uint32_t id) {
    if (store.finish(id) != FinishResult::pending()) return std::nullopt;
    return outcomes.wait(id, Step::Finish);
}

// Receives one whole file; the finish's outcome as (success, size).
std::pair<bool, std::uint64_t> receive(DownloadStore& store, std::uint32_t id, const std::string& name,
                                       std::string_view content) {
    Outcomes outcomes(store);
    if (!begin(store, outcomes, id, name, content.size())) return {false, 0};
    if (!content.empty() && !write(store, id, 0, view(content))) {
        store.discard(id);
        return {false, 0};
    }
    const auto done = finish(store, outcomes, id);
    if (!done) {
        ADD_FAILURE() << "no outcome of the finish of " << id;
        return {false, 0};
    }
    return {done->ok, done->size};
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
        EXPECT_EQ(store.begin(1, name, KIND_FILE, 1), SinkStatus::Failed) << name;
    EXPECT_TRUE(store.wait_idle(DISK_DEADLINE));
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
    std::atomic<std::size_t> moves{0};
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
    Outcomes outcomes(store);
    ASSERT_TRUE(begin(store, outcomes, 1, "a.bin", 10));
    EXPECT_EQ(store.write_at(1, 8, view("abc")), WriteStatus::Failed);
    EXPECT_EQ(store.write_at(1, 11, view("")), WriteStatus::Failed);
    EXPECT_EQ(store.write_at(1, UINT64_MAX, view("a")), WriteStatus::Failed);
    EXPECT_EQ(store.write_at(1, 0, view("abc")), WriteStatus::Written);
    EXPECT_EQ(store.write_at(2, 0, view("a")), WriteStatus::Failed);  // never begun
    // Only 3 of 10 declared bytes written: the size is checked before the move.
    EXPECT_EQ(finish(store, outcomes, 1), (SinkOutcome{1, Step::Finish, false, 0, TransferErrorKind::Incomplete}));
    EXPECT_TRUE(snapshot(dir.path()).empty());
    EXPECT_EQ(store.finish(1), FinishResult::failed());  // forgotten
}

// Each begin asks the volume's free space for its own file, on the disk thread: the file is
// taken exactly when the volume keeps 512 MiB free after it and after what the files arriving
// still lack (their declared sizes less what is on the disk), and the answer follows the
// volume as another program fills it and gives the room back.
TEST(DownloadStore, EachBeginIsAnsweredFromTheFreeSpaceFoundForIt) {
    TempFolder dir;
    std::atomic<std::uint64_t> free{0};
    std::mutex asked_mutex;
    std::vector<fs::path> asked;
    std::vector<std::thread::id> asked_on;
    DownloadStore store(dir / "sub", [&](const fs::path& p) -> std::optional<std::uint64_t> {
        std::lock_guard lock(asked_mutex);
        asked.push_back(p);
        asked_on.push_back(std::this_thread::get_id());
        return free.load();
    });
    Outcomes outcomes(store);
    const auto taken = [&](std::uint32_t id, std::uint64_t size) -> std::optional<SinkOutcome> {
        if (store.begin(id, "f" + std::to_string(id) + ".bin", KIND_FILE, size) != SinkStatus::Pending)
            return std::nullopt;
        return outcomes.wait(id, Step::Begin);
    };
    free = 1000 + DOWNLOAD_RESERVE_BYTES;
    auto begun = taken(1, 1000);
    ASSERT_TRUE(begun);
    EXPECT_TRUE(begun->ok);
    // File 1 still lacks its 1000 bytes: the next one needs room for both.
    free = 1000 + 1000 + DOWNLOAD_RESERVE_BYTES - 1;
    begun = taken(2, 1000);
    ASSERT_TRUE(begun);
    EXPECT_FALSE(begun->ok);
    EXPECT_EQ(begun->reason, "too little room: " + transfer::size_text(free) + " free (512 MiB are kept free)");
    // Once its bytes are on the disk, they are in the free space already.
    ASSERT_TRUE(write(store, 1, 0, view(std::string(1000, 'x'))));
    ASSERT_TRUE(store.wait_idle(DISK_DEADLINE));
    free = 1000 + DOWNLOAD_RESERVE_BYTES;
    begun = taken(3, 1000);
    ASSERT_TRUE(begun);
    EXPECT_TRUE(begun->ok);
    store.discard(3);
    // Filled by someone else, then given back: each begin reads the volume as it is then.
    free = 300ull << 20;
    begun = taken(4, 100ull << 20);
    ASSERT_TRUE(begun);
    EXPECT_FALSE(begun->ok);
    free = 1200ull << 20;
    begun = taken(5, 20ull << 20);
    ASSERT_TRUE(begun);
    EXPECT_TRUE(begun->ok);
    free = UINT64_MAX;
    begun = taken(6, UINT64_MAX);  // the sum saturates
    ASSERT_TRUE(begun);
    EXPECT_TRUE(begun->ok);
    {
        std::lock_guard lock(asked_mutex);
        EXPECT_EQ(asked.size(), 6u) << "one query for each begin";
        EXPECT_EQ(asked.front(), dir / "sub");
        for (const auto& on : asked_on) EXPECT_NE(on, std::this_thread::get_id()) << "asked on the caller's thread";
    }
    EXPECT_FALSE(fs::exists(dir / "sub" / "f2.bin"));
    DownloadStore unknown(dir.path(), [](const fs::path&) { return std::optional<std::uint64_t>{}; });
    Outcomes unknown_outcomes(unknown);
    EXPECT_TRUE(begin(unknown, unknown_outcomes, 1, "any.bin", UINT64_MAX)) << "an unknown free space is room";
}

// Two offers begun together, one that fits and one that does not, in both orders: the one
// that fits is taken, whatever the other's test finds. A file counts against the room of the
// others only once it has passed its own test, so the large offer beside it, still waiting for
// its test or declined by it, takes no room from the small one. The first query is held until
// both have begun, so the second waits behind it as on a busy disk.
TEST(DownloadStore, OfBeginsMadeTogetherTheOneThatFitsIsTaken) {
    constexpr std::uint64_t FREE = 60 * (1ull << 20) + DOWNLOAD_RESERVE_BYTES;  // 60 MiB above the reserve
    constexpr std::uint64_t SMALL = 1000, LARGE = 70'000'000;
    for (const bool small_first : {true, false}) {
        SCOPED_TRACE(small_first ? "small first" : "large first");
        TempFolder dir;
        std::mutex m;
        std::condition_variable changed;
        bool both_begun = false;
        DownloadStore store(dir.path(), [&](const fs::path&) -> std::optional<std::uint64_t> {
            std::unique_lock lock(m);
            changed.wait_for(lock, DISK_DEADLINE, [&] { return both_begun; });
            return FREE;
        });
        Outcomes outcomes(store);
        const std::uint32_t small = small_first ? 1 : 2, large = small_first ? 2 : 1;
        ASSERT_EQ(store.begin(1, "one.bin", KIND_FILE, small_first ? SMALL : LARGE), SinkStatus::Pending);
        ASSERT_EQ(store.begin(2, "two.bin", KIND_FILE, small_first ? LARGE : SMALL), SinkStatus::Pending);
        {
            std::lock_guard lock(m);
            both_begun = true;
        }
        changed.notify_all();
        const auto small_begun = outcomes.wait(small, Step::Begin);
        const auto large_begun = outcomes.wait(large, Step::Begin);
        ASSERT_TRUE(small_begun && large_begun);
        EXPECT_TRUE(small_begun->ok) << small_begun->reason;
        EXPECT_FALSE(large_begun->ok);
        EXPECT_EQ(large_begun->reason, "too little room: 572 MiB free (512 MiB are kept free)");
        // The one taken lands.
        ASSERT_TRUE(write(store, small, 0, view(std::string(SMALL, 's'))));
        EXPECT_EQ(finish(store, outcomes, small), (SinkOutcome{small, Step::Finish, true, SMALL, {}}));
        EXPECT_EQ(read_file(dir / (small_first ? "one.bin" : "two.bin")), std::string(SMALL, 's'));
    }
}

// However slow the query, a begin answers at once; the free space is asked on the disk thread.
TEST(DownloadStore, TheFreeSpaceIsNeverAskedOnTheCallersThread) {
    TempFolder dir;
    std::atomic<int> asks{0};
    DownloadStore store(dir.path(), [&](const fs::path&) -> std::optional<std::uint64_t> {
        ++asks;
        std::this_thread::sleep_for(300ms);
        return 100;
    });
    EXPECT_EQ(asks.load(), 0) << "asked at the store's start";
    Clock::duration longest{};
    for (std::uint32_t id = 1; id <= 5; ++id) {
        const auto start = Clock::now();
        EXPECT_EQ(store.begin(id, "f.txt", KIND_FILE, 1), SinkStatus::Pending);
        longest = std::max(longest, Clock::now() - start);
    }
    EXPECT_LT(longest, 150ms) << "a begin waited for the query";
    Outcomes outcomes(store);
    for (std::uint32_t id = 1; id <= 5; ++id) {
        const auto begun = outcomes.wait(id, Step::Begin);
        ASSERT_TRUE(begun);
        EXPECT_FALSE(begun->ok);
    }
    EXPECT_EQ(asks.load(), 5);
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
    EXPECT_EQ(store.begin(5, "second.txt", KIND_FILE, 3), SinkStatus::Pending);
    EXPECT_FALSE(store.finished_path(5));  // begin forgot the finished entry
    store.discard(5);
    ASSERT_TRUE(store.wait_idle(DISK_DEADLINE));
    EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{{"first.txt", "one"}}));
    // A finished file is never deleted by a discard.
    store.discard(5);
    ASSERT_TRUE(store.wait_idle(DISK_DEADLINE));
    EXPECT_EQ(read_file(dir / "first.txt"), "one");
    std::vector<SinkOutcome> out;
    store.take_outcomes(out);
    EXPECT_TRUE(out.empty()) << "a discarded begin reports nothing";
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
        std::optional<TransferErrorKind> failure;  // the finish's, none when it lands
        std::string stored;                        // where the file lands when it finishes
    };
    const auto failing_moves = [](int failures) {
        return [failures](platform::FileOps& ops, const fs::path&) {
            auto count = std::make_shared<int>(0);
            ops.move_no_replace = [count, failures](const fs::path& from,
                                                    const fs::path& to) -> platform::FileResult<void> {
                if ((*count)++ < failures) return sv::unexpected(error(5));  // access denied, for a moment
                return platform::move_file_no_replace(from, to);
            };
        };
    };
    const std::vector<Case> cases = {
        {"creation fails",
         [](platform::FileOps& ops, const fs::path&) {
             ops.create_new = [](const fs::path&) -> platform::FileResult<platform::File> {
                 return sv::unexpected(error(13));
             };
         },
         false, TransferErrorKind::CouldNotWrite, ""},
        {"the folder cannot be made",
         [](platform::FileOps& ops, const fs::path&) {
             ops.create_folders = [](const fs::path&) -> platform::FileResult<void> {
                 return sv::unexpected(error(13));
             };
         },
         false, TransferErrorKind::CouldNotWrite, ""},
        {"the disk is full",
         [](platform::FileOps& ops, const fs::path&) {
             ops.write_at = [](platform::File&, std::uint64_t,
                               std::span<const std::uint8_t>) -> platform::FileResult<void> {
                 return sv::unexpected(error(28));
             };
         },
         true, TransferErrorKind::CouldNotWrite, ""},
        {"flush fails",
         [](platform::FileOps& ops, const fs::path&) {
             ops.flush = [](platform::File&) -> platform::FileResult<void> { return sv::unexpected(error(5)); };
         },
         true, TransferErrorKind::CouldNotWrite, ""},
        {"the size cannot be read",
         [](platform::FileOps& ops, const fs::path&) {
             ops.facts = [](platform::File&) -> platform::FileResult<platform::OpenFileFacts> {
                 return sv::unexpected(error(5));
             };
         },
         true, TransferErrorKind::Incomplete, ""},
        {"the move keeps failing", failing_moves(DOWNLOAD_MOVE_TRIES), true, TransferErrorKind::Incomplete, ""},
        {"the move fails for a while", failing_moves(DOWNLOAD_MOVE_TRIES - 1), true, std::nullopt, "report.pdf"},
        {"every name exists",
         [](platform::FileOps& ops, const fs::path&) {
             ops.move_no_replace = [](const fs::path&, const fs::path&) -> platform::FileResult<void> {
                 return sv::unexpected(error(183, true));
             };
         },
         true, TransferErrorKind::Incomplete, ""},
        {"the folder cannot be flushed",
         [](platform::FileOps& ops, const fs::path&) {
             ops.flush_folder = [](const fs::path&) -> platform::FileResult<void> { return sv::unexpected(error(5)); };
         },
         true, TransferErrorKind::CouldNotWrite, ""},
        {"the name appears before the move",
         [](platform::FileOps& ops, const fs::path& folder) {
             ops.flush = [folder](platform::File& f) {
                 write_file(folder / "report.pdf", "someone else's");
                 return platform::flush_file(f);
             };
         },
         true, std::nullopt, "report 2.pdf"},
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
         true, std::nullopt, "report 2.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        write_file(dir / "Report.pdf", "older");
        write_file(dir / "notes.txt", "unrelated");
        platform::FileOps ops;
        c.wrap(ops, dir.path());
        DownloadStore store(dir.path(), nullptr, ops);
        Outcomes outcomes(store);
        const bool began = begin(store, outcomes, 3, "report.pdf", 4);
        EXPECT_EQ(began, c.begins);
        if (began) {
            EXPECT_TRUE(write(store, 3, 0, view("data")));
            const auto done = finish(store, outcomes, 3);
            ASSERT_TRUE(done);
            EXPECT_EQ(done->ok, !c.failure);
            if (c.failure) {
                EXPECT_EQ(done->error, *c.failure);
            } else {
                EXPECT_EQ(done->size, 4u);
            }
        } else {
            store.discard(3);
        }
        std::vector<SinkOutcome> rest = outcomes.rest();
        // A write that failed on the disk before the finish was asked ended the file at once too.
        if (c.failure == TransferErrorKind::CouldNotWrite)
            std::erase(rest, SinkOutcome{3, Step::Fail, false, 0, TransferErrorKind::CouldNotWrite});
        EXPECT_TRUE(rest.empty());
        // A file that was moved in place before its folder's flush failed is removed just after
        // the failure is told: on a busy core the test can look in between.
        if (c.failure) {
            const auto until = Clock::now() + 10s;
            while (snapshot(dir.path()).size() > 2 && Clock::now() < until) std::this_thread::sleep_for(5ms);
        }
        auto after = snapshot(dir.path());
        EXPECT_TRUE(no_partials(dir.path()));
        if (!c.failure) {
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
        Outcomes outcomes(store);
        ASSERT_TRUE(begin(store, outcomes, 1, "a.bin", a.content.size()));
        ASSERT_TRUE(begin(store, outcomes, 2, "b.bin", b.content.size()));
        // Two files at once, their chunks interleaved.
        const auto order_a = arrival_order(a.chunks(), how);
        const auto order_b = arrival_order(b.chunks(), how);
        for (std::size_t i = 0; i < std::max(order_a.size(), order_b.size()); ++i) {
            if (i < order_a.size()) {
                ASSERT_TRUE(write(store, 1, order_a[i] * a.CHUNK, a.chunk(order_a[i])));
            }
            if (i < order_b.size()) {
                ASSERT_TRUE(write(store, 2, order_b[i] * b.CHUNK, b.chunk(order_b[i])));
            }
        }
        EXPECT_EQ(finish(store, outcomes, 1), (SinkOutcome{1, Step::Finish, true, a.content.size(), {}}));
        EXPECT_EQ(finish(store, outcomes, 2), (SinkOutcome{2, Step::Finish, true, b.content.size(), {}}));
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.bin", "b.bin"}));
        EXPECT_TRUE(whole_file(dir / "a.bin") == a.content);
        EXPECT_TRUE(whole_file(dir / "b.bin") == b.content);
    }
}

// The disk refuses writes from some offset on: once the disk thread has met the refusal,
// every later write of the file is refused, and a file whose every byte was taken fails its
// finish with "couldn't write"; nothing partial stays.
TEST(DownloadStore, AFailedDiskWriteFailsTheFileWithCouldNotWrite) {
    const ChunkedFile file(3 * DOWNLOAD_WRITE_BLOCK + 500, 3);
    const struct {
        const char* what;
        std::uint64_t refused_from;
        bool refused_by_a_write;  // else the finish tells
    } cases[] = {
        {"the first block", 0, true},
        {"a middle block", DOWNLOAD_WRITE_BLOCK + 7, true},
        {"the last block", file.content.size() - 1, false},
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
        Outcomes outcomes(store);
        ASSERT_TRUE(begin(store, outcomes, 4, "big.bin", file.content.size()));
        std::optional<std::uint64_t> first_refused;
        for (std::uint64_t i = 0; i < file.chunks(); ++i) {
            // Let the disk thread catch up now and then, so that the refusal is met early.
            if (i % 1000 == 0) {
                ASSERT_TRUE(store.wait_idle(DISK_DEADLINE));
            }
            const bool wrote = write(store, 4, i * file.CHUNK, file.chunk(i));
            if (!wrote && !first_refused) first_refused = i;
            if (first_refused) {
                EXPECT_FALSE(wrote) << "chunk " << i << " after a refused one";
            }
        }
        if (first_refused) {
            EXPECT_GE(*first_refused * file.CHUNK + file.CHUNK, c.refused_from);
            // The file ended as the disk refused it, and nothing of it is left once that is told.
            EXPECT_EQ(outcomes.wait(4, Step::Fail),
                      (SinkOutcome{4, Step::Fail, false, 0, TransferErrorKind::CouldNotWrite}));
            EXPECT_TRUE(no_partials(dir.path()));
            store.discard(4);
        } else {
            EXPECT_EQ(finish(store, outcomes, 4),
                      (SinkOutcome{4, Step::Finish, false, 0, TransferErrorKind::CouldNotWrite}));
        }
        EXPECT_EQ(first_refused.has_value(), c.refused_by_a_write);
        std::vector<SinkOutcome> rest = outcomes.rest();
        // The bytes that complete the file go to the disk at once, so the disk thread may meet
        // their refusal before the finish is asked for and tell it as a failure too; the engine
        // acts on whichever of the two it meets first.
        const SinkOutcome told_early{4, Step::Fail, false, 0, TransferErrorKind::CouldNotWrite};
        if (!c.refused_by_a_write && !rest.empty() && rest.front() == told_early) rest.erase(rest.begin());
        EXPECT_TRUE(rest.empty());
        EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{{"notes.txt", "unrelated"}}));
    }
}

// A large file is flushed as it is written, so that its finish has only the tail left; a
// flush failing on the way fails the file like a failed write.
TEST(DownloadStore, ALargeFileIsFlushedAsItIsWritten) {
    const std::string content(2 * DOWNLOAD_FLUSH_EVERY + 3 * DOWNLOAD_WRITE_BLOCK + 17, 'x');
    constexpr std::size_t PIECE = 64 * 1024;
    for (const bool flush_fails : {false, true}) {
        SCOPED_TRACE(flush_fails ? "a flush fails" : "flushes succeed");
        TempFolder dir;
        std::atomic<int> flushes{0}, folder_flushes{0};
        platform::FileOps ops;
        ops.flush = [&](platform::File& f) -> platform::FileResult<void> {
            ++flushes;
            if (flush_fails) return sv::unexpected(error(5));
            return platform::flush_file(f);
        };
        ops.flush_folder = [&](const fs::path& folder) {
            ++folder_flushes;
            return platform::flush_folder(folder);
        };
        DownloadStore store(dir.path(), nullptr, ops);
        Outcomes outcomes(store);
        ASSERT_TRUE(begin(store, outcomes, 6, "large.bin", content.size()));
        bool all_written = true;
        for (std::size_t at = 0; at < content.size(); at += PIECE)
            all_written = write(store, 6, at, view(std::string_view(content).substr(at, PIECE))) && all_written;
        ASSERT_TRUE(store.wait_idle(DISK_DEADLINE));
        // Every 8 MiB; after a failed one nothing more is written.
        EXPECT_EQ(flushes.load(), flush_fails ? 1 : 2) << "before the finish";
        if (flush_fails && !all_written) {
            store.discard(6);
        } else {
            const auto done = finish(store, outcomes, 6);
            ASSERT_TRUE(done);
            EXPECT_EQ(done->ok, !flush_fails);
            EXPECT_EQ(flushes.load(), flush_fails ? 1 : 3);
            EXPECT_EQ(folder_flushes.load(), flush_fails ? 0 : 1) << "the move made durable before it is reported";
        }
        EXPECT_TRUE(outcomes.rest().empty());
        if (flush_fails) {
            EXPECT_TRUE(names_in(dir.path()).empty());
        } else {
            EXPECT_TRUE(whole_file(dir / "large.bin") == content);
        }
    }
}

// A slow disk with blocks still waiting: a discard, a new begin of the same id and the store's
// end leave nothing partial, and each call returns without waiting for the disk.
TEST(DownloadStore, BlocksStillWaitingForASlowDiskNeverOutliveTheirFile) {
    const ChunkedFile file(6 * DOWNLOAD_WRITE_BLOCK, 4);
    constexpr auto WRITE_TIME = 300ms;
    const auto slow = [WRITE_TIME](platform::File& f, std::uint64_t offset,
                                   std::span<const std::uint8_t> bytes) -> platform::FileResult<void> {
        std::this_thread::sleep_for(WRITE_TIME);
        return platform::write_file_at(f, offset, bytes);
    };
    for (const std::string how : {"discard", "begin again", "store ends"}) {
        SCOPED_TRACE(how);
        TempFolder dir;
        platform::FileOps ops;
        ops.write_at = slow;
        Clock::duration longest{};
        const auto timed = [&](auto&& call) {
            const auto start = Clock::now();
            call();
            longest = std::max(longest, Clock::now() - start);
        };
        {
            DownloadStore store(dir.path(), nullptr, ops);
            Outcomes outcomes(store);
            ASSERT_TRUE(begin(store, outcomes, 5, "slow.bin", file.content.size()));
            for (std::uint64_t i = 0; i + 1 < file.chunks(); ++i)
                timed([&] { ASSERT_EQ(store.write_at(5, i * file.CHUNK, file.chunk(i)), WriteStatus::Written); });
            if (how == "discard") timed([&] { store.discard(5); });
            if (how == "begin again") {
                timed([&] { EXPECT_EQ(store.begin(5, "small.txt", KIND_FILE, 4), SinkStatus::Pending); });
                ASSERT_TRUE(outcomes.wait(5, Step::Begin));
                timed([&] { EXPECT_EQ(store.write_at(5, 0, view("data")), WriteStatus::Written); });
                timed([&] { EXPECT_EQ(store.finish(5), FinishResult::pending()); });
                EXPECT_EQ(outcomes.wait(5, Step::Finish), (SinkOutcome{5, Step::Finish, true, 4, {}}));
            }
        }
        auto after = snapshot(dir.path());
        if (how == "begin again") {
            EXPECT_EQ(after, (std::map<std::string, std::string>{{"small.txt", "data"}}));
        } else {
            EXPECT_TRUE(after.empty());
        }
        EXPECT_LT(longest, WRITE_TIME / 2) << "a call waited for the disk";
    }
}

// The sender outruns the disk many times over: the store holds at most its limit of memory and
// answers Busy beyond it, and the file still lands byte exact. The disk takes nothing until the
// sender has offered every chunk once, since on a busy core a sender of small chunks can be
// slower than any disk.
TEST(DownloadStore, ADiskFarBehindTheSenderIsHeldToItsMemoryByBusyAnswers) {
    const ChunkedFile file(24 * DOWNLOAD_WRITE_BLOCK + 99, 5);
    TempFolder dir;
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    platform::FileOps ops;
    ops.write_at = [gate](platform::File& f, std::uint64_t offset,
                          std::span<const std::uint8_t> bytes) -> platform::FileResult<void> {
        {
            std::unique_lock lock(gate->mutex);
            gate->changed.wait_for(lock, 60s, [&] { return gate->open; });
        }
        std::this_thread::sleep_for(50ms);  // 20 MiB/s at most
        return platform::write_file_at(f, offset, bytes);
    };
    const auto open_the_disk = [&] {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    };
    struct OpenAtEnd {  // a failed check still lets the store's writes end
        const std::function<void()>& open;
        ~OpenAtEnd() { open(); }
    };
    const std::function<void()> opener = open_the_disk;
    DownloadStore store(dir.path(), nullptr, ops);
    const OpenAtEnd at_end{opener};
    Outcomes outcomes(store);
    ASSERT_TRUE(begin(store, outcomes, 8, "flood.bin", file.content.size()));
    std::uint64_t busy = 0;
    std::vector<std::uint64_t> waiting;  // chunks not taken, offered again after the others
    for (std::uint64_t i = 0; i < file.chunks(); ++i) {
        const WriteStatus wrote = store.write_at(8, i * file.CHUNK, file.chunk(i));
        ASSERT_NE(wrote, WriteStatus::Failed);
        if (wrote == WriteStatus::Busy) {
            ++busy;
            waiting.push_back(i);
        }
    }
    opener();
    for (const std::uint64_t i : waiting) ASSERT_TRUE(write(store, 8, i * file.CHUNK, file.chunk(i)));
    EXPECT_GT(busy, 0u);
    EXPECT_LE(store.peak_held_bytes(), DOWNLOAD_HELD_BYTES_MAX);
    EXPECT_EQ(finish(store, outcomes, 8), (SinkOutcome{8, Step::Finish, true, file.content.size(), {}}));
    EXPECT_TRUE(whole_file(dir / "flood.bin") == file.content);
}

// Empty files finished one after another land in one flush of the folder, and none is
// reported before the flush that makes its move survive a power cut.
TEST(DownloadStore, FilesLandingTogetherShareAFolderFlushAndAreReportedOnlyAfterIt) {
    TempFolder dir;
    std::atomic<int> moves{0}, moves_flushed{0}, folder_flushes{0};
    platform::FileOps ops;
    ops.move_no_replace = [&](const fs::path& from, const fs::path& to) {
        auto moved = platform::move_file_no_replace(from, to);
        if (moved) ++moves;
        return moved;
    };
    ops.flush_folder = [&](const fs::path& folder) {
        const int covered = moves.load();
        std::this_thread::sleep_for(100ms);
        auto flushed = platform::flush_folder(folder);
        ++folder_flushes;
        moves_flushed = covered;
        return flushed;
    };
    DownloadStore store(dir.path(), nullptr, ops);
    Outcomes outcomes(store);
    constexpr std::uint32_t FILES = 50;
    for (std::uint32_t id = 1; id <= FILES; ++id) {
        ASSERT_EQ(store.begin(id, "e" + std::to_string(id) + ".txt", KIND_FILE, 0), SinkStatus::Pending);
        ASSERT_EQ(store.finish(id), FinishResult::pending());
    }
    int reported = 0;
    const auto until = Clock::now() + DISK_DEADLINE;
    while (reported < static_cast<int>(FILES) && Clock::now() < until) {
        std::vector<SinkOutcome> out;
        store.take_outcomes(out);
        for (const auto& o : out) {
            if (o.step != Step::Finish) continue;
            EXPECT_TRUE(o.ok);
            ++reported;
        }
        EXPECT_LE(reported, moves_flushed.load()) << "a file reported before its move was flushed";
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(reported, static_cast<int>(FILES));
    EXPECT_EQ(names_in(dir.path()).size(), FILES);
    EXPECT_LT(folder_flushes.load(), static_cast<int>(FILES) / 2) << "one flush of the folder per file";
}

// The device gives up while its file is finished: whatever the finish put in place goes, at
// whichever point of the finish the discard comes, and nothing is reported.
TEST(DownloadStore, ADiscardWhileTheFileIsFinishedDeletesWhatItPutInPlace) {
    for (const std::string when : {"before the move", "while the folder is flushed", "once reported"}) {
        SCOPED_TRACE(when);
        TempFolder dir;
        std::atomic<bool> flushing{false}, release{false};
        platform::FileOps ops;
        ops.flush_folder = [&](const fs::path& folder) {
            flushing = true;
            const auto until = Clock::now() + DISK_DEADLINE;
            while (!release && Clock::now() < until) std::this_thread::sleep_for(1ms);
            return platform::flush_folder(folder);
        };
        if (when == "before the move") {
            ops.flush = [&](platform::File& f) {
                std::this_thread::sleep_for(100ms);
                return platform::flush_file(f);
            };
        }
        if (when == "once reported") release = true;
        DownloadStore store(dir.path(), nullptr, ops);
        Outcomes outcomes(store);
        ASSERT_TRUE(begin(store, outcomes, 2, "gone.txt", 3));
        ASSERT_TRUE(write(store, 2, 0, view("abc")));
        ASSERT_EQ(store.finish(2), FinishResult::pending());
        if (when == "while the folder is flushed") {
            const auto until = Clock::now() + DISK_DEADLINE;
            while (!flushing && Clock::now() < until) std::this_thread::sleep_for(1ms);
            ASSERT_TRUE(fs::exists(dir / "gone.txt")) << "moved, not reported";
        }
        if (when == "once reported") {
            ASSERT_TRUE(store.wait_idle(DISK_DEADLINE));
        }
        store.discard(2);
        release = true;
        EXPECT_TRUE(outcomes.rest().empty());
        EXPECT_TRUE(snapshot(dir.path()).empty());
        EXPECT_FALSE(store.finished_path(2));
    }
}

// On the files port's slow disk (a flush of 1 s, a move of 100 ms, a write of 400 ms), no
// call of the store waits for it: a file's whole end, empty files and a discard included.
TEST(DownloadStore, OverASlowDiskNoCallWaitsForTheDisk) {
    const platform::files_sim::SlowDisk slow{1000ms, 100ms, 400ms, 0ms};
    platform::files_sim::set_slow_disk(slow);
    struct Reset {
        ~Reset() { platform::files_sim::set_slow_disk({}); }
    } reset;
    const ChunkedFile file(2 * DOWNLOAD_WRITE_BLOCK + 3, 6);
    TempFolder dir;
    DownloadStore store(dir.path(), nullptr);
    Clock::duration longest{};
    const auto timed = [&](auto&& call) {
        const auto start = Clock::now();
        call();
        longest = std::max(longest, Clock::now() - start);
    };
    timed([&] { EXPECT_EQ(store.begin(1, "big.bin", KIND_FILE, file.content.size()), SinkStatus::Pending); });
    for (std::uint32_t id = 10; id < 20; ++id) {
        timed([&] { EXPECT_EQ(store.begin(id, "empty.txt", KIND_FILE, 0), SinkStatus::Pending); });
        timed([&] { EXPECT_EQ(store.finish(id), FinishResult::pending()); });
    }
    timed([&] { EXPECT_EQ(store.begin(30, "dropped.bin", KIND_FILE, 5), SinkStatus::Pending); });
    timed([&] { store.discard(30); });
    for (std::uint64_t i = 0; i < file.chunks(); ++i)
        timed([&] { EXPECT_EQ(store.write_at(1, i * file.CHUNK, file.chunk(i)), WriteStatus::Written); });
    timed([&] { EXPECT_EQ(store.finish(1), FinishResult::pending()); });
    std::vector<SinkOutcome> out;
    timed([&] { store.take_outcomes(out); });
    EXPECT_LT(longest, slow.write / 2) << "a call waited for the disk";
    ASSERT_TRUE(store.wait_idle(60s));
    store.take_outcomes(out);
    int landed = 0;
    for (const auto& o : out) landed += o.step == Step::Finish && o.ok;
    EXPECT_EQ(landed, 11);
    EXPECT_TRUE(whole_file(dir / "big.bin") == file.content);
    EXPECT_TRUE(no_partials(dir.path()));
}

// Many files landing in one batch: each finish's outcome carries the path its file landed at,
// whatever the memory of finished paths kept meanwhile.
TEST(DownloadStore, EachLandedFileCarriesItsPathInItsOutcome) {
    TempFolder dir;
    DownloadStore store(dir.path(), nullptr);
    constexpr std::uint32_t FILES = 300;
    for (std::uint32_t id = 1; id <= FILES; ++id) {
        ASSERT_EQ(store.begin(id, "e" + std::to_string(id) + ".txt", KIND_FILE, 0), SinkStatus::Pending);
        ASSERT_EQ(store.finish(id), FinishResult::pending());
    }
    ASSERT_TRUE(store.wait_idle(DISK_DEADLINE));
    std::vector<SinkOutcome> out;
    store.take_outcomes(out);
    std::size_t landed = 0;
    for (const SinkOutcome& o : out) {
        if (o.step != Step::Finish) continue;
        ASSERT_TRUE(o.ok);
        ++landed;
        EXPECT_EQ(o.path, (dir / ("e" + std::to_string(o.transfer_id) + ".txt")).string());
        EXPECT_TRUE(fs::is_regular_file(o.path)) << o.path;
    }
    EXPECT_EQ(landed, FILES);
}

// A disk call that does not come back: the ops wrapped so that one kind of call of one file
// waits until the test lets it go.
struct HeldCalls {
    std::mutex mutex;
    std::condition_variable changed;
    std::string file;  // the temporary name whose first call is held ("" holds none)
    bool taken = false;
    bool released = false;
    int held = 0;  // calls waiting now
    void wait_if_held(const fs::path& path) {
        std::unique_lock lock(mutex);
        if (taken || file.empty() || path.filename().string() != file) return;
        taken = true;
        ++held;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        --held;
        changed.notify_all();
    }
    bool wait_held() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, DISK_DEADLINE, [&] { return held > 0; });
    }
    void release() {
        std::unique_lock lock(mutex);
        released = true;
        changed.notify_all();
        changed.wait_for(lock, DISK_DEADLINE, [&] { return held == 0; });
    }
};

// The path of an open file, as the held calls are told apart by it.
fs::path path_of(platform::File& f) {
    std::error_code ec;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(f.native()), ec);
}

// A job of one file that never comes back (its creation, a block's write, its flush at the
// end, the folder's flush after its move): that file fails once its stuck time has passed, as
// its step has it (its begin refused, "couldn't write" while it arrives or at its end); the
// other files' jobs go on on another thread meanwhile and land; once the call comes back, what
// the stuck one made is deleted and its thread ends.
TEST(DownloadStore, AJobThatNeverComesBackFailsOnlyItsFile) {
    constexpr DownloadTimes TIMES{600ms, 50ms};
    const ChunkedFile big(3 * DOWNLOAD_WRITE_BLOCK, 9);
    struct Case {
        const char* what;
        Step step;  // of the outcome that tells the failure
        TransferErrorKind error;
    };
    for (const Case c : {Case{"create", Step::Begin, TransferErrorKind::Incomplete},
                         Case{"write", Step::Fail, TransferErrorKind::CouldNotWrite},
                         Case{"flush", Step::Finish, TransferErrorKind::CouldNotWrite},
                         Case{"folder flush", Step::Finish, TransferErrorKind::CouldNotWrite}}) {
        SCOPED_TRACE(c.what);
        const std::string what = c.what;
        TempFolder dir;
        HeldCalls calls;
        platform::FileOps ops;
        ops.create_new = [&](const fs::path& path) {
            if (what == "create") calls.wait_if_held(path);
            return platform::create_new_file(path);
        };
        ops.write_at = [&](platform::File& f, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
            if (what == "write") calls.wait_if_held(path_of(f));
            return platform::write_file_at(f, offset, bytes);
        };
        ops.flush = [&](platform::File& f) {
            if (what == "flush") calls.wait_if_held(path_of(f));
            return platform::flush_file(f);
        };
        bool stuck_landed = false;
        ops.move_no_replace = [&](const fs::path& from, const fs::path& to) {
            auto moved = platform::move_file_no_replace(from, to);
            if (moved && to.filename() == "stuck.bin") stuck_landed = true;
            return moved;
        };
        ops.flush_folder = [&](const fs::path& folder) {
            if (what == "folder flush" && stuck_landed) {
                std::unique_lock lock(calls.mutex);
                if (!calls.taken) {
                    calls.taken = true;
                    ++calls.held;
                    calls.changed.notify_all();
                    calls.changed.wait(lock, [&] { return calls.released; });
                    --calls.held;
                    calls.changed.notify_all();
                }
            }
            return platform::flush_folder(folder);
        };
        {
            DownloadStore store(dir.path(), nullptr, ops, TIMES);
            Outcomes outcomes(store);
            calls.file = partial_file_name(1);
            const auto start = Clock::now();
            ASSERT_EQ(store.begin(1, "stuck.bin", KIND_FILE, big.content.size()), SinkStatus::Pending);
            if (what != "create") {
                const auto begun = outcomes.wait(1, Step::Begin);
                ASSERT_TRUE(begun && begun->ok);
                for (std::uint64_t i = 0; i < big.chunks(); ++i)
                    if (store.write_at(1, i * big.CHUNK, big.chunk(i)) != WriteStatus::Written) break;
                if (what != "write") {
                    ASSERT_EQ(store.finish(1), FinishResult::pending());
                }
            }
            ASSERT_TRUE(calls.wait_held());
            // Another file meanwhile: begun, written, landed.
            ASSERT_TRUE(receive(store, 2, "other.txt", "other").first) << "held behind the stuck job";
            const auto failed = outcomes.wait(1, c.step);
            ASSERT_TRUE(failed);
            const auto took = Clock::now() - start;
            EXPECT_FALSE(failed->ok);
            if (c.step == Step::Begin) {
                EXPECT_EQ(failed->reason, "the downloads folder doesn't answer");
            } else {
                EXPECT_EQ(failed->error, c.error);
            }
            EXPECT_GE(took, TIMES.stuck_after);
            EXPECT_LT(took, TIMES.stuck_after + 5s);
            EXPECT_EQ(store.stuck_threads(), 1u);
            EXPECT_EQ(store.write_at(1, 0, big.chunk(0)), WriteStatus::Failed);
            store.discard(1);
            // A new file of the same id meanwhile takes another temporary name, and lands.
            if (what == "write") {
                ASSERT_TRUE(receive(store, 1, "again.txt", "again").first);
                EXPECT_EQ(read_file(dir / "again.txt"), "again");
            }
            calls.release();
            const auto until = Clock::now() + DISK_DEADLINE;
            while (store.stuck_threads() > 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
            EXPECT_EQ(store.stuck_threads(), 0u);
            EXPECT_TRUE(outcomes.rest().empty()) << "the stuck file was reported again";
        }
        EXPECT_EQ(read_file(dir / "other.txt"), "other");
        EXPECT_FALSE(fs::exists(dir / "stuck.bin")) << "what the stuck job made stayed";
        EXPECT_TRUE(no_partials(dir.path()));
    }
}

}  // namespace
}  // namespace sv::host
