// Clipboard image conversions on a 3840 × 2160 screenshot-like picture (flat panels, text
// strokes, a photo-like gradient), each against the bare libspng step it wraps, in the same
// run: PNG to bitmap (png_to_dib, which the clipboard writer uses, and the two steps
// png_to_rgba + rgba_to_dib it replaces, against a bare RGBA8 decode) and bitmap to
// PNG (dib_to_rgba + rgba_to_png, and dib_to_png, which the reader uses, against a bare
// encode at the same level and filter). The other encodings show what the choice of level
// and filter costs and saves.
#include <benchmark/benchmark.h>
#include <spng.h>

#include <cstdlib>
#include <vector>

#include "../apps/sorvala-host/tests/screenshot_fixture.hpp"
#include "png_bare.hpp"
#include "clipboard/images.hpp"
#include "png.hpp"

namespace {

using sorvala::RgbaImage;

const RgbaImage& picture() {
    static const RgbaImage img = sorvala::test::screenshot_like();
    return img;
}
const std::vector<std::uint8_t>& picture_png() {
    static const auto png = *sorvala::rgba_to_png(picture());
    return png;
}
const std::vector<std::uint8_t>& picture_dib() {
    static const auto dib = *sorvala::rgba_to_dib(picture());
    return dib;
}

void BM_PngToDib(benchmark::State& state) {
    (void)picture_png();  // made once, outside the timing
    for (auto _ : state) {
        auto dib = sorvala::png_to_dib(picture_png());
        benchmark::DoNotOptimize(dib->data());
    }
    state.counters["png_bytes"] = static_cast<double>(picture_png().size());
}

void BM_PngToRgbaThenDib(benchmark::State& state) {
    (void)picture_png();
    for (auto _ : state) {
        auto rgba = sorvala::png_to_rgba(picture_png());
        auto dib = sorvala::rgba_to_dib(*rgba);
        benchmark::DoNotOptimize(dib->data());
    }
    state.counters["png_bytes"] = static_cast<double>(picture_png().size());
}

// The two halves apart, to say where the time goes.
void BM_PngToRgba(benchmark::State& state) {
    (void)picture_png();
    for (auto _ : state) {
        auto rgba = sorvala::png_to_rgba(picture_png());
        benchmark::DoNotOptimize(rgba->pixels.data());
    }
}
void BM_RgbaToDib(benchmark::State& state) {
    (void)picture();
    for (auto _ : state) {
        auto dib = sorvala::rgba_to_dib(picture());
        benchmark::DoNotOptimize(dib->data());
    }
}

void BM_BareDecode(benchmark::State& state) {
    const auto& png = picture_png();
    for (auto _ : state) {
        std::vector<std::uint8_t> out;
        const int error = sorvala::bench::bare_decode_rgba(png, out);
        if (error != 0 || out.size() != std::size_t{3840} * 2160 * 4) {
            state.SkipWithError(spng_strerror(error));
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_DibToPng(benchmark::State& state) {
    (void)picture_dib();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto rgba = sorvala::dib_to_rgba(picture_dib());
        auto png = sorvala::rgba_to_png(*rgba);
        bytes = png->size();
        benchmark::DoNotOptimize(png->data());
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}

// What the reader runs: the same PNG as the two steps, converted a row at a time as the
// encoder goes, without the picture's second copy as RGBA.
void BM_DibToPngOneStep(benchmark::State& state) {
    (void)picture_dib();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto png = sorvala::dib_to_png(picture_dib());
        bytes = png->size();
        benchmark::DoNotOptimize(png->data());
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}

void BM_BareEncode(benchmark::State& state) {
    const sorvala::PngEncoding encoding{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto png = sv::capture::encode_png_rgba(picture().width, picture().height, picture().pixels, encoding);
        bytes = png.size();
        benchmark::DoNotOptimize(png.data());
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_PngToDib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngToRgbaThenDib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngToRgba)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgbaToDib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DibToPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DibToPngOneStep)->Unit(benchmark::kMillisecond);
// The clipboard's own choice first, then the alternatives it was chosen from: levels 1, 3
// and 6, each unfiltered, with one fixed filter, with up or sub chosen per row, and with
// libspng's adaptive choice of all five (-1).
BENCHMARK(BM_BareEncode)
    ->Args({sorvala::CLIPBOARD_PNG_ENCODING.compression_level, sorvala::CLIPBOARD_PNG_ENCODING.filter_choice})
    ->ArgsProduct({{1, 3, 6},
                   {SPNG_FILTER_CHOICE_NONE, SPNG_FILTER_CHOICE_SUB, SPNG_FILTER_CHOICE_UP, SPNG_FILTER_CHOICE_PAETH,
                    SPNG_FILTER_CHOICE_UP | SPNG_FILTER_CHOICE_SUB, -1}})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
