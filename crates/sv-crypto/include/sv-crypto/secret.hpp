// Secret key material and the random source. A SecretKey overwrites its bytes
// with zeros when it is destroyed or cleared, so no copy of a key outlives
// the object that held it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sv-proto/bytes.hpp"

namespace sv::crypto {

using proto::Array16;
using proto::Array32;
using proto::Bytes;
using proto::ByteView;

// Makes libsodium ready. Every function of this library calls it; it is safe
// to call from any thread and any number of times. A library that cannot
// start is a fatal error.
void init_sodium();

// Overwrites the bytes with zeros in a way the compiler cannot leave out.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// Fills `out` from the system random source; false when the source fails.
bool fill_random(std::span<std::uint8_t> out) noexcept;

// A 32-byte secret (an X25519 secret, a shared secret, a session key) that is
// wiped when destroyed. Copies are independent and each is wiped on its own.
class SecretKey {
public:
    SecretKey() noexcept : bytes_{} {}
    explicit SecretKey(const Array32& bytes) noexcept : bytes_(bytes) {}
    SecretKey(const SecretKey&) noexcept = default;
    SecretKey& operator=(const SecretKey&) noexcept = default;
    ~SecretKey() { clear(); }

    // Overwrites the key with zeros now.
    void clear() noexcept;

    const Array32& bytes() const noexcept { return bytes_; }
    Array32& bytes() noexcept { return bytes_; }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return 32; }
    ByteView view() const noexcept { return ByteView{bytes_}; }

    // Compares in constant time.
    friend bool operator==(const SecretKey& a, const SecretKey& b) noexcept;

private:
    Array32 bytes_;
};

}  // namespace sv::crypto
