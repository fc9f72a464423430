/*
 * Wraps libsodium's SHA-256, HMAC-SHA-256 and the two HKDF steps. The streaming hash builds
 * libsodium's state inside raw storage of the object: the constructor initialises it, updates feed
 * it, and finalizing takes the digest and starts the state over for the next message. Extract is a
 * single HMAC whose result keys expand, and expand chains further HMACs. Local HMAC states and key
 * blocks are zeroed before the functions return.
 */
#include "sv-crypto/hash.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace sv::crypto {

// The state is built by placement new in raw member bytes, so a larger struct must stop the build.
static_assert(sizeof(crypto_hash_sha256_state) <= 104);
static_assert(alignof(crypto_hash_sha256_state) <= 8);

namespace {

// Valid only once the constructor has placed the state there; launder turns the byte pointer into
// one to that object.
crypto_hash_sha256_state* as_state(unsigned char* storage) noexcept {
    return std::launder(reinterpret_cast<crypto_hash_sha256_state*>(storage));
}

// libsodium wants a real pointer even for an empty key.
const unsigned char* key_pointer(ByteView key) noexcept {
    // Static, so the address outlives the call. The length passed with it is zero.
    static const unsigned char none = 0;
    return key.empty() ? &none : key.data();
}

}  // namespace

Sha256::Sha256() noexcept {
    init_sodium();
    crypto_hash_sha256_init(new (state_) crypto_hash_sha256_state);
}

// A hash state can still hold input bytes that do not yet fill a block.
Sha256::~Sha256() { sodium_memzero(state_, sizeof state_); }

Sha256& Sha256::update(ByteView data) noexcept {
    crypto_hash_sha256_update(as_state(state_), data.data(), data.size());
    return *this;
}

Sha256& Sha256::update(std::string_view text) noexcept {
    crypto_hash_sha256_update(as_state(state_), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return *this;
}

Array32 sha256_finalize(Sha256& state) noexcept {
    Array32 digest{};
    crypto_hash_sha256_state* s = as_state(state.state_);
    crypto_hash_sha256_final(s, digest.data());
    crypto_hash_sha256_init(s);
    return digest;
}

Array32 sha256(ByteView data) noexcept {
    init_sodium();
    Array32 digest{};
    crypto_hash_sha256(digest.data(), data.data(), data.size());
    return digest;
}

Array32 hmac_sha256(ByteView key, ByteView message) noexcept {
    init_sodium();
    crypto_auth_hmacsha256_state st;
    Array32 mac{};
    crypto_auth_hmacsha256_init(&st, key_pointer(key), key.size());
    crypto_auth_hmacsha256_update(&st, message.data(), message.size());
    crypto_auth_hmacsha256_final(&st, mac.data());
    sodium_memzero(&st, sizeof st);
    return mac;
}

SecretKey hkdf_sha256_extract(ByteView salt, ByteView ikm) noexcept {
    // HMAC pads its key with zeros to the block size, so an empty salt is the
    // same as the 32 zero bytes the construction calls for.
    SecretKey prk;
    // The salt is the HMAC key and the input material the message; swapped, the result would
    // differ.
    prk.bytes() = hmac_sha256(salt, ikm);
    return prk;
}

bool hkdf_sha256_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) noexcept {
    init_sodium();
    if (out.size() > HKDF_SHA256_MAX_OUTPUT) {
        // A refused output is zeroed, so its old contents cannot pass for key material.
        wipe(out);
        return false;
    }
    // T(i) = HMAC(PRK, T(i-1) | info | i), T(0) empty; the output is T(1) | T(2) | ...
    crypto_auth_hmacsha256_state st;
    unsigned char block[SHA256_BYTES];
    std::size_t done = 0;
    // For 42 bytes, round 1 gives 32 and round 2 the last 10. An empty output runs no round and
    // succeeds.
    for (unsigned counter = 1; done < out.size(); ++counter) {
        crypto_auth_hmacsha256_init(&st, key_pointer(prk), prk.size());
        // In round 1 `block` is not yet written, which matches the empty T(0).
        if (counter > 1) crypto_auth_hmacsha256_update(&st, block, sizeof block);
        crypto_auth_hmacsha256_update(&st, info.data(), info.size());
        const unsigned char c = static_cast<unsigned char>(counter);
        crypto_auth_hmacsha256_update(&st, &c, 1);
        crypto_auth_hmacsha256_final(&st, block);
        const std::size_t take = std::min(sizeof block, out.size() - done);
        std::memcpy(out.data() + done, block, take);
        done += take;
    }
    sodium_memzero(block, sizeof block);
    sodium_memzero(&st, sizeof st);
    return true;
}

}  // namespace sv::crypto
