// Linux has the facility: Berkeley sockets as they are.
#include "sv-platform/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "sockaddr_convert.hpp"

namespace sv::platform {
namespace {

// Wraps Linux UDP sockets, a pipe that wakes a waiting thread, and the list of multicast-capable
// interfaces. Socket calls report failure as an error code taken from errno, so last_error has to
// run before another system call can overwrite it. Both receive methods share receive_message,
// while send_batch chooses between one call per datagram, sendmmsg, and kernel segmentation that
// falls back to sendmmsg when refused. A thread blocks in wait_readable on the waker's pipe and up
// to seven sockets; SocketWaker::wake ends that wait, and drain must empty the pipe before the
// next one can block again.
std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code ok() { return {}; }

using detail::from_sockaddr;
using detail::to_sockaddr;

// Sets an option whose value is an int. The bool setters below pass their flag through it, which
// converts to 0 or 1.
std::error_code set_int(std::intptr_t fd, int level, int option, int value) {
    if (::setsockopt(static_cast<int>(fd), level, option, &value, sizeof value) != 0) return last_error();
    return ok();
}

// Reads one datagram and sorts the outcome into a status. The address and size are filled in only
// for a datagram that arrived whole from a family from_sockaddr accepts. Packet info additionally
// needs enable_packet_info to have been called, since otherwise the kernel attaches no such
// control message and info stays as constructed.
UdpReceived receive_message(std::intptr_t fd, std::span<std::uint8_t> buffer, bool with_info) {
    UdpReceived r;
    sockaddr_storage from{};
    alignas(cmsghdr) std::uint8_t control[256];
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (with_info) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    const ssize_t n = ::recvmsg(static_cast<int>(fd), &msg, 0);
    if (n < 0) {
        // The errno value is kept first, because both the error and the status are derived from
        // it. An interrupted wait counts as TimedOut, like an expired SO_RCVTIMEO or an empty
        // non-blocking socket, so a caller can simply try again.
        const int err = errno;
        r.error = {err, std::system_category()};
        r.status = (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) ? ReceiveStatus::TimedOut
                   : err == ECONNREFUSED                                 ? ReceiveStatus::Reset
                                                                         : ReceiveStatus::Failed;
        return r;
    }
    // recvmsg cuts a datagram that is larger than the buffer and still reports success; this flag
    // is the only sign of it. The cut data is reported as an error and the rest of that datagram
    // is gone.
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
        r.status = ReceiveStatus::Truncated;
        r.error = std::make_error_code(std::errc::message_size);
        return r;
    }
    auto source = from_sockaddr(from);
    if (!source) {
        r.status = ReceiveStatus::Failed;
        r.error = std::make_error_code(std::errc::address_family_not_supported);
        return r;
    }
    r.status = ReceiveStatus::Ok;
    // A count of zero is an empty datagram here, not the end of a stream, and is reported as Ok.
    r.size = static_cast<std::size_t>(n);
    r.from = *source;
    if (!with_info) return r;
    // The kernel may attach several control messages, so the list is walked and only the two
    // packet info kinds are read. The payload is copied out with memcpy because CMSG_DATA does not
    // promise alignment for the structure.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            PacketInfo p;
            // ipi_addr is the destination in the packet's header, so for a multicast packet it is
            // the group. Only the first 4 bytes of destination are written for IPv4, against 16
            // for IPv6.
            std::memcpy(p.destination.data(), &info.ipi_addr, 4);
            p.interface_index = static_cast<std::uint32_t>(info.ipi_ifindex);
            r.info = p;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            PacketInfo p;
            std::memcpy(p.destination.data(), &info.ipi6_addr, 16);
            p.interface_index = info.ipi6_ifindex;
            r.info = p;
        }
    }
    return r;
}

}  // namespace

// Creates an unbound socket that is closed on exec. Setting SORVALA_SIM_NO_IPV6 to exactly "1"
// makes a V6 request fail with the error a system without IPv6 gives; V4 requests never look at
// the variable.
sv::expected<UdpSocket, std::error_code> UdpSocket::open(IpFamily family) {
    if (family == IpFamily::V6) {
        if (const char* off = std::getenv("SORVALA_SIM_NO_IPV6"); off != nullptr && std::string_view(off) == "1")
            return sv::unexpected(std::error_code(EAFNOSUPPORT, std::system_category()));
    }
    const int fd = ::socket(family == IpFamily::V6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return sv::unexpected(last_error());
    UdpSocket s;
    s.native_ = fd;
    s.family_ = family;
    return s;
}

bool UdpSocket::valid() const noexcept { return native_ >= 0; }

// The descriptor is replaced by -1 as it is closed, so a second call does nothing. Closing the old
// number twice could hit an unrelated file that has since been given the same descriptor.
void UdpSocket::close() noexcept {
    if (native_ >= 0) ::close(static_cast<int>(std::exchange(native_, -1)));
}

// Options that the kernel takes only before binding, such as set_v6_only, must be set before this
// call. With port 0 the kernel picks a free port, which local_endpoint then tells.
std::error_code UdpSocket::bind(const IpEndpoint& local) const noexcept {
    sockaddr_storage storage;
    const socklen_t len = to_sockaddr(local, storage);
    if (::bind(static_cast<int>(native_), reinterpret_cast<const sockaddr*>(&storage), len) != 0) return last_error();
    return ok();
}

sv::expected<IpEndpoint, std::error_code> UdpSocket::local_endpoint() const {
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    if (::getsockname(static_cast<int>(native_), reinterpret_cast<sockaddr*>(&storage), &len) != 0)
        return sv::unexpected(last_error());
    auto e = from_sockaddr(storage);
    if (!e) return sv::unexpected(std::make_error_code(std::errc::address_family_not_supported));
    return *e;
}

// Success does not mean the full size was granted: Linux silently caps the request at its
// system-wide limit and doubles the value for its own bookkeeping.
std::error_code UdpSocket::set_receive_buffer(int bytes) const noexcept {
    if (::setsockopt(static_cast<int>(native_), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return last_error();
    return ok();
}

std::error_code UdpSocket::set_receive_timeout(std::chrono::milliseconds timeout) const noexcept {
    // A zero timeval means "wait forever" to SO_RCVTIMEO, so zero and negative timeouts become 1
    // ms. For example, 1500 ms gives 1 second and 500000 microseconds.
    const auto ms = std::max<std::chrono::milliseconds::rep>(timeout.count(), 1);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (::setsockopt(static_cast<int>(native_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return last_error();
    return ok();
}

std::error_code UdpSocket::set_non_blocking(bool on) const noexcept {
    const int fd = static_cast<int>(native_);
    // The present flags are read first so that only O_NONBLOCK changes and the other status flags
    // survive.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return last_error();
    if (::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) return last_error();
    return ok();
}

std::error_code UdpSocket::set_v6_only(bool on) const noexcept {
    return set_int(native_, IPPROTO_IPV6, IPV6_V6ONLY, on);
}

// Both options must be set before bind to affect it. On Linux, SO_REUSEPORT lets several sockets
// bind the same address and port only if each of them set it. If the first option fails, the
// second is left untouched.
std::error_code UdpSocket::set_reuse_address(bool on) const noexcept {
    if (auto e = set_int(native_, SOL_SOCKET, SO_REUSEADDR, on)) return e;
    return set_int(native_, SOL_SOCKET, SO_REUSEPORT, on);
}

// Asks the kernel to attach the destination address and interface to each received datagram, for
// receive_with_info. For IPv6 the option that turns this on is IPV6_RECVPKTINFO, while the
// messages that arrive carry the type IPV6_PKTINFO.
std::error_code UdpSocket::enable_packet_info() const noexcept {
    if (family_ == IpFamily::V4) return set_int(native_, IPPROTO_IP, IP_PKTINFO, 1);
    return set_int(native_, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
}

std::error_code UdpSocket::set_multicast_loop(bool on) const noexcept {
    if (family_ == IpFamily::V4) return set_int(native_, IPPROTO_IP, IP_MULTICAST_LOOP, on);
    return set_int(native_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on);
}

// The two limits are separate options set one after the other, so when the second fails the
// multicast limit has already changed.
std::error_code UdpSocket::set_hop_limits(int multicast, int unicast) const noexcept {
    if (family_ == IpFamily::V4) {
        if (auto e = set_int(native_, IPPROTO_IP, IP_MULTICAST_TTL, multicast)) return e;
        return set_int(native_, IPPROTO_IP, IP_TTL, unicast);
    }
    if (auto e = set_int(native_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, multicast)) return e;
    return set_int(native_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, unicast);
}

// The group is given as raw address bytes in network order, at least 4 for IPv4 or 16 for IPv6;
// further bytes are ignored. An interface index of 0 leaves the choice of interface to the kernel.
std::error_code UdpSocket::join_multicast_group(std::span<const std::uint8_t> group,
                                                std::uint32_t interface_index) const noexcept {
    int r = 0;
    if (family_ == IpFamily::V4) {
        if (group.size() < 4) return std::make_error_code(std::errc::invalid_argument);
        ip_mreqn mreq{};
        std::memcpy(&mreq.imr_multiaddr, group.data(), 4);
        mreq.imr_ifindex = static_cast<int>(interface_index);
        r = ::setsockopt(static_cast<int>(native_), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
    } else {
        if (group.size() < 16) return std::make_error_code(std::errc::invalid_argument);
        ipv6_mreq mreq{};
        std::memcpy(&mreq.ipv6mr_multiaddr, group.data(), 16);
        mreq.ipv6mr_interface = interface_index;
        r = ::setsockopt(static_cast<int>(native_), IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq);
    }
    // EADDRINUSE means this socket is already a member of the group on that interface, so joining
    // twice counts as success.
    if (r != 0 && errno != EADDRINUSE) return last_error();
    return ok();
}

UdpReceived UdpSocket::receive(std::span<std::uint8_t> buffer) const noexcept {
    return receive_message(native_, buffer, false);
}

UdpReceived UdpSocket::receive_with_info(std::span<std::uint8_t> buffer) const noexcept {
    return receive_message(native_, buffer, true);
}

// MSG_DONTWAIT keeps the call from blocking even on a blocking socket: a full send buffer comes
// back as an error and the datagram is not sent.
std::error_code UdpSocket::send_to(std::span<const std::uint8_t> bytes, const IpEndpoint& to) const noexcept {
    sockaddr_storage storage;
    const socklen_t len = to_sockaddr(to, storage);
    if (::sendto(static_cast<int>(native_), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&storage), len) < 0)
        return last_error();
    return ok();
}

// Sends one datagram out of a chosen interface by attaching packet info to it, so the socket's own
// settings stay as they are for other sends.
std::error_code UdpSocket::send_on_interface(std::span<const std::uint8_t> bytes, const IpEndpoint& to,
                                             std::uint32_t interface_index,
                                             std::span<const std::uint8_t> source) const noexcept {
    sockaddr_storage storage;
    const socklen_t len = to_sockaddr(to, storage);
    // iovec has no const form, hence the cast; sendmsg only reads the bytes.
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_name = &storage;
    msg.msg_namelen = len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Sized for the larger IPv6 structure so that one buffer serves both families. It is zeroed
    // because CMSG_SPACE includes padding that is never written otherwise.
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msg.msg_control = control;
    cmsghdr* c = nullptr;
    if (family_ == IpFamily::V4) {
        // The length must be set before CMSG_FIRSTHDR, which returns null when the control area is
        // too small for a header. CMSG_SPACE counts trailing padding and CMSG_LEN does not: on a
        // 64-bit system the 12-byte in_pktinfo gives 32 and 28.
        msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = static_cast<int>(interface_index);
        // ipi_spec_dst sets the source address of the outgoing packet. With fewer than 4 bytes
        // given it stays zero and the kernel chooses the source.
        if (source.size() >= 4) std::memcpy(&info.ipi_spec_dst, source.data(), 4);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else {
        msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
        c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        info.ipi6_ifindex = interface_index;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    if (::sendmsg(static_cast<int>(native_), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return last_error();
    return ok();
}

// ---------------------------------------------------------------- batches

namespace {

constexpr int SEND_FLAGS = MSG_DONTWAIT | MSG_NOSIGNAL;
// Datagrams per sendmmsg call (its arrays live on the stack).
constexpr std::size_t MESSAGES_PER_CALL = 64;

// Errors by which the kernel refuses segmentation offload itself rather than one send: no
// checksum offload on the route's device (EIO), a segment too large for the route's MTU or
// an option it does not take (EINVAL), no such option at all (ENOPROTOOPT, EOPNOTSUPP).
bool refuses_segmentation(int err) { return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP; }

// Each datagram with one sendmmsg call per MESSAGES_PER_CALL; one that fails is dropped and the
// rest go on.
void send_messages(int fd, std::span<const OutgoingDatagramView> datagrams, BatchSendResult& result) {
    std::array<mmsghdr, MESSAGES_PER_CALL> messages;
    std::array<iovec, MESSAGES_PER_CALL> iovs;
    std::array<sockaddr_storage, MESSAGES_PER_CALL> addresses;
    std::size_t i = 0;
    while (i < datagrams.size()) {
        // 150 datagrams go out as calls of 64, 64 and 22 when nothing fails. Each pass moves i on
        // by at least one, failed or not, so the loop ends.
        const std::size_t n = std::min(MESSAGES_PER_CALL, datagrams.size() - i);
        for (std::size_t k = 0; k < n; ++k) {
            const OutgoingDatagramView& d = datagrams[i + k];
            iovs[k] = iovec{const_cast<std::uint8_t*>(d.bytes.data()), d.bytes.size()};
            msghdr& m = messages[k].msg_hdr;
            m = msghdr{};
            m.msg_name = &addresses[k];
            // The message holds pointers into iovs and addresses, so both arrays must stay
            // unchanged until sendmmsg has returned.
            m.msg_namelen = static_cast<socklen_t>(to_sockaddr(d.to, addresses[k]));
            m.msg_iov = &iovs[k];
            m.msg_iovlen = 1;
            messages[k].msg_len = 0;
        }
        const int r = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(n), SEND_FLAGS);
        ++result.calls;
        if (r < 0) {
            // The first one failed: it is dropped.
            result.error = last_error();
            i += 1;
            continue;
        }
        // sendmmsg reports an error only when the first message fails; otherwise it returns how
        // many went out. With n at 64 and 10 taken, sent grows by 10 and i by 11, which skips the
        // failed one. result.error is not touched in this case.
        const auto taken = static_cast<std::size_t>(r);
        result.sent += taken;
        i += taken;
        // The one after those taken failed (the call does not say why): it is dropped.
        if (taken < n) i += 1;
    }
}

void send_each(int fd, std::span<const OutgoingDatagramView> datagrams, BatchSendResult& result) {
    for (const OutgoingDatagramView& d : datagrams) {
        sockaddr_storage storage;
        const socklen_t len = to_sockaddr(d.to, storage);
        ++result.calls;
        if (::sendto(fd, d.bytes.data(), d.bytes.size(), SEND_FLAGS, reinterpret_cast<const sockaddr*>(&storage), len) <
            0) {
            result.error = last_error();
        } else {
            ++result.sent;
        }
    }
}

// A run of datagrams to one peer as one send that the kernel cuts at the first one's size.
// False (nothing sent) when the send failed, with the error in `err`.
bool send_segmented(int fd, std::span<const OutgoingDatagramView> run, BatchSendResult& result, int& err) {
    // The run must hold between 1 and MAX_SEGMENTS datagrams, because the array is filled without
    // a check. Only the first one's address is used, and all but the last must share its size for
    // the kernel's cuts to fall between datagrams: 1200, 1200 and 500 bytes go down as 2900 and
    // are cut after each 1200.
    std::array<iovec, detail::MAX_SEGMENTS> iovs;
    for (std::size_t k = 0; k < run.size(); ++k)
        iovs[k] = iovec{const_cast<std::uint8_t*>(run[k].bytes.data()), run[k].bytes.size()};
    sockaddr_storage storage;
    msghdr m{};
    m.msg_name = &storage;
    m.msg_namelen = static_cast<socklen_t>(to_sockaddr(run.front().to, storage));
    m.msg_iov = iovs.data();
    m.msg_iovlen = run.size();
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // UDP_SEGMENT takes a 16-bit value, so the type must match the size given in cmsg_len.
    const auto segment = static_cast<std::uint16_t>(run.front().bytes.size());
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    ++result.calls;
    if (::sendmsg(fd, &m, SEND_FLAGS) < 0) {
        err = errno;
        return false;
    }
    // One call carried the whole run, so calls rose by one while sent and segmented rise by the
    // number of datagrams.
    result.sent += run.size();
    result.segmented += run.size();
    return true;
}

}  // namespace

// UDP_SEGMENT travels with each send: nothing is left on the socket to clear.
bool UdpSocket::clear_left_message_size() const noexcept { return true; }

bool UdpSocket::system_offers_segmentation() const noexcept {
    // A kernel without UDP_SEGMENT (before 4.18) would ignore the control message and send one
    // large datagram, so the option must be known before it is used.
    int size = 0;
    // Only whether the option can be read matters; the value returned in size is ignored.
    socklen_t len = sizeof size;
    return ::getsockopt(static_cast<int>(native_), SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

// Datagrams are handed over in order, as alternating segmented runs and stretches of single ones.
// Failed datagrams do not end the batch; the result gathers the counts and the last recorded
// error.
BatchSendResult UdpSocket::send_batch(std::span<const OutgoingDatagramView> datagrams) const noexcept {
    BatchSendResult result;
    const int fd = static_cast<int>(native_);
    if (batching_ == SendBatching::PerDatagram) {
        send_each(fd, datagrams, result);
        return result;
    }
    const bool segmenting = batching_ == SendBatching::Offload && segmentation_offered();
    std::size_t i = 0;
    while (i < datagrams.size()) {
        // The state is loaded again on each pass because a refusal earlier in this batch may have
        // changed it, and further segmented attempts would then be wasted.
        if (segmenting && segmentation_.load(std::memory_order_relaxed) == SEGMENTATION_OFFERED) {
            const std::size_t run = detail::segment_run_length(datagrams, i);
            if (run > 1) {
                int err = 0;
                if (!send_segmented(fd, datagrams.subspan(i, run), result, err)) {
                    // Nothing of the run left: each of its datagrams is tried on its own.
                    if (refuses_segmentation(err)) refuse_segmentation();
                    // The failed attempt added nothing to sent, so sending the run again counts no
                    // datagram twice; only calls includes the extra attempt. Errors that do not
                    // refuse segmentation itself also come here, but leave it on for later runs.
                    send_messages(fd, datagrams.subspan(i, run), result);
                }
                i += run;
                continue;
            }
        }
        // The datagrams up to where the next run starts, in one multi-datagram call.
        std::size_t j = i + 1;
        // The search starts after i, which is sent in this call in any case. With run lengths of
        // 1, 1 and 3 at indices 0, 1 and 2, j stops at 2: the first two go out together and the
        // next pass takes the three as a run.
        if (segmenting) {
            while (j < datagrams.size() && detail::segment_run_length(datagrams, j) == 1) ++j;
        } else {
            j = datagrams.size();
        }
        send_messages(fd, datagrams.subspan(i, j - i), result);
        i = j;
    }
    return result;
}

// ---------------------------------------------------------------- waking and waiting

SocketWaker::SocketWaker(SocketWaker&& other) noexcept
    : read_(std::exchange(other.read_, -1)), write_(std::exchange(other.write_, -1)) {}

// The descriptors already held are closed before the other's are taken over, or they would leak.
// Assigning an object to itself leaves its pipe open.
SocketWaker& SocketWaker::operator=(SocketWaker&& other) noexcept {
    if (this != &other) {
        this->~SocketWaker();
        read_ = std::exchange(other.read_, -1);
        write_ = std::exchange(other.write_, -1);
    }
    return *this;
}

SocketWaker::~SocketWaker() {
    if (read_ >= 0) ::close(static_cast<int>(std::exchange(read_, -1)));
    if (write_ >= 0) ::close(static_cast<int>(std::exchange(write_, -1)));
}

sv::expected<SocketWaker, std::error_code> SocketWaker::open() {
    int fds[2];
    // Both ends are non-blocking for a reason: wake must not stall on a full pipe, and drain
    // relies on read failing once the pipe is empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return sv::unexpected(last_error());
    SocketWaker w;
    w.read_ = fds[0];
    w.write_ = fds[1];
    return w;
}

// The byte stays in the pipe until drain, so a wake that comes before the wait begins is not lost,
// and several wakes end up as one.
void SocketWaker::wake() const noexcept {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(static_cast<int>(write_), &byte, 1);  // a full pipe wakes already
}

void SocketWaker::drain() const noexcept {
    char drain[64];
    while (::read(static_cast<int>(read_), drain, sizeof drain) > 0) {}
}

struct WaitAccess {
    static std::intptr_t read_end(const SocketWaker& w) { return w.read_; }
};

// Waits until the waker or a socket is readable or the timeout passes. It returns true only for
// the waker and reports the sockets through ready. The pipe is not emptied here, so without a
// drain the next call returns at once.
bool wait_readable(const SocketWaker& waker, std::span<const UdpSocket* const> sockets, std::span<bool> ready,
                   std::chrono::milliseconds timeout) noexcept {
    pollfd fds[8];
    // Slot 0 belongs to the waker, which leaves 7 of the 8 for sockets. Those beyond the seventh
    // are not watched and their ready entry becomes false.
    const std::size_t n = std::min<std::size_t>(sockets.size(), 7);
    fds[0] = {static_cast<int>(WaitAccess::read_end(waker)), POLLIN, 0};
    for (std::size_t i = 0; i < n; ++i) {
        const bool usable = sockets[i] != nullptr && sockets[i]->valid();
        fds[i + 1] = {usable ? static_cast<int>(sockets[i]->native()) : -1, POLLIN, 0};  // poll skips -1
    }
    // A negative timeout would make poll wait forever, so it becomes 0, an immediate check. The
    // upper bound of 2^30 ms, about 12 days, keeps the value within an int.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1 << 30);
    const int r = ::poll(fds, n + 1, static_cast<int>(ms));
    // Every entry is written, so no result of an earlier wait remains. After a timeout or a failed
    // poll, r is not positive and all become false.
    for (std::size_t i = 0; i < ready.size(); ++i) ready[i] = r > 0 && i < n && (fds[i + 1].revents & POLLIN) != 0;
    return r > 0 && (fds[0].revents & POLLIN) != 0;
}

namespace {

// The prefix length an address's netmask gives; none without a netmask of its family.
std::optional<std::uint8_t> prefix_of(const ifaddrs& ifa) {
    // The caller has already skipped entries whose ifa_addr is null, which this line relies on.
    if (ifa.ifa_netmask == nullptr || ifa.ifa_netmask->sa_family != ifa.ifa_addr->sa_family) return std::nullopt;
    const bool v4 = ifa.ifa_addr->sa_family == AF_INET;
    const auto* mask =
        v4 ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask)->sin_addr)
           : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(ifa.ifa_netmask)->sin6_addr);
    int bits = 0;
    for (std::size_t i = 0; i < (v4 ? 4u : 16u); ++i) bits += std::popcount(mask[i]);
    return static_cast<std::uint8_t>(bits);
}

}  // namespace

// getifaddrs lists one entry per address, so entries are gathered by interface index into one
// MulticastInterface each. If the list cannot be read the result is empty, just as when no
// interface qualifies.
std::vector<MulticastInterface> multicast_interfaces() {
    std::vector<MulticastInterface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
        if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_MULTICAST) == 0) continue;
        const unsigned index = ::if_nametoindex(ifa->ifa_name);
        // if_nametoindex returns 0 when the name no longer exists, as when an interface goes away
        // after the list was taken.
        if (index == 0) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const MulticastInterface& n) { return n.index == index; });
        // The interface is added before its address family is looked at, so one with neither IPv4
        // nor IPv6 addresses still appears, with both lists empty.
        if (it == out.end()) {
            MulticastInterface nif;
            nif.index = index;
            nif.name = ifa->ifa_name;
            out.push_back(std::move(nif));
            // push_back may move the elements and invalidate iterators, so the position is taken
            // afresh.
            it = out.end() - 1;
        }
        if (ifa->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
            MulticastInterface::Ipv4 a;
            std::memcpy(a.address.data(), &sin->sin_addr, 4);
            a.prefix_length = prefix_of(*ifa);
            it->ipv4.push_back(a);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
            MulticastInterface::Ipv6 a;
            std::memcpy(a.address.data(), &sin6->sin6_addr, 16);
            // The scope ties a link-local address to its interface; the same link-local address
            // may exist on several.
            a.scope_id = sin6->sin6_scope_id;
            a.prefix_length = prefix_of(*ifa);
            it->ipv6.push_back(a);
        }
    }
    ::freeifaddrs(list);
    return out;
}

std::string socket_error_text(const std::error_code& error) { return std::strerror(error.value()); }

// The category must match as well as the number. Errors from last_error do, while one built with
// std::make_error_code from std::errc belongs to the generic category and gives false.
bool address_in_use(const std::error_code& error) noexcept {
    return error.category() == std::system_category() && error.value() == EADDRINUSE;
}

// bind fails with EACCES when, for instance, the port is privileged and the process lacks the
// right to use it.
bool address_not_allowed(const std::error_code& error) noexcept {
    return error.category() == std::system_category() && error.value() == EACCES;
}

}  // namespace sv::platform
