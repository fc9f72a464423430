// The server's video send path. BM_QueueAndPump: the cost of one encoded frame through
// queue_encoded_frame and the pump (fragmenting, parity, sealing, outbox) by frame size, with
// the heap allocations made per frame once warm (the frame's own copy excluded). The pacing
// runs: 5 s at 20 Mbit/s and 60 frames/s, each datagram's send time against the time the
// token bucket's schedule allows it, in simulated time and on the real clock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <thread>
#include <vector>

#include "sv-host-testing/fakes.hpp"
#include "sv-host-testing/test_peer.hpp"
#include "../crates/sv-host/tests/stage.hpp"
#include "counting_new.hpp"
#include "sv-host/handle.hpp"

namespace {

using namespace sv::host;
using namespace sv::host::testing;
using namespace std::chrono_literals;
using sv::proto::test::allocation_count;

// A server with an established session peer streaming through the fake encoder.
struct World {
    Probe probe;
    std::unique_ptr<HostServer> server = make_server(probe);
    TestPeer peer{v4(192, 168, 1, 2, 5000)};
    HostTime now{10, 0};

    World() {
        probe.paired.emplace(peer.identity.public_key, peer.name);
        deliver(peer.hello());
        deliver(peer.seal(sv::proto::Ping{}));
        sv::proto::StreamRequest r;
        r.max_bitrate_kbps = 80000;
        deliver(peer.seal(r));
        stage(*server).config().adaptive_scale = false;
        stage(*server).feedback().parity_group_size = 8;
    }
    void deliver(const sv::proto::Bytes& d) {
        server->handle_datagram(peer.address, d, now);
        server->tick(now);
        drain(true);
    }
    // The flush: each datagram from its slot, so the buffers stay with the queue.
    std::size_t drain(bool to_peer = false) {
        std::size_t n = 0;
        for (; !server->outbox().empty(); server->outbox().pop_front(), ++n)
            if (to_peer) peer.take(server->outbox().front().bytes);
        server->event_queue().clear();
        probe.to_encode.clear();
        probe.submissions.clear();
        return n;
    }
    // The client stays alive.
    void feedback() { stage(*server).feedback().last_feedback_at = now; }
};

void BM_QueueAndPump(benchmark::State& state) {
    World w;
    stage(*w.server).config().pace_video = false;  // the whole frame leaves in the one call: its full cost
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const sv::proto::DeliveredFrame frame =
        test_encoded_frame(1, false, 0, w.server->stream().encoder_generation, bytes);
    std::uint32_t number = 0;
    std::size_t allocations = 0;
    std::size_t datagrams = 0;
    std::size_t warm = 0;
    for (auto _ : state) {
        sv::proto::DeliveredFrame f = frame;  // the worker's frame, made outside the count
        f.frame_number = number++;
        w.now = w.now + 16ms;
        w.feedback();
        stage(*w.server).video().send_window.clear();
        const std::size_t before = allocation_count.load();
        w.server->submit_encoded_frame(w.server->stream().encoder_generation, std::move(f), w.now);
        datagrams += w.drain();
        if (++warm > 200) allocations += allocation_count.load() - before;
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["datagrams_per_frame"] = static_cast<double>(datagrams) / frames;
    state.counters["allocs_per_frame_warm"] =
        warm > 200 ? static_cast<double>(allocations) / static_cast<double>(warm - 200) : 0.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_QueueAndPump)->Arg(10'000)->Arg(60'000)->Arg(250'000)->Arg(1'000'000)->MinWarmUpTime(0.2);

// ---------------------------------------------------------------- pacing

struct Sent {
    double queued_s;
    double sent_s;
    std::size_t size;
};

// The earliest times the bucket (starting full) lets each datagram go, in send order: not
// before it was queued, not before the one ahead of it, and only while the level is above 0.
std::vector<double> bucket_schedule(const std::vector<Sent>& sent, double capacity, double refill) {
    std::vector<double> ideal;
    ideal.reserve(sent.size());
    double level = capacity;
    double t = sent.empty() ? 0 : sent.front().queued_s;
    for (const auto& s : sent) {
        const double at = std::max(t, s.queued_s);
        level = std::min(capacity, level + (at - t) * refill);
        t = at;
        if (level <= 0) {
            const double wait = (1e-9 - level) / refill;
            t += wait;
            level += wait * refill;
        }
        ideal.push_back(t);
        level -= static_cast<double>(s.size);
    }
    return ideal;
}

void report_spread(benchmark::State& state, const std::vector<Sent>& sent, double capacity, double refill) {
    const auto ideal = bucket_schedule(sent, capacity, refill);
    std::vector<double> late;
    late.reserve(sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) late.push_back((sent[i].sent_s - ideal[i]) * 1e6);
    std::sort(late.begin(), late.end());
    if (late.empty()) return;
    const auto pct = [&](double p) { return late[static_cast<std::size_t>(p * static_cast<double>(late.size() - 1))]; };
    state.counters["datagrams"] = static_cast<double>(sent.size());
    state.counters["late_us_min"] = late.front();
    state.counters["late_us_p50"] = pct(0.5);
    state.counters["late_us_p99"] = pct(0.99);
    state.counters["late_us_max"] = late.back();
    std::uint64_t total = 0;
    for (const auto& s : sent) total += s.size;
    const double span = sent.back().sent_s - sent.front().queued_s;
    state.counters["mbit_per_s"] = static_cast<double>(total) * 8 / span / 1e6;
}

double seconds(HostTime t) { return static_cast<double>(t.as_nanos()) / 1e9; }

// One pacing run of 5 s at 20 Mbit/s: frames of a 60th of a second's bytes every 1/60 s
// (a keyframe of six times that every 2 s). `clock` gives now; `wait_until` waits for a time.
template <class Clock, class Wait>
std::vector<Sent> pacing_run(World& w, Clock clock, Wait wait_until) {
    stage(*w.server).feedback().current_bitrate = 20000;
    const std::size_t frame_bytes = 20'000'000 / 8 / 60;
    std::vector<Sent> sent;
    std::deque<double> queued;  // queue time of every fragment not sent yet, in order
    const auto collect = [&] {
        const double now_s = seconds(w.now);
        for (; !w.server->outbox().empty(); w.server->outbox().pop_front()) {
            sent.push_back(Sent{queued.front(), now_s, w.server->outbox().front().bytes.size()});
            queued.pop_front();
        }
        w.server->event_queue().clear();
        w.probe.to_encode.clear();
    };
    w.now = clock();
    const HostTime start = w.now;
    HostTime next_frame = start;
    std::uint32_t number = 0;
    while (elapsed_between(start, w.now) < 5s) {
        HostTime due = next_frame;
        if (w.server->pacing().next_pump_at && *w.server->pacing().next_pump_at < due)
            due = *w.server->pacing().next_pump_at;
        wait_until(due);
        w.now = clock();
        w.feedback();
        if (w.now >= next_frame) {
            const bool key = number % 120 == 0;
            auto f = test_encoded_frame(number, key, 0, w.server->stream().encoder_generation,
                                        key ? frame_bytes * 6 : frame_bytes);
            ++number;
            const std::size_t queued_before = w.server->pacing().send_queue.size();
            const std::size_t out_before = w.server->outbox().size();
            w.server->submit_encoded_frame(w.server->stream().encoder_generation, std::move(f), w.now);
            const std::size_t added =
                w.server->pacing().send_queue.size() - queued_before + (w.server->outbox().size() - out_before);
            for (std::size_t i = 0; i < added; ++i) queued.push_back(seconds(w.now));
            next_frame = next_frame + std::chrono::nanoseconds(1'000'000'000 / 60);
        }
        w.server->tick(w.now);
        collect();
    }
    return sent;
}

void BM_PacingSimulated(benchmark::State& state) {
    for (auto _ : state) {
        World w;
        HostTime sim = w.now;
        auto sent = pacing_run(
            w, [&] { return sim; }, [&](HostTime due) { sim = std::max(sim, due); });
        const double rate = 20000 * 125.0;
        report_spread(state, sent, std::max(rate / 60 * 4, 64000.0), std::max(3 * rate, 3125000.0));
    }
}
BENCHMARK(BM_PacingSimulated)->Iterations(1)->Unit(benchmark::kMillisecond);

// The receive threads' wait: until the deadline, rounded up to whole milliseconds, 1 to 50.
void BM_PacingRealTime(benchmark::State& state) {
    for (auto _ : state) {
        World w;
        auto sent = pacing_run(
            w, [] { return host_clock_now(); },
            [](HostTime due) {
                const auto wait = receive_timeout(due, host_clock_now());
                std::this_thread::sleep_for(wait);
            });
        const double rate = 20000 * 125.0;
        report_spread(state, sent, std::max(rate / 60 * 4, 64000.0), std::max(3 * rate, 3125000.0));
    }
}
BENCHMARK(BM_PacingRealTime)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
