// A UDP forwarder on loopback that sits between a client and the host and drops a fixed
// share of the datagrams in one or both directions. The choice of which datagrams to drop
// is deterministic: the same seed drops the same positions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sv-testclient/udp.hpp"

namespace sv::testclient {

// Decides, datagram by datagram, which ones to drop. Within every block of
// `block` consecutive datagrams exactly round(share × block) are dropped, at positions
// chosen by a seeded shuffle, so the share is exact per block and the losses are spread
// without a regular period.
class DropPattern {
public:
    DropPattern(double share, std::uint64_t seed, std::uint32_t block = 100);

    // True when the next datagram is to be dropped.
    bool next();

    double share() const noexcept { return share_; }
    std::uint32_t drops_per_block() const noexcept { return drops_per_block_; }

private:
    void refill();

    double share_;
    std::uint64_t state_;
    std::uint32_t block_;
    std::uint32_t drops_per_block_;
    std::vector<bool> current_;
    std::uint32_t position_ = 0;
};

struct RelayDirection {
    double drop_share = 0.0;
    std::uint64_t seed = 1;
    // Only datagrams of at least this many bytes are subject to dropping (and counted by
    // the pattern); 0 makes every datagram a candidate. Video datagrams are large, the
    // handshake and most control messages small, so a threshold targets video.
    std::size_t min_size = 0;
};

struct RelayConfig {
    SocketAddress upstream;                                // the host
    SocketAddress listen = SocketAddress::loopback_v4(0);  // where clients send to
    RelayDirection to_host;
    RelayDirection to_client;
    std::size_t max_flows = 8;  // distinct client addresses served
};

struct RelayCounters {
    std::uint64_t to_host_forwarded = 0;
    std::uint64_t to_host_dropped = 0;
    std::uint64_t to_client_forwarded = 0;
    std::uint64_t to_client_dropped = 0;
};

// Each client address gets its own upstream socket, so the host sees as many peers as
// there are clients. Sends go only to the configured upstream and to the addresses that
// sent to the relay; both must be loopback addresses.
class LossyRelay {
public:
    // Returns nothing (and fills `error`) when a socket cannot be bound or an address is
    // not on loopback.
    static std::unique_ptr<LossyRelay> start(const RelayConfig& config, std::string* error = nullptr);
    ~LossyRelay();

    SocketAddress address() const { return listen_address_; }
    RelayCounters counters() const;
    void stop();

private:
    struct Flow {
        SocketAddress client;
        UdpSocket upstream;
    };

    LossyRelay(const RelayConfig& config, UdpSocket listen, SocketAddress listen_address);
    void run();

    RelayConfig config_;
    UdpSocket listen_;
    SocketAddress listen_address_;
    std::vector<Flow> flows_;  // touched only by the relay thread
    DropPattern drop_to_host_;
    DropPattern drop_to_client_;
    mutable std::mutex counters_mutex_;
    RelayCounters counters_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace sv::testclient
