// An outgoing in-memory item (the PNG of one clipboard image) read by the transfer engine
// as it would read a file: the reader owns the bytes, and releasing it frees them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "sv-transfer/transfer.hpp"

namespace sv::transfer {

// A copy of the bytes from `offset` to `offset + length`, or none when that range runs past
// the end of `bytes` (or the sum overflows).
std::optional<Bytes> memory_read_at(ByteView bytes, std::uint64_t offset, std::uint64_t length);

class MemoryFileReader final : public FileReader {
public:
    explicit MemoryFileReader(Bytes bytes) : bytes_(std::move(bytes)) {}

    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    // Nothing to release before the reader itself goes.
    void close() override {}

    std::uint64_t size() const noexcept { return bytes_.size(); }

private:
    Bytes bytes_;
};

}  // namespace sv::transfer
