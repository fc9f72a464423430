// The transfer engine's timers under a steady stream of datagrams, on scripted time: four
// in-memory transfers from the client stalled after their first chunk, and one file the host
// offers that the client never answers, while the client sends a datagram every `spacing`
// (Pings, with a ReceiverReport every 100 ms so that the session lives) for 45 s. Reported:
// the FileStatus messages in the first 20 s, when the stalled transfers and the unanswered
// offer were given up (seconds after their start; 0 when not within the run), and the offer
// resends in the first 20 s. Run with a spacing of 4 ms and, as the control, 50 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "sv-host-testing/fakes.hpp"
#include "sv-host-testing/test_peer.hpp"
#include "../crates/sv-host/tests/stage.hpp"

namespace {

using namespace sv::host;
using namespace sv::host::testing;
using namespace std::chrono_literals;

class ZeroReader final : public FileReader {
public:
    bool read_at(std::uint64_t, std::span<std::uint8_t> out) override {
        std::fill(out.begin(), out.end(), 0);
        return true;
    }
    void close() override {}
};

struct Figures {
    double statuses_20s = 0;
    double stalled_given_up_s = 0;
    double stalled_given_up = 0;
    double offers_20s = 0;
    double offer_given_up_s = 0;
};

Figures run_scenario(Duration spacing) {
    Probe probe;
    HarnessOptions options;
    options.downloads = std::make_shared<DownloadLog>();
    auto server = make_server(probe, options);
    TestPeer phone(v4(192, 168, 1, 20, 5000));
    HostTime now{1000, 0};
    std::size_t inbox_seen = 0;
    Figures f;
    HostTime start = now;
    const auto drain = [&] {
        while (!server->outbox().empty()) {
            OutgoingDatagram d = std::move(server->outbox().front());
            server->outbox().pop_front();
            if (d.to == phone.address) phone.take(d.bytes);
        }
        for (; inbox_seen < phone.inbox.size(); ++inbox_seen) {
            const bool early = elapsed_between(start, now) <= 20s;
            if (std::holds_alternative<sv::proto::FileStatus>(phone.inbox[inbox_seen]) && early) ++f.statuses_20s;
            if (std::holds_alternative<sv::proto::FileOffer>(phone.inbox[inbox_seen]) && early) ++f.offers_20s;
        }
        while (!server->event_queue().empty()) {
            const HostEvent e = std::move(server->event_queue().front());
            server->event_queue().pop_front();
            const auto* t = std::get_if<event::Transfer>(&e);
            if (!t || t->transfer.type != TransferEvent::Type::Failed) continue;
            const double at = std::chrono::duration<double>(elapsed_between(start, now)).count();
            if (t->transfer.incoming) {
                ++f.stalled_given_up;
                f.stalled_given_up_s = at;
            } else {
                f.offer_given_up_s = at;
            }
        }
    };
    const auto deliver = [&](const sv::proto::WireMessage& m) {
        server->handle_datagram(phone.address, phone.seal(m), now);
        server->tick(now);
        drain();
    };
    probe.paired.emplace(phone.identity.public_key, phone.name);
    server->handle_datagram(phone.address, phone.hello(), now);
    server->tick(now);
    drain();
    sv::proto::StreamRequest request;
    request.screen_width = 1280;
    request.screen_height = 720;
    request.max_bitrate_kbps = 20000;
    deliver(request);

    start = now;
    for (std::uint32_t id = 41; id < 45; ++id) {
        deliver(sv::proto::FileOffer{id, sv::proto::FileOfferKind::InMemory, 5000, "Image.png"});
        deliver(sv::proto::FileChunk{id, 0, sv::proto::Bytes(1100, 0x5A)});
    }
    server->start_file_send(std::make_unique<ZeroReader>(), 50'000, "unanswered.bin", now);
    server->tick(now);
    drain();

    const HostTime end = now + 45s;
    HostTime next_datagram = now + spacing;
    HostTime report_due = now;
    while (now < end) {
        const std::optional<HostTime> deadline = server->earliest_deadline();
        if (deadline && *deadline < next_datagram) {
            now = std::max(now, *deadline);
            server->tick(now);
            drain();
            continue;
        }
        now = next_datagram;
        next_datagram = next_datagram + spacing;
        if (now >= report_due) {
            report_due = now + 100ms;
            sv::proto::ReceiverReport report;
            report.client_time = now.as_nanos();
            deliver(report);
        } else {
            deliver(sv::proto::Ping{});
        }
    }
    return f;
}

void BM_TransferTimersUnderTraffic(benchmark::State& state) {
    const Duration spacing = std::chrono::milliseconds(state.range(0));
    Figures f;
    for (auto _ : state) f = run_scenario(spacing);
    state.counters["file_status_in_20s"] = f.statuses_20s;
    state.counters["stalled_given_up"] = f.stalled_given_up;
    state.counters["stalled_given_up_at_s"] = f.stalled_given_up_s;
    state.counters["offers_in_20s"] = f.offers_20s;
    state.counters["offer_given_up_at_s"] = f.offer_given_up_s;
}
BENCHMARK(BM_TransferTimersUnderTraffic)->Arg(4)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
