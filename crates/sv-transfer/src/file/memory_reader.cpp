#include "sv-transfer/memory_reader.hpp"

#include <algorithm>

namespace sv::transfer {

namespace {

// The range as a view into `bytes`, or none when it does not lie inside them.
std::optional<ByteView> range_of(ByteView bytes, std::uint64_t offset, std::uint64_t length) {
    if (offset > bytes.size() || length > bytes.size() - offset) return std::nullopt;
    return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

}  // namespace

std::optional<Bytes> memory_read_at(ByteView bytes, std::uint64_t offset, std::uint64_t length) {
    const auto range = range_of(bytes, offset, length);
    if (!range) return std::nullopt;
    return Bytes(range->begin(), range->end());
}

bool MemoryFileReader::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    const auto range = range_of(bytes_, offset, out.size());
    if (!range) return false;
    std::copy(range->begin(), range->end(), out.begin());
    return true;
}

}  // namespace sv::transfer
