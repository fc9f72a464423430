// The host's DownloadSink: each incoming file is written to its own temporary file
// ".sorvala-{id}.partial" in the downloads folder and, once complete, moved to a free name
// there. Nothing partial stays behind: a failed finish, a discard and the next start of the
// host delete the temporary files.
//
// The server calls the store with its lock held, so the store never waits for the disk:
// every disk call runs on a thread of its own ("sv-host-disk"), in the order asked. A begin
// creates the temporary file there and a finish does the whole end of the file there (its
// last blocks, the flush, the size check, the move to a free name, then the flush of the
// folder so that the move survives a power cut); both answer Pending, and their outcomes are
// collected by take_outcomes. The chunks of a file are gathered into blocks that the disk
// thread writes, flushing each file as it goes. When the disk falls behind, at most
// DOWNLOAD_QUEUED_BYTES_MAX wait for it and further chunks are not taken (Busy): the sender,
// short of their acknowledgements, sends them again later.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sv-host/interfaces.hpp"
#include "sv-platform/files.hpp"
#include "sv-transfer/engine.hpp"

namespace sv::host {

// The free bytes on the volume of a folder (or of its nearest existing parent); none when
// unknown, which counts as room.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// Room is kept free beyond every received file.
inline constexpr std::uint64_t DOWNLOAD_RESERVE_BYTES = 536'870'912;  // 512 MiB
// Names tried for one file: the name itself, then "{stem} 2.{ext}" .. "{stem} 9999.{ext}".
inline constexpr std::uint32_t DESTINATION_ATTEMPTS_MAX = 9999;
// Cleaned names whose next number is remembered; the memory is emptied past it (the next
// file of a forgotten name searches from " 2" once).
inline constexpr std::size_t NEXT_NUMBERS_REMEMBERED = 1024;
// Numbers a file tries when the last search of its name found them all taken.
inline constexpr std::uint32_t TAKEN_NAME_TRIES = 64;
// Finished paths remembered for finished_path(); the memory is emptied past it.
inline constexpr std::size_t FINISHED_REMEMBERED = 64;
// Contiguous bytes of a file gathered into one disk write.
inline constexpr std::size_t DOWNLOAD_WRITE_BLOCK = 1 << 20;
// Bytes handed to the disk thread and not written yet, at most (one block more at the edge);
// past it chunks are not taken.
inline constexpr std::size_t DOWNLOAD_QUEUED_BYTES_MAX = 16 << 20;
// The disk thread flushes a file after this many bytes, so that its last flush finds little
// left to do.
inline constexpr std::uint64_t DOWNLOAD_FLUSH_EVERY = 8 << 20;
// A move that fails other than on a taken name (a scanner or indexer holding the folder or the
// file for a moment answers access denied or a sharing violation) is tried this many times in
// all, waiting twice as long before each try, from the first wait on.
inline constexpr int DOWNLOAD_MOVE_TRIES = 6;
inline constexpr std::chrono::milliseconds DOWNLOAD_MOVE_FIRST_WAIT{25};

// Files landed at most before the folder is flushed and they are reported: as many as the
// engine lets wait for the store.
inline constexpr std::size_t LANDED_PER_FOLDER_FLUSH_MAX = transfer::SINK_PENDING_MAX;

// The name of the temporary file of a transfer id.
std::string partial_file_name(std::uint32_t transfer_id);
// Whether a folder entry is a temporary file of this store (".sorvala-{digits}.partial").
bool is_partial_file_name(std::string_view name);

// The candidate for `attempt` (1 for the name itself): the name split at its last dot
// (unless that dot is its first character), "{stem} {attempt}.{ext}" or "{name} {attempt}".
std::filesystem::path unique_destination_path(const std::filesystem::path& folder, const std::string& name,
                                              std::uint32_t attempt);

class DownloadStore final : public DownloadSink {
public:
    // Deletes the temporary files that an earlier run left in the folder (a crash, a kill).
    DownloadStore(std::filesystem::path folder, FreeSpaceQuery free_space, platform::FileOps ops = {});
    // Waits for the disk thread: what is still open or finishing is deleted.
    ~DownloadStore() override;

    // Answers from the free space the disk thread last found (asked once at construction, then
    // again after each call, in the background: the query is a disk call too, 0.2 ms under
    // Wine); unknown counts as room.
    bool has_room(std::uint64_t size) override;
    // Refuses a name that is not one plain component (Failed). Otherwise Pending: the disk
    // thread creates the folder when missing and the temporary file exclusively (whatever
    // was at its name, a planted link too, is deleted first). A finished entry of the same id
    // is forgotten.
    SinkStatus begin(std::uint32_t transfer_id, const std::string& file_name, std::uint8_t kind,
                     std::uint64_t declared_size) override;
    // Failed past the declared size and once a write of the file failed on the disk; Busy
    // while the disk thread has as much waiting as it may.
    WriteStatus write_at(std::uint32_t transfer_id, std::uint64_t offset, ByteView bytes) override;
    // Pending: the disk thread writes what is left, flushes, checks the size against the
    // declared one, closes and moves the file to a free name without replacing anything (the
    // name itself, else the next number of that name), then flushes the folder. On any
    // failure the temporary file is deleted and the outcome tells "couldn't write" (a write or
    // flush failed) or "incomplete".
    FinishResult finish(std::uint32_t transfer_id) override;
    // Drops an open or finishing download: its temporary file, or the file its finish has
    // put in place and not reported yet, is deleted. A file whose finish was reported stays.
    void discard(std::uint32_t transfer_id) override;
    std::optional<std::string> finished_path(std::uint32_t transfer_id) override;
    void take_outcomes(std::vector<SinkOutcome>& out) override;

    const std::filesystem::path& folder() const noexcept { return folder_; }
    std::size_t open_count() const noexcept { return open_.size(); }
    // The most bytes that ever waited for the disk thread at once.
    std::size_t peak_queued_bytes() const;
    // Waits until the disk thread has nothing queued or under way, at most `timeout`; whether
    // it got there. For tests: the server never waits for the disk.
    bool wait_idle(std::chrono::milliseconds timeout) const;

private:
    struct Block {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
    };
    struct Open {
        std::uint32_t id = 0;
        std::filesystem::path temporary;
        std::string name;
        std::uint64_t declared_size = 0;
        // The server's thread's own:
        std::uint64_t taken = 0;  // bytes handed to write_at
        Block gathering;          // contiguous bytes not yet with the disk thread
        // A write or flush failed: later writes are refused and the finish fails.
        std::atomic<bool> failed{false};
        // Guarded by mutex_: discarded, so the disk thread deletes what it made of it and
        // reports nothing.
        bool dropped = false;
        // The disk thread's own:
        platform::File file;
        std::uint64_t unflushed = 0;   // bytes written since its last flush
        std::filesystem::path landed;  // where its finish put it (read elsewhere once reported)
    };
    struct Job {
        enum class Kind : std::uint8_t { Create, Write, Finish, Drop, DeleteLanded, FreeSpace };
        Kind kind = Kind::Write;
        std::shared_ptr<Open> open;
        Block block;
    };
    struct Posted {
        std::shared_ptr<Open> open;
        SinkOutcome outcome;
    };

    // Queues a job for the disk thread (mutex_ held).
    void push_locked(Job job);
    // Hands the gathered bytes to the disk thread; false (nothing handed) while it has as much
    // waiting as it may, unless `always`.
    bool submit(Open& open, const std::shared_ptr<Open>& shared, bool always);
    void drop_locked(const std::shared_ptr<Open>& open);

    // ---- the disk thread
    void disk_main();
    // Runs a job taken off the queue, then settles its bytes, its buffer and the files landed
    // so far; mutex_ is held on entry and on return, not while the disk works.
    void run_job_locked(Job& job);
    void run(Job& job);
    void create(const std::shared_ptr<Open>& open);
    bool write_block(Open& open, const Block& block);
    // Flush, size check, close and move; true when it landed (the folder flush still to come).
    bool finish_on_disk(const std::shared_ptr<Open>& open);
    // Whether the flush of the folder for the files landed so far waits for the next job.
    bool defer_folder_flush_locked() const;
    // Flushes the folder and reports the files landed since the last flush.
    void report_landed();
    // Moves the closed temporary file to a free name, in the order given at the definition;
    // none when the names tried are taken or a move keeps failing otherwise.
    std::optional<std::filesystem::path> move_to_free_name(const Open& open);
    // Queues the outcome for take_outcomes; false (nothing queued) once the file was discarded.
    bool post(const std::shared_ptr<Open>& open, SinkOutcome outcome);

    std::filesystem::path folder_;
    FreeSpaceQuery free_space_;
    platform::FileOps ops_;
    // The server's thread's own:
    std::map<std::uint32_t, std::shared_ptr<Open>> open_;
    std::map<std::uint32_t, std::shared_ptr<Open>> finishing_;
    std::map<std::uint32_t, std::filesystem::path> finished_;
    // The disk thread's own:
    struct NextNumber {
        std::uint32_t number = 2;  // the number the next file of the name tries first
        bool all_taken = false;    // the last search found every number taken
    };
    std::unordered_map<std::string, NextNumber> next_numbers_;  // per cleaned name
    std::vector<std::shared_ptr<Open>> landed_;                 // moved, the folder not flushed yet

    mutable std::mutex mutex_;
    std::condition_variable work_;
    mutable std::condition_variable idle_;
    bool running_ = false;  // a job is under way
    std::deque<Job> jobs_;
    std::size_t queued_bytes_ = 0;
    std::size_t peak_queued_bytes_ = 0;
    std::vector<Posted> posted_;
    std::optional<std::uint64_t> free_bytes_;              // the free space last found
    bool free_space_asked_ = false;                        // a FreeSpace job is queued
    std::vector<std::vector<std::uint8_t>> spare_blocks_;  // reused, so that warm writes allocate nothing
    bool stop_ = false;
    std::thread disk_;
};

}  // namespace sv::host
