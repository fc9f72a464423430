// Colour conversion of one frame into warm outputs (as the CPU encode sink does every frame),
// against a plain memcpy of the same BGRA frame measured in the same run: the counter
// "x_memcpy" is the conversion's time per frame divided by the memcpy's.
#include <benchmark/benchmark.h>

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
    return pixels;
}

// Mean seconds of one memcpy of the frame into a buffer already touched.
double memcpy_seconds(const std::vector<std::uint8_t>& src) {
    std::vector<std::uint8_t> dst(src.size(), 1);
    std::memcpy(dst.data(), src.data(), src.size());
    constexpr int kRuns = 40;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRuns; ++i) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(Clock::now() - t0).count() / kRuns;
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
    convert(pixels, w, h, kernel);  // warm the outputs
    const double copy = memcpy_seconds(pixels);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        convert(pixels, w, h, kernel);
        benchmark::ClobberMemory();
    }
    const double per_frame =
        std::chrono::duration<double>(Clock::now() - t0).count() /
        static_cast<double>(state.iterations());
    state.counters["x_memcpy"] = per_frame / copy;
    state.counters["memcpy_ms"] = copy * 1e3;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w * h * 4);
}

void BM_BgraToNv12(benchmark::State& state) {
    sv::media::Nv12Planes out;
    run(state, [&](const std::vector<std::uint8_t>& p, std::uint32_t w, std::uint32_t h,
                   YuvKernel k) {
        benchmark::DoNotOptimize(sv::capture::bgra_to_nv12_into(p, w, h, w * 4, out, k));
    });
}

void BM_BgraToI444(benchmark::State& state) {
    sv::media::YuvImage out;
    run(state, [&](const std::vector<std::uint8_t>& p, std::uint32_t w, std::uint32_t h,
                   YuvKernel k) {
        benchmark::DoNotOptimize(sv::capture::bgra_to_i444_into(p, w, h, w * 4, out, k));
    });
}

void BM_UnpackVuyx(benchmark::State& state) {
    sv::media::YuvImage out;
    run(state, [&](const std::vector<std::uint8_t>& p, std::uint32_t w, std::uint32_t h,
                   YuvKernel k) {
        benchmark::DoNotOptimize(sv::capture::unpack_vuyx_to_i444_into(p, w, h, w * 4, out, k));
    });
}

void sizes(benchmark::internal::Benchmark* b) {
    for (auto kernel : {YuvKernel::Auto, YuvKernel::Scalar, YuvKernel::Avx2, YuvKernel::Avx512}) {
        for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
            b->Args({w, h, static_cast<long>(kernel)});
        }
    }
    b->ArgNames({"w", "h", "kernel"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_BgraToNv12)->Apply(sizes);
BENCHMARK(BM_BgraToI444)->Apply(sizes);
BENCHMARK(BM_UnpackVuyx)->Apply(sizes);

}  // namespace
