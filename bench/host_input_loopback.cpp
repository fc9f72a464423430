// A 16-event InputBatch to its HostReport over loopback, against a Ping to its Pong in the
// same run: the real host server on its sockets and receive threads, the input going through
// the host's input sink into the recording injector, the test client on the other side.
//
// BM_InputBatchAgainstPing alternates the two round trips in every iteration, so that both
// see the same machine load, and reports their medians and the ratio batch / ping.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "sv-host-testing/fakes.hpp"
#include "sv-host-testing/test_peer.hpp"
#include "sv-host/handle.hpp"
#include "sv-host/injector_sink.hpp"
#include "sv-input/injector.hpp"
#include "sv-testclient/client.hpp"

namespace {

using namespace sv::host;
using namespace sv::host::testing;
using namespace std::chrono_literals;
namespace tc = sv::testclient;

// The host on loopback with one paired, streaming test client.
struct Loopback {
    // Declared first and so destroyed last: the fakes made from it belong to the host, which has
    // to go before it.
    Probe probe;
    std::optional<StartedHost> started;
    std::unique_ptr<tc::TestClient> client;
    std::shared_ptr<sv::input::RecordedLog> log = std::make_shared<sv::input::RecordedLog>();
    // Empty once the client is ready for measuring; otherwise the reason, and client is then null.
    std::string failure;

    // Brings up the host, then the client, and stops at the first step that fails. A constructor
    // has no result to return, so the benchmark tests client and reports failure.
    Loopback() {
        auto identity = tc::ClientIdentity::generate();
        if (!identity) {
            failure = "no client identity";
            return;
        }
        // Entered before the handshake, which must end as approved, and before the identity is
        // moved into the client below.
        probe.paired.emplace(identity->public_key, "bench");
        HostConfig config;
        config.is_local = is_local_network_address;
        config.identity = make_identity();
        config.capability_flags = CAPABILITY_INPUT;
        HostInterfaces io;
        io.capture = std::make_unique<FakeCapture>(probe);
        io.video = std::make_unique<FakeVideo>(probe);
        sv::input::RecordingConfig recording;
        recording.displays = {{1, 1920, 1080}};
        recording.log = log;
        io.input = std::make_unique<InjectorInputSink>(sv::input::spawn_recording_injector(std::move(recording)),
                                                       nullptr, &sv::input::set_command_key_mode);
        io.paired = std::make_unique<FakeRegistry>(probe);
        io.downloads = std::make_unique<RefusedDownloads>();
        io.keys = std::make_unique<SystemKeyProvider>();
        // Port 0 lets the system choose a free port; the client reads the real one from
        // started->port.
        auto result = start_host_server(new_host_server(std::move(config), std::move(io)), 0, host_clock_now);
        if (!result) {
            failure = "host: " + result.error().text;
            return;
        }
        started = std::move(*result);
        client = tc::TestClient::open(tc::SocketAddress::loopback_v4(started->port), std::move(*identity),
                                      tc::ClientConfig{});
        if (!client) {
            failure = "no client socket";
            return;
        }
        // Each later step is tried only if the one before it succeeded, so failure names the first
        // that went wrong. The closing ping shows that a round trip works before anything is
        // timed.
        const auto shake = client->handshake(10s);
        if (shake.state != tc::ClientState::approved)
            failure = "handshake: " + shake.failure;
        else if (!client->request_stream())
            failure = "stream request not sent";
        else if (!client->wait_for<sv::proto::StreamFormat>(10s))
            failure = "no stream";
        else if (!client->ping_pong(5s))
            failure = "no Pong";
        // Keeps the rule that a non-null client has passed every step. A host that did start runs
        // on until the destructor stops it.
        if (!failure.empty()) client.reset();
    }
    // The client goes first, while the host still runs. The stop flag must be set before the
    // joins, as it is what tells the threads to end, and the joins must come before started is
    // destroyed, because destroying a joinable std::thread terminates the program.
    ~Loopback() {
        client.reset();
        if (started) {
            started->handle->stop().store(true);
            for (auto& t : started->threads) t.join();
        }
    }
};

// Built on the first call and kept until the program exits. The library may call the benchmark
// function several times while it settles the iteration count, and all those calls share one
// handshake and one stream.
Loopback& loopback() {
    static Loopback l;
    return l;
}

// Eight keys, 0x61 to 0x68, each pressed and released before the next, so no key is left held
// between batches.
std::vector<sv::proto::InputEvent> sixteen_events() {
    std::vector<sv::proto::InputEvent> events;
    for (std::uint32_t i = 0; i < 8; ++i) {
        events.push_back(sv::proto::input::Key{0x61 + i, true});
        events.push_back(sv::proto::input::Key{0x61 + i, false});
    }
    return events;
}

// Reorders the vector it is given. For an even count it takes the upper of the two middle values:
// of 4 samples, the third smallest. An empty vector gives 0.
double median(std::vector<double>& v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Times a ping and then a batch in each iteration, one round trip at a time, and condenses the
// samples after the loop.
void BM_InputBatchAgainstPing(benchmark::State& state) {
    auto& l = loopback();
    if (!l.client) {
        state.SkipWithError(l.failure.c_str());
        return;
    }
    const auto events = sixteen_events();
    std::vector<double> batch_us;
    std::vector<double> ping_us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!l.client->ping_pong(1s)) {
            state.SkipWithError("no Pong");
            break;
        }
        // Ends the ping's time and starts the batch's. The samples are stored after t2, so storing
        // them falls in neither.
        const auto t1 = std::chrono::steady_clock::now();
        // The batch's time runs from sending until the client sees its input acknowledged, or
        // fails after 1 s. Breaking out here drops the ping of this round too, so both vectors
        // stay equally long.
        if (!l.client->send_input(events) || !l.client->wait_input_acknowledged(1s)) {
            state.SkipWithError("no HostReport");
            break;
        }
        const auto t2 = std::chrono::steady_clock::now();
        ping_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        batch_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    const double ping = median(ping_us);
    const double batch = median(batch_us);
    state.counters["ping_us_p50"] = ping;
    state.counters["batch_us_p50"] = batch;
    // A ratio of the two medians, not a median of ratios: a ping of 40 us and a batch of 60 us
    // give 1.5. It is 0 when no ping was measured.
    state.counters["batch_over_ping"] = ping > 0 ? batch / ping : 0;
}
// Real time, because this thread spends much of a round trip waiting, which its CPU time would
// leave out.
BENCHMARK(BM_InputBatchAgainstPing)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
