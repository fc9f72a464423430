// Helpers shared by the codec tests.
#pragma once

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sv-proto/bytes.hpp"

namespace sv::proto::test {

// Hex digits, with any spaces between them, to bytes.
inline Bytes hex(std::string_view text) {
    Bytes out;
    // The high digit waiting for its partner, or -1 when none is. Spaces leave it alone, so they
    // may even split a pair.
    int hi = -1;
    for (char c : text) {
        if (c == ' ') continue;
        // Other characters fall outside 0 to 15: g gives 16 and is refused below.
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (v < 0 || v > 15) throw std::invalid_argument("bad hex digit");
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    // A digit left over, as in ABC, has no partner.
    if (hi >= 0) throw std::invalid_argument("odd hex length");
    return out;
}

inline std::string to_hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    for (auto b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// Takes a by value, so calls can be nested and the caller's buffer stays unchanged.
inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace sv::proto::test
