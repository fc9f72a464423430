// How far strangers' handshakes grow the event channel while the front end reads nothing:
// a socketless host on a scripted clock with a paired device streaming, and a stranger
// sending a fresh hello and a nonce as fast as the handshake credits allow (20 a second),
// from one local address, from sixteen, or from outside the local network. After each
// simulated minute the front end wakes and counts what waited for it.
//
//   bench-host-event-flood [minutes]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../crates/sv-host/tests/fakes.hpp"
#include "sv-host/handle.hpp"

namespace {

using namespace sv::host;
using namespace sv::host::testing;
using namespace std::chrono_literals;

struct Backlog {
    std::size_t events = 0;
    std::size_t of_strangers = 0;  // pairing requests, withdrawals and their log lines
    std::size_t bytes = 0;         // the events and the texts they hold
};

std::size_t text_bytes(const HostEvent& e) {
    return std::visit(
        [](const auto& x) -> std::size_t {
            using E = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<E, event::Log>) return x.text.capacity();
            if constexpr (std::is_same_v<E, event::PairingRequest>) return x.device_name.capacity() + x.code.capacity();
            return 0;
        },
        e);
}

bool of_stranger(const HostEvent& e) {
    if (std::holds_alternative<event::PairingRequest>(e) || std::holds_alternative<event::PairingWithdrawn>(e)) return true;
    const auto* log = std::get_if<event::Log>(&e);
    return log && log->text.rfind("Pairing ", 0) == 0;
}

struct World {
    Probe probe;
    std::shared_ptr<std::atomic<std::uint64_t>> ns = std::make_shared<std::atomic<std::uint64_t>>(10'000'000'000ull);
    std::shared_ptr<HostHandle> handle;
    HostEventReceiver front_end;
    TestPeer device{v4(192, 168, 1, 2, 5000), "Tablet"};

    World() {
        auto [tx, rx] = HostEventChannel::create();
        handle = std::make_shared<HostHandle>([n = ns] { return HostTime::from_nanos(n->load()); }, make_server(probe),
                                              std::nullopt, std::nullopt, std::move(tx));
        front_end = std::move(rx);
        // The paired device streams; the host hands its datagrams to nobody (no sockets), so
        // the device's side is fed from the server's outbox by hand.
        probe.paired.emplace(device.identity.public_key, device.name);
        deliver(device.address, device.hello());
        deliver(device.address, device.seal(sv::proto::Ping{}));
        sv::proto::StreamRequest request;
        request.screen_width = 1920;
        request.screen_height = 1080;
        request.max_bitrate_kbps = 8000;
        deliver(device.address, device.seal(request));
        if (!handle->server_unlocked().session_is(device.address)) std::abort();
    }

    void deliver(const SocketAddress& from, const Bytes& bytes) {
        handle->run_locked([&](HostServer& s, HostTime now) {
            s.handle_datagram(from, bytes, now);
            // Keep the device's copy of what it was sent (the handle has no socket).
            for (std::size_t i = 0; i < s.outbox.size(); ++i)
                if (s.outbox[i].to == device.address) device.take(s.outbox[i].bytes);
        });
        device.forget_received();
    }
    void advance(Duration d) { ns->fetch_add(static_cast<std::uint64_t>(d.count())); }

    Backlog wake_front_end() {
        Backlog b;
        while (auto e = front_end.try_receive()) {
            ++b.events;
            b.of_strangers += of_stranger(*e);
            b.bytes += sizeof(HostEvent) + text_bytes(*e);
        }
        return b;
    }
};

void run(const char* what, int minutes, std::vector<SocketAddress> from) {
    World w;
    w.wake_front_end();
    std::vector<TestPeer> strangers;
    for (const auto& a : from) strangers.emplace_back(a, "Stranger");
    std::size_t turn = 0;
    std::printf("%s\n", what);
    for (int minute = 1; minute <= minutes; ++minute) {
        // One hello and nonce every 50 ms: the credits refill at 2 per 100 ms.
        for (int step = 0; step < 1200; ++step) {
            TestPeer& s = strangers[turn++ % strangers.size()];
            s.new_ephemeral();
            w.deliver(s.address, s.hello());
            w.deliver(s.address, s.nonce());
            // The paired device keeps reporting, so its session stays up.
            if (step % 10 == 0) {
                sv::proto::ReceiverReport report;
                report.client_time = static_cast<std::uint64_t>(minute * 10000 + step);
                w.deliver(w.device.address, w.device.seal(report));
            }
            w.advance(50ms);
        }
        const Backlog b = w.wake_front_end();
        std::printf("  minute %d: %zu events waited (%zu of strangers, %.1f per second), about %zu KiB\n", minute,
                    b.events, b.of_strangers, static_cast<double>(b.of_strangers) / 60.0, b.bytes / 1024);
        if (!w.handle->server_unlocked().session_is(w.device.address)) std::printf("  the paired session ended!\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    run("one local address:", minutes, {v4(192, 168, 1, 66, 4000)});
    std::vector<SocketAddress> many;
    for (std::uint8_t i = 0; i < 16; ++i) many.push_back(v4(192, 168, 1, static_cast<std::uint8_t>(100 + i), 4000));
    run("sixteen local addresses:", minutes, many);
    run("outside the local network:", minutes, {v4(8, 8, 4, 4, 4000)});
    return 0;
}
