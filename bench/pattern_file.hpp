// The byte pattern of the file benchmarks' files: what each offset holds, and a file of it
// written or checked in large blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <system_error>
#include <vector>

namespace sorvala::bench {

// Each byte follows from its offset alone, so a file can be checked from its path and length with
// no reference copy. Writer and checker both use `fill` and work in 1 MiB blocks, so memory use
// does not grow with the file.
inline std::uint8_t pattern_byte(std::uint64_t offset) {
    // The shifted part changes every 131072 bytes, so blocks 128 KiB apart differ: offset 0 gives
    // 0, offset 131072 gives 50 ^ 1 = 51.
    return static_cast<std::uint8_t>((offset % 251) ^ (offset >> 17));
}
inline void fill(std::uint64_t offset, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern_byte(offset + i);
}

inline bool write_pattern_file(const std::filesystem::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint8_t> block(1 << 20);
    for (std::uint64_t at = 0; at < bytes; at += block.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - at));
        fill(at, {block.data(), n});
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    }
    return static_cast<bool>(out);
}

inline bool file_is_pattern(const std::filesystem::path& path, std::uint64_t bytes) {
    std::error_code ec;
    // On error `file_size` returns the largest value instead of throwing, so a missing file fails
    // here.
    if (std::filesystem::file_size(path, ec) != bytes) return false;
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> block(1 << 20), want(1 << 20);
    for (std::uint64_t at = 0; at < bytes; at += block.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - at));
        in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(n));
        fill(at, {want.data(), n});
        // A short read sets the stream's fail state, tested first because `block` would still hold
        // older bytes.
        if (!in || !std::equal(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n), want.begin()))
            return false;
    }
    return true;
}

}  // namespace sorvala::bench
