// The Windows side's UDP send segmentation offload over recording stand-ins for its Winsock
// calls (Wine offers no UDP_SEND_MSG_SIZE): the stand-ins behave as Windows does, the message
// size staying on the socket until it is cleared and every send cutting its bytes at that
// size, and put the datagrams on loopback for real, where a receiver reads what arrives.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "sv-platform/udp.hpp"
#include "udp_send_calls.hpp"

namespace sv::platform {
namespace {

using namespace std::chrono_literals;

#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2
#endif

// What the stand-ins saw, and what they are to refuse.
struct Record {
    std::map<SOCKET, DWORD> message_size;  // as the system keeps it per socket
    std::vector<std::string> options;      // "set N" / "set N refused"
    int refuse_resets = 0;                 // clears of the size (0) to refuse
    int segmented_sends = 0;
};
Record* record = nullptr;

// A send as the system makes it with the socket's message size: the bytes cut at it.
int send_cut(SOCKET s, const char* bytes, int length, const sockaddr* to, int to_length) {
    const DWORD size = record->message_size[s];
    const int piece = size == 0 ? std::max(length, 1) : static_cast<int>(size);
    for (int at = 0; at < length || (length == 0 && at == 0); at += piece) {
        const int n = std::min(piece, length - at);
        if (::sendto(s, bytes + at, n, 0, to, to_length) == SOCKET_ERROR) return SOCKET_ERROR;
        if (length == 0) break;
    }
    return length;
}

int WSAAPI stand_in_sendto(SOCKET s, const char* bytes, int length, int, const sockaddr* to, int to_length) {
    return send_cut(s, bytes, length, to, to_length);
}

int WSAAPI stand_in_wsa_send_to(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD, const sockaddr* to,
                                int to_length, LPWSAOVERLAPPED, LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
    std::string whole;
    for (DWORD i = 0; i < count; ++i) whole.append(buffers[i].buf, buffers[i].len);
    ++record->segmented_sends;
    if (send_cut(s, whole.data(), static_cast<int>(whole.size()), to, to_length) == SOCKET_ERROR) return SOCKET_ERROR;
    *sent = static_cast<DWORD>(whole.size());
    return 0;
}

int WSAAPI stand_in_setsockopt(SOCKET s, int level, int option, const char* value, int length) {
    if (level != IPPROTO_UDP || option != UDP_SEND_MSG_SIZE) return ::setsockopt(s, level, option, value, length);
    DWORD size = 0;
    std::memcpy(&size, value, sizeof size);
    if (size == 0 && record->refuse_resets > 0) {
        --record->refuse_resets;
        record->options.push_back("set 0 refused");
        ::WSASetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }
    record->options.push_back("set " + std::to_string(size));
    record->message_size[s] = size;
    return 0;
}

int WSAAPI stand_in_getsockopt(SOCKET s, int level, int option, char* value, int* length) {
    if (level != IPPROTO_UDP || option != UDP_SEND_MSG_SIZE) return ::getsockopt(s, level, option, value, length);
    const DWORD size = record->message_size[s];
    std::memcpy(value, &size, sizeof size);
    *length = sizeof size;
    return 0;
}

// The stand-ins for the time of one test.
class StandIns {
public:
    StandIns() : saved_(win32::winsock_send_calls()) {
        record = &record_;
        auto& calls = win32::winsock_send_calls();
        calls.send_to = &stand_in_sendto;
        calls.wsa_send_to = &stand_in_wsa_send_to;
        calls.set_option = &stand_in_setsockopt;
        calls.get_option = &stand_in_getsockopt;
    }
    ~StandIns() {
        win32::winsock_send_calls() = saved_;
        record = nullptr;
    }
    Record& operator*() { return record_; }
    Record* operator->() { return &record_; }

private:
    win32::WinsockSendCalls saved_;
    Record record_;
};

IpEndpoint loopback(std::uint16_t port) {
    IpEndpoint e;
    e.family = IpFamily::V4;
    e.address[0] = 127;
    e.address[3] = 1;
    e.port = port;
    return e;
}

UdpSocket bound_socket() {
    auto s = UdpSocket::open(IpFamily::V4);
    EXPECT_TRUE(s) << s.error().message();
    EXPECT_FALSE(s->bind(loopback(0)));
    return std::move(*s);
}

// A datagram of `size` bytes, every byte telling which one it is.
std::vector<std::uint8_t> datagram(std::uint8_t tag, std::size_t size) { return std::vector<std::uint8_t>(size, tag); }

// What arrives within the deadline, datagram by datagram, until `count` came or nothing more does.
std::vector<std::vector<std::uint8_t>> receive(const UdpSocket& receiver, std::size_t count) {
    std::vector<std::vector<std::uint8_t>> got;
    std::vector<std::uint8_t> buffer(4096);
    (void)receiver.set_receive_timeout(500ms);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < count + 4 && std::chrono::steady_clock::now() < deadline) {
        const UdpReceived r = receiver.receive(buffer);
        if (r.status == ReceiveStatus::TimedOut && got.size() >= count) break;
        if (r.status != ReceiveStatus::Ok) continue;
        got.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.size));
    }
    return got;
}

TEST(Win32UdpOffload, ARunGoesInOneSegmentedSendAndTheSizeIsClearedAfterIt) {
    StandIns stand_ins;
    const UdpSocket receiver = bound_socket();
    const UdpSocket sender = bound_socket();
    const IpEndpoint to = loopback(receiver.local_endpoint()->port);
    ASSERT_TRUE(sender.segmentation_offered());
    std::vector<std::vector<std::uint8_t>> bytes;
    for (std::uint8_t i = 0; i < 4; ++i) bytes.push_back(datagram(i, 1000));
    std::vector<OutgoingDatagramView> views;
    for (const auto& b : bytes) views.push_back({b, to});
    const BatchSendResult result = sender.send_batch(views);
    EXPECT_EQ(result.sent, 4u);
    EXPECT_EQ(result.segmented, 4u);
    EXPECT_FALSE(result.offload_switched_off);
    EXPECT_EQ(stand_ins->segmented_sends, 1);
    EXPECT_EQ(stand_ins->options, (std::vector<std::string>{"set 1000", "set 0"}));
    EXPECT_EQ(receive(receiver, 4), bytes);
}

// A reset the system refuses once would leave the size on the socket, and every later larger
// datagram would arrive cut (and fail authentication at the client). The offload goes off for
// the socket, the size is cleared again before the next sends, and every datagram arrives whole.
TEST(Win32UdpOffload, ARefusedResetSwitchesTheOffloadOffAndEveryLaterDatagramArrivesWhole) {
    StandIns stand_ins;
    stand_ins->refuse_resets = 1;
    const UdpSocket receiver = bound_socket();
    const UdpSocket sender = bound_socket();
    const IpEndpoint to = loopback(receiver.local_endpoint()->port);
    ASSERT_TRUE(sender.segmentation_offered());

    std::vector<std::vector<std::uint8_t>> first;
    for (std::uint8_t i = 0; i < 3; ++i) first.push_back(datagram(i, 600));
    std::vector<OutgoingDatagramView> views;
    for (const auto& b : first) views.push_back({b, to});
    const BatchSendResult switched = sender.send_batch(views);
    EXPECT_EQ(switched.sent, 3u);
    EXPECT_TRUE(switched.offload_switched_off);
    EXPECT_EQ(switched.reset_error.value(), WSAENOBUFS);
    EXPECT_FALSE(sender.segmentation_offered());

    // Larger datagrams after it, alone and in a batch that holds no run, then a run of them.
    const auto alone = datagram(20, 1100);
    EXPECT_FALSE(sender.send_to(alone, to));
    std::vector<std::vector<std::uint8_t>> later{datagram(10, 700), datagram(11, 1200), datagram(12, 1300)};
    for (std::uint8_t i = 13; i < 16; ++i) later.push_back(datagram(i, 1000));
    views.clear();
    for (const auto& b : later) views.push_back({b, to});
    const BatchSendResult after = sender.send_batch(views);
    EXPECT_EQ(after.sent, later.size());
    EXPECT_EQ(after.segmented, 0u);
    EXPECT_FALSE(after.offload_switched_off);  // told once
    EXPECT_EQ(stand_ins->segmented_sends, 1);
    EXPECT_EQ(stand_ins->message_size[static_cast<SOCKET>(sender.native())], 0u);
    EXPECT_EQ(stand_ins->options, (std::vector<std::string>{"set 600", "set 0 refused", "set 0"}));

    std::vector<std::vector<std::uint8_t>> expected = first;
    expected.push_back(alone);
    expected.insert(expected.end(), later.begin(), later.end());
    EXPECT_EQ(receive(receiver, expected.size()), expected);
}

// Where the size cannot be cleared at once either, each later send asks again until it can.
TEST(Win32UdpOffload, TheSizeIsAskedClearedAgainUntilTheSystemTakesIt) {
    StandIns stand_ins;
    stand_ins->refuse_resets = 3;
    const UdpSocket receiver = bound_socket();
    const UdpSocket sender = bound_socket();
    const IpEndpoint to = loopback(receiver.local_endpoint()->port);
    const auto a = datagram(1, 500), b = datagram(2, 500), c = datagram(3, 900), d = datagram(4, 900);
    std::vector<OutgoingDatagramView> views{{a, to}, {b, to}};
    EXPECT_TRUE(sender.send_batch(views).offload_switched_off);
    // The send right after the switch asked once more (refused); this one asks again (refused
    // a third time), the next one gets it cleared.
    EXPECT_FALSE(sender.send_to(c, to));
    EXPECT_FALSE(sender.send_to(d, to));
    EXPECT_EQ(stand_ins->options,
              (std::vector<std::string>{"set 500", "set 0 refused", "set 0 refused", "set 0 refused", "set 0"}));
    const auto got = receive(receiver, 5);
    // The 900-byte datagram sent while the size still stood at 500 went cut, as Windows cuts it.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
    EXPECT_EQ(got[2].size(), 500u);
    EXPECT_EQ(got[3].size(), 400u);
    EXPECT_EQ(got[4], d);
}

}  // namespace
}  // namespace sv::platform
