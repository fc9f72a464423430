// Clipboard image conversions on a 3840 × 2160 screenshot-like picture (flat panels, text
// strokes, a photo-like gradient), each against the bare libspng step it wraps, in the same
// run: PNG to bitmap (png_to_rgba + rgba_to_dib against a bare RGBA8 decode) and bitmap to
// PNG (dib_to_rgba + rgba_to_png against a bare encode at the same level and filter). The
// other encodings show what the choice of level and filter costs and saves.
#include <benchmark/benchmark.h>
#include <spng.h>

#include <cstdlib>
#include <vector>

#include "clipboard/images.hpp"
#include "png.hpp"

namespace {

using sorvala::RgbaImage;

RgbaImage screenshot() {
    constexpr std::uint32_t w = 3840, h = 2160;
    RgbaImage img{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 4];
            std::uint8_t r, g, b;
            if (y < 60) {  // title bar
                r = 32, g = 36, b = 48;
            } else if (x < 600) {  // side panel with lines of "text"
                const bool stroke = (y % 28) > 8 && (y % 28) < 20 && ((x * 7 + y / 28 * 13) % 11) < 6 && x % 600 < 520;
                r = g = b = stroke ? 30 : 240;
            } else if (y > 1400 && x > 2400) {  // a photo: gradient with noise
                seed = seed * 1103515245 + 12345;
                const std::uint8_t n = static_cast<std::uint8_t>((seed >> 16) & 15);
                r = static_cast<std::uint8_t>((x - 2400) / 6 + n);
                g = static_cast<std::uint8_t>((y - 1400) / 3 + n);
                b = static_cast<std::uint8_t>(128 + n);
            } else {  // document area with text
                const bool stroke = (y % 36) > 10 && (y % 36) < 26 && ((x * 5 + y / 36 * 7) % 13) < 7;
                r = g = b = stroke ? 20 : 255;
                if ((x / 400 + y / 300) % 7 == 0 && !stroke) r = 220, g = 235, b = 255;
            }
            p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
        }
    }
    return img;
}

const RgbaImage& picture() {
    static const RgbaImage img = screenshot();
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
        spng_ctx* ctx = spng_ctx_new(0);
        spng_set_png_buffer(ctx, png.data(), png.size());
        std::size_t size = 0;
        spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
        std::vector<std::uint8_t> out(size);
        const int error = spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
        spng_ctx_free(ctx);
        if (error != 0 || size != std::size_t{3840} * 2160 * 4) {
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

void BM_BareEncode(benchmark::State& state) {
    const sorvala::PngEncoding encoding{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto png = sorvala::encode_png_rgba(picture().pixels, picture().width, picture().height, encoding);
        bytes = png.size();
        benchmark::DoNotOptimize(png.data());
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_PngToDib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngToRgba)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgbaToDib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DibToPng)->Unit(benchmark::kMillisecond);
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
