// The host server's costs per datagram: how many handshakes a host answers per second
// (ClientHello -> HostHello and ClientNonce -> HostNonce, three X25519 per hello), and a
// sealed Ping (open, decode, dispatch, seal the Pong) against the bare open + seal of the
// same bytes.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "sv-host-testing/fakes.hpp"
#include "sv-host-testing/test_peer.hpp"
#include "../crates/sv-host/tests/stage.hpp"

namespace {

using namespace sv::host;
using namespace sv::host::testing;

struct Client {
    SocketAddress address;
    sv::proto::Bytes hello;
    sv::proto::Bytes nonce;
};

std::vector<Client> make_clients(std::size_t n) {
    std::vector<Client> clients;
    for (std::size_t i = 0; i < n; ++i) {
        TestPeer p(v4(192, 168, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250), 4000));
        clients.push_back(Client{p.address, p.hello(), p.nonce()});
    }
    return clients;
}

void BM_HostHandshake(benchmark::State& state) {
    Probe probe;
    auto server = make_server(probe);
    const auto clients = make_clients(1024);
    HostTime now{10, 0};
    std::size_t i = 0;
    for (auto _ : state) {
        const Client& c = clients[i++ % clients.size()];
        stage(*server).peers().handshake_credits = MAX_HANDSHAKE_CREDITS;
        // Forget an earlier round's entry so that the hello is not answered from its cache.
        stage(*server).peers().peers.erase(c.address);
        server->handle_datagram(c.address, c.hello, now);
        server->handle_datagram(c.address, c.nonce, now);
        benchmark::DoNotOptimize(server->outbox().size());
        server->outbox().clear();
        server->event_queue().clear();
    }
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HostHandshake);

// An established session peer and a supply of its sealed Pings with rising numbers.
struct PingWorld {
    Probe probe;
    std::unique_ptr<HostServer> server = make_server(probe);
    TestPeer peer{v4(192, 168, 1, 2, 5000)};
    HostTime now{10, 0};
    std::vector<sv::proto::Bytes> pings;
    std::size_t next = 0;

    PingWorld() {
        probe.paired.emplace(peer.identity.public_key, peer.name);
        server->handle_datagram(peer.address, peer.hello(), now);
        while (!server->outbox().empty()) {
            peer.take(server->outbox().front().bytes);
            server->outbox().pop_front();
        }
        refill();
    }
    void refill() {
        pings.clear();
        for (int i = 0; i < 65536; ++i) pings.push_back(peer.seal(sv::proto::Ping{}));
        next = 0;
    }
};

void BM_SealedPing(benchmark::State& state) {
    PingWorld w;
    for (auto _ : state) {
        if (w.next == w.pings.size()) {
            state.PauseTiming();
            w.refill();
            state.ResumeTiming();
        }
        w.server->handle_datagram(w.peer.address, w.pings[w.next++], w.now);
        if (w.server->outbox().size() != 1) {
            state.SkipWithError("the Ping was not answered");
            break;
        }
        benchmark::DoNotOptimize(w.server->outbox().front().bytes.data());
        w.server->outbox().pop_front();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SealedPing);

// The same bytes without the server: open the Ping under a replay window, seal a Pong.
void BM_BareOpenAndSeal(benchmark::State& state) {
    PingWorld w;
    sv::crypto::ReplayWindow window(w.peer.keys->client_to_host_key);
    const sv::crypto::SecretKey send_key = w.peer.keys->host_to_client_key;
    const sv::proto::Bytes pong = sv::proto::encode_message(sv::proto::Pong{});
    sv::crypto::SendCounter counter;
    std::vector<std::uint8_t> plain(64);
    for (auto _ : state) {
        if (w.next == w.pings.size()) {
            state.PauseTiming();
            w.refill();
            state.ResumeTiming();
        }
        const auto& d = w.pings[w.next++];
        auto n = sv::crypto::open_datagram_into(window, sv::proto::ByteView(d).subspan(4), plain);
        benchmark::DoNotOptimize(n);
        auto sealed = sv::crypto::seal_datagram(send_key, counter.next(), pong);
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BareOpenAndSeal);

}  // namespace

BENCHMARK_MAIN();
