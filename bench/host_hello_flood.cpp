// A paired device's reconnects while a stranger sends 600 ClientHellos a second with fresh
// ephemeral keys, on scripted time: 50 reconnects, 200 ms apart, each resending its hello
// every 250 ms (as a client does) until a HostHello comes or 5 s have passed. Reported: the
// share answered within 1 s and within 5 s, the mean wait of those answered, and the
// HostHellos the stranger got per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "sv-host-testing/fakes.hpp"
#include "sv-host-testing/test_peer.hpp"

namespace {

using namespace sv::host;
using namespace sv::host::testing;
using namespace std::chrono_literals;

// The two shares run from 0 to 1 and are taken over all planned reconnects, while the mean wait
// covers the answered ones alone.
struct Figures {
    double within_1s = 0, within_5s = 0, mean_wait_ms = 0, stranger_per_s = 0;
};

// Plays the whole flood in steps of 10 ms on a clock that the loop itself moves. In each step the
// stranger's hellos go in first, then the phone's if one is due, then the server ticks and its
// outbox is read. No real time is waited for, so the waits are in steps of 10 ms: an answer in the
// step of the hello counts as 0 ms, one two steps later as 20 ms.
Figures run_flood() {
    Probe probe;
    auto server = make_server(probe);
    TestPeer phone(v4(192, 168, 1, 20, 4000), "Phone");
    // The phone's key alone is entered as paired; the stranger's never is.
    probe.paired.emplace(phone.identity.public_key, phone.name);
    const SocketAddress stranger = v4(127, 0, 0, 2, 6000);
    // A fixed seed gives every run the same sequence of stranger keys.
    std::mt19937_64 rng(7);
    sv::proto::ClientHello hello;
    // Drawn once: the stranger keeps one identity for the run, and just its ephemeral key changes
    // with each hello.
    for (auto& b : hello.client_identity_key) b = static_cast<std::uint8_t>(rng());
    hello.device_name = "stranger";

    HostTime now{1000, 0};
    std::uint64_t stranger_answers = 0;
    bool phone_answered = false;
    // Empties the outbox after each tick. Whatever goes to the stranger is counted undecoded,
    // while a datagram to the phone must decode as a HostHello to end its wait.
    const auto drain = [&] {
        while (!server->outbox().empty()) {
            OutgoingDatagram d = std::move(server->outbox().front());
            server->outbox().pop_front();
            if (d.to == stranger) {
                ++stranger_answers;
            } else if (d.to == phone.address) {
                const auto m = sv::proto::decode_handshake(d.bytes);
                if (m && std::holds_alternative<sv::proto::HostHello>(*m)) phone_answered = true;
            }
        }
        // Nothing here reads the events, so they are dropped each step rather than piling up over
        // the run.
        server->event_queue().clear();
    };

    constexpr int reconnects = 50;
    // 200 ms * 50 + 5 s = 15 s, or 1500 steps.
    const Duration length = 200ms * reconnects + 5s;
    int answered_1s = 0, answered_5s = 0;
    double waited_ms = 0;
    std::optional<HostTime> asking_since;
    HostTime next_reconnect = now + 100ms, next_resend{};
    int started = 0;
    const HostTime start = now;
    for (Duration t{0}; t < length; t += 10ms) {
        now = start + t;
        // Six hellos per 10 ms step make the 600 a second.
        for (int i = 0; i < 6; ++i) {
            for (auto& b : hello.client_ephemeral_key) b = static_cast<std::uint8_t>(rng());
            server->handle_datagram(stranger, sv::proto::encode_handshake(hello), now);
        }
        // One reconnect is open at a time: while the phone still waits, the next one is held back,
        // and the 200 ms count from the actual start of the last.
        if (!asking_since && started < reconnects && now >= next_reconnect) {
            phone.new_ephemeral();
            // Cleared so that the answer to the previous reconnect does not end this one at once.
            phone_answered = false;
            asking_since = now;
            // Due immediately, so the first hello leaves in this same step.
            next_resend = now;
            ++started;
            next_reconnect = now + 200ms;
        }
        if (asking_since && now >= next_resend) {
            server->handle_datagram(phone.address, phone.hello(), now);
            next_resend = now + 250ms;
        }
        server->tick(now);
        drain();
        // Without an answer the wait is given up at the first step beyond 5 s, at 5010 ms, and
        // adds to none of the sums.
        if (asking_since && (phone_answered || elapsed_between(*asking_since, now) > 5s)) {
            const Duration waited = elapsed_between(*asking_since, now);
            if (phone_answered) {
                answered_1s += waited <= 1s;
                answered_5s += waited <= 5s;
                waited_ms += std::chrono::duration<double, std::milli>(waited).count();
            }
            asking_since.reset();
        }
    }
    Figures f;
    f.within_1s = static_cast<double>(answered_1s) / reconnects;
    f.within_5s = static_cast<double>(answered_5s) / reconnects;
    // With no answer at all the mean is 0 instead of a division by zero.
    f.mean_wait_ms = answered_5s ? waited_ms / answered_5s : 0;
    f.stranger_per_s = static_cast<double>(stranger_answers) / std::chrono::duration<double>(length).count();
    return f;
}

void BM_PairedReconnectsDuringAHelloFlood(benchmark::State& state) {
    Figures f;
    for (auto _ : state) f = run_flood();
    state.counters["answered_within_1s"] = f.within_1s;
    state.counters["answered_within_5s"] = f.within_5s;
    state.counters["mean_wait_ms"] = f.mean_wait_ms;
    state.counters["stranger_host_hellos_per_s"] = f.stranger_per_s;
}
// One iteration is enough on scripted time. The time the library prints is what the simulation
// took to compute; the results are in the counters.
BENCHMARK(BM_PairedReconnectsDuringAHelloFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
