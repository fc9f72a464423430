// A socketless host on a scripted clock with a paired device streaming, and a front end that
// reads the event channel only when told: how far strangers' handshakes fill the channel while
// the application is slow. Shared by the tests and the flood benchmark.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "sv-host-testing/fakes.hpp"
#include "sv-host-testing/test_peer.hpp"
#include "sv-host/handle.hpp"

namespace sv::host::testing {

// Pairing requests, their withdrawals and the pairing log lines: what a stranger can raise.
inline bool raised_by_stranger(const HostEvent& e) {
    if (std::holds_alternative<event::PairingRequest>(e) || std::holds_alternative<event::PairingWithdrawn>(e))
        return true;
    const auto* log = std::get_if<event::Log>(&e);
    return log && log->text.rfind("Pairing ", 0) == 0;
}

struct EventFloodHost {
    Probe probe;
    std::shared_ptr<std::atomic<std::uint64_t>> ns = std::make_shared<std::atomic<std::uint64_t>>(10'000'000'000ull);
    std::shared_ptr<HostHandle> handle;
    HostEventReceiver front_end;
    TestPeer device{v4(192, 168, 1, 2, 5000), "Tablet"};

    explicit EventFloodHost(const HarnessOptions& options = {}) {
        auto [tx, rx] = HostEventChannel::create();
        handle = std::make_shared<HostHandle>([n = ns] { return HostTime::from_nanos(n->load()); },
                                              make_server(probe, options),
                                              std::nullopt, std::nullopt, std::move(tx));
        front_end = std::move(rx);
        probe.with([&](Probe& p) { p.paired.emplace(device.identity.public_key, device.name); });
        deliver(device, device.hello());
        deliver(device, device.seal(sv::proto::Ping{}));
        sv::proto::StreamRequest request;
        request.screen_width = 1920;
        request.screen_height = 1080;
        request.max_bitrate_kbps = 8000;
        deliver(device, device.seal(request));
        if (!handle->server_unlocked().session_is(device.address)) std::abort();
    }

    // The handle has no socket: what the server queues for `from` is handed to it by hand
    // before the flush drops it. The device keeps nothing of its own replies.
    void deliver(TestPeer& from, const Bytes& bytes) {
        handle->run_locked([&](HostServer& s, HostTime now) {
            s.handle_datagram(from.address, bytes, now);
            for (std::size_t i = 0; i < s.outbox().size(); ++i)
                if (s.outbox()[i].to == from.address) from.take(s.outbox()[i].bytes);
        });
        device.forget_received();
    }
    void stranger_handshake(TestPeer& stranger) {
        stranger.new_ephemeral();
        deliver(stranger, stranger.hello());
        deliver(stranger, stranger.nonce());
    }
    void device_reports(std::uint64_t client_time) {
        sv::proto::ReceiverReport report;
        report.client_time = client_time;
        deliver(device, device.seal(report));
    }
    void advance(Duration d) { ns->fetch_add(static_cast<std::uint64_t>(d.count())); }

    std::vector<HostEvent> wake_front_end() {
        std::vector<HostEvent> out;
        while (auto e = front_end.try_receive()) out.push_back(std::move(*e));
        return out;
    }
};

}  // namespace sv::host::testing
