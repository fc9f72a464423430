// How far strangers' handshakes grow the event channel while the front end reads nothing:
// a stranger sends a fresh hello and a nonce as fast as the handshake credits allow (20 a
// second), from one local address, from sixteen, or from outside the local network, while the
// paired device streams. After each simulated minute the front end wakes and counts what
// waited for it.
//
//   bench-host-event-flood [minutes]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../crates/sv-host/tests/event_flood.hpp"

namespace {

using namespace sv::host;
using namespace sv::host::testing;
using namespace std::chrono_literals;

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

void run(const char* what, int minutes, const std::vector<SocketAddress>& from) {
    EventFloodHost host;
    host.wake_front_end();
    std::vector<TestPeer> strangers;
    for (const auto& a : from) strangers.emplace_back(a, "Stranger");
    std::size_t turn = 0;
    std::printf("%s\n", what);
    for (int minute = 1; minute <= minutes; ++minute) {
        // One hello and nonce every 50 ms: the credits refill at 2 per 100 ms.
        for (int step = 0; step < 1200; ++step) {
            host.stranger_handshake(strangers[turn++ % strangers.size()]);
            for (auto& s : strangers) s.forget_received();
            // The paired device keeps reporting, so its session stays up.
            if (step % 10 == 0) host.device_reports(static_cast<std::uint64_t>(minute * 10000 + step));
            host.advance(50ms);
        }
        std::size_t of_strangers = 0;
        std::size_t bytes = 0;
        const auto waited = host.wake_front_end();
        for (const auto& e : waited) {
            of_strangers += raised_by_stranger(e);
            bytes += sizeof(HostEvent) + text_bytes(e);
        }
        std::printf("  minute %d: %zu events waited (%zu of strangers, %.1f per second), about %zu KiB\n", minute,
                    waited.size(), of_strangers, static_cast<double>(of_strangers) / 60.0, bytes / 1024);
        if (!host.handle->server_unlocked().session_is(host.device.address))
            std::printf("  the paired session ended!\n");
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
