// Sealed datagrams: the header, a 64-bit sequence number, the ChaCha20-Poly1305
// ciphertext and its tag; and the per-connection replay window of the
// receiving side.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sv-crypto/secret.hpp"
#include "sv-platform/expected.hpp"

namespace sv::crypto {

inline constexpr std::size_t HEADER_BYTES = 4;
inline constexpr std::size_t SEQUENCE_BYTES = 8;
inline constexpr std::size_t TAG_BYTES = 16;
// A sealed datagram is its plaintext plus this many bytes.
inline constexpr std::size_t SEALED_OVERHEAD = HEADER_BYTES + SEQUENCE_BYTES + TAG_BYTES;
// The smallest body after the header that can open (an empty plaintext).
inline constexpr std::size_t SEALED_BODY_MIN = SEQUENCE_BYTES + TAG_BYTES;
// How far behind the highest accepted sequence number a packet may still arrive.
inline constexpr std::uint64_t REPLAY_WINDOW_SPAN = 4096;

// The receive state of one connection: each sequence number is accepted at
// most once, and only within 4096 of the highest accepted one. Sequence
// number s lives in bit s % 64 of word (s / 64) % 64.
struct ReplayWindow {
    explicit ReplayWindow(const SecretKey& receive_key) noexcept : key(receive_key) {}

    SecretKey key;
    std::uint64_t highest = 0;
    std::array<std::uint64_t, 64> bitmap{};
    bool started = false;

    // Whether the bit of sequence number s is set.
    bool bit(std::uint64_t s) const noexcept { return (bitmap[(s / 64) % 64] >> (s % 64)) & 1u; }

    friend bool operator==(const ReplayWindow&, const ReplayWindow&) = default;
};

// Seals `plaintext` as a complete datagram into `out`, which must hold
// plaintext.size() + 28 bytes; returns the datagram's length, or 0 when `out`
// is too small. `plaintext` may already lie in `out` (at offset 12 for no
// copy at all). Allocates nothing.
std::size_t seal_datagram_into(const SecretKey& key, std::uint64_t sequence, ByteView plaintext,
                               std::span<std::uint8_t> out) noexcept;

// The same, into a new buffer of exactly plaintext.size() + 28 bytes.
Bytes seal_datagram(const SecretKey& key, std::uint64_t sequence, ByteView plaintext);

// Why a sealed datagram did not open. The wire stays silent whatever the reason; the reason
// is for the host's own counts and for tests, which must tell a replay from a forgery.
enum class OpenFailure : std::uint8_t {
    ShortPacket,     // shorter than a sequence number and a tag
    ZeroSequence,    // sequence number 0 is never sent
    Replayed,        // a number the window has already seen
    TooOld,          // a number older than the window reaches
    OutputTooSmall,  // the caller's buffer cannot hold the plaintext
    BadTag,          // the tag does not verify: a forgery, damage, or another key
};
inline constexpr std::size_t OPEN_FAILURE_KINDS = 6;

// Opens the body of a sealed datagram (the bytes after its 4-byte header)
// into `out`, which must hold body.size() - 24 bytes; gives the plaintext's
// length, or why it did not open. The window changes only when the tag
// verifies. `out` may be the body's own bytes at offset 8 (decryption in
// place) but must not overlap it otherwise. Allocates nothing.
sv::expected<std::size_t, OpenFailure> open_datagram_into(ReplayWindow& window, ByteView body,
                                                          std::span<std::uint8_t> out) noexcept;

// The same, giving the plaintext in a new buffer.
sv::expected<Bytes, OpenFailure> open_datagram(ReplayWindow& window, ByteView body);

// The sending side's sequence counter of one connection: the first number
// handed out is 1, and numbers taken on different threads never repeat.
class SendCounter {
public:
    std::uint64_t next() noexcept { return value_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // The last number handed out (0 before the first).
    std::uint64_t last() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

}  // namespace sv::crypto
