// Colour conversion of one frame into warm outputs (as the CPU encode sink does every frame),
// against a plain memcpy of the same BGRA frame, the two timed alternately in the same run:
// the counter "x_memcpy" is the conversion's median time per frame divided by the memcpy's,
// "x_memcpy_min" the fastest conversion over the fastest memcpy, "ns_per_px" the median time
// per pixel. Kernels: 0 auto, 1 scalar, 2 AVX2, 3 AVX-512, 4 AVX2 with AVX-VNNI. Besides 1080p
// and 4K, a 320 x 180 frame stays in the core's own caches: its ns_per_px is the kernel's
// arithmetic alone, the floor no memory layout can lower, to set against the memcpy per pixel
// of the large frames.
//
// BM_BandsNv12 times the band converter that the CPU encode sink uses (the worker's own band
// and its helpers' at once) against the whole-picture conversion on one thread, the two in turn
// on the same frame: "x_one_thread" is the banded median over the one-thread median, "p95_ms"
// the banded 95th percentile. With fresh:1 each conversion starts from a frame just rewritten
// on this thread, every cache line of it, as the source renders a frame just before handing it
// over; with fresh:0 the frame is the one converted last time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "sv-capture/bands.hpp"
#include "sv-capture/synthetic.hpp"
#include "sv-capture/yuv.hpp"

namespace {

using sv::capture::YuvKernel;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> frame(std::uint32_t w, std::uint32_t h) {
    sv::capture::PixelBuffer pixels;
    sv::capture::render_test_pattern(w, h, 12345, pixels);
    // Noise over the pattern so that no value repeats in a way a cache could exploit.
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
        seed = seed * 1664525u + 1013904223u;
        pixels[i] = static_cast<std::uint8_t>(pixels[i] ^ (seed >> 24));
    }
    // In the heap's own pages, as this benchmark has always measured the kernel.
    return {pixels.begin(), pixels.end()};
}

// The median of a list of durations (seconds).
double median(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

template <class Convert>
void run(benchmark::State& state, Convert convert) {
    const auto w = static_cast<std::uint32_t>(state.range(0));
    const auto h = static_cast<std::uint32_t>(state.range(1));
    const auto kernel = static_cast<YuvKernel>(state.range(2));
    if (!sv::capture::yuv_kernel_available(kernel)) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    const auto pixels = frame(w, h);
    std::vector<std::uint8_t> copy(pixels.size(), 1);
    convert(pixels, w, h, kernel);  // warm the outputs
    std::memcpy(copy.data(), pixels.data(), pixels.size());
    // Every conversion is followed by a memcpy of the same frame into a buffer already
    // touched, each timed on its own, so that both see the same load of a shared machine.
    std::vector<double> conversions, copies;
    conversions.reserve(1024);
    copies.reserve(1024);
    double converting = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        convert(pixels, w, h, kernel);
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        state.PauseTiming();
        std::memcpy(copy.data(), pixels.data(), pixels.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        state.ResumeTiming();
        const double c = std::chrono::duration<double>(t1 - t0).count();
        converting += c;
        if (conversions.size() < conversions.capacity()) {
            conversions.push_back(c);
            copies.push_back(std::chrono::duration<double>(t2 - t1).count());
        }
    }
    const double fastest_conversion = *std::min_element(conversions.begin(), conversions.end());
    const double fastest_copy = *std::min_element(copies.begin(), copies.end());
    const double copy_median = median(copies);
    // Median against median: the figure to quote; the fastest of each shows the floor.
    state.counters["x_memcpy"] = median(conversions) / copy_median;
    state.counters["x_memcpy_min"] = fastest_conversion / fastest_copy;
    state.counters["memcpy_ms"] = copy_median * 1e3;
    state.counters["ns_per_px"] = median(conversions) * 1e9 / (double{1} * w * h);
    state.counters["mean_ms"] = converting / static_cast<double>(state.iterations()) * 1e3;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w * h * 4);
}

void BM_BgraToNv12(benchmark::State& state) {
    sv::media::Nv12Planes out;
    run(state, [&](const std::vector<std::uint8_t>& p, std::uint32_t w, std::uint32_t h, YuvKernel k) {
        benchmark::DoNotOptimize(sv::capture::bgra_to_nv12_into(p, w, h, w * 4, out, k));
    });
}

void BM_BgraToI444(benchmark::State& state) {
    sv::media::YuvImage out;
    run(state, [&](const std::vector<std::uint8_t>& p, std::uint32_t w, std::uint32_t h, YuvKernel k) {
        benchmark::DoNotOptimize(sv::capture::bgra_to_i444_into(p, w, h, w * 4, out, k));
    });
}

void BM_UnpackVuyx(benchmark::State& state) {
    sv::media::YuvImage out;
    run(state, [&](const std::vector<std::uint8_t>& p, std::uint32_t w, std::uint32_t h, YuvKernel k) {
        benchmark::DoNotOptimize(sv::capture::unpack_vuyx_to_i444_into(p, w, h, w * 4, out, k));
    });
}

// Writes every cache line of the frame, changing one byte of each, as a source renders a frame.
void rewrite(std::vector<std::uint8_t>& pixels, std::uint8_t round) {
    for (std::size_t i = 0; i < pixels.size(); i += 64) pixels[i] = static_cast<std::uint8_t>(pixels[i] ^ round);
}

void BM_BandsNv12(benchmark::State& state) {
    const auto w = static_cast<std::uint32_t>(state.range(0));
    const auto h = static_cast<std::uint32_t>(state.range(1));
    const auto helpers = static_cast<unsigned>(state.range(2));
    const bool fresh = state.range(3) != 0;
    auto pixels = frame(w, h);
    sv::capture::BandConverter bands(helpers);
    sv::media::Nv12Planes banded, whole;
    (void)bands.bgra_to_nv12_into(pixels, w, h, w * 4, banded);  // starts the helpers, sizes the planes
    (void)sv::capture::bgra_to_nv12_into(pixels, w, h, w * 4, whole);
    std::vector<double> banded_s, whole_s;
    banded_s.reserve(1024);
    whole_s.reserve(1024);
    std::uint8_t round = 0;
    for (auto _ : state) {
        if (fresh) rewrite(pixels, ++round);
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(bands.bgra_to_nv12_into(pixels, w, h, w * 4, banded));
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        state.PauseTiming();
        if (fresh) rewrite(pixels, ++round);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(sv::capture::bgra_to_nv12_into(pixels, w, h, w * 4, whole));
        benchmark::ClobberMemory();
        const auto t3 = Clock::now();
        state.ResumeTiming();
        if (banded_s.size() < banded_s.capacity()) {
            banded_s.push_back(std::chrono::duration<double>(t1 - t0).count());
            whole_s.push_back(std::chrono::duration<double>(t3 - t2).count());
        }
    }
    (void)bands.bgra_to_nv12_into(pixels, w, h, w * 4, banded);  // the frame the whole conversion saw last
    if (banded.y_plane != whole.y_plane || banded.uv_plane != whole.uv_plane) {
        state.SkipWithError("the bands differ from the whole conversion");
        return;
    }
    const double banded_median = median(banded_s), whole_median = median(whole_s);
    state.counters["bands"] = bands.bands_for(w, h);
    state.counters["ms"] = banded_median * 1e3;
    state.counters["p95_ms"] = banded_s.empty() ? 0.0 : banded_s[banded_s.size() * 95 / 100] * 1e3;
    state.counters["one_thread_ms"] = whole_median * 1e3;
    state.counters["x_one_thread"] = banded_median / whole_median;
}

void sizes(benchmark::internal::Benchmark* b) {
    for (auto kernel : {YuvKernel::Auto, YuvKernel::Scalar, YuvKernel::Avx2, YuvKernel::Avx512, YuvKernel::Avx2Vnni}) {
        for (auto [w, h] : {std::pair{320, 180}, std::pair{1920, 1080}, std::pair{3840, 2160}}) {
            b->Args({w, h, static_cast<long>(kernel)});
        }
    }
    b->ArgNames({"w", "h", "kernel"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_BgraToNv12)->Apply(sizes);
BENCHMARK(BM_BgraToI444)->Apply(sizes);
BENCHMARK(BM_UnpackVuyx)->Apply(sizes);
BENCHMARK(BM_BandsNv12)
    ->ArgsProduct({{1920}, {1080}, {0, 1, 2}, {0, 1}})
    ->Args({1280, 720, 1, 1})
    ->Args({3840, 2160, 2, 1})
    ->ArgNames({"w", "h", "helpers", "fresh"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
