// A stranger that floods the host with ClientHellos: from one local address it sends hellos
// with a fresh ephemeral key each (so none is answered from the host's cache) at a steady
// rate for a bounded time, on a thread of its own, and counts the HostHellos that come back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sv-testclient/udp.hpp"

namespace sv::testclient {

struct HelloFloodConfig {
    std::uint32_t per_second = 600;
    std::chrono::milliseconds length{10000};
    std::string device_name = "stranger";
};

struct HelloFloodCounts {
    std::uint64_t hellos_sent = 0;
    std::uint64_t host_hellos = 0;
};

class HelloFlood {
public:
    // Binds `local` (a loopback address, any port with port 0) and starts sending to `host`
    // (a loopback address). None when the socket cannot be bound.
    static std::unique_ptr<HelloFlood> start(const SocketAddress& local, const SocketAddress& host,
                                             HelloFloodConfig config, std::string* error = nullptr);
    ~HelloFlood();
    HelloFlood(const HelloFlood&) = delete;
    HelloFlood& operator=(const HelloFlood&) = delete;

    // Waits until the flood has run its length (and a short while for late answers).
    HelloFloodCounts wait();
    HelloFloodCounts counts() const { return {sent_.load(), answered_.load()}; }

private:
    HelloFlood(UdpSocket socket, SocketAddress host, HelloFloodConfig config);
    void send_loop();
    void receive_loop();

    UdpSocket socket_;
    SocketAddress host_;
    HelloFloodConfig config_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> answered_{0};
    std::atomic<bool> sending_done_{false};
    std::atomic<bool> stop_{false};
    std::thread sender_;
    std::thread receiver_;
};

}  // namespace sv::testclient
