// Time to draw one test-pattern picture: the synthetic source renders one per frame, up to
// 240 frames per second.
#include <benchmark/benchmark.h>

#include "sv-capture/synthetic.hpp"

namespace {

void BM_RenderTestPattern(benchmark::State& state) {
    const auto w = static_cast<std::uint32_t>(state.range(0));
    const auto h = static_cast<std::uint32_t>(state.range(1));
    sv::capture::PixelBuffer buffer;
    std::uint64_t frame = 0;
    sv::capture::render_test_pattern(w, h, frame, buffer);  // sizes the buffer once
    for (auto _ : state) {
        sv::capture::render_test_pattern(w, h, ++frame, buffer);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w * h * 4);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderTestPattern)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace
