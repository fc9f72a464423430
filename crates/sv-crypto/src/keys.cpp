/*
 * Implements the key agreement between a client and a host. It makes X25519 pairs, hashes the four
 * public keys into a transcript, mixes three shared secrets into one key per direction, and
 * computes the commitment and the six-digit pairing code. The transcript ties these together: it
 * is the HKDF info for the session keys and an input to both commitment and code. Hash inputs are
 * joined in a fixed order that both sides must follow.
 */
#include "sv-crypto/keys.hpp"

#include <sodium.h>

#include <cstring>

#include "internal.hpp"
#include "sv-crypto/hash.hpp"

namespace sv::crypto {

namespace {

bool system_random(std::span<std::uint8_t> out) noexcept { return fill_random(out); }

}  // namespace

KeyPair generate_key_pair() { return generate_key_pair(&system_random); }

// A null source and a source that returns false end alike: a zero secret, and `failed` left as it
// was constructed, since only the last step resets it.
KeyPair generate_key_pair(RandomFill source) {
    init_sodium();
    KeyPair pair;
    if (source == nullptr || !source(std::span<std::uint8_t>(pair.secret.bytes()))) {
        // The source may have written some bytes before it failed.
        pair.secret.clear();
        return pair;
    }
    pair.public_key = x25519_public_key(pair.secret);
    pair.failed = false;
    return pair;
}

Array32 x25519_public_key(const SecretKey& secret) noexcept {
    init_sodium();
    // libsodium clamps a copy of the scalar itself, so the secret stays as drawn.
    Array32 pub{};
    crypto_scalarmult_base(pub.data(), secret.data());
    return pub;
}

std::optional<SecretKey> x25519(const SecretKey& scalar, const Array32& point) noexcept {
    init_sodium();
    SecretKey shared;
    // libsodium refuses points of small order and any all-zero result.
    if (crypto_scalarmult(shared.data(), scalar.data(), point.data()) != 0) return std::nullopt;
    // The optional holds its own copy, and the local one is wiped on leaving.
    return shared;
}

// The order is by party and not by who is calling, so both sides hash the same bytes. The four
// keys have a fixed length, so no separators are needed.
Array32 transcript_hash(const TranscriptKeys& keys) noexcept {
    Sha256 h;
    h.update(TRANSCRIPT_LABEL)
        .update(ByteView(keys.client_identity_key))
        .update(ByteView(keys.client_ephemeral_key))
        .update(ByteView(keys.host_identity_key))
        .update(ByteView(keys.host_ephemeral_key));
    return sha256_finalize(h);
}

// The own secrets must belong to the public keys that `keys` lists for `role`; otherwise the two
// sides end up with different keys. An empty result means that one of the peer's points was
// refused.
std::optional<SessionKeys> derive_session_keys(const TranscriptKeys& keys, const SecretKey& own_identity_secret,
                                               const SecretKey& own_ephemeral_secret, Role role) noexcept {
    init_sodium();
    // DH1: ephemeral with ephemeral; DH2: host ephemeral with client identity;
    // DH3: host identity with client ephemeral. Both roles reach the same three.
    const SecretKey* scalar[3];
    const Array32* point[3];
    // The slots keep the same meaning for both roles. Only slots 1 and 2 differ in which own
    // secret is used: the host takes ephemeral then identity, the client identity then ephemeral.
    if (role == Role::host) {
        scalar[0] = &own_ephemeral_secret;
        point[0] = &keys.client_ephemeral_key;
        scalar[1] = &own_ephemeral_secret;
        point[1] = &keys.client_identity_key;
        scalar[2] = &own_identity_secret;
        point[2] = &keys.client_ephemeral_key;
    } else {
        scalar[0] = &own_ephemeral_secret;
        point[0] = &keys.host_ephemeral_key;
        scalar[1] = &own_identity_secret;
        point[1] = &keys.host_ephemeral_key;
        scalar[2] = &own_ephemeral_secret;
        point[2] = &keys.host_identity_key;
    }

    // The input keying material DH1 | DH2 | DH3. Each multiplication writes
    // into a scratch key that is wiped as soon as its bytes are copied out.
    unsigned char ikm[96];
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        SecretKey scratch;
        if (crypto_scalarmult(scratch.data(), scalar[i]->data(), point[i]->data()) != 0) {
            ok = false;
        } else {
            // DH1 fills bytes 0 to 31, DH2 32 to 63 and DH3 64 to 95.
            std::memcpy(ikm + 32 * i, scratch.data(), 32);
        }
        scratch.clear();
    }
    if (!ok) {
        // Shared secrets from earlier rounds may already be in the buffer.
        sodium_memzero(ikm, sizeof ikm);
        return std::nullopt;
    }

    SessionKeys out;
    // Needed before the expand step, which binds the keys to it.
    out.transcript = transcript_hash(keys);
    SecretKey prk = hkdf_sha256_extract(detail::text_bytes(HKDF_SALT), ByteView(ikm, sizeof ikm));
    sodium_memzero(ikm, sizeof ikm);
    unsigned char okm[64];
    if (!hkdf_sha256_expand(prk.view(), ByteView(out.transcript), std::span<std::uint8_t>(okm, sizeof okm))) {
        detail::fatal("HKDF-SHA256 refused a 64-byte output");
    }
    prk.clear();
    // The halves are split by direction, not by role, so both sides hold equal results.
    std::memcpy(out.client_to_host_key.data(), okm, 32);
    std::memcpy(out.host_to_client_key.data(), okm + 32, 32);
    sodium_memzero(okm, sizeof okm);
    return out;
}

Array32 commitment(const Array16& host_nonce, const Array32& transcript) noexcept {
    Sha256 h;
    h.update(COMMIT_LABEL).update(ByteView(host_nonce)).update(ByteView(transcript));
    return sha256_finalize(h);
}

PairingCode PairingCode::from_value(std::uint32_t value) noexcept {
    // The largest input, 4294967295, becomes 967295.
    std::uint32_t v = value % 1000000u;
    PairingCode code;
    // Digits right to left, skipping the blank at index 3.
    for (int i = 6; i >= 0; --i) {
        if (i == 3) continue;
        // For 12345 this writes 5, 4, 3, then past the blank 2, 1 and a leading 0: "012 345".
        code.chars_[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    code.chars_[3] = ' ';
    return code;
}

// Only the first four digest bytes count, read as a big-endian number.
PairingCode PairingCode::from_digest(const Array32& digest) noexcept {
    return from_value(proto::load_u32_be(digest.data()));
}

PairingCode pairing_code(const Array32& transcript, const Array16& client_nonce, const Array16& host_nonce) noexcept {
    Sha256 h;
    h.update(PAIRING_LABEL).update(ByteView(transcript)).update(ByteView(client_nonce)).update(ByteView(host_nonce));
    return PairingCode::from_digest(sha256_finalize(h));
}

std::string hex_upper(ByteView bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high half comes first, so 0xAB becomes "AB" and 0x0F keeps its zero as "0F".
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace sv::crypto
