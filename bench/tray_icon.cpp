// The tray icon's drawing at 16, 32 and 64 pixels (the sizes of 96, 192 and 384 DPI):
// the vector renderer against the plain one-sample-at-a-time evaluator in the same run.
// The icon is drawn only on a change of state, theme or size; 64 px should stay well under
// a millisecond, and the vector path at most half the plain one.
#include <benchmark/benchmark.h>

#include "tray_icon_scalar.hpp"
#include "ui/icon.hpp"

namespace {

void BM_TrayIconVector(benchmark::State& state) {
    const auto size = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        // Sharing off draws the most: both panes and the diagonal.
        auto rgba = sorvala::render_tray_icon(sorvala::IconState::SharingOff, size, false);
        benchmark::DoNotOptimize(rgba.data());
    }
}

void BM_TrayIconScalar(benchmark::State& state) {
    const auto size = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        auto rgba = sorvala::test::scalar_render_tray_icon(0, size, false);
        benchmark::DoNotOptimize(rgba.data());
    }
}

BENCHMARK(BM_TrayIconVector)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrayIconScalar)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
