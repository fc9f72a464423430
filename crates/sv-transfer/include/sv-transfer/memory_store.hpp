// Incoming in-memory items (clipboard images): a byte string per transfer while it is
// received, then among the finished items until the server takes it.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "sv-transfer/transfer.hpp"

namespace sv::transfer {

class MemoryTransferStore {
public:
    // An empty byte string for the id, replacing an older one in progress.
    void begin(std::uint32_t id);
    // Copies the bytes in at `offset`, growing the string with zeros up to the end of the
    // bytes first; false when the id has no string in progress or the end would pass
    // `limit` bytes.
    bool write_at(std::uint32_t id, std::uint64_t offset, ByteView bytes, std::uint64_t limit = UINT64_MAX);
    // Moves the string to the finished items and gives its length; none without one.
    std::optional<std::uint64_t> finish(std::uint32_t id);
    // Drops the id's strings, in progress and finished.
    void discard(std::uint32_t id);
    // The finished bytes, removed from the store.
    std::optional<Bytes> take_finished(std::uint32_t id);

    bool empty() const noexcept { return in_progress_.empty() && finished_.empty(); }
    std::size_t in_progress_count() const noexcept { return in_progress_.size(); }
    std::size_t finished_count() const noexcept { return finished_.size(); }

private:
    std::unordered_map<std::uint32_t, Bytes> in_progress_;
    std::unordered_map<std::uint32_t, Bytes> finished_;
};

}  // namespace sv::transfer
