// UDP sockets as the host uses them: Berkeley sockets on Linux, Winsock on Windows (started
// once per process, on the first socket). Addresses are plain bytes in network order; errors
// are the system's codes (errno, or WSAGetLastError) in std::system_category.
//
// The differences between the two systems that matter to the host are folded here:
// - a datagram larger than the buffer is consumed and reported as Truncated (MSG_TRUNC on
//   Linux, WSAEMSGSIZE on Windows);
// - an ICMP port-unreachable for an earlier send is reported as Reset (ECONNREFUSED,
//   WSAECONNRESET): the caller discards it like any other receive failure;
// - a receive time-out or nothing waiting on a non-blocking socket is TimedOut;
// - a socket is never inherited by a started program, and a send never blocks or raises a
//   signal;
// - the IPv6 any-address is bound as the system does by default (Linux: dual-stack;
//   Windows: IPv6 only), unless set_v6_only says otherwise;
// - on Linux, with SORVALA_SIM_NO_IPV6=1 in the environment, opening an IPv6 socket fails
//   with EAFNOSUPPORT, as on a machine without IPv6 (Windows: WSAEAFNOSUPPORT);
// - send_batch hands many datagrams to the system in few calls: on Linux sendmmsg, and UDP
//   generic segmentation offload (UDP_SEGMENT) for runs of same-size datagrams to one peer;
//   on Windows UDP send segmentation offload (UDP_SEND_MSG_SIZE, Windows 10 2004 and later)
//   where the socket accepts it, else one send per datagram. Either way the receiver gets
//   the same datagrams, in the same order, as from one send_to each.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include "sv-platform/expected.hpp"
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace sv::platform {

enum class IpFamily : std::uint8_t { V4, V6 };

// The address bytes are the first 4 of `address` for IPv4.
struct IpEndpoint {
    IpFamily family = IpFamily::V4;
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    std::uint32_t flowinfo = 0;
    std::uint32_t scope_id = 0;
};

// inet_pton and inet_ntop: an address text without port; none when it is not one.
std::optional<IpEndpoint> parse_ip_address(const std::string& text);
std::string format_ip_address(IpFamily family, std::span<const std::uint8_t> address);

enum class ReceiveStatus : std::uint8_t {
    Ok,
    TimedOut,   // nothing within the receive time-out, or nothing waiting (non-blocking)
    Truncated,  // a datagram longer than the buffer: consumed and dropped
    Reset,      // an ICMP port-unreachable reported for an earlier send
    Failed,     // any other failure, in `error`
};

// Where a datagram arrived: the packet information of IP_PKTINFO / IPV6_PKTINFO.
struct PacketInfo {
    std::array<std::uint8_t, 16> destination{};  // first 4 bytes for IPv4
    std::uint32_t interface_index = 0;
};

struct UdpReceived {
    ReceiveStatus status = ReceiveStatus::Failed;
    std::size_t size = 0;
    IpEndpoint from;
    std::optional<PacketInfo> info;  // with receive_with_info, when the system gave it
    std::error_code error;
};

// One datagram of a batch: its bytes, which must stay in place until send_batch returns, and
// where it goes.
struct OutgoingDatagramView {
    std::span<const std::uint8_t> bytes;
    IpEndpoint to;
};

// How send_batch may hand datagrams to the system.
enum class SendBatching : std::uint8_t {
    // Segmentation offload for runs of same-size datagrams to one peer where the system
    // offers it, the other datagrams in as few calls as the system allows (sendmmsg on Linux;
    // one call each on Windows, which has no call for several datagrams).
    Offload,
    // No segmentation offload: the multi-datagram call only (Linux), one call each (Windows).
    NoSegmentation,
    // One system call per datagram, as send_to.
    PerDatagram,
};

// What one send_batch did.
struct BatchSendResult {
    std::size_t sent = 0;       // datagrams the system took
    std::size_t calls = 0;      // send calls made (a probe or a socket option set is not counted)
    std::size_t segmented = 0;  // datagrams of `sent` that left in segmentation offload sends
    std::error_code error;      // the last failure the system named (sendmmsg names none for
                                // the datagram it stopped at)
    // Set by the one call in which a segmentation offload send left the socket's message size
    // set (on Windows the size stays on the socket until cleared, and every later datagram
    // would be cut at it): the offload is off for the socket from then on, and each later send
    // clears the size again first until that works. `reset_error` is why it failed.
    bool offload_switched_off = false;
    std::error_code reset_error;
};

class UdpSocket {
public:
    UdpSocket() = default;
    UdpSocket(UdpSocket&& other) noexcept
        : native_(std::exchange(other.native_, -1)),
          family_(other.family_),
          batching_(other.batching_),
          segmentation_(other.segmentation_.load(std::memory_order_relaxed)) {}
    UdpSocket& operator=(UdpSocket&& other) noexcept {
        if (this != &other) {
            close();
            native_ = std::exchange(other.native_, -1);
            family_ = other.family_;
            batching_ = other.batching_;
            segmentation_.store(other.segmentation_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
        return *this;
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket() { close(); }

    // A new blocking socket of the family.
    static sv::expected<UdpSocket, std::error_code> open(IpFamily family);

    bool valid() const noexcept;
    IpFamily family() const noexcept { return family_; }
    void close() noexcept;

    std::error_code bind(const IpEndpoint& local) const noexcept;
    sv::expected<IpEndpoint, std::error_code> local_endpoint() const;

    // SO_RCVTIMEO for blocking receives (a zero time-out waits for ever on both systems, so it
    // is raised to 1 ms).
    std::error_code set_receive_timeout(std::chrono::milliseconds timeout) const noexcept;
    // SO_RCVBUF, in bytes: a request the system may grant only in part (Linux caps it at
    // net.core.rmem_max).
    std::error_code set_receive_buffer(int bytes) const noexcept;
    std::error_code set_non_blocking(bool on) const noexcept;
    std::error_code set_v6_only(bool on) const noexcept;
    // SO_REUSEADDR; on Linux also SO_REUSEPORT, so that other mDNS responders share port 5353.
    std::error_code set_reuse_address(bool on) const noexcept;
    // Packet information with every datagram (IP_PKTINFO, IPV6_RECVPKTINFO / IPV6_PKTINFO).
    std::error_code enable_packet_info() const noexcept;
    std::error_code set_multicast_loop(bool on) const noexcept;
    // IP_MULTICAST_TTL and IP_TTL, or IPV6_MULTICAST_HOPS and IPV6_UNICAST_HOPS.
    std::error_code set_hop_limits(int multicast, int unicast) const noexcept;
    // Joins the group on the interface; joining twice counts as done.
    std::error_code join_multicast_group(std::span<const std::uint8_t> group,
                                         std::uint32_t interface_index) const noexcept;

    // One datagram into `buffer`.
    UdpReceived receive(std::span<std::uint8_t> buffer) const noexcept;
    // One datagram with its packet information (recvmsg, WSARecvMsg).
    UdpReceived receive_with_info(std::span<std::uint8_t> buffer) const noexcept;
    // One datagram, without waiting.
    std::error_code send_to(std::span<const std::uint8_t> bytes, const IpEndpoint& to) const noexcept;
    // The datagrams in order, without waiting, each one datagram on the wire. A datagram the
    // system refuses is dropped and the rest still go, as with one send_to each: a call that
    // takes fewer than it was given (a full send buffer, an error on one datagram) goes on
    // after the one that failed; a segmentation offload send that fails is tried again one
    // datagram at a time, and where the system refuses the offload itself, or its message size
    // cannot be cleared after a send, the socket sends without it from then on. Allocates
    // nothing. One caller at a time per socket.
    BatchSendResult send_batch(std::span<const OutgoingDatagramView> datagrams) const noexcept;
    // Offload unless set; tests force the other ways.
    void set_send_batching(SendBatching batching) noexcept { batching_ = batching; }
    SendBatching send_batching() const noexcept { return batching_; }
    // Whether send_batch would use segmentation offload on this socket now (asks the system
    // once per socket; false once the system has refused it).
    bool segmentation_offered() const noexcept {
        std::uint8_t state = segmentation_.load(std::memory_order_relaxed);
        if (state == SEGMENTATION_UNKNOWN) {
            state = system_offers_segmentation() ? SEGMENTATION_OFFERED : SEGMENTATION_REFUSED;
            segmentation_.store(state, std::memory_order_relaxed);
        }
        return state == SEGMENTATION_OFFERED;
    }

    // One datagram out of the interface, without waiting; for IPv4 `source` (4 bytes, may be
    // empty) is the source address the packet carries.
    std::error_code send_on_interface(std::span<const std::uint8_t> bytes, const IpEndpoint& to,
                                      std::uint32_t interface_index,
                                      std::span<const std::uint8_t> source) const noexcept;

    // The descriptor (Linux) or SOCKET (Windows), for the waits below and for tests.
    std::intptr_t native() const noexcept { return native_; }
    // Gives up the socket without closing it.
    std::intptr_t release() noexcept { return std::exchange(native_, -1); }

private:
    // Whether segmentation offload works on this socket: not asked yet, offered, or not; or
    // not, with the message size possibly still set, to be cleared before the next send.
    enum : std::uint8_t { SEGMENTATION_UNKNOWN, SEGMENTATION_OFFERED, SEGMENTATION_REFUSED, SEGMENTATION_SIZE_LEFT };
    // Asks the system whether this socket knows the segmentation option.
    bool system_offers_segmentation() const noexcept;
    void refuse_segmentation() const noexcept { segmentation_.store(SEGMENTATION_REFUSED, std::memory_order_relaxed); }
    // Clears a message size left set, if one may be; false while it stays set.
    bool clear_left_message_size() const noexcept;

    std::intptr_t native_ = -1;
    IpFamily family_ = IpFamily::V4;
    SendBatching batching_ = SendBatching::Offload;
    mutable std::atomic<std::uint8_t> segmentation_{SEGMENTATION_UNKNOWN};
};

namespace detail {

// The most datagrams and bytes one segmentation offload send may carry: the kernels' limit of
// 64 segments, and one IPv4 UDP payload (the smaller of the two families' limits).
inline constexpr std::size_t MAX_SEGMENTS = 64;
inline constexpr std::size_t MAX_SEGMENTED_BYTES = 65507;

// How many datagrams from `first` one segmentation offload send can carry: a run to one
// destination whose datagrams all have the first one's size, except that the last may be
// shorter (the system cuts the bytes at that size), within the limits above. 1 when no
// longer run starts there (an empty first datagram never starts one).
inline std::size_t segment_run_length(std::span<const OutgoingDatagramView> datagrams, std::size_t first) noexcept {
    const std::size_t size = datagrams[first].bytes.size();
    if (size == 0) return 1;
    const std::size_t most = std::min(MAX_SEGMENTS, MAX_SEGMENTED_BYTES / size);
    const IpEndpoint& to = datagrams[first].to;
    std::size_t n = 1;
    while (first + n < datagrams.size() && n < most) {
        const OutgoingDatagramView& d = datagrams[first + n];
        if (d.to.family != to.family || d.to.port != to.port || d.to.address != to.address ||
            d.to.flowinfo != to.flowinfo || d.to.scope_id != to.scope_id)
            break;
        if (d.bytes.empty() || d.bytes.size() > size) break;
        ++n;
        if (d.bytes.size() < size) break;  // a short one ends the run
    }
    return n;
}

}  // namespace detail

// Wakes a thread waiting in wait_readable from another thread.
class SocketWaker {
public:
    SocketWaker() = default;
    SocketWaker(SocketWaker&& other) noexcept;
    SocketWaker& operator=(SocketWaker&& other) noexcept;
    SocketWaker(const SocketWaker&) = delete;
    SocketWaker& operator=(const SocketWaker&) = delete;
    ~SocketWaker();

    static sv::expected<SocketWaker, std::error_code> open();
    // Never blocks; several wakes before a wait count as one.
    void wake() const noexcept;
    // Takes every pending wake.
    void drain() const noexcept;

private:
    friend struct WaitAccess;
    std::intptr_t read_ = -1;
    std::intptr_t write_ = -1;
};

// Waits up to `timeout` until the waker or one of the sockets (invalid ones and null entries
// are skipped) has something to read. `ready` (as long as `sockets`) tells which socket has;
// the result tells whether the waker was woken.
bool wait_readable(const SocketWaker& waker, std::span<const UdpSocket* const> sockets, std::span<bool> ready,
                   std::chrono::milliseconds timeout) noexcept;

// A network interface that is up and takes multicast, with its unicast addresses
// (getifaddrs; GetAdaptersAddresses), for the mDNS responder.
struct MulticastInterface {
    std::uint32_t index = 0;  // the interface index (IPv4's where the two differ)
    std::string name;
    // The address's on-link prefix, from its netmask; none where the system gives none.
    struct Ipv4 {
        std::array<std::uint8_t, 4> address{};
        std::optional<std::uint8_t> prefix_length;
    };
    std::vector<Ipv4> ipv4;
    struct Ipv6 {
        std::array<std::uint8_t, 16> address{};
        std::uint32_t scope_id = 0;
        std::optional<std::uint8_t> prefix_length;
    };
    std::vector<Ipv6> ipv6;
};
// In the system's order; empty when the system cannot list them.
std::vector<MulticastInterface> multicast_interfaces();

// The system's message for an error code (strerror, FormatMessageW).
std::string socket_error_text(const std::error_code& error);

// Whether a bind failed because another socket holds the address and port (EADDRINUSE;
// WSAEADDRINUSE), as opposed to a family the machine does not offer or any other failure.
bool address_in_use(const std::error_code& error) noexcept;

// Whether a bind was refused for the port itself (WSAEACCES on Windows: a port in a range
// that Hyper-V, WSL or Docker reserve, which `netsh int ipv4 show excludedportrange
// protocol=udp` lists, or one another program holds for itself with SO_EXCLUSIVEADDRUSE;
// EACCES on Linux, a port the user may not bind). Waiting does not free such a port.
bool address_not_allowed(const std::error_code& error) noexcept;

}  // namespace sv::platform
