// Fakes and helpers shared by the encode-pipeline tests: scripted encoders and sinks, a launcher
// whose threads the test joins, a collector on the encoded-frame slot and bounded waiting.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "sv-capture/capture.hpp"
#include "sv-capture/sinks.hpp"
#include "sv-capture/synthetic.hpp"
#include "sv-capture/worker.hpp"
#include "sv-media/encoder.hpp"

namespace sv::capture::test {

using namespace std::chrono_literals;
using sv::media::ChromaFormat;
using sv::media::EncodedFrame;
using sv::media::EncodedFrames;
using sv::media::EncoderBackend;
using sv::media::EncoderInfo;
using sv::media::EncoderProbe;
using sv::media::EncoderRequest;
using sv::media::InputLayout;
using sv::media::MediaError;
using sv::media::MediaErrorCode;
using sv::media::MediaResult;
using sv::media::VideoEncoderPtr;
using B = EncoderBackend;
using Info = std::array<std::uint8_t, 4>;

// The Windows host's backend list.
inline const std::vector<B> HOST_LIST{B::Nvenc, B::Qsv, B::Amf, B::MediaFoundation, B::Kvazaar};

inline EncoderProbe probe_of(std::vector<B> backends, B backend_420,
                             std::vector<ChromaFormat> formats = {ChromaFormat::Yuv420}, bool allow_software = true) {
    EncoderProbe p;
    p.backends = std::move(backends);
    p.formats = std::move(formats);
    p.allow_software = allow_software;
    p.backend_420 = backend_420;
    return p;
}

// The host clock of tests that need a real one: the monotonic clock in nanoseconds.
inline HostClockNs steady_host_clock() {
    return [] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
}

// Polls `done` until it holds or `limit` passes; answers whether it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A BGRA frame of the given size whose pixels are the test pattern.
inline CaptureFrame pattern_frame(std::uint32_t w, std::uint32_t h, std::uint64_t counter, std::uint64_t time_ns) {
    auto pixels = std::make_shared<PixelBuffer>();
    render_test_pattern(w, h, counter, *pixels);
    return CaptureFrame(CpuFrame{std::move(pixels), counter, w, h, time_ns});
}

inline EncodedFrame output(std::int64_t pts, bool key = false, std::vector<std::uint8_t> payload = {0, 0, 0, 1, 2}) {
    EncodedFrame f;
    f.pts = pts;
    f.keyframe = key;
    f.payload = std::move(payload);
    if (key) f.parameter_sets = {{0x40, 1}, {0x42, 1, 2}, {0x44, 1, 2, 3}};
    return f;
}

// What a fake encoder was handed in one encode call.
struct EncodeCall {
    bool nv12 = false;
    std::vector<std::uint8_t> y, u_or_uv, v;
    const std::uint8_t* y_data = nullptr;  // where the plane lived, to see storage reused
    std::int64_t pts = 0;
    bool force_keyframe = false;
};

// Shared between a test and the fake encoders it hands out: calls seen and encoders alive.
struct EncoderLog {
    std::mutex mutex;
    std::vector<EncodeCall> calls;
    std::vector<std::uint32_t> bitrates;
    std::atomic<int> alive{0};
    std::atomic<int> opened{0};
};

// A VideoEncoder with a chosen info that answers encode with one frame at the given pts (or
// with the error it is told to give), and records everything.
class FakeEncoder final : public sv::media::VideoEncoder {
public:
    FakeEncoder(EncoderInfo info, std::shared_ptr<EncoderLog> log) : info_(info), log_(std::move(log)) {
        ++log_->alive;
        ++log_->opened;
    }
    ~FakeEncoder() override { --log_->alive; }

    std::optional<MediaError> fail_encode;
    std::optional<MediaError> fail_bitrate;

    EncoderInfo info() const override { return info_; }
    MediaResult<EncodedFrames> encode(const sv::media::EncoderInput& input, std::int64_t pts,
                                      bool force_keyframe) override {
        EncodeCall call;
        if (const auto* nv12 = input.as_nv12()) {
            call.nv12 = true;
            call.y.assign(nv12->y.begin(), nv12->y.end());
            call.u_or_uv.assign(nv12->uv.begin(), nv12->uv.end());
            call.y_data = nv12->y.data();
        } else if (const auto* image = input.as_image()) {
            call.y = image->y;
            call.u_or_uv = image->u;
            call.v = image->v;
            call.y_data = image->y.data();
        }
        call.pts = pts;
        call.force_keyframe = force_keyframe;
        {
            std::lock_guard lock(log_->mutex);
            log_->calls.push_back(std::move(call));
        }
        if (fail_encode) return sv::unexpected(*fail_encode);
        return EncodedFrames{output(pts, force_keyframe)};
    }
    // A texture-input fake hands out a stand-in texture (never drawn into) and encodes it.
    MediaResult<sv::media::TextureSlot> acquire_texture() override {
        if (info_.layout != InputLayout::Texture) return sv::unexpected(MediaError{MediaErrorCode::Unsupported});
        return sv::media::TextureSlot{reinterpret_cast<sv::platform::D3d11Texture*>(&stand_in_texture_), 0};
    }
    MediaResult<EncodedFrames> submit_texture(std::int64_t pts, bool force_keyframe) override {
        if (info_.layout != InputLayout::Texture) return sv::unexpected(MediaError{MediaErrorCode::Unsupported});
        return EncodedFrames{output(pts, force_keyframe)};
    }
    MediaResult<void> set_bitrate(std::uint32_t kbps) override {
        {
            std::lock_guard lock(log_->mutex);
            log_->bitrates.push_back(kbps);
        }
        if (fail_bitrate) return sv::unexpected(*fail_bitrate);
        return {};
    }
    void request_keyframe() override {}
    MediaResult<EncodedFrames> flush() override { return EncodedFrames{}; }

private:
    EncoderInfo info_;
    std::shared_ptr<EncoderLog> log_;
    int stand_in_texture_ = 0;
};

// A frame sink driven by a script: `on_push` gives each push's answer and may write the
// conversion time. Records pts, keyframe flags, bitrates and the thread's name; an optional
// gate holds every push until opened.
struct SinkLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int64_t> pts;
    std::vector<bool> keyframes;
    std::vector<std::uint32_t> bitrates;
    std::vector<std::string> thread_names;
    bool gate_open = true;
    int inside = 0;  // pushes waiting at the gate
    std::atomic<bool> destroyed{false};

    void close_gate() {
        std::lock_guard lock(mutex);
        gate_open = false;
    }
    void open_gate() {
        {
            std::lock_guard lock(mutex);
            gate_open = true;
        }
        changed.notify_all();
    }
    // Waits until `n` pushes wait at the gate.
    bool wait_inside(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return inside >= n; });
    }
    std::size_t push_count() {
        std::lock_guard lock(mutex);
        return pts.size();
    }
};

class ScriptedSink final : public FrameSink {
public:
    using PushFn = std::function<MediaResult<EncodedFrames>(std::size_t index, std::int64_t pts,
                                                            std::chrono::nanoseconds& conversion)>;

    ScriptedSink(EncoderInfo info, std::shared_ptr<SinkLog> log, PushFn on_push)
        : info_(info), log_(std::move(log)), on_push_(std::move(on_push)) {}
    ~ScriptedSink() override { log_->destroyed = true; }

    std::optional<MediaError> fail_bitrate;

    EncoderInfo info() const override { return info_; }
    MediaResult<EncodedFrames> push(const CaptureFrame&, std::int64_t pts, bool force_keyframe,
                                    std::chrono::nanoseconds& conversion) override {
        std::size_t index = 0;
        {
            std::unique_lock lock(log_->mutex);
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            log_->thread_names.emplace_back(name);
            ++log_->inside;
            log_->changed.notify_all();
            log_->changed.wait(lock, [&] { return log_->gate_open; });
            --log_->inside;
            index = log_->pts.size();
            log_->pts.push_back(pts);
            log_->keyframes.push_back(force_keyframe);
        }
        return on_push_(index, pts, conversion);
    }
    MediaResult<void> set_bitrate(std::uint32_t kbps) override {
        {
            std::lock_guard lock(log_->mutex);
            log_->bitrates.push_back(kbps);
        }
        if (fail_bitrate) return sv::unexpected(*fail_bitrate);
        return {};
    }

private:
    EncoderInfo info_;
    std::shared_ptr<SinkLog> log_;
    PushFn on_push_;
};

// Every push answers with one frame at its own pts.
inline ScriptedSink::PushFn echo_push() {
    return [](std::size_t, std::int64_t pts, std::chrono::nanoseconds&) -> MediaResult<EncodedFrames> {
        return EncodedFrames{output(pts, false)};
    };
}

// Starts worker bodies on threads that the destructor joins, so that no worker outlives its
// test. Declare it before the handles: they must be gone (channel closed) before the join.
class JoiningLauncher {
public:
    ~JoiningLauncher() {
        std::lock_guard lock(mutex_);
        for (auto& t : threads_) t.join();
    }
    WorkerLauncher launcher() {
        return [this](std::function<void()> body) {
            std::lock_guard lock(mutex_);
            threads_.emplace_back(std::move(body));
        };
    }
    std::size_t started() {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// How an encoder that opens on its worker came out: Open or Failed, or Opening when it was
// still opening after `limit`.
inline OpenStep wait_opened(const EncoderHandle& handle, std::chrono::milliseconds limit = 10000ms) {
    wait_until([&] { return handle.open_step() != OpenStep::Opening; }, limit);
    return handle.open_step();
}

// Collects what arrives in the encoded-frame slot.
class Deliveries {
public:
    Deliveries() : slot_(std::make_shared<EncodedFrameSlot>()) {
        slot_->set([this](EncodedFrameDelivery d) {
            {
                std::lock_guard lock(mutex_);
                items_.push_back(std::move(d));
            }
            changed_.notify_all();
        });
    }
    std::shared_ptr<EncodedFrameSlot> slot() const { return slot_; }
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = 10000ms) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return items_.size() >= n; });
    }
    std::vector<EncodedFrameDelivery> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    std::shared_ptr<EncodedFrameSlot> slot_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<EncodedFrameDelivery> items_;
};

// A host clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(0);
    HostClockNs fn() const {
        return [n = now] { return n->load(); };
    }
    void set(std::uint64_t ns) const { now->store(ns); }
};

// An encoder worker over a CPU sink round a given encoder, fed 32 x 16 test-pattern frames, with
// a clock the test moves. The handle goes first, then the worker is joined.
struct WorkerOverEncoder {
    static constexpr std::uint32_t WIDTH = 32;
    static constexpr std::uint32_t HEIGHT = 16;

    Deliveries deliveries;
    std::shared_ptr<PipelineStats> stats = std::make_shared<PipelineStats>();
    ManualClock clock;
    JoiningLauncher threads;
    std::unique_ptr<EncoderHandle> handle;

    // Starts the worker at 60 fps and 2000 kbit/s; a failure is the test's.
    void start(VideoEncoderPtr encoder, std::uint64_t generation, std::uint32_t first_frame_number) {
        EncoderSpawnRequest spawn;
        spawn.generation = generation;
        spawn.width = WIDTH;
        spawn.height = HEIGHT;
        spawn.kbps = 2000;
        spawn.fps = 60;
        spawn.first_frame_number = first_frame_number;
        SpawnResult started = start_encoder_worker(std::make_unique<CpuEncodeSink>(std::move(encoder)), spawn,
                                                   deliveries.slot(), stats, clock.fn(), threads.launcher());
        ASSERT_TRUE(started) << started.error().text;
        handle = std::move(*started);
    }
    EncoderWorkerHandle& worker() { return static_cast<EncoderWorkerHandle&>(*handle); }
    // Offers the n-th frame, captured at `capture_ns`, and waits until the worker is done with it.
    void submit_and_wait(std::uint32_t n, std::uint64_t capture_ns) {
        ASSERT_EQ(
            handle->submit_frame(pattern_frame(WIDTH, HEIGHT, n, capture_ns), WIDTH, HEIGHT, capture_ns, SUBMIT_NORMAL),
            SubmitOutcome::Taken);
        ASSERT_TRUE(wait_until([&] { return worker().pending() == 0; }, 10000ms));
    }
};

inline std::vector<std::uint8_t> nal_types_of_payload(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> types;
    std::size_t i = 0;
    while (i + 4 <= payload.size()) {
        const std::size_t n = (std::size_t{payload[i]} << 24) | (std::size_t{payload[i + 1]} << 16) |
                              (std::size_t{payload[i + 2]} << 8) | payload[i + 3];
        i += 4;
        if (n == 0 || i + n > payload.size()) return {};  // malformed: no types at all
        types.push_back(static_cast<std::uint8_t>((payload[i] >> 1) & 63));
        i += n;
    }
    if (i != payload.size()) return {};
    return types;
}

}  // namespace sv::capture::test
