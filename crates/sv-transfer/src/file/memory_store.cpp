/*
 * Keeps each transfer in memory as a byte buffer under its id. begin empties or creates the
 * buffer, write_at fills it at whatever offset arrives, finish moves it to a second map, and
 * take_finished hands it out once.
 */
#include "sv-transfer/memory_store.hpp"

#include <algorithm>
#include <limits>

namespace sv::transfer {

void MemoryTransferStore::begin(std::uint32_t id) { in_progress_[id].clear(); }

bool MemoryTransferStore::write_at(std::uint32_t id, std::uint64_t offset, ByteView bytes, std::uint64_t limit) {
    auto it = in_progress_.find(id);
    if (it == in_progress_.end()) return false;
    // Tested before the addition, which could otherwise wrap to a small end that passes the limit.
    if (offset > std::numeric_limits<std::uint64_t>::max() - bytes.size()) return false;
    const std::uint64_t end = offset + bytes.size();
    if (end > limit || end > std::numeric_limits<std::size_t>::max()) return false;
    Bytes& data = it->second;
    // Growing fills with zeros, so a gap before an early chunk reads as zeros until written.
    if (end > data.size()) data.resize(static_cast<std::size_t>(end), 0);
    std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
}

std::optional<std::uint64_t> MemoryTransferStore::finish(std::uint32_t id) {
    auto it = in_progress_.find(id);
    if (it == in_progress_.end()) return std::nullopt;
    const std::uint64_t length = it->second.size();
    // Replaces an item finished earlier under this id.
    finished_[id] = std::move(it->second);
    in_progress_.erase(it);
    return length;
}

void MemoryTransferStore::discard(std::uint32_t id) {
    in_progress_.erase(id);
    finished_.erase(id);
}

std::optional<Bytes> MemoryTransferStore::take_finished(std::uint32_t id) {
    auto it = finished_.find(id);
    if (it == finished_.end()) return std::nullopt;
    Bytes bytes = std::move(it->second);
    finished_.erase(it);
    return bytes;
}

}  // namespace sv::transfer
