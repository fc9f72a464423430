// Shared pieces of the program's tests: a host server without sockets around the shared
// stand-ins of its PC side, so that the application object and the hooks run against the
// real server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sv-capture/capture_start.hpp"
#include "sv-host/event_channel.hpp"
#include "sv-host/handle.hpp"
#include "sv-host/server.hpp"
#include "sv-host-testing/fakes.hpp"

namespace sorvala::test {

// A host server with its HostHandle but no receive thread: operations run, the events reach
// `events`, and the flush sends nothing, or, given an IPv4 socket, sends on it (the test
// then hands the server its datagrams itself).
struct SocketlessServer {
    std::shared_ptr<sv::host::HostHandle> handle;
    sv::host::HostEventReceiver events;

    explicit SocketlessServer(std::optional<sv::host::UdpSocket> udp4 = std::nullopt) {
        sv::host::HostConfig config;
        config.is_local = &sv::host::is_local_network_address;
        config.identity = sv::host::testing::make_identity();
        sv::host::HostInterfaces io;
        io.capture = std::make_unique<sv::host::testing::StillCapture>(sv::proto::DisplayInfo{"Only", 1, 1920, 1080});
        io.video = std::make_unique<sv::host::testing::IdleVideo>("no encoder in this test");
        io.paired = std::make_unique<sv::host::testing::KnownDevices>();
        io.keys = std::make_unique<sv::host::SystemKeyProvider>();
        auto [sender, receiver] = sv::host::HostEventChannel::create();
        events = std::move(receiver);
        handle = std::make_shared<sv::host::HostHandle>(&sv::host::host_clock_now,
                                                        sv::host::new_host_server(std::move(config), std::move(io)),
                                                        std::nullopt, std::move(udp4), std::move(sender));
    }

    // Reads the server under its lock.
    template <class F>
    auto read(F&& f) {
        std::lock_guard lock(handle->server_mutex());
        return f(handle->server_unlocked());
    }

    // Every event queued so far.
    std::vector<sv::host::HostEvent> drain() {
        std::vector<sv::host::HostEvent> out;
        while (auto e = events.try_receive()) out.push_back(std::move(*e));
        return out;
    }
};

// Polls `predicate` every 5 ms until it holds or `timeout` has passed.
template <class P>
bool eventually(P&& predicate, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return predicate();
}

// A start of a pipeline's capture source, as the server asks for one, once it has ended on the
// source's own thread (a failure of the test's when it does not end within `timeout`).
inline sv::capture::StartOutcome started_capture(sv::capture::CaptureStarter& starter,
                                                 const sv::capture::StartPlan& plan = {},
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const std::unique_ptr<sv::capture::PendingStart> start = starter.begin_start(plan);
    if (!eventually([&] { return start->done(); }, timeout)) {
        ADD_FAILURE() << "the capture's start did not end";
        return {};
    }
    return start->take();
}

}  // namespace sorvala::test
