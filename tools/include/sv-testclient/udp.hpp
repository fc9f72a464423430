// A small UDP socket with bounded waits, and the socket address the test client and
// the lossy relay use. Addresses are numeric only (no name lookup).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sv::testclient {

class SocketAddress {
public:
    SocketAddress() = default;

    // A numeric IPv4 address ("127.0.0.1") or IPv6 address ("::1", also in brackets).
    static std::optional<SocketAddress> parse(const std::string& host, std::uint16_t port);
    static SocketAddress loopback_v4(std::uint16_t port);
    static SocketAddress loopback_v6(std::uint16_t port);
    static std::optional<SocketAddress> from_sockaddr(const sockaddr* sa, socklen_t len);

    const sockaddr* raw() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t length() const noexcept { return length_; }
    int family() const noexcept { return storage_.ss_family; }
    bool is_ipv6() const noexcept { return family() == AF_INET6; }
    std::uint16_t port() const noexcept;
    SocketAddress with_port(std::uint16_t port) const;

    // 127.0.0.0/8, ::1, or an IPv4-mapped loopback address.
    bool is_loopback() const noexcept;

    // "127.0.0.1:5960" or "[::1]:5960".
    std::string to_string() const;

    // Family, address and port (IPv6 flow information and scope included).
    friend bool operator==(const SocketAddress& a, const SocketAddress& b) noexcept;

private:
    sockaddr_storage storage_{};
    socklen_t length_ = 0;
};

struct ReceivedDatagram {
    std::size_t size = 0;
    SocketAddress from;
};

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Binds a socket of the address's family to that address (port 0: any free port).
    // On failure returns nothing and fills `error` when given.
    static std::optional<UdpSocket> bind(const SocketAddress& local, std::string* error = nullptr);

    bool valid() const noexcept { return fd_ >= 0; }
    std::optional<SocketAddress> local_address() const;

    // One datagram; false when the system refused it (the error is not kept).
    bool send_to(std::span<const std::uint8_t> data, const SocketAddress& to) const;

    // Waits at most `timeout` for one datagram; a datagram longer than `buffer` is cut.
    std::optional<ReceivedDatagram> receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) const;

    int fd() const noexcept { return fd_; }

private:
    explicit UdpSocket(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace sv::testclient
