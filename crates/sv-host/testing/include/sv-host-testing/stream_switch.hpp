// A device that streams while the host's encoder gets stuck and another one takes over, for the
// stuck-encoder tests over the synthetic host and over the screen's pipeline: the pictures
// before and after the switch, the Pings answered meanwhile, and when the switch came. Needs
// GoogleTest and the test client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sv-proto/wire.hpp"
#include "sv-testclient/client.hpp"

namespace sv::host::testing {

struct StreamSwitch {
    std::vector<sv::testclient::ReceivedFrame> before;  // the stuck encoder's pictures
    std::vector<sv::testclient::ReceivedFrame> after;   // from the new encoder's first one on
    int pongs = 0;
    int pongs_missed = 0;
    std::chrono::steady_clock::time_point last_old_at = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point first_new_at = last_old_at;
};

// The device "Viewer" (paired already) asks 127.0.0.1:port for a stream with `options` and
// takes the first `before_count` pictures (within 60 s). Then, until five pictures from the
// new encoder arrived or `deadline` passed, it pings (each within 2 s) and takes what came:
// from the first picture that `is_new` on, every picture is the new encoder's. It says
// goodbye at the end.
inline void watch_stream_switch(std::uint16_t port, const sv::testclient::ClientIdentity& identity,
                                const sv::testclient::StreamOptions& options, std::size_t before_count,
                                const std::function<bool(const sv::testclient::ReceivedFrame&)>& is_new,
                                std::chrono::seconds deadline, StreamSwitch& out) {
    using namespace std::chrono_literals;
    namespace tc = sv::testclient;
    tc::ClientConfig client_config;
    client_config.device_name = "Viewer";
    std::string error;
    auto client = tc::TestClient::open(tc::SocketAddress::loopback_v4(port), identity, client_config, &error);
    ASSERT_TRUE(client) << error;
    const auto hs = client->handshake(15s);
    ASSERT_EQ(hs.state, tc::ClientState::approved) << hs.failure;
    ASSERT_TRUE(client->request_stream(options));
    ASSERT_TRUE(client->wait_for<sv::proto::StreamFormat>(15s));

    const auto first_deadline = std::chrono::steady_clock::now() + 60s;
    while (out.before.size() < before_count && std::chrono::steady_clock::now() < first_deadline) {
        for (auto& f : client->wait_frames(10, 500ms)) out.before.push_back(std::move(f));
    }
    ASSERT_GE(out.before.size(), before_count) << "the first encoder's pictures arrive";

    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (client->ping_pong(2s)) {
            ++out.pongs;
        } else {
            ++out.pongs_missed;
        }
        for (auto& f : client->wait_frames(100, 50ms)) {
            const auto now = std::chrono::steady_clock::now();
            if (!out.after.empty() || is_new(f)) {
                if (out.after.empty()) out.first_new_at = now;
                out.after.push_back(std::move(f));
            } else {
                out.last_old_at = now;
            }
        }
        if (out.after.size() >= 5) break;
    }
    client->goodbye();
    client->close();
}

}  // namespace sv::host::testing
