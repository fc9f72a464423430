// The host's DownloadSink: each incoming file is written to its own temporary file
// ".sorvala-{id}.partial" in the downloads folder and, once complete, moved to a free name
// there. Nothing partial stays behind: a failed finish, a discard and the next start of the
// host delete the temporary files.
//
// The server calls the store with its lock held, so the store never waits for the disk:
// every disk call runs on a disk thread ("sv-host-disk"), each file's in the order asked. A
// begin asks the volume's free space for the file and creates its temporary file there; a
// finish does the whole end of the file there (its last blocks, the flush, the size check, the
// move to a free name, then the flush of the folder so that the move survives a power cut);
// both answer Pending, and their outcomes, each with what the server needs of it (the reason
// a file was refused, the path a file landed at), are collected by take_outcomes.
//
// The chunks of a file are gathered into blocks, each a buffer of its own that keeps the runs
// of bytes it holds wherever they lie in the file, so that chunks out of order share a buffer
// as chunks in order do. Every buffer is counted whole, however full, whether it waits for the
// disk, is being written, is still gathering or is kept for reuse: at most
// DOWNLOAD_HELD_BYTES_MAX are held, and a chunk that would need more is not taken (Busy), so
// that its sender, short of its acknowledgement, sends it again later.
//
// A disk call that does not come back (a network folder gone, a disk unplugged) holds only its
// own file: once another file's job has waited DOWNLOAD_SLOW_AFTER behind it, another disk
// thread takes the other files' jobs, and once it has run DOWNLOAD_STUCK_AFTER the file it was
// for fails ("couldn't write", or its offer is declined) and its thread is left to come back
// alone, deleting what it made when it does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
// The buffer of one disk write: the bytes of a file gathered into one block.
inline constexpr std::size_t DOWNLOAD_WRITE_BLOCK = 1 << 20;
// The memory the files being received may hold at once, every buffer counted whole; past it
// chunks are not taken.
inline constexpr std::size_t DOWNLOAD_HELD_BYTES_MAX = 16 << 20;
// Buffers kept for reuse once written, so that warm writes allocate nothing (they count as
// held).
inline constexpr std::size_t DOWNLOAD_SPARE_BLOCKS = 4;
// The disk thread flushes a file after this many bytes, so that its last flush finds little
// left to do.
inline constexpr std::uint64_t DOWNLOAD_FLUSH_EVERY = 8 << 20;
// A move that fails other than on a taken name (a scanner or indexer holding the folder or the
// file for a moment answers access denied or a sharing violation) is tried this many times in
// all, waiting twice as long before each try, from the first wait on.
inline constexpr int DOWNLOAD_MOVE_TRIES = 6;
inline constexpr std::chrono::milliseconds DOWNLOAD_MOVE_FIRST_WAIT{25};
// A disk job (a begin, a block, a finish, a flush of the folder) still under way after this
// long fails the files it is for: as long as a transfer waits for a chunk before it gives up.
inline constexpr std::chrono::milliseconds DOWNLOAD_STUCK_AFTER{transfer::RECEIVE_GIVE_UP / transfer::NS_PER_MS};
// Once every disk thread has been in one job this long, another one takes the jobs of the other
// files, up to DOWNLOAD_THREADS_MAX at once.
inline constexpr std::chrono::milliseconds DOWNLOAD_SLOW_AFTER{1000};
inline constexpr std::size_t DOWNLOAD_THREADS_MAX = 4;
// Threads left in a call that has not come back, at most; past it the jobs that would need
// another thread fail at once.
inline constexpr std::size_t DOWNLOAD_STUCK_THREADS_MAX = 16;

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

// The store's times; tests shorten them.
struct DownloadTimes {
    std::chrono::milliseconds stuck_after = DOWNLOAD_STUCK_AFTER;
    std::chrono::milliseconds slow_after = DOWNLOAD_SLOW_AFTER;
};

class DownloadStore final : public DownloadSink {
public:
    // Deletes the temporary files that an earlier run left in the folder (a crash, a kill).
    DownloadStore(std::filesystem::path folder, FreeSpaceQuery free_space, platform::FileOps ops = {},
                  DownloadTimes times = {});
    // Waits for the disk threads: what is still open or finishing is deleted. A thread stuck in
    // a disk call is not waited for beyond its stuck time; it cleans up alone if it comes back.
    ~DownloadStore() override;

    // Refuses a name that is not one plain component (Failed). Otherwise Pending: on a disk
    // thread the folder is made when missing, the file is refused when the volume would keep
    // less than DOWNLOAD_RESERVE_BYTES free after it and the bytes the files arriving still
    // lack, and the temporary file is created exclusively (whatever was at its name, a planted
    // link too, is deleted first). A finished entry of the same id is forgotten.
    SinkStatus begin(std::uint32_t transfer_id, const std::string& file_name, std::uint8_t kind,
                     std::uint64_t declared_size) override;
    // Failed past the declared size and once the file failed on the disk; Busy while the store
    // holds as much as it may.
    WriteStatus write_at(std::uint32_t transfer_id, std::uint64_t offset, ByteView bytes) override;
    // Pending: the disk thread writes what is left, flushes, checks the size against the
    // declared one, closes and moves the file to a free name without replacing anything (the
    // name itself, else the next number of that name), then flushes the folder. On any
    // failure the temporary file is deleted and the outcome tells "couldn't write" (a write or
    // flush failed or did not come back) or "incomplete".
    FinishResult finish(std::uint32_t transfer_id) override;
    // Drops an open or finishing download: its temporary file, or the file its finish has
    // put in place and not reported yet, is deleted. A file whose finish was reported stays.
    void discard(std::uint32_t transfer_id) override;
    std::optional<std::string> finished_path(std::uint32_t transfer_id) override;
    // Also where the disk threads are watched: a job past its stuck time fails its files here,
    // and another thread is started when the ones there are slow.
    void take_outcomes(std::vector<SinkOutcome>& out) override;

    const std::filesystem::path& folder() const noexcept { return folder_; }
    std::size_t open_count() const noexcept { return open_.size(); }
    // The bytes of every buffer the store holds now, and the most it ever held at once.
    std::size_t held_bytes() const;
    std::size_t peak_held_bytes() const;
    // Threads in a disk call past their stuck time that have not come back yet.
    std::size_t stuck_threads() const;
    // Waits until no disk job is queued or under way (stuck ones aside), at most `timeout`;
    // whether it got there. For tests: the server never waits for the disk.
    bool wait_idle(std::chrono::milliseconds timeout) const;

    struct Open;  // one file, shared with the disk threads
    struct Core;  // what the disk threads share, alive while one of them is

private:
    // Hands the gathered bytes to a disk thread; the buffer goes with them.
    void submit(const std::shared_ptr<Open>& open);
    // Gives the file a buffer for `bytes` more bytes (a spare, or a new one within what may be
    // held); false when none can be had now.
    bool acquire(Open& open, std::size_t bytes);

    std::filesystem::path folder_;
    std::shared_ptr<Core> core_;
    // The server's thread's own:
    std::map<std::uint32_t, std::shared_ptr<Open>> open_;
    std::map<std::uint32_t, std::shared_ptr<Open>> finishing_;
    std::map<std::uint32_t, std::filesystem::path> finished_;
};

}  // namespace sv::host
