// Winsock 2: started once per process with the first socket and left running until the
// process ends.
#include "sv-platform/udp.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <iphlpapi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "win32_text.hpp"
#include "sockaddr_convert.hpp"
#include "udp_send_calls.hpp"

namespace sv::platform {
namespace {

// Winsock codes are put in the system category, which address_in_use and address_not_allowed test
// for.
std::error_code wsa_error(int code) { return {code, std::system_category()}; }
// Must be called right after the failing call, before another Winsock call can replace the
// thread's error.
std::error_code last_error() { return wsa_error(::WSAGetLastError()); }
std::error_code ok() { return {}; }

// WSAStartup once; its failure is reported by every socket call after it.
int winsock_started() {
    // The static is initialized by the first caller while others wait, so WSAStartup runs once
    // even when several threads open sockets together. Its result, good or bad, stays.
    static const int status = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return status;
}

SOCKET as_socket(std::intptr_t native) { return static_cast<SOCKET>(native); }

using detail::from_sockaddr;
using detail::to_sockaddr;

// The first IPv4 address of the interface with this index, in network order, or 0.
ULONG ipv4_address_of_interface(std::uint32_t interface_index) {
    // The first call only asks for the size. Should the table grow before the second one, that
    // fails and 0 is returned, so the caller falls back on the interface index.
    ULONG size = 0;
    if (::GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return 0;
    std::vector<std::uint8_t> buffer(size);
    auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data());
    if (::GetIpAddrTable(table, &size, FALSE) != NO_ERROR) return 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
        if (table->table[i].dwIndex == interface_index && table->table[i].dwAddr != 0) return table->table[i].dwAddr;
    return 0;
}

// For the options that take a 32-bit value. A bool passed as `value` arrives as 0 or 1.
std::error_code set_int(std::intptr_t s, int level, int option, int value) {
    const DWORD v = static_cast<DWORD>(value);
    if (::setsockopt(as_socket(s), level, option, reinterpret_cast<const char*>(&v), sizeof v) != 0)
        return last_error();
    return ok();
}

ReceiveStatus status_of(int code) {
    switch (code) {
        // All three mean that no datagram came this time and the socket is still good: a time-out,
        // an empty non-blocking socket, an interrupted call.
        case WSAETIMEDOUT:
        case WSAEWOULDBLOCK:
        case WSAEINTR:
            return ReceiveStatus::TimedOut;
        case WSAEMSGSIZE:
            return ReceiveStatus::Truncated;
        // On a UDP socket these report that an earlier send was turned back, for example by an
        // ICMP port unreachable message. They do not mean that the socket is broken, hence a
        // status of their own.
        case WSAECONNRESET:
        case WSAENETRESET:
            return ReceiveStatus::Reset;
        default:
            return ReceiveStatus::Failed;
    }
}

LPFN_WSARECVMSG wsa_recvmsg(SOCKET s) {
    static LPFN_WSARECVMSG fn = nullptr;
    static std::once_flag once;
    // WSARecvMsg has no import and has to be asked for through a socket. The first caller's socket
    // serves for the lookup and the answer is kept for all; if it fails, the pointer stays null
    // and is not looked up again.
    std::call_once(once, [s] {
        GUID guid = WSAID_WSARECVMSG;
        DWORD bytes = 0;
        LPFN_WSARECVMSG found = nullptr;
        if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &found, sizeof found, &bytes, nullptr,
                       nullptr) == 0)
            fn = found;
    });
    return fn;
}

}  // namespace

sv::expected<UdpSocket, std::error_code> UdpSocket::open(IpFamily family) {
    // WSAStartup returns its error directly; WSAGetLastError cannot be used when it has failed.
    if (const int status = winsock_started(); status != 0) return sv::unexpected(wsa_error(status));
    // Not inherited by started programs; overlapped, as receive time-outs work only on such
    // sockets (blocking calls on them behave as on any other).
    const SOCKET s = ::WSASocketW(family == IpFamily::V6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return sv::unexpected(last_error());
    UdpSocket out;
    out.native_ = static_cast<std::intptr_t>(s);
    out.family_ = family;
    return out;
}

bool UdpSocket::valid() const noexcept { return native_ != -1 && as_socket(native_) != INVALID_SOCKET; }

// The handle is replaced by -1 before it is closed, so calling this twice closes it once.
void UdpSocket::close() noexcept {
    if (valid()) ::closesocket(as_socket(std::exchange(native_, -1)));
    native_ = -1;
}

std::error_code UdpSocket::bind(const IpEndpoint& local) const noexcept {
    sockaddr_storage storage;
    // to_sockaddr fills the storage and gives the length to pass on, which differs between IPv4
    // and IPv6.
    const int len = to_sockaddr(local, storage);
    if (::bind(as_socket(native_), reinterpret_cast<const sockaddr*>(&storage), len) != 0) return last_error();
    return ok();
}

// The address after bind. When port 0 was bound, this is where the port the system picked can be
// read.
sv::expected<IpEndpoint, std::error_code> UdpSocket::local_endpoint() const {
    sockaddr_storage storage{};
    int len = sizeof storage;
    if (::getsockname(as_socket(native_), reinterpret_cast<sockaddr*>(&storage), &len) != 0)
        return sv::unexpected(last_error());
    auto e = from_sockaddr(storage);
    if (!e) return sv::unexpected(std::make_error_code(std::errc::address_family_not_supported));
    return *e;
}

// `bytes` is a request: the system may settle on another size without an error.
std::error_code UdpSocket::set_receive_buffer(int bytes) const noexcept {
    if (::setsockopt(as_socket(native_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) !=
        0)
        return last_error();
    return ok();
}

std::error_code UdpSocket::set_receive_timeout(std::chrono::milliseconds timeout) const noexcept {
    // Winsock takes a DWORD of milliseconds; 0 would wait for ever.
    const DWORD ms = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, 0x7fffffff));
    if (::setsockopt(as_socket(native_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
        return last_error();
    return ok();
}

// In this mode a receive with nothing waiting fails with WSAEWOULDBLOCK, which status_of reports
// as TimedOut.
std::error_code UdpSocket::set_non_blocking(bool on) const noexcept {
    u_long mode = on ? 1 : 0;
    if (::ioctlsocket(as_socket(native_), FIONBIO, &mode) != 0) return last_error();
    return ok();
}

// Has to be set before bind. Off lets one IPv6 socket carry IPv4 as well, with mapped addresses;
// Windows starts with it on.
std::error_code UdpSocket::set_v6_only(bool on) const noexcept {
    return set_int(native_, IPPROTO_IPV6, IPV6_V6ONLY, on);
}

// Has to be set before bind. On Windows it lets several sockets bind the same address and port,
// even while another is using them.
std::error_code UdpSocket::set_reuse_address(bool on) const noexcept {
    return set_int(native_, SOL_SOCKET, SO_REUSEADDR, on);
}

// Without this the system adds no packet information, and receive_with_info leaves `info` unset.
std::error_code UdpSocket::enable_packet_info() const noexcept {
    if (family_ == IpFamily::V4) return set_int(native_, IPPROTO_IP, IP_PKTINFO, 1);
    return set_int(native_, IPPROTO_IPV6, IPV6_PKTINFO, 1);
}

// On Windows the receiving socket's setting decides whether it sees multicasts sent from this
// machine; on Linux it is the sender's.
std::error_code UdpSocket::set_multicast_loop(bool on) const noexcept {
    if (family_ == IpFamily::V4) return set_int(native_, IPPROTO_IP, IP_MULTICAST_LOOP, on);
    return set_int(native_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on);
}

std::error_code UdpSocket::set_hop_limits(int multicast, int unicast) const noexcept {
    if (family_ == IpFamily::V4) {
        // An error_code tests true when it holds an error, so a failure here returns at once and
        // leaves the unicast limit as it was.
        if (auto e = set_int(native_, IPPROTO_IP, IP_MULTICAST_TTL, multicast)) return e;
        return set_int(native_, IPPROTO_IP, IP_TTL, unicast);
    }
    if (auto e = set_int(native_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, multicast)) return e;
    return set_int(native_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, unicast);
}

std::error_code UdpSocket::join_multicast_group(std::span<const std::uint8_t> group,
                                                std::uint32_t interface_index) const noexcept {
    int r = 0;
    if (family_ == IpFamily::V4) {
        // A longer span is accepted and only its first 4 bytes are used; a shorter one would make
        // the copy below read past its end.
        if (group.size() < 4) return std::make_error_code(std::errc::invalid_argument);
        // The interface named by its address. Windows also takes its index as an address in
        // 0.0.0.0/8, but Wine hands that on to Linux, which takes it for an address of no
        // interface: the group was then never joined. The index form stays for an interface
        // without an IPv4 address.
        ip_mreq mreq{};
        std::memcpy(&mreq.imr_multiaddr, group.data(), 4);
        const ULONG address = ipv4_address_of_interface(interface_index);
        // The table's address is already in network order. The index is not: htonl turns index 12
        // into 0.0.0.12.
        mreq.imr_interface.s_addr = address != 0 ? address : htonl(interface_index);
        r = ::setsockopt(as_socket(native_), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&mreq),
                         sizeof mreq);
    } else {
        if (group.size() < 16) return std::make_error_code(std::errc::invalid_argument);
        ipv6_mreq mreq{};
        std::memcpy(&mreq.ipv6mr_multiaddr, group.data(), 16);
        // IPv6 takes the interface's index directly, so no address has to be looked up. Index 0
        // leaves the choice to the system.
        mreq.ipv6mr_interface = interface_index;
        r = ::setsockopt(as_socket(native_), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&mreq),
                         sizeof mreq);
    }
    if (r != 0) {
        const int code = ::WSAGetLastError();
        // WSAEADDRINUSE counts as joined; every other error is returned. The code is read first,
        // before another Winsock call can change it.
        if (code != WSAEADDRINUSE) return wsa_error(code);
    }
    return ok();
}

UdpReceived UdpSocket::receive(std::span<std::uint8_t> buffer) const noexcept {
    UdpReceived r;
    sockaddr_storage from{};
    int from_len = sizeof from;
    // The length is an int, so a buffer beyond 2 GB is offered only up to 0x7fffffff bytes. A
    // datagram larger than the buffer fails with WSAEMSGSIZE, reported as Truncated, and its rest
    // is lost.
    const int n = ::recvfrom(as_socket(native_), reinterpret_cast<char*>(buffer.data()),
                             static_cast<int>(std::min<std::size_t>(buffer.size(), 0x7fffffff)), 0,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n == SOCKET_ERROR) {
        const int code = ::WSAGetLastError();
        r.status = status_of(code);
        r.error = wsa_error(code);
        return r;
    }
    auto source = from_sockaddr(from);
    // A sender of neither family: the datagram is already taken off the socket, but its size and
    // source are not reported.
    if (!source) {
        r.error = std::make_error_code(std::errc::address_family_not_supported);
        return r;
    }
    r.status = ReceiveStatus::Ok;
    // May be 0: an empty datagram is valid in UDP and does not mean that a connection closed.
    r.size = static_cast<std::size_t>(n);
    r.from = *source;
    return r;
}

// Like receive, and also tells which local address and interface the datagram came in on, provided
// enable_packet_info was called on the socket.
UdpReceived UdpSocket::receive_with_info(std::span<std::uint8_t> buffer) const noexcept {
    UdpReceived r;
    const LPFN_WSARECVMSG recvmsg = wsa_recvmsg(as_socket(native_));
    if (recvmsg == nullptr) {
        r.error = wsa_error(WSAEOPNOTSUPP);
        return r;
    }
    sockaddr_storage from{};
    // Room for the control messages, aligned because their headers are read in place. It is larger
    // than the one packet information message of either family needs.
    alignas(WSACMSGHDR) char control[256] = {};
    WSABUF data{static_cast<ULONG>(std::min<std::size_t>(buffer.size(), 0x7fffffff)),
                reinterpret_cast<char*>(buffer.data())};
    WSAMSG msg{};
    msg.name = reinterpret_cast<sockaddr*>(&from);
    msg.namelen = sizeof from;
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control = WSABUF{sizeof control, control};
    DWORD got = 0;
    if (recvmsg(as_socket(native_), &msg, &got, nullptr, nullptr) == SOCKET_ERROR) {
        const int code = ::WSAGetLastError();
        r.status = status_of(code);
        r.error = wsa_error(code);
        return r;
    }
    // WSARecvMsg can report a cut datagram by this flag while succeeding, so it is tested besides
    // the error code. Both ways end as Truncated with WSAEMSGSIZE.
    if ((msg.dwFlags & MSG_TRUNC) != 0) {
        r.status = ReceiveStatus::Truncated;
        r.error = wsa_error(WSAEMSGSIZE);
        return r;
    }
    auto source = from_sockaddr(from);
    if (!source) {
        r.error = std::make_error_code(std::errc::address_family_not_supported);
        return r;
    }
    r.status = ReceiveStatus::Ok;
    r.size = got;
    r.from = *source;
    // The system may put several messages in the control buffer; those of other kinds are passed
    // over. The data is copied out with memcpy rather than read through a cast pointer.
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            IN_PKTINFO info{};
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            PacketInfo p;
            // An IPv4 destination fills only the first 4 bytes of the array that holds 16 for
            // IPv6.
            std::memcpy(p.destination.data(), &info.ipi_addr, 4);
            p.interface_index = info.ipi_ifindex;
            r.info = p;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            IN6_PKTINFO info{};
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            PacketInfo p;
            std::memcpy(p.destination.data(), &info.ipi6_addr, 16);
            p.interface_index = info.ipi6_ifindex;
            r.info = p;
        }
    }
    return r;
}

std::error_code UdpSocket::send_to(std::span<const std::uint8_t> bytes, const IpEndpoint& to) const noexcept {
    (void)clear_left_message_size();
    sockaddr_storage storage;
    const int len = to_sockaddr(to, storage);
    // UDP sends on Windows do not wait for the peer; a full send buffer drops the datagram.
    if (win32::winsock_send_calls().send_to(as_socket(native_), reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<int>(bytes.size()), 0,
                                            reinterpret_cast<const sockaddr*>(&storage), len) == SOCKET_ERROR)
        return last_error();
    return ok();
}

// Sends with packet information attached, so that the interface is chosen for this one datagram
// without changing the socket's settings.
std::error_code UdpSocket::send_on_interface(std::span<const std::uint8_t> bytes, const IpEndpoint& to,
                                             std::uint32_t interface_index,
                                             std::span<const std::uint8_t> source) const noexcept {
    sockaddr_storage storage;
    const int len = to_sockaddr(to, storage);
    // Sized for the larger IPv6 structure and used for both families; each branch sets Control.len
    // to the part it fills. On 64-bit Windows that is 24 bytes for IPv4 and 40 for IPv6.
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))] = {};
    WSABUF data{static_cast<ULONG>(bytes.size()), const_cast<char*>(reinterpret_cast<const char*>(bytes.data()))};
    WSAMSG msg{};
    msg.name = reinterpret_cast<sockaddr*>(&storage);
    msg.namelen = len;
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control.buf = control;
    WSACMSGHDR* c = reinterpret_cast<WSACMSGHDR*>(control);
    if (family_ == IpFamily::V4) {
        msg.Control.len = WSA_CMSG_SPACE(sizeof(IN_PKTINFO));
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        // cmsg_len counts the header and the data without the padding after it, while Control.len
        // above includes the padding.
        c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
        IN_PKTINFO info{};
        info.ipi_ifindex = interface_index;
        if (source.size() >= 4) std::memcpy(&info.ipi_addr, source.data(), 4);
        std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    } else {
        msg.Control.len = WSA_CMSG_SPACE(sizeof(IN6_PKTINFO));
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = WSA_CMSG_LEN(sizeof(IN6_PKTINFO));
        IN6_PKTINFO info{};
        info.ipi6_ifindex = interface_index;
        std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    }
    DWORD sent = 0;
    if (::WSASendMsg(as_socket(native_), &msg, 0, &sent, nullptr, nullptr) == SOCKET_ERROR) return last_error();
    return ok();
}

// ---------------------------------------------------------------- batches

// UDP send segmentation offload (ws2ipdef.h of the Windows 10 2004 SDK; mingw-w64 lacks it).
#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2
#endif

namespace win32 {

// One table of send calls for the process, returned by reference, so a call replaced in it takes
// effect for every socket.
WinsockSendCalls& winsock_send_calls() noexcept {
    static WinsockSendCalls calls;
    return calls;
}

}  // namespace win32

namespace {

// Errors by which a socket refuses segmentation offload itself rather than one send.
bool refuses_segmentation(int code) { return code == WSAEINVAL || code == WSAENOPROTOOPT || code == WSAEOPNOTSUPP; }

// One failure does not stop the rest. Of three datagrams with the second refused, `calls` grows by
// 3 and `sent` by 2, and `error` keeps the last failure even though a later send worked.
void send_each(SOCKET s, std::span<const OutgoingDatagramView> datagrams, BatchSendResult& result) {
    for (const OutgoingDatagramView& d : datagrams) {
        sockaddr_storage storage;
        const int len = to_sockaddr(d.to, storage);
        ++result.calls;
        if (win32::winsock_send_calls().send_to(s, reinterpret_cast<const char*>(d.bytes.data()),
                                                static_cast<int>(d.bytes.size()), 0,
                                                reinterpret_cast<const sockaddr*>(&storage), len) == SOCKET_ERROR) {
            result.error = last_error();
        } else {
            ++result.sent;
        }
    }
}

// Size 0 turns the cutting off again.
bool set_message_size(SOCKET s, DWORD size) {
    return win32::winsock_send_calls().set_option(s, IPPROTO_UDP, UDP_SEND_MSG_SIZE,
                                                  reinterpret_cast<const char*>(&size), sizeof size) == 0;
}

// A run of datagrams to one peer as one send that the system cuts at the first one's size; the
// socket's message size is set for the send and cleared after it, so that no other send is
// cut. False (nothing sent) when the option or the send failed, with the error in `code`.
// `size_left` is set when the size could not be cleared (its error in `reset_code`): it then
// stays on the socket and cuts every later datagram larger than it.
bool send_segmented(SOCKET s, std::span<const OutgoingDatagramView> run, BatchSendResult& result, int& code,
                    bool& size_left, int& reset_code) {
    // `run` must not be empty. If the option is refused, nothing has changed on the socket, so
    // there is no size to clear.
    if (!set_message_size(s, static_cast<DWORD>(run.front().bytes.size()))) {
        code = ::WSAGetLastError();
        return false;
    }
    // Holds MAX_SEGMENTS entries, so a run must not be longer. The buffers are sent as one block
    // cut at equal steps, so every datagram but the last must be as long as the first: 1200, 1200
    // and 700 bytes come out as three.
    std::array<WSABUF, detail::MAX_SEGMENTS> buffers;
    for (std::size_t k = 0; k < run.size(); ++k)
        buffers[k] = WSABUF{static_cast<ULONG>(run[k].bytes.size()),
                            const_cast<char*>(reinterpret_cast<const char*>(run[k].bytes.data()))};
    sockaddr_storage storage;
    const int len = to_sockaddr(run.front().to, storage);
    DWORD sent = 0;
    ++result.calls;
    const bool ok = win32::winsock_send_calls().wsa_send_to(s, buffers.data(), static_cast<DWORD>(run.size()), &sent, 0,
                                                            reinterpret_cast<const sockaddr*>(&storage), len, nullptr,
                                                            nullptr) == 0;
    // Read before the size is cleared, since that call can overwrite the error. The clearing
    // itself is done whether or not the send worked.
    if (!ok) code = ::WSAGetLastError();
    if (!set_message_size(s, 0)) {
        size_left = true;
        reset_code = ::WSAGetLastError();
    }
    if (!ok) return false;
    result.sent += run.size();
    result.segmented += run.size();
    return true;
}

}  // namespace

bool UdpSocket::system_offers_segmentation() const noexcept {
    // Systems before Windows 10 2004 know no such option.
    DWORD size = 0;
    int len = sizeof size;
    // Only whether the option is known matters; the value read is dropped.
    return win32::winsock_send_calls().get_option(as_socket(native_), IPPROTO_UDP, UDP_SEND_MSG_SIZE,
                                                  reinterpret_cast<char*>(&size), &len) == 0;
}

// True when no size is left on the socket. Once a left size is cleared, refuse_segmentation takes
// the socket out of the SIZE_LEFT state. On failure the state stays, so the next send tries again.
bool UdpSocket::clear_left_message_size() const noexcept {
    if (segmentation_.load(std::memory_order_relaxed) != SEGMENTATION_SIZE_LEFT) return true;
    if (!set_message_size(as_socket(native_), 0)) return false;
    refuse_segmentation();
    return true;
}

BatchSendResult UdpSocket::send_batch(std::span<const OutgoingDatagramView> datagrams) const noexcept {
    BatchSendResult result;
    const SOCKET s = as_socket(native_);
    // A message size that a send left on the socket is cleared before anything else goes; were
    // it to stay, the datagrams are sent all the same (the ones no larger than it go whole).
    (void)clear_left_message_size();
    // Winsock has no call for several datagrams: without segmentation, one send each.
    if (batching_ != SendBatching::Offload || !segmentation_offered()) {
        send_each(s, datagrams, result);
        return result;
    }
    std::size_t i = 0;
    while (i < datagrams.size()) {
        // The state is read anew for each run, because an earlier run of this same batch may have
        // switched offload off. From then on every run is 1 and goes through send_each.
        const std::size_t run = segmentation_.load(std::memory_order_relaxed) == SEGMENTATION_OFFERED
                                    ? detail::segment_run_length(datagrams, i)
                                    : 1;
        if (run == 1) {
            (void)clear_left_message_size();
            // A single datagram gains nothing from offload, so the option is not set and cleared
            // for it.
            send_each(s, datagrams.subspan(i, 1), result);
            i += 1;
            continue;
        }
        int code = 0;
        bool size_left = false;
        int reset_code = 0;
        const bool sent = send_segmented(s, datagrams.subspan(i, run), result, code, size_left, reset_code);
        if (size_left) {
            // No more offload on this socket: the rest go one by one, once the size is cleared.
            segmentation_.store(SEGMENTATION_SIZE_LEFT, std::memory_order_relaxed);
            result.offload_switched_off = true;
            result.reset_error = wsa_error(reset_code);
            (void)clear_left_message_size();
        }
        if (!sent) {
            // Nothing of the run left: each of its datagrams is tried on its own.
            if (refuses_segmentation(code) && !size_left) refuse_segmentation();
            send_each(s, datagrams.subspan(i, run), result);
        }
        // The whole run is done with, whether it left as one send or one by one. A run of 3 at i =
        // 0 is followed by a look at i = 3.
        i += run;
    }
    return result;
}

// ---------------------------------------------------------------- waking and waiting

// A waker is a UDP socket on 127.0.0.1 that sends itself a byte: WSAPoll waits on sockets only.
SocketWaker::SocketWaker(SocketWaker&& other) noexcept
    : read_(std::exchange(other.read_, -1)), write_(std::exchange(other.write_, -1)) {}

SocketWaker& SocketWaker::operator=(SocketWaker&& other) noexcept {
    // Without this test, assigning a waker to itself would close its socket and then keep the
    // closed handle.
    if (this != &other) {
        if (read_ != -1) ::closesocket(as_socket(read_));
        read_ = std::exchange(other.read_, -1);
        write_ = std::exchange(other.write_, -1);
    }
    return *this;
}

SocketWaker::~SocketWaker() {
    // read_ and write_ are the same socket, so only one of them is closed; a moved-from waker
    // holds -1 and closes nothing.
    if (read_ != -1) ::closesocket(as_socket(std::exchange(read_, -1)));
}

sv::expected<SocketWaker, std::error_code> SocketWaker::open() {
    auto s = UdpSocket::open(IpFamily::V4);
    if (!s) return sv::unexpected(s.error());
    IpEndpoint loopback;
    loopback.address = {127, 0, 0, 1};
    if (auto e = s->bind(loopback)) return sv::unexpected(e);
    // The address is read back after bind because connect needs the port the socket really has.
    auto local = s->local_endpoint();
    if (!local) return sv::unexpected(local.error());
    sockaddr_storage storage;
    const int len = to_sockaddr(*local, storage);
    // Connected to itself, so that nothing from elsewhere reaches it.
    if (::connect(as_socket(s->native()), reinterpret_cast<const sockaddr*>(&storage), len) != 0)
        return sv::unexpected(last_error());
    // drain reads until nothing is left, and on a blocking socket its last recv would wait for the
    // next wake.
    if (auto e = s->set_non_blocking(true)) return sv::unexpected(e);
    SocketWaker w;
    // The handle passes from the UdpSocket to the waker, whose destructor closes it.
    w.read_ = s->release();
    w.write_ = w.read_;
    return w;
}

// Callable from another thread than the waiting one. Several wakes before a drain count as one,
// since all they do is keep the socket readable.
void SocketWaker::wake() const noexcept {
    const char byte = 1;
    ::send(as_socket(write_), &byte, 1, 0);
}

void SocketWaker::drain() const noexcept {
    char drain[64];
    // Each recv takes one datagram, so it loops until recv fails with WSAEWOULDBLOCK. Bytes left
    // behind would make the next wait_readable return at once.
    while (::recv(as_socket(read_), drain, sizeof drain, 0) > 0) {}
}

struct WaitAccess {
    static std::intptr_t read_end(const SocketWaker& w) { return w.read_; }
};

// Returns whether the waker was signalled; `ready` tells about the sockets. False therefore does
// not mean that nothing arrived.
bool wait_readable(const SocketWaker& waker, std::span<const UdpSocket* const> sockets, std::span<bool> ready,
                   std::chrono::milliseconds timeout) noexcept {
    WSAPOLLFD fds[8] = {};
    // Maps a poll slot back to the socket's place in `sockets`, which differ once an entry is
    // skipped. For {A, null, B}, B sits in slot 2 and index[2] is 2, so ready[2] is set.
    std::size_t index[8] = {};
    ULONG n = 0;
    fds[n].fd = as_socket(WaitAccess::read_end(waker));
    fds[n].events = POLLRDNORM;
    ++n;
    // Slot 0 is the waker's, which leaves seven for sockets; those beyond that are not polled.
    for (std::size_t i = 0; i < sockets.size() && n < 8; ++i) {
        if (sockets[i] == nullptr || !sockets[i]->valid()) continue;  // WSAPoll refuses invalid entries
        fds[n].fd = as_socket(sockets[i]->native());
        fds[n].events = POLLRDNORM;
        index[n] = i;
        ++n;
    }
    // A negative time-out would make WSAPoll wait for ever, so it becomes 0, a check without
    // waiting. The upper limit, about 12 days, fits an INT.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1 << 30);
    const int r = ::WSAPoll(fds, n, static_cast<INT>(ms));
    // Cleared before the early return, so that a time-out or an error leaves no flags from an
    // earlier call.
    std::fill(ready.begin(), ready.end(), false);
    if (r <= 0) return false;
    for (ULONG k = 1; k < n; ++k) {
        // An error counts as ready as well: the caller's next receive then fetches and clears it.
        // `ready` may be shorter than `sockets`; flags without a place are dropped.
        if (index[k] < ready.size() && (fds[k].revents & (POLLRDNORM | POLLERR)) != 0) ready[index[k]] = true;
    }
    return (fds[0].revents & POLLRDNORM) != 0;
}

std::vector<MulticastInterface> multicast_interfaces() {
    std::vector<MulticastInterface> out;
    ULONG size = 16 * 1024;
    std::vector<std::uint8_t> buffer;
    ULONG r = ERROR_BUFFER_OVERFLOW;
    // `r` starts as the overflow code to get into the loop. Each call that finds the buffer too
    // small writes the needed size to `size`; adapters may appear in between, hence up to four
    // tries.
    for (int attempt = 0; attempt < 4 && r == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        r = ::GetAdaptersAddresses(AF_UNSPEC,
                                   GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    // Any failure gives an empty list, so a caller cannot tell it from a machine without usable
    // interfaces.
    if (r != NO_ERROR) return out;
    // The list and all it points to lie inside `buffer`, which must stay unchanged during the
    // walk; what is kept is copied out.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || (a->Flags & IP_ADAPTER_NO_MULTICAST) != 0) continue;
        MulticastInterface nif;
        // IfIndex is 0 on an adapter without IPv4, and the IPv6 index stands in for it. An adapter
        // with neither is left out.
        nif.index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
        if (nif.index == 0) continue;
        nif.name = a->FriendlyName != nullptr ? win32::narrow(a->FriendlyName) : std::string();
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (sa == nullptr) continue;
            if (sa->sa_family == AF_INET) {
                MulticastInterface::Ipv4 v4;
                std::memcpy(v4.address.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
                v4.prefix_length = static_cast<std::uint8_t>(u->OnLinkPrefixLength);
                nif.ipv4.push_back(v4);
            } else if (sa->sa_family == AF_INET6) {
                const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
                MulticastInterface::Ipv6 v6;
                std::memcpy(v6.address.data(), &sin6->sin6_addr, 16);
                // Kept because a link-local address is ambiguous without it: the same fe80::
                // address may exist on several interfaces.
                v6.scope_id = sin6->sin6_scope_id;
                v6.prefix_length = static_cast<std::uint8_t>(u->OnLinkPrefixLength);
                nif.ipv6.push_back(v6);
            }
        }
        // An adapter is listed even when no address was found for it, so both address lists may be
        // empty.
        out.push_back(std::move(nif));
    }
    return out;
}

std::string socket_error_text(const std::error_code& error) {
    return win32::system_message(static_cast<DWORD>(error.value()));
}

bool address_in_use(const std::error_code& error) noexcept {
    // The category is compared too, since the same number means something else in another one. A
    // generic address_in_use error does not match.
    return error.category() == std::system_category() && error.value() == WSAEADDRINUSE;
}

bool address_not_allowed(const std::error_code& error) noexcept {
    // Windows gives WSAEACCES on bind when the port is reserved or another socket holds it
    // exclusively, so it is a different case from address_in_use.
    return error.category() == std::system_category() && error.value() == WSAEACCES;
}

}  // namespace sv::platform
