// The conversions between IpEndpoint and the system's socket addresses, the same on both
// systems once their socket headers are included (sys/socket.h and netinet/in.h, or
// winsock2.h and ws2tcpip.h): included by sim/udp.cpp and win32/udp.cpp after those.
#pragma once

#include <cstring>
#include <optional>
#include <string>

#include "sv-platform/udp.hpp"

namespace sv::platform::detail {

// Turns endpoints into the system's socket addresses and back, and address bytes into text and
// back, with no shared state. IpEndpoint holds the address bytes in network order but port and
// flowinfo in host order, so those two are swapped on each crossing while scope_id passes
// unchanged. The length returned here is that of the family's own structure, not of the whole
// sockaddr_storage.
inline int to_sockaddr(const IpEndpoint& e, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (e.family == IpFamily::V4) {
        auto* s = reinterpret_cast<sockaddr_in*>(&out);
        s->sin_family = AF_INET;
        s->sin_port = htons(e.port);
        std::memcpy(&s->sin_addr, e.address.data(), 4);
        return static_cast<int>(sizeof(sockaddr_in));
    }
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(e.port);
    s->sin6_flowinfo = htonl(e.flowinfo);
    s->sin6_scope_id = e.scope_id;
    std::memcpy(&s->sin6_addr, e.address.data(), 16);
    return static_cast<int>(sizeof(sockaddr_in6));
}

inline std::optional<IpEndpoint> from_sockaddr(const sockaddr_storage& in) {
    IpEndpoint e;
    if (in.ss_family == AF_INET) {
        const auto* s = reinterpret_cast<const sockaddr_in*>(&in);
        e.family = IpFamily::V4;
        // The other 12 bytes stay zero from the initializer, so comparing whole address arrays, as
        // segment_run_length does, also works for IPv4.
        std::memcpy(e.address.data(), &s->sin_addr, 4);
        e.port = ntohs(s->sin_port);
        return e;
    }
    if (in.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&in);
        e.family = IpFamily::V6;
        std::memcpy(e.address.data(), &s->sin6_addr, 16);
        e.port = ntohs(s->sin6_port);
        e.flowinfo = ntohl(s->sin6_flowinfo);
        e.scope_id = s->sin6_scope_id;
        return e;
    }
    // Any other family, such as the 0 of a zeroed structure, gives none.
    return std::nullopt;
}

}  // namespace sv::platform::detail

namespace sv::platform {

std::optional<IpEndpoint> parse_ip_address(const std::string& text) {
    IpEndpoint e;
    if (::inet_pton(AF_INET, text.c_str(), e.address.data()) == 1) {
        e.family = IpFamily::V4;
        return e;
    }
    if (::inet_pton(AF_INET6, text.c_str(), e.address.data()) == 1) {
        e.family = IpFamily::V6;
        return e;
    }
    return std::nullopt;
}

std::string format_ip_address(IpFamily family, std::span<const std::uint8_t> address) {
    char text[INET6_ADDRSTRLEN] = {};
    const std::size_t need = family == IpFamily::V4 ? 4 : 16;
    // Too few bytes give an empty text instead of a read past the span; extra bytes are ignored.
    if (address.size() < need) return {};
    ::inet_ntop(family == IpFamily::V4 ? AF_INET : AF_INET6, address.data(), text, sizeof text);
    return text;
}

}  // namespace sv::platform
