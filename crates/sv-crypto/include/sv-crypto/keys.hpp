// Session key agreement: X25519 key pairs, the transcript hash, the two
// session keys, the host's commitment to its nonce and the six-digit pairing
// code that the user compares on both devices.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sv-crypto/secret.hpp"

namespace sv::crypto {

// Fixed labels shared with every client; changing one breaks every peer.
inline constexpr std::string_view TRANSCRIPT_LABEL = "sorvala-transcript2";
inline constexpr std::string_view HKDF_SALT = "sorvala2";
inline constexpr std::string_view COMMIT_LABEL = "sorvala-cmt2";
inline constexpr std::string_view PAIRING_LABEL = "sv-pair-2";
static_assert(TRANSCRIPT_LABEL.size() == 19);
static_assert(HKDF_SALT.size() == 8);
static_assert(COMMIT_LABEL.size() == 12);
static_assert(PAIRING_LABEL.size() == 9);

enum class Role : std::uint8_t { host, client };

// An X25519 key pair. `secret` is the 32 random bytes exactly as drawn (the
// scalar is clamped only when used); it is wiped when the pair is destroyed.
// When `failed` is true the random source failed and both keys are zero.
struct KeyPair {
    bool failed = true;
    SecretKey secret;
    Array32 public_key{};
};

// A random source: fills the span, false when it fails.
using RandomFill = bool (*)(std::span<std::uint8_t>) noexcept;

// A fresh key pair from the system random source.
KeyPair generate_key_pair();
// The same from the given source; a failing source gives `failed` = true.
KeyPair generate_key_pair(RandomFill source);

// X25519 of the (clamped) secret with the base point 9: the public key.
Array32 x25519_public_key(const SecretKey& secret) noexcept;

// X25519 of the (clamped) scalar with the peer's point. None when the point
// has small order (the shared secret would be all zeros).
std::optional<SecretKey> x25519(const SecretKey& scalar, const Array32& point) noexcept;

// The four public keys in transcript order.
struct TranscriptKeys {
    Array32 client_identity_key{};
    Array32 client_ephemeral_key{};
    Array32 host_identity_key{};
    Array32 host_ephemeral_key{};
};

// One key per direction and the transcript hash. The host opens with
// client_to_host_key and seals with host_to_client_key; the client the reverse.
struct SessionKeys {
    SecretKey client_to_host_key;
    SecretKey host_to_client_key;
    Array32 transcript{};

    friend bool operator==(const SessionKeys&, const SessionKeys&) = default;
};

// SHA-256 of TRANSCRIPT_LABEL and the four public keys in transcript order.
Array32 transcript_hash(const TranscriptKeys& keys) noexcept;

// Agrees the session keys from the four public keys, the caller's own
// identity and ephemeral secrets and its role. None when a peer's key has
// small order: such a key would make the agreement worthless (an all-zero
// shared secret), so the hello carrying it must be dropped.
std::optional<SessionKeys> derive_session_keys(const TranscriptKeys& keys, const SecretKey& own_identity_secret,
                                               const SecretKey& own_ephemeral_secret, Role role) noexcept;

// The host's commitment to its nonce: SHA-256 of COMMIT_LABEL, host_nonce, transcript.
Array32 commitment(const Array16& host_nonce, const Array32& transcript) noexcept;

// Six decimal digits shown as "ddd ddd".
class PairingCode {
public:
    // The code of value mod 1,000,000, zero-filled to six digits.
    static PairingCode from_value(std::uint32_t value) noexcept;
    // The code of a digest: its first four bytes big-endian, mod 1,000,000.
    static PairingCode from_digest(const Array32& digest) noexcept;

    std::string_view text() const noexcept { return std::string_view(chars_.data(), chars_.size()); }
    std::string str() const { return std::string(text()); }

    friend bool operator==(const PairingCode&, const PairingCode&) = default;

private:
    PairingCode() = default;
    std::array<char, 7> chars_{};
};

// The code both devices show: from SHA-256 of PAIRING_LABEL, transcript,
// client_nonce and host_nonce.
PairingCode pairing_code(const Array32& transcript, const Array16& client_nonce, const Array16& host_nonce) noexcept;

// Two upper-case hexadecimal digits per byte, no separator.
std::string hex_upper(ByteView bytes);

}  // namespace sv::crypto
