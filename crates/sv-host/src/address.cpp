/*
 * Builds, parses, prints and classifies IPv4 and IPv6 socket addresses, and hashes them under a
 * random key. An IPv4 address occupies the first four entries of the byte array that IPv6 fills
 * completely, so the family must be checked before the bytes are read. One IPv4 peer can also
 * appear in IPv6-mapped form; the canonical form folds the two spellings into one, which matters
 * before addresses are compared or hashed.
 */
#include "sv-host/address.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>

#include "sv-crypto/secret.hpp"
#include "sv-platform/udp.hpp"

namespace sv::host {

SocketAddress SocketAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    SocketAddress s;
    s.family = Family::V4;
    s.bytes = {a, b, c, d};
    s.port = port;
    return s;
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port, std::uint32_t flowinfo,
                                std::uint32_t scope_id) {
    SocketAddress s;
    s.family = Family::V6;
    s.bytes = bytes;
    s.port = port;
    s.flowinfo = flowinfo;
    s.scope_id = scope_id;
    return s;
}

bool SocketAddress::parse(const std::string& ip, std::uint16_t port, SocketAddress& out) {
    const auto parsed = platform::parse_ip_address(ip);
    if (!parsed) return false;
    // Cleared only after the parse succeeded: on failure the caller's value stays untouched, on
    // success no old scope, flow info or trailing bytes survive.
    out = SocketAddress{};
    const bool v4 = parsed->family == platform::IpFamily::V4;
    out.family = v4 ? Family::V4 : Family::V6;
    std::memcpy(out.bytes.data(), parsed->address.data(), v4 ? 4 : 16);
    out.port = port;
    return true;
}

bool SocketAddress::is_v4_mapped() const noexcept {
    if (!is_v6()) return false;
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0) return false;
    return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

SocketAddress SocketAddress::to_v4_mapped() const {
    std::array<std::uint8_t, 16> b{};
    b[10] = 0xFF;
    b[11] = 0xFF;
    std::memcpy(b.data() + 12, bytes.data(), 4);
    return v6(b, port);
}

std::string SocketAddress::to_string() const {
    if (is_v4()) return fmt::format("{}:{}", platform::format_ip_address(platform::IpFamily::V4, bytes), port);
    const std::string text = platform::format_ip_address(platform::IpFamily::V6, bytes);
    // The brackets keep the port apart from the colons of the address; the scope is printed as a
    // number, as in [fe80::1%3]:5000.
    if (scope_id != 0) return fmt::format("[{}%{}]:{}", text, scope_id, port);
    return fmt::format("[{}]:{}", text, port);
}

namespace {
// Matches fe80::/10, so a second byte from 0x80 to 0xBF passes. The family is not checked here;
// callers must have ruled out IPv4.
bool is_link_local_v6(const SocketAddress& a) { return a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80; }
}  // namespace

SocketAddress canonical_address(const SocketAddress& source) {
    if (!source.is_v6()) return source;
    if (source.is_v4_mapped())
        return SocketAddress::v4(source.bytes[12], source.bytes[13], source.bytes[14], source.bytes[15], source.port);
    SocketAddress out = source;
    out.flowinfo = 0;
    // The same link-local address can exist on several interfaces, so there the scope is part of
    // the peer's identity.
    if (!is_link_local_v6(source)) out.scope_id = 0;
    return out;
}

namespace {
bool is_local_v4(std::uint8_t a, std::uint8_t b) {
    return a == 10 || a == 127 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) || (a == 169 && b == 254) ||
           (a == 100 && (b & 0xC0) == 64);
}
}  // namespace

bool is_local_network_address(const SocketAddress& address) {
    if (address.is_v4()) return is_local_v4(address.bytes[0], address.bytes[1]);
    if (address.is_v4_mapped()) return is_local_v4(address.bytes[12], address.bytes[13]);
    if (is_link_local_v6(address)) return true;
    // Unique local addresses, fc00::/7. After this only the loopback address ::1 still counts as
    // local.
    if ((address.bytes[0] & 0xFE) == 0xFC) return true;
    for (int i = 0; i < 15; ++i)
        if (address.bytes[i] != 0) return false;
    return address.bytes[15] == 1;
}

KeyedAddressHash::KeyedAddressHash() {
    static_assert(sizeof key_ == crypto_shorthash_KEYBYTES);
    crypto::init_sodium();
    randombytes_buf(key_.data(), key_.size());
}

std::size_t KeyedAddressHash::operator()(const SocketAddress& a) const noexcept {
    // 1 family + 16 address + 2 port + 4 flow info + 4 scope bytes, written one by one so that no
    // struct padding enters the hash.
    std::uint8_t buf[27];
    buf[0] = static_cast<std::uint8_t>(a.family);
    std::memcpy(buf + 1, a.bytes.data(), 16);
    buf[17] = static_cast<std::uint8_t>(a.port >> 8);
    buf[18] = static_cast<std::uint8_t>(a.port);
    for (int i = 0; i < 4; ++i) {
        buf[19 + i] = static_cast<std::uint8_t>(a.flowinfo >> (24 - 8 * i));
        buf[23 + i] = static_cast<std::uint8_t>(a.scope_id >> (24 - 8 * i));
    }
    std::uint8_t out[crypto_shorthash_BYTES];
    crypto_shorthash(out, buf, sizeof buf, key_.data());
    std::size_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
}

}  // namespace sv::host
