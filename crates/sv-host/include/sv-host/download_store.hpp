// The host's DownloadSink: each incoming file is written to its own temporary file
// ".sorvala-{id}.partial" in the downloads folder and, once complete, moved to a free name
// there. Nothing partial stays behind: a failed finish, a discard and the next start of the
// host delete the temporary files.
//
// The disk writes themselves run on a thread of the store's own ("sv-host-disk"):
// the chunks of a file are gathered into blocks and the server's thread only hands full
// blocks over, so that a disk that stalls for a while (the page cache writing back a large
// file) no longer stalls the server's receiving. The writer also flushes each file as it
// goes. A failed write is reported by a later write of that file, at the latest by the one
// that completes it.
#pragma once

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
// Blocks waiting for the disk at most; the server's thread waits beyond it.
inline constexpr std::size_t DOWNLOAD_BLOCKS_QUEUED_MAX = 8;
// The writer flushes a file after this many bytes, so that the last flush, which runs under
// the server's lock, finds little left to do.
inline constexpr std::uint64_t DOWNLOAD_FLUSH_EVERY = 8 << 20;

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
    ~DownloadStore() override;

    bool has_room(std::uint64_t size) override;
    // Refuses a name that is not one plain component. Creates the folder when missing and the
    // temporary file exclusively (whatever was at its name, a planted link too, is deleted
    // first). A finished entry of the same id is forgotten.
    bool begin(std::uint32_t transfer_id, const std::string& file_name, std::uint8_t kind,
               std::uint64_t declared_size) override;
    // Fails past the declared size, and once an earlier write of the file failed; the write
    // that brings the bytes taken to the declared size waits for the disk and tells.
    bool write_at(std::uint32_t transfer_id, std::uint64_t offset, ByteView bytes) override;
    // Flushes, checks the size against the declared one, closes and moves the file to a free
    // name without replacing anything (the name itself, else the next number of that name);
    // on any failure the temporary file is deleted and the result is (false, 0).
    std::pair<bool, std::uint64_t> finish(std::uint32_t transfer_id) override;
    // Closes and deletes the temporary file of an open download; a finished file stays.
    void discard(std::uint32_t transfer_id) override;
    std::optional<std::string> finished_path(std::uint32_t transfer_id) override;

    const std::filesystem::path& folder() const noexcept { return folder_; }
    std::size_t open_count() const noexcept { return open_.size(); }

private:
    struct Block {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
    };
    struct Open {
        std::filesystem::path temporary;
        std::string name;
        platform::File file;
        std::uint64_t declared_size = 0;
        std::uint64_t taken = 0;  // bytes handed to write_at
        Block gathering;          // contiguous bytes not yet with the writer
        // Guarded by writer_mutex_:
        std::size_t queued = 0;  // blocks of this file with the writer
        bool failed = false;     // a write failed; later blocks are skipped
        // The writer's own:
        std::uint64_t unflushed = 0;  // bytes written since its last flush
    };
    struct Job {
        Open* open = nullptr;
        Block block;
    };
    // Hands the gathered bytes to the writer (or writes them here when it has no thread).
    void submit(Open& open);
    // Waits until the writer is done with the file; false when a write of it failed.
    bool settle(Open& open);
    bool write_block(Open& open, const Block& block);
    // Moves the closed temporary file to a free name, in the order given at the definition;
    // none when the names tried are taken or a move fails otherwise.
    std::optional<std::filesystem::path> move_to_free_name(const Open& open);

    void writer_main();
    void drop(Open& open);

    std::filesystem::path folder_;
    FreeSpaceQuery free_space_;
    platform::FileOps ops_;
    std::map<std::uint32_t, std::unique_ptr<Open>> open_;
    std::map<std::uint32_t, std::filesystem::path> finished_;
    struct NextNumber {
        std::uint32_t number = 2;  // the number the next file of the name tries first
        bool all_taken = false;    // the last search found every number taken
    };
    std::unordered_map<std::string, NextNumber> next_numbers_;  // per cleaned name

    std::mutex writer_mutex_;
    std::condition_variable writer_work_;
    std::condition_variable writer_done_;
    std::deque<Job> jobs_;
    std::vector<std::vector<std::uint8_t>> spare_blocks_;  // reused, so that warm writes allocate nothing
    bool writer_stop_ = false;
    std::thread writer_;
};

}  // namespace sv::host
