#include "sv-testclient/hello_flood.hpp"

#include <array>
#include <random>
#include <vector>

#include "sv-proto/handshake.hpp"

namespace sv::testclient {

using Clock = std::chrono::steady_clock;

std::unique_ptr<HelloFlood> HelloFlood::start(const SocketAddress& local, const SocketAddress& host,
                                              HelloFloodConfig config, std::string* error) {
    if (!local.is_loopback() || !host.is_loopback()) {
        if (error) *error = "the flood stays on loopback";
        return nullptr;
    }
    auto socket = UdpSocket::bind(local, error);
    if (!socket) return nullptr;
    return std::unique_ptr<HelloFlood>(new HelloFlood(std::move(*socket), host, std::move(config)));
}

HelloFlood::HelloFlood(UdpSocket socket, SocketAddress host, HelloFloodConfig config)
    : socket_(std::move(socket)), host_(host), config_(std::move(config)) {
    receiver_ = std::thread([this] { receive_loop(); });
    sender_ = std::thread([this] { send_loop(); });
}

HelloFlood::~HelloFlood() {
    stop_.store(true);
    if (sender_.joinable()) sender_.join();
    if (receiver_.joinable()) receiver_.join();
}

HelloFloodCounts HelloFlood::wait() {
    if (sender_.joinable()) sender_.join();
    // Answers still on their way come in within the receive loop's last waits.
    stop_.store(true);
    if (receiver_.joinable()) receiver_.join();
    return counts();
}

void HelloFlood::send_loop() {
    // Random bytes are as good an ephemeral key as any for the host's key agreement, and far
    // cheaper to make at this rate than key pairs.
    std::mt19937_64 rng(std::random_device{}());
    proto::ClientHello hello;
    for (auto& b : hello.client_identity_key) b = static_cast<std::uint8_t>(rng());
    hello.device_name = config_.device_name;
    const auto start = Clock::now();
    const auto end = start + config_.length;
    const auto spacing = std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(config_.per_second, 1));
    auto next = start;
    while (!stop_.load() && next < end) {
        // Pacing to the rate: each hello leaves at its slot (late ones at once, never skipped).
        std::this_thread::sleep_until(next);
        for (auto& b : hello.client_ephemeral_key) b = static_cast<std::uint8_t>(rng());
        const proto::Bytes datagram = proto::encode_handshake(hello);
        if (socket_.send_to(datagram, host_)) sent_.fetch_add(1);
        next += spacing;
    }
    sending_done_.store(true);
}

void HelloFlood::receive_loop() {
    std::array<std::uint8_t, 2048> buffer{};
    // After the sending ends, answers are awaited for another half second.
    std::optional<Clock::time_point> grace_until;
    for (;;) {
        if (sending_done_.load() && !grace_until) grace_until = Clock::now() + std::chrono::milliseconds(500);
        if (grace_until && Clock::now() >= *grace_until) return;
        if (stop_.load() && !sending_done_.load()) return;
        const auto got = socket_.receive(buffer, std::chrono::milliseconds(20));
        if (!got || !(got->from == host_)) continue;
        const auto message = proto::decode_handshake(proto::ByteView(buffer.data(), got->size));
        if (message && std::holds_alternative<proto::HostHello>(*message)) answered_.fetch_add(1);
    }
}

}  // namespace sv::testclient
