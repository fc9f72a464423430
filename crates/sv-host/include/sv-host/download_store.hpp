// The host's DownloadSink: each incoming file is written to its own temporary file
// ".sorvala-{id}.partial" in the downloads folder and, once complete, moved to a free name
// there. Nothing partial stays behind: a failed finish, a discard and the next start of the
// host delete the temporary files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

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
// Finished paths remembered for finished_path(); the memory is emptied past it.
inline constexpr std::size_t FINISHED_REMEMBERED = 64;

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
    // Fails past the declared size.
    bool write_at(std::uint32_t transfer_id, std::uint64_t offset, ByteView bytes) override;
    // Flushes, checks the size against the declared one, closes and moves the file to the
    // first free name without replacing anything; on any failure the temporary file is
    // deleted and the result is (false, 0).
    std::pair<bool, std::uint64_t> finish(std::uint32_t transfer_id) override;
    // Closes and deletes the temporary file of an open download; a finished file stays.
    void discard(std::uint32_t transfer_id) override;
    std::optional<std::string> finished_path(std::uint32_t transfer_id) override;

    const std::filesystem::path& folder() const noexcept { return folder_; }
    std::size_t open_count() const noexcept { return open_.size(); }

private:
    struct Open {
        std::filesystem::path temporary;
        std::string name;
        platform::File file;
        std::uint64_t declared_size = 0;
    };
    void drop(Open& open);

    std::filesystem::path folder_;
    FreeSpaceQuery free_space_;
    platform::FileOps ops_;
    std::map<std::uint32_t, Open> open_;
    std::map<std::uint32_t, std::filesystem::path> finished_;
};

}  // namespace sv::host
