// Socket addresses as the server keeps them: a plain value, compared and hashed as a whole
// (family, address, port and, for IPv6, flow information and scope id).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sv::host {

struct SocketAddress {
    enum class Family : std::uint8_t { V4 = 4, V6 = 6 };

    Family family = Family::V4;
    // IPv4: the first four bytes, the rest zero. IPv6: all sixteen.
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t port = 0;
    std::uint32_t flowinfo = 0;  // IPv6 only
    std::uint32_t scope_id = 0;  // IPv6 only

    static SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
    static SocketAddress v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port, std::uint32_t flowinfo = 0,
                            std::uint32_t scope_id = 0);
    // Parses "a.b.c.d" or an IPv6 text (without brackets); false on malformed text.
    static bool parse(const std::string& ip, std::uint16_t port, SocketAddress& out);

    bool is_v4() const noexcept { return family == Family::V4; }
    bool is_v6() const noexcept { return family == Family::V6; }
    // ::ffff:a.b.c.d
    bool is_v4_mapped() const noexcept;
    // The IPv4-mapped IPv6 form of an IPv4 address (flow information and scope id 0).
    SocketAddress to_v4_mapped() const;

    // "a.b.c.d:port" or "[v6]:port" (with "%scope" inside the brackets when the scope id is set).
    std::string to_string() const;

    friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The form used for the peer table, the session and every reply: an IPv4-mapped IPv6 source
// becomes its IPv4 address with the same port; any other IPv6 source keeps address and port
// with flow information 0. The scope id is kept for link-local addresses (fe80::/10), which a
// reply cannot reach without it, and set to 0 for every other IPv6 address. IPv4 unchanged.
SocketAddress canonical_address(const SocketAddress& source);

// Pairing is offered only to these: IPv4 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16,
// 100.64/10; IPv6 fe80::/10, ::1 and fc00::/7; an IPv4-mapped address by its IPv4 part.
bool is_local_network_address(const SocketAddress& address);

// Hash keyed with random keys drawn once per hasher, so that a stranger cannot choose
// addresses that collide in the server's tables.
class KeyedAddressHash {
public:
    KeyedAddressHash();
    std::size_t operator()(const SocketAddress& a) const noexcept;

private:
    std::array<std::uint8_t, 16> key_{};
};

}  // namespace sv::host
