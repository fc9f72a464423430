// Cursor capture over the simulated cursor: the whole picture (read, convert, PNG) of a
// 32 x 32 colour cursor and a 32 x 64 monochrome one, and the conversions alone against the
// PNG encoding of the same picture.
#include <benchmark/benchmark.h>

#include <random>

#include "sv-capture/cursor.hpp"
#include "sv-platform/cursor_sim.hpp"

namespace {

using namespace sv::capture;
namespace sim = sv::platform::cursor_sim;

// The fixed seed gives the same picture on each call. One random value is drawn per pixel whatever
// alpha says, so calls of equal size with alpha true and false differ only in their alpha bytes.
sim::SimBitmap noise_bitmap(std::int32_t w, std::int32_t h, bool alpha) {
    sim::SimBitmap b{w, h, {}, false, false};
    std::mt19937 random(3);
    for (std::int32_t i = 0; i < w * h; ++i) {
        // A cursor-like picture: mostly transparent with an opaque shape.
        const bool inside = (i % w) < (i / w) && (i % w) < 16;
        // One grey for blue, green and red. At width 32, pixel 98 is row 3, column 2, inside the
        // shape and opaque; pixel 100 is column 4 and stays transparent.
        const std::uint8_t v = static_cast<std::uint8_t>(random() & 0xFF);
        b.bgra.insert(b.bgra.end(), {v, v, v, static_cast<std::uint8_t>(alpha && inside ? 255 : 0)});
    }
    return b;
}

// The simulated cursors are shared state, so each capture benchmark resets them before defining
// its own and again afterwards. The handle defined must be the one captured.
void BM_CaptureColourCursor(benchmark::State& state) {
    sim::reset();
    sim::define_cursor(0x100, sim::SimCursor{1, 1, noise_bitmap(32, 32, true), noise_bitmap(32, 32, false), false});
    for (auto _ : state) benchmark::DoNotOptimize(capture_cursor_image(0x100));
    sim::reset();
}
BENCHMARK(BM_CaptureColourCursor)->Unit(benchmark::kMicrosecond);

void BM_CaptureMonoCursor(benchmark::State& state) {
    sim::reset();
    // Without a colour bitmap the mask carries the whole cursor: its 64 rows are two stacked
    // 32-row halves, as Windows lays out monochrome cursors.
    sim::define_cursor(0x101, sim::SimCursor{1, 1, std::nullopt, noise_bitmap(32, 64, false), false});
    for (auto _ : state) benchmark::DoNotOptimize(capture_cursor_image(0x101));
    sim::reset();
}
BENCHMARK(BM_CaptureMonoCursor)->Unit(benchmark::kMicrosecond);

void BM_ConvertColour(benchmark::State& state) {
    const auto colour = noise_bitmap(32, 32, true).bgra;
    const auto mask = noise_bitmap(32, 32, false).bgra;
    for (auto _ : state)
        benchmark::DoNotOptimize(color_cursor_to_rgba(colour, std::span<const std::uint8_t>(mask), 32, 32));
}
BENCHMARK(BM_ConvertColour)->Unit(benchmark::kMicrosecond);

void BM_ConvertMono(benchmark::State& state) {
    const auto mask = noise_bitmap(32, 64, false).bgra;
    // The height passed is that of the finished picture, 32, half that of the mask.
    for (auto _ : state) benchmark::DoNotOptimize(mono_cursor_to_rgba(mask, 32, 32));
}
BENCHMARK(BM_ConvertMono)->Unit(benchmark::kMicrosecond);

void BM_EncodePng(benchmark::State& state) {
    const auto colour = noise_bitmap(32, 32, true).bgra;
    // Converted once before the loop, so that only the PNG encoding is timed.
    const auto rgba = color_cursor_to_rgba(colour, std::nullopt, 32, 32);
    for (auto _ : state) benchmark::DoNotOptimize(encode_png_rgba(32, 32, rgba));
}
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
