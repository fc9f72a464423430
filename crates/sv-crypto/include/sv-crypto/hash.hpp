// SHA-256 (one-shot and streaming), HMAC-SHA256 and HKDF-SHA256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "sv-crypto/secret.hpp"

namespace sv::crypto {

inline constexpr std::size_t SHA256_BYTES = 32;
// HKDF-SHA256 can expand to at most 255 blocks of 32 bytes.
inline constexpr std::size_t HKDF_SHA256_MAX_OUTPUT = 255 * SHA256_BYTES;

// A streaming SHA-256 computation. Feed it with update(); sha256_finalize()
// gives the digest and leaves the state empty again, ready for a new message.
// The buffered state is wiped on destruction since it may hold secret input.
class Sha256 {
public:
    Sha256() noexcept;
    Sha256(const Sha256&) noexcept = default;
    Sha256& operator=(const Sha256&) noexcept = default;
    ~Sha256();

    Sha256& update(ByteView data) noexcept;
    Sha256& update(std::string_view text) noexcept;

private:
    friend Array32 sha256_finalize(Sha256& state) noexcept;
    // Holds libsodium's crypto_hash_sha256_state (checked in the source).
    alignas(8) unsigned char state_[104];
};

// Pads and finishes the computation and gives the 32-byte digest; the state
// starts over as if newly made.
Array32 sha256_finalize(Sha256& state) noexcept;

Array32 sha256(ByteView data) noexcept;

Array32 hmac_sha256(ByteView key, ByteView message) noexcept;

// HKDF-Extract: the pseudorandom key from a salt (empty means 32 zero bytes)
// and the input keying material.
SecretKey hkdf_sha256_extract(ByteView salt, ByteView ikm) noexcept;

// HKDF-Expand: fills `out` (1..8160 bytes, or empty) from the pseudorandom key
// and the info. Returns false, with `out` zeroed, when `out` is longer than
// HKDF-SHA256 allows.
bool hkdf_sha256_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) noexcept;

}  // namespace sv::crypto
