// The project's test client joined to a running test host: paired (the console with
// --auto-approve allows by itself) and streaming a small picture.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app_e2e_support.hpp"
#include "handshake_check.hpp"
#include "sv-testclient/client.hpp"

namespace sorvala::e2e {

// The small, slow stream of the file tests (320×180 at 5 fps), which leaves the machine to
// the transfers.
inline sv::testclient::StreamOptions small_slow_stream() {
    sv::testclient::StreamOptions stream;
    stream.screen_width = 320;
    stream.screen_height = 180;
    stream.tail = sv::proto::StreamRequestTail{};
    stream.tail->client_limit = sv::proto::ClientLimit{320, 180, 5};
    return stream;
}

struct JoinedClient {
    std::unique_ptr<sv::testclient::TestClient> client;  // none after a failure (already reported)
    std::optional<sv::proto::HostFacts> facts;           // the HostFacts that opened the session
};

// Waits up to `start_timeout` for the listening line, then pairs, pings and asks for a
// 320×180 stream, waiting for its format and the host's facts.
inline JoinedClient join_streaming(HostProcess& host, const std::string& device_name,
                                   std::chrono::milliseconds start_timeout) {
    using namespace sv::testclient;
    JoinedClient joined;
    const auto port = host.wait_for_port(start_timeout);
    if (!port) {
        ADD_FAILURE() << "no listening line\n" << host.out() << host.err();
        return joined;
    }
    ClientConfig config;
    config.device_name = device_name;
    std::string error;
    auto client = TestClient::open(SocketAddress::loopback_v4(*port), *ClientIdentity::generate(), config, &error);
    if (!client) {
        ADD_FAILURE() << error;
        return joined;
    }
    const auto shake = client->handshake(10s);
    EXPECT_TRUE(reached_decision(shake, ClientState::approved));
    EXPECT_EQ(client->wait_pairing_decision(15s), std::optional<bool>(true));
    EXPECT_TRUE(client->ping_pong(5s));
    StreamOptions stream;
    stream.screen_width = 320;
    stream.screen_height = 180;
    EXPECT_TRUE(client->request_stream(stream));
    EXPECT_TRUE(client->wait_for<sv::proto::StreamFormat>(30s));
    joined.facts = client->wait_for<sv::proto::HostFacts>(5s);
    if (!joined.facts) {
        ADD_FAILURE() << "no HostFacts";
        return joined;
    }
    joined.client = std::move(client);
    return joined;
}

// Pings the host from a client every 10 ms, each timed until its Pong (10 s: none), while it lives.
class PingTimer {
public:
    explicit PingTimer(sv::testclient::TestClient& client) : client_(client) {
        thread_ = std::thread([this] {
            while (!stop_) {
                // A Ping goes again each second until one is answered, as a device does: on a
                // loaded machine a datagram can be lost on loopback too, and a lost one is not
                // a host that did not answer. Its time counts from the first.
                const auto sent = std::chrono::steady_clock::now();
                bool answered = false;
                for (int tries = 0; tries < 10 && !answered; ++tries) answered = client_.ping_pong(1s);
                const auto rtt = std::chrono::steady_clock::now() - sent;
                {
                    std::lock_guard lock(mutex_);
                    worst_ = std::max(worst_, answered ? rtt : std::chrono::steady_clock::duration(10s));
                    ++count_;
                }
                std::this_thread::sleep_until(sent + 10ms);
            }
        });
    }
    ~PingTimer() { stop(); }
    // The worst round trip, and how many Pings there were.
    std::pair<std::chrono::milliseconds, int> stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return {std::chrono::duration_cast<std::chrono::milliseconds>(worst_), count_};
    }

private:
    sv::testclient::TestClient& client_;
    std::mutex mutex_;
    std::chrono::steady_clock::duration worst_{};
    int count_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The client says goodbye and the console's "19" ends the program cleanly.
inline void finish_session(HostProcess& host, std::unique_ptr<sv::testclient::TestClient> client) {
    EXPECT_TRUE(client->goodbye());
    client.reset();
    host.write("19\n");
    EXPECT_EQ(host.wait_exit(20s), std::optional<int>(0)) << host.out();
}

}  // namespace sorvala::e2e
