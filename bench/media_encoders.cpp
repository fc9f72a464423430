// Per-frame encode latency (p50, p95) and sustained frames per second for 30 fps screen-like
// content with motion: Kvazaar with the threads the encoder chooses and, at 1080p, with one
// (what the threads bring: under Wine the Windows build's locks once took all of it), and
// libx265 (ultrafast, zerolatency) through the FFmpeg adapter. The Windows build runs it under
// Wine beside the Linux one (its FFmpeg has no libx265).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-media/ffmpeg_glue.hpp"
#include "sv-media/kvazaar_encoder.hpp"

namespace {

using namespace sv::media;
using Clock = std::chrono::steady_clock;

// Both benchmarks loop over the same 30 generated pictures, encode five untimed, then time one
// encode per iteration and hand the latencies and byte total to `report`. Pictures and conversions
// are made before the loop, so the clock readings enclose only the encoder call. Kvazaar is fed
// NV12 copies, libx265 the three planes as generated. An encoder that does not open, or a timed
// encode that fails, ends the run with an error in place of figures.
constexpr int CLIP_FRAMES = 30;
// The timed loops start their picture index here too, so they carry on from the warm-up's last
// picture instead of repeating it.
constexpr int WARMUP_FRAMES = 5;

// A desktop-like picture: a page of small glyph-like blocks that scrolls up by 6 rows a frame,
// a window that slides right by 12 pixels a frame, and a colour gradient behind them.
YuvImage screen_picture(std::uint32_t w, std::uint32_t h, std::uint32_t index) {
    YuvImage img;
    img.width = w;
    img.height = h;
    img.chroma = ChromaFormat::Yuv420;
    img.y.resize(std::size_t{w} * h);
    const std::uint32_t cw = half_up(w);
    const std::uint32_t ch = half_up(h);
    img.u.resize(std::size_t{cw} * ch);
    img.v.resize(std::size_t{cw} * ch);
    const std::uint32_t scroll = index * 6;
    // The left edge stays below w / 2 and the window is w / 3 wide, so it never crosses the right
    // border: at 1280 the edge is at most 639 and the window ends by 1065. The remainder needs w
    // to be at least 2.
    const std::uint32_t win_x = (index * 12) % (w / 2);
    const std::uint32_t win_y = h / 4;
    for (std::uint32_t r = 0; r < h; ++r) {
        const std::uint32_t pr = r + scroll;
        for (std::uint32_t c = 0; c < w; ++c) {
            std::uint8_t v = 235;  // white page
            const std::uint32_t line = pr / 16, col = c / 8;
            // The product may wrap, which is well defined for unsigned values. The hash depends on
            // the page row, scroll included, so a glyph keeps its shape as it moves up and motion
            // search can find it again.
            const std::uint32_t hash = (line * 2654435761u) ^ (col * 40503u);
            const bool glyph_cell = (hash >> 7) % 5 != 0 && (pr % 16) < 11 && (c % 8) < 6;
            // 7 and 3 both leave 3 modulo 4, so the dark pixels form diagonals, one pixel in four
            // across the 6 by 11 glyph area.
            if (glyph_cell && (((pr % 16) * 7 + (c % 8) * 3 + hash) % 4) == 0) v = 30;
            // Drawn after the text, so the window covers it. Its brightness runs from 60 to 159:
            // at 1280 the last column gives 60 + 425 * 100 / 426 = 159.
            if (c >= win_x && c < win_x + w / 3 && r >= win_y && r < win_y + h / 3) {
                v = static_cast<std::uint8_t>(60 + (c - win_x) * 100 / (w / 3));
            }
            img.y[std::size_t{r} * w + c] = v;
        }
    }
    for (std::uint32_t r = 0; r < ch; ++r) {
        for (std::uint32_t c = 0; c < cw; ++c) {
            // U climbs from 118 towards 138 across the picture and V falls from 138 towards 118
            // down it. Neither uses `index`, so all motion is in the brightness plane.
            img.u[std::size_t{r} * cw + c] = static_cast<std::uint8_t>(118 + (c * 20) / cw);
            img.v[std::size_t{r} * cw + c] = static_cast<std::uint8_t>(138 - (r * 20) / ch);
        }
    }
    return img;
}

// Keeps the pictures of one size only. A call with another size clears the vector, so a returned
// reference may be used only until then.
const std::vector<YuvImage>& clip(std::uint32_t w, std::uint32_t h) {
    static std::vector<YuvImage> frames;
    if (frames.empty() || frames[0].width != w || frames[0].height != h) {
        frames.clear();
        for (int i = 0; i < CLIP_FRAMES; ++i) frames.push_back(screen_picture(w, h, static_cast<std::uint32_t>(i)));
    }
    return frames;
}

// Sorts the caller's vector in place. The empty check must come first, because `size() - 1` would
// wrap. Positions are rounded down: with 120 samples p50 reads index 59 and p95 index 113.
void report(benchmark::State& state, std::vector<double>& latencies_ms, std::uint64_t bytes) {
    if (latencies_ms.empty()) return;
    std::sort(latencies_ms.begin(), latencies_ms.end());
    const auto at = [&](double q) { return latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p95_ms"] = at(0.95);
    // A rate counter is divided by the run's measured time, so this includes the loop's
    // bookkeeping as well as the encodes.
    state.counters["fps"] = benchmark::Counter(static_cast<double>(latencies_ms.size()), benchmark::Counter::kIsRate);
    state.counters["kbit_per_frame"] =
        static_cast<double>(bytes) * 8.0 / 1000.0 / static_cast<double>(latencies_ms.size());
}

void BM_Kvazaar(benchmark::State& state) {
    const auto w = static_cast<std::uint32_t>(state.range(0));
    const auto h = static_cast<std::uint32_t>(state.range(1));
    const auto& frames = clip(w, h);
    std::vector<Nv12Planes> nv12;
    for (const auto& f : frames) nv12.push_back(i420_to_nv12(f));

    // The fourth argument: Kvazaar's threads, 0 for the encoder's own choice as the host opens it.
    std::unique_ptr<KvazaarEncoder> opened;
    if (state.range(3) == 0) {
        EncoderRequest request;
        request.backends = {EncoderBackend::Kvazaar};
        request.width = w;
        request.height = h;
        request.fps = 30;
        request.kbps = static_cast<std::uint32_t>(state.range(2));
        if (auto e = kvazaar_encoder_new(request)) opened = std::move(*e);
    } else {
        KvazaarSettings settings{
            w, h, 30, static_cast<std::uint32_t>(state.range(2)), static_cast<std::uint32_t>(state.range(3)), 1};
        if (auto handle = kvazaar_open(settings))
            opened = std::make_unique<KvazaarEncoder>(std::move(*handle), settings);
    }
    // Either way of opening leaves `opened` null on failure, so one check serves both.
    if (!opened) {
        state.SkipWithError("kvazaar did not open");
        return;
    }
    auto& encoder = *opened;
    std::int64_t pts = 0;
    for (int i = 0; i < WARMUP_FRAMES; ++i)
        (void)encoder.encode(EncoderInput::nv12(nv12[i % CLIP_FRAMES]), pts++, false);

    std::vector<double> latencies;
    std::uint64_t bytes = 0;
    std::size_t n = WARMUP_FRAMES;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto out = encoder.encode(EncoderInput::nv12(nv12[n % CLIP_FRAMES]), pts++, false);
        const auto t1 = Clock::now();
        if (!out) {
            state.SkipWithError("encode failed");
            return;
        }
        // One call may hand back several frames or none, so the sizes are summed over the whole
        // list.
        for (const auto& f : *out) bytes += f.payload.size();
        latencies.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        ++n;
    }
    // Read back from the encoder, so a run with argument 0 shows the count actually in use.
    state.counters["threads"] = encoder.open_settings().threads;
    report(state, latencies, bytes);
}

void BM_X265(benchmark::State& state) {
    const auto w = static_cast<std::int32_t>(state.range(0));
    const auto h = static_cast<std::int32_t>(state.range(1));
    const auto& frames = clip(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));

    HevcEncoderParams params;
    params.width = w;
    params.height = h;
    params.fps = 30;
    // The argument is in kbit/s: 6000 becomes 6,000,000.
    params.bitrate = state.range(2) * 1000;
    params.layout = LAYOUT_YUV420P;  // libx265 takes no NV12
    HevcEncoderHandle* raw = nullptr;
    if (hevc_glue_open("libx265", params, &raw) != GLUE_OK) {
        state.SkipWithError("libx265 did not open");
        return;
    }
    HevcHandlePtr handle(raw);
    const std::int32_t cw = static_cast<std::int32_t>(half_up(static_cast<std::uint32_t>(w)));
    std::uint64_t bytes = 0;
    std::int64_t pts = 0;
    // Sends one picture, then takes packets until the encoder reports GLUE_AGAIN, which counts as
    // success; any other code is a failure. Warm-up calls pass null so that their bytes stay out
    // of the total.
    const auto encode = [&](const YuvImage& img, std::uint64_t* out_bytes) {
        if (hevc_glue_send_frame(handle.get(), {img.y.data(), img.u.data(), img.v.data()}, {w, cw, cw}, pts++, false) !=
            GLUE_OK) {
            return false;
        }
        for (;;) {
            const std::uint8_t* data = nullptr;
            std::int32_t size = 0;
            std::int64_t p = 0;
            bool key = false;
            const std::int32_t r = hevc_glue_receive_packet(handle.get(), &data, &size, &p, &key);
            if (r != GLUE_OK) return r == GLUE_AGAIN;
            if (out_bytes != nullptr) *out_bytes += static_cast<std::uint64_t>(size);
        }
    };
    for (int i = 0; i < WARMUP_FRAMES; ++i) encode(frames[i % CLIP_FRAMES], nullptr);

    std::vector<double> latencies;
    std::size_t n = WARMUP_FRAMES;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool ok = encode(frames[n % CLIP_FRAMES], &bytes);
        const auto t1 = Clock::now();
        if (!ok) {
            state.SkipWithError("encode failed");
            return;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        ++n;
    }
    report(state, latencies, bytes);
}

}  // namespace

// 120 iterations are four passes over the clip. Real time is used because the encoder's own
// threads do work that the calling thread's CPU time would miss. At 30 fps, 6000 kbit/s allows 200
// kbit per frame, the figure to hold against `kbit_per_frame`.
BENCHMARK(BM_Kvazaar)
    ->ArgNames({"w", "h", "kbps", "threads"})
    ->Args({1280, 720, 6000, 0})
    ->Args({1920, 1080, 10000, 0})
    ->Args({1920, 1080, 10000, 1})
    ->Iterations(120)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_X265)
    ->Args({1280, 720, 6000})
    ->Args({1920, 1080, 10000})
    ->Iterations(120)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
