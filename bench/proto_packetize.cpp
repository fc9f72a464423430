// Packetizing a keyframe into fragments with parity: the sender's per-frame work
// before sealing. Reports the heap allocations made per frame once warm.
#include <benchmark/benchmark.h>

#include <random>

#include "sv-proto/video.hpp"
#include "sv-proto/wire.hpp"
#include "counting_new.hpp"

using namespace sv::proto;

namespace {

DeliveredFrame keyframe(std::size_t payload_bytes) {
    std::mt19937 rng(1);
    DeliveredFrame f;
    f.keyframe = true;
    f.frame_number = 100;
    f.timestamp_us = 1'000'000;
    f.parameter_sets = {Bytes(24, 0x40), Bytes(40, 0x42), Bytes(8, 0x44)};
    f.payload.resize(payload_bytes);
    for (auto& b : f.payload) b = static_cast<std::uint8_t>(rng());
    return f;
}

void report(benchmark::State& state, std::size_t fragments, std::size_t allocations, std::size_t payload) {
    const auto frames = static_cast<double>(state.iterations());
    state.counters["fragments"] = static_cast<double>(fragments);
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / frames;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload));
}

// The server's form: one batch reused for every frame, each fragment's message read as a span.
void BM_PacketizeInto(benchmark::State& state) {
    const DeliveredFrame frame = keyframe(static_cast<std::size_t>(state.range(0)));
    const auto group = static_cast<std::uint64_t>(state.range(1));
    FragmentBatch batch;
    packetize_frame_into(frame, group, batch);  // warm
    const std::size_t before = sv::proto::test::allocation_count.load();
    for (auto _ : state) {
        packetize_frame_into(frame, group, batch);
        std::size_t sum = 0;
        for (std::size_t i = 0; i < batch.size(); ++i) sum += batch.message(i).size();
        benchmark::DoNotOptimize(sum);
    }
    report(state, batch.size(), sv::proto::test::allocation_count.load() - before, frame.payload.size());
}

// The simple form, which returns owned fragments, each then encoded as a message.
void BM_PacketizeOwned(benchmark::State& state) {
    const DeliveredFrame frame = keyframe(static_cast<std::size_t>(state.range(0)));
    const auto group = static_cast<std::uint64_t>(state.range(1));
    std::size_t count = 0;
    Bytes message;
    const std::size_t before = sv::proto::test::allocation_count.load();
    for (auto _ : state) {
        auto fragments = packetize_frame(frame, group);
        for (const auto& f : *fragments) {
            encode_message_into(message, f);
            benchmark::DoNotOptimize(message.data());
        }
        count = fragments->size();
    }
    report(state, count, sv::proto::test::allocation_count.load() - before, frame.payload.size());
}

}  // namespace

BENCHMARK(BM_PacketizeInto)->Args({200 * 1000, 8})->Args({200 * 1000, 1})->Args({200 * 1000, 0})->Args({20 * 1000, 8});
BENCHMARK(BM_PacketizeOwned)->Args({200 * 1000, 8});
BENCHMARK_MAIN();
