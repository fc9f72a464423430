// Byte primitives shared by every codec of the protocol: a bounds-checked read
// cursor and big-endian writers. Wire integers are big-endian throughout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sv::proto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Array16 = std::array<std::uint8_t, 16>;
using Array32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t PROTOCOL_VERSION = 2;
inline constexpr std::uint8_t MAGIC_0 = 'T';
inline constexpr std::uint8_t MAGIC_1 = 'L';
inline constexpr std::uint8_t KIND_SEALED = 0x30;
inline constexpr std::array<std::uint8_t, 4> SEALED_HEADER{MAGIC_0, MAGIC_1, PROTOCOL_VERSION, KIND_SEALED};

// The receiver's fast path: a datagram that opens with SEALED_HEADER goes straight to opening.
bool is_sealed_datagram(ByteView datagram) noexcept;

// A read cursor over one received slice. Every read consumes exactly its width and
// yields a value, or yields nothing and leaves the position unchanged.
class ByteReader {
public:
    explicit ByteReader(ByteView data, std::size_t position = 0) noexcept
        : data_(data), pos_(position <= data.size() ? position : data.size()) {}

    std::optional<std::uint8_t> read_u8() noexcept;
    std::optional<std::uint16_t> read_u16_be() noexcept;
    std::optional<std::uint32_t> read_u32_be() noexcept;
    std::optional<std::uint64_t> read_u64_be() noexcept;
    std::optional<Array16> read_array16() noexcept;
    std::optional<Array32> read_array32() noexcept;
    std::optional<ByteView> read_bytes(std::size_t n) noexcept;
    ByteView read_rest() noexcept;

    std::size_t position() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return data_.size() - pos_; }

private:
    ByteView data_;
    std::size_t pos_;
};

// An owned UTF-8 string in which every ill-formed sequence is replaced by U+FFFD.
std::string read_lossy_string(ByteView bytes);

inline void write_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
void put_u16_be(Bytes& out, std::uint16_t v);
void put_u32_be(Bytes& out, std::uint32_t v);
void put_u64_be(Bytes& out, std::uint64_t v);
inline void put_bytes(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }

// Fixed-position helpers for code that fills a preallocated buffer.
inline void store_u16_be(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void store_u32_be(std::uint8_t* p, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void store_u64_be(std::uint8_t* p, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
inline std::uint16_t load_u16_be(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load_u32_be(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t load_u64_be(const std::uint8_t* p) noexcept {
    return (std::uint64_t{load_u32_be(p)} << 32) | load_u32_be(p + 4);
}

}  // namespace sv::proto
