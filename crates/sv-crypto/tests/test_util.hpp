/*
 * Builds test inputs for the crypto code from readable literals: hex text, a range of numbers or a
 * plain string become bytes. Malformed hex throws std::invalid_argument, so a mistyped vector
 * stops the test.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sv-crypto/secret.hpp"

namespace sv::crypto::test {

inline Bytes from_hex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not hex");
    };
    // Spaces go before the parity check, so "0a 1b" counts four digits and gives two bytes.
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits.push_back(c);
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    Bytes out;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) * 16 + nibble(digits[i + 1])));
    return out;
}

inline Array32 array32(std::string_view hex) {
    const Bytes b = from_hex(hex);
    if (b.size() != 32) throw std::invalid_argument("need 32 bytes");
    Array32 a{};
    for (std::size_t i = 0; i < 32; ++i) a[i] = b[i];
    return a;
}

inline Bytes range_bytes(unsigned first, unsigned last_exclusive) {
    Bytes b;
    for (unsigned v = first; v < last_exclusive; ++v) b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

// Borrows the characters without copying: the string must outlive the view.
inline ByteView text(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

}  // namespace sv::crypto::test
