// Capture-to-encoded latency of the synthetic pipeline as the host runs it: the synthetic source
// renders at 30 fps into the frame slot, the slot's callback offers each frame to the encoder
// handle under a lock (as the server does), the worker converts it to NV12 and encodes it with
// Kvazaar, and the delivered frame arrives in the encoded-frame slot. One iteration is one
// delivered frame; the figures are the worker's own timing samples (p50 and p95, ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "sv-capture/backend.hpp"
#include "sv-capture/synthetic.hpp"

namespace {

using namespace sv::capture;
using sv::media::EncoderBackend;

constexpr std::uint32_t FPS = 30;
constexpr int WARMUP_FRAMES = 10;

std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t count = 0;

    bool wait_past(std::uint64_t seen) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return count > seen; });
    }
};

void BM_SyntheticPipelineLatency(benchmark::State& state) {
    const auto w = static_cast<std::uint32_t>(state.range(0));
    const auto h = static_cast<std::uint32_t>(state.range(1));

    sv::media::EncoderProbe probe;
    probe.backends.assign(sv::media::WINDOWS_BACKENDS.begin(), sv::media::WINDOWS_BACKENDS.end());
    probe.formats = {sv::media::ChromaFormat::Yuv420};
    probe.allow_software = true;
    probe.backend_420 = EncoderBackend::Kvazaar;

    auto arrivals = std::make_shared<Arrivals>();
    auto encoded = std::make_shared<EncodedFrameSlot>();
    encoded->set([arrivals](EncodedFrameDelivery) {
        {
            std::lock_guard lock(arrivals->mutex);
            ++arrivals->count;
        }
        arrivals->changed.notify_all();
    });
    auto stats = std::make_shared<PipelineStats>();
    SyntheticVideoBackend backend(probe, encoded, stats, steady_ns);

    EncoderSpawnRequest request;
    request.generation = 1;
    request.width = w;
    request.height = h;
    request.kbps = w >= 1920 ? 10000 : 6000;
    request.fps = FPS;
    SpawnResult spawned = backend.spawn_encoder(request);
    if (!spawned) {
        state.SkipWithError(spawned.error().text.c_str());
        return;
    }
    std::shared_ptr<EncoderHandle> handle = std::move(*spawned);
    // The encoder opens on its worker; the measurement starts once it is open.
    while (handle->open_step() == OpenStep::Opening) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (handle->open_step() == OpenStep::Failed) {
        state.SkipWithError(handle->open_error().c_str());
        return;
    }

    std::mutex server_lock;
    bool first = true;
    auto frames = std::make_shared<FrameSlot>();
    frames->set([&server_lock, &first, weak = std::weak_ptr<EncoderHandle>(handle)](CaptureFrame frame) {
        std::lock_guard lock(server_lock);
        if (auto h = weak.lock()) {
            const std::uint8_t mode = first ? SUBMIT_KEYFRAME_SERVER : SUBMIT_NORMAL;
            if (h->submit_frame(frame, frame.width(), frame.height(), frame.timestamp_ns(), mode) ==
                SubmitOutcome::Taken) {
                first = false;
            }
        }
    });
    auto source = synthetic_source_new(frames, steady_ns);
    if (!source->start(CaptureRequest{1, w, h, FPS, false, false})) {
        state.SkipWithError("synthetic source did not start");
        return;
    }

    std::uint64_t seen = 0;
    for (int i = 0; i < WARMUP_FRAMES; ++i) {
        if (!arrivals->wait_past(seen)) break;
        std::lock_guard lock(arrivals->mutex);
        seen = arrivals->count;
    }
    (void)pipeline_stats_snapshot(*stats);  // measure from here on

    for (auto _ : state) {
        if (!arrivals->wait_past(seen)) {
            state.SkipWithError("no encoded frame within 10 s");
            break;
        }
        std::lock_guard lock(arrivals->mutex);
        seen = arrivals->count;
    }

    source->stop();
    {
        std::lock_guard lock(server_lock);
        handle.reset();
    }
    const PipelineStatsSnapshot snap = pipeline_stats_snapshot(*stats);
    state.counters["samples"] = static_cast<double>(snap.sample_count);
    state.counters["p50_capture_to_encoded_ms"] = snap.capture_to_output.median_ms;
    state.counters["p95_capture_to_encoded_ms"] = snap.capture_to_output.p95_ms;
    state.counters["p50_conversion_ms"] = snap.conversion.median_ms;
    state.counters["p50_encode_ms"] = snap.encode.median_ms;
    state.counters["p95_encode_ms"] = snap.encode.p95_ms;
    state.counters["p50_queue_ms"] = snap.queue.median_ms;
    state.counters["skipped_frames"] = snap.skipped_frames;
    state.counters["mean_bytes"] = static_cast<double>(snap.mean_encoded_bytes);
    // The worker and the source end on their own; give them a moment before the next size.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

BENCHMARK(BM_SyntheticPipelineLatency)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(150)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
