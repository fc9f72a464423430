#include "sv-crypto/secret.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "internal.hpp"

namespace sv::crypto {

namespace detail {

void fatal(const char* message) noexcept {
    std::fprintf(stderr, "fatal: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

void init_sodium() {
    // A function-local static runs sodium_init exactly once, even when many
    // threads arrive at the same time.
    static const bool ready = sodium_init() >= 0;
    if (!ready) detail::fatal("libsodium could not be initialised");
}

void wipe(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

bool fill_random(std::span<std::uint8_t> out) noexcept {
    init_sodium();
    // libsodium's generator has no failure result: it aborts the process
    // itself if the system source is unusable.
    if (!out.empty()) randombytes_buf(out.data(), out.size());
    return true;
}

void SecretKey::clear() noexcept { sodium_memzero(bytes_.data(), bytes_.size()); }

bool operator==(const SecretKey& a, const SecretKey& b) noexcept {
    return sodium_memcmp(a.data(), b.data(), SecretKey::size()) == 0;
}

}  // namespace sv::crypto
