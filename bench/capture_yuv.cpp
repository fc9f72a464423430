// Colour conversion of one frame into warm outputs (as the CPU encode sink does every frame),
// against a plain memcpy of the same BGRA frame, the two timed alternately in the same run:
// the counter "x_memcpy" is the conversion's median time per frame divided by the memcpy's,
// "x_memcpy_min" the fastest conversion over the fastest memcpy, "ns_per_px" the median time
// per pixel. Kernels: 0 auto, 1 scalar, 2 AVX2, 3 AVX-512, 4 AVX2 with AVX-VNNI. Besides 1080p
// and 4K, a 320 x 180 frame stays in the core's own caches: its ns_per_px is the kernel's
// arithmetic alone, the floor no memory layout can lower, to set against the memcpy per pixel
// of the large frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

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

}  // namespace
