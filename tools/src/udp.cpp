/*
 * Wraps IPv4 and IPv6 socket addresses and a UDP socket that closes itself. SocketAddress keeps
 * the system's own structure with its exact length, so bind and send_to can hand it straight to
 * the system, and from_sockaddr turns what the system returns back into one. UdpSocket owns its
 * descriptor, with -1 marking an object that has been moved from. Sending does not wait, and
 * receiving waits at most for the given time.
 */
#include "sv-testclient/udp.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sv::testclient {

std::optional<SocketAddress> SocketAddress::parse(const std::string& host_in, std::uint16_t port) {
    std::string host = host_in;
    // Lets the bracketed form that to_string prints be read back, so "[::1]" becomes "::1". The
    // size test keeps front() and back() off an empty string.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    SocketAddress out;
    sockaddr_in v4{};
    // inet_pton takes numeric addresses only, so no name lookup happens. IPv4 is tried first, and
    // a text that fits neither family gives nullopt.
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&out.storage_, &v4, sizeof v4);
        // The length is that of the family's own structure, not of the larger storage, because it
        // is passed on to bind and sendto.
        out.length_ = sizeof v4;
        return out;
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&out.storage_, &v6, sizeof v6);
        out.length_ = sizeof v6;
        return out;
    }
    return std::nullopt;
}

// The literal always parses, so the result can be dereferenced without a check. The same holds for
// the next function.
SocketAddress SocketAddress::loopback_v4(std::uint16_t port) { return *parse("127.0.0.1", port); }
SocketAddress SocketAddress::loopback_v6(std::uint16_t port) { return *parse("::1", port); }

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* sa, socklen_t len) {
    SocketAddress out;
    if (sa == nullptr) return std::nullopt;
    // The length must cover the whole structure for its family before it is copied, so a short or
    // unknown address gives nullopt.
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&out.storage_, sa, sizeof(sockaddr_in));
        out.length_ = sizeof(sockaddr_in);
        return out;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::memcpy(&out.storage_, sa, sizeof(sockaddr_in6));
        out.length_ = sizeof(sockaddr_in6);
        return out;
    }
    return std::nullopt;
}

std::uint16_t SocketAddress::port() const noexcept {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
    return 0;
}

SocketAddress SocketAddress::with_port(std::uint16_t port) const {
    // Changes a copy, and an address of neither family comes back as it was.
    SocketAddress out = *this;
    if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&out.storage_)->sin_port = htons(port);
    if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&out.storage_)->sin6_port = htons(port);
    return out;
}

bool SocketAddress::is_loopback() const noexcept {
    if (family() == AF_INET) {
        auto a = ntohl(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr);
        return (a >> 24) == 127;
    }
    if (family() == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
    }
    return false;
}

std::string SocketAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(port());
    }
    if (family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text, sizeof text);
        // The brackets separate the address from the port, as in [::1]:5000; without them the last
        // colon would be ambiguous.
        return "[" + std::string(text) + "]:" + std::to_string(port());
    }
    return "(no address)";
}

// Compares the fields that matter instead of raw storage, so padding bytes cannot make equal
// addresses differ. The port counts too: two clients on one machine are different addresses.
bool operator==(const SocketAddress& a, const SocketAddress& b) noexcept {
    if (a.family() != b.family()) return false;
    if (a.family() == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage_);
        const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage_);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a.family() == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage_);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage_);
        return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0 &&
               x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
    }
    return a.length() == b.length();
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// The source gives up its descriptor, so its destructor does not close the one now owned here.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    // Without this test, moving an object onto itself would close its descriptor and then keep the
    // closed number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::optional<UdpSocket> UdpSocket::bind(const SocketAddress& local, std::string* error) {
    int fd = ::socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    // The wrapper takes over the descriptor at once, so a failed bind below closes it on return.
    UdpSocket sock(fd);
    // This option has to be set before the bind.
    if (local.is_ipv6()) {
        int only = 1;  // the test client talks IPv6 when asked to; no mapped IPv4 on this socket
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    // Room for a whole window of file chunks, as the host asks for on its own sockets.
    int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::bind(fd, local.raw(), local.length()) != 0) {
        if (error) *error = "bind " + local.to_string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return sock;
}

// Reports the port the system picked when the socket was bound to port 0.
std::optional<SocketAddress> UdpSocket::local_address() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    return SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

bool UdpSocket::send_to(std::span<const std::uint8_t> data, const SocketAddress& to) const {
    // With a full send buffer this fails at once and returns false; the datagram is not kept for a
    // later try.
    auto n = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT, to.raw(), to.length());
    return n == static_cast<ssize_t>(data.size());
}

std::optional<ReceivedDatagram> UdpSocket::receive(std::span<std::uint8_t> buffer,
                                                   std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    // A negative timeout means no waiting, and a long one is cut to 60 seconds, which also fits
    // poll's int. A caller that wants to wait longer has to call again.
    auto ms = timeout.count() < 0 ? 0 : timeout.count();
    if (ms > 60'000) ms = 60'000;
    int r = ::poll(&p, 1, static_cast<int>(ms));
    // A timeout and an interrupted or failed poll look the same to the caller.
    if (r <= 0) return std::nullopt;
    if ((p.revents & POLLIN) == 0) {
        // Only an error is pending (an earlier send was refused): take it off the socket,
        // so that the next wait waits again instead of returning at once.
        int err = 0;
        socklen_t err_len = sizeof err;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &err_len);
        return std::nullopt;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // MSG_DONTWAIT keeps this from blocking if the datagram is gone by now. One longer than the
    // buffer is cut to fit, and an empty one is a valid result of size 0.
    auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::nullopt;
    auto from = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (!from) return std::nullopt;
    return ReceivedDatagram{static_cast<std::size_t>(n), *from};
}

}  // namespace sv::testclient
