#include "sv-capture/d3d11_backend.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "sv-capture/backend.hpp"
#include "sv-capture/platform_error.hpp"
#include "sv-platform/d3d11_device.hpp"
#include "sv-platform/thread_name.hpp"

namespace sv::capture {
namespace {

std::vector<sv::proto::Choice> plan_choices(const EncoderPlan& plan) {
    using sv::media::ChromaFormat;
    if (plan.yuv444_choice.none()) return choices_for_formats({ChromaFormat::Yuv420});
    return choices_for_formats({ChromaFormat::Yuv444, ChromaFormat::Yuv420});
}

// What Windows says of the device: S_OK while it works.
sv::platform::HResult removed_reason(const std::shared_ptr<const GpuDevice>& device) {
    if (!device || device->device == nullptr) return sv::platform::HR_OK;
    return sv::platform::d3d11_device_removed_reason(device->device);
}

}  // namespace

// ---------------------------------------------------------------- the setup

enum class SetupPhase : std::uint8_t {
    Working,     // the current device works as far as anyone knows
    Rebuilding,  // a new device is being made
    Failed,      // the last attempt failed; the next stream start tries again
};

struct GpuSetup::State {
    mutable std::mutex mutex;
    mutable std::condition_variable settled;
    Current current;
    SetupPhase phase = SetupPhase::Working;
    std::string failure;  // of the last attempt
    Builder builder;
    CaptureLog log;
    WorkerLauncher launcher;
    std::shared_ptr<CaptureEventSlot> stream_end;

    void write(const std::string& line) const {
        if (log) log(line);
    }

    // Under the lock: a new device is being made from now on; the body that makes it.
    std::function<void()> begin_rebuild(const std::shared_ptr<State>& self) {
        phase = SetupPhase::Rebuilding;
        return [self] {
            sv::platform::set_current_thread_name("sv-gpu-rebuild");
            self->rebuild();
        };
    }

    // Without the lock: starts the body on a thread of its own. False (and the phase Failed)
    // when no thread could be started.
    bool launch(std::function<void()> body) {
        try {
            if (launcher) {
                launcher(std::move(body));
            } else {
                std::thread(std::move(body)).detach();
            }
            return true;
        } catch (const std::exception& e) {
            {
                std::lock_guard lock(mutex);
                phase = SetupPhase::Failed;
                failure = std::string("no thread to set it up: ") + e.what();
            }
            settled.notify_all();
            return false;
        }
    }

    // On the rebuild thread.
    void rebuild() {
        sv::expected<Built, std::string> built = sv::unexpected(std::string("no way to make a new device"));
        try {
            if (builder) built = builder();
        } catch (const std::exception& e) {
            built = sv::unexpected(std::string(e.what()));
        }
        // The line goes out before anyone can see the new state, so that whoever waits for the
        // setup to settle finds it written.
        if (built && built->device) {
            write("Graphics device set up again: " + built->description);
            for (const std::string& note : built->notes) write(note);
        } else {
            write("The graphics device could not be set up again: " +
                  (built ? std::string("no device") : built.error()));
        }
        {
            std::lock_guard lock(mutex);
            if (built && built->device) {
                current = Current{built->device, std::make_shared<const EncoderPlan>(std::move(built->plan)),
                                  current.generation + 1};
                phase = SetupPhase::Working;
                failure.clear();
            } else {
                phase = SetupPhase::Failed;
                failure = built ? std::string("no device") : built.error();
            }
        }
        settled.notify_all();
    }
};

GpuSetup::GpuSetup(EncoderPlan plan, Builder builder, CaptureLog log, WorkerLauncher launcher)
    : state_(std::make_shared<State>()) {
    state_->current.device = plan.device;
    state_->current.plan = std::make_shared<const EncoderPlan>(std::move(plan));
    state_->builder = std::move(builder);
    state_->log = std::move(log);
    state_->launcher = std::move(launcher);
}

void GpuSetup::set_stream_end(std::shared_ptr<CaptureEventSlot> slot) {
    std::lock_guard lock(state_->mutex);
    state_->stream_end = std::move(slot);
}

GpuSetup::Current GpuSetup::current() const {
    std::lock_guard lock(state_->mutex);
    return state_->current;
}

bool GpuSetup::device_failed(const std::shared_ptr<const GpuDevice>& device) {
    const sv::platform::HResult reason = removed_reason(device);
    if (!sv::platform::hresult_failed(reason)) return false;
    const std::string text = device_lost_text(reason);
    std::function<void()> body;
    std::shared_ptr<CaptureEventSlot> stream_end;
    {
        std::lock_guard lock(state_->mutex);
        // Only the first to tell of the device in use acts; later failures on it, and failures
        // on a device already replaced, only answer.
        if (state_->current.device != device || state_->phase != SetupPhase::Working) return true;
        body = state_->begin_rebuild(state_);
        stream_end = state_->stream_end;
    }
    state_->write("The stream ends: " + text + "; a new graphics device is being set up");
    state_->launch(std::move(body));
    if (stream_end) stream_end->call(text);
    return true;
}

void GpuSetup::encoder_stuck(const std::string& why) {
    const std::string text = "an encoder stopped answering: " + why;
    std::function<void()> body;
    std::shared_ptr<CaptureEventSlot> stream_end;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->phase != SetupPhase::Working) return;
        body = state_->begin_rebuild(state_);
        stream_end = state_->stream_end;
    }
    state_->write("The stream ends: " + text + "; a new graphics device is being set up");
    state_->launch(std::move(body));
    // As after a removal: the capture starts again on the new device with the stream's next
    // start, and so does every encoder, the one opening now on the old device too.
    if (stream_end) stream_end->call(text);
}

sv::expected<GpuSetup::Current, std::string> GpuSetup::ready_for_stream() {
    std::shared_ptr<const GpuDevice> device;
    std::function<void()> body;
    std::string failure;
    {
        std::lock_guard lock(state_->mutex);
        switch (state_->phase) {
            case SetupPhase::Working:
                device = state_->current.device;
                break;
            case SetupPhase::Rebuilding:
                return sv::unexpected(std::string("a new graphics device is being set up"));
            case SetupPhase::Failed:
                failure = state_->failure;
                body = state_->begin_rebuild(state_);
                break;
        }
    }
    if (body) {
        // The last attempt failed: this start tries again.
        if (!state_->launch(std::move(body))) return sv::unexpected(current_failure());
        return sv::unexpected("a new graphics device is being set up (the last attempt failed: " + failure + ")");
    }
    const sv::platform::HResult reason = removed_reason(device);
    if (!sv::platform::hresult_failed(reason)) return current();
    {
        // The capture found it, or nobody did before this start.
        std::lock_guard lock(state_->mutex);
        if (state_->current.device == device && state_->phase == SetupPhase::Working) {
            body = state_->begin_rebuild(state_);
        }
    }
    const std::string text = device_lost_text(reason);
    if (body) {
        state_->write("The graphics device is lost: " + platform_error_text(PlatformError::from_code(reason)) +
                      "; a new one is being set up");
        if (!state_->launch(std::move(body))) return sv::unexpected(text + "; " + current_failure());
    }
    return sv::unexpected(text + "; a new one is being set up");
}

std::string GpuSetup::current_failure() const {
    std::lock_guard lock(state_->mutex);
    return state_->failure;
}

bool GpuSetup::wait_settled(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->settled.wait_for(lock, limit, [this] { return state_->phase != SetupPhase::Rebuilding; });
}

// ---------------------------------------------------------------- the sink

DeviceBoundSink::DeviceBoundSink(std::shared_ptr<GpuSetup> setup, GpuSetup::Current built_on, FrameSinkPtr inner,
                                 EncoderSpawnRequest request, EncoderOpener opener,
                                 std::shared_ptr<PipelineStats> stats)
    : setup_(std::move(setup)),
      built_on_(std::move(built_on)),
      inner_(std::move(inner)),
      request_(request),
      opener_(std::move(opener)),
      stats_(std::move(stats)),
      info_(inner_->info()) {}

bool DeviceBoundSink::rebuild(const GpuSetup::Current& now) {
    const auto at = std::chrono::steady_clock::now();
    if (last_rebuild_ && at - *last_rebuild_ < SINK_REBUILD_INTERVAL) return false;
    last_rebuild_ = at;
    // The old encoder and converter hold the lost device: they go first.
    inner_.reset();
    SinkResult built = build_gpu_encode_sink(*now.plan, request_, opener_);
    if (!built) {
        record_pipeline_error(*stats_, "encoder on the new graphics device: " + built.error().text);
        return false;
    }
    inner_ = std::move(*built);
    built_on_ = now;
    info_ = inner_->info();
    set_encoder_info(*stats_, info_);
    return true;
}

sv::media::MediaResult<sv::media::EncodedFrames> DeviceBoundSink::push(const CaptureFrame& frame, std::int64_t pts,
                                                                       bool force_keyframe,
                                                                       std::chrono::nanoseconds& conversion_time) {
    const GpuSetup::Current now = setup_->current();
    bool key = force_keyframe;
    if (now.generation != built_on_.generation) {
        if (!rebuild(now)) return sv::unexpected(sv::media::MediaError{sv::media::MediaErrorCode::NoEncoder});
        key = true;  // the new encoder's first picture is one anyway; the client needs it
    }
    auto result = inner_->push(frame, pts, key, conversion_time);
    if (!result) (void)setup_->device_failed(built_on_.device);
    return result;
}

sv::media::MediaResult<void> DeviceBoundSink::set_bitrate(std::uint32_t kbps) {
    request_.kbps = kbps;
    if (!inner_) return {};  // the next encoder opens at this rate
    return inner_->set_bitrate(kbps);
}

// ---------------------------------------------------------------- the backend

D3d11VideoBackend::D3d11VideoBackend(std::shared_ptr<GpuSetup> setup, std::shared_ptr<EncodedFrameSlot> slot,
                                     std::shared_ptr<PipelineStats> stats, HostClockNs clock, EncoderOpener opener,
                                     WorkerLauncher launcher, EncoderCallWatch watch)
    : setup_(std::move(setup)),
      slot_(std::move(slot)),
      stats_(std::move(stats)),
      clock_(std::move(clock)),
      opener_(std::move(opener)),
      launcher_(std::move(launcher)),
      watch_(std::move(watch)) {}

D3d11VideoBackend::D3d11VideoBackend(EncoderPlan plan, std::shared_ptr<EncodedFrameSlot> slot,
                                     std::shared_ptr<PipelineStats> stats, HostClockNs clock, EncoderOpener opener,
                                     WorkerLauncher launcher)
    : D3d11VideoBackend(std::make_shared<GpuSetup>(std::move(plan), GpuSetup::Builder{}), std::move(slot),
                        std::move(stats), std::move(clock), std::move(opener), std::move(launcher)) {}

std::vector<sv::proto::Choice> D3d11VideoBackend::supported_choices() { return plan_choices(*setup_->current().plan); }

std::optional<CaptureLimit> D3d11VideoBackend::capture_limit() {
    const auto plan = setup_->current().plan;
    if (!plan->yuv420_choice.none() && plan->yuv420_choice.backend == sv::media::EncoderBackend::Kvazaar) {
        return SOFTWARE_ENCODER_LIMIT;
    }
    return std::nullopt;
}

SpawnResult D3d11VideoBackend::spawn_encoder(const EncoderSpawnRequest& request) {
    auto ready = setup_->ready_for_stream();
    if (!ready) return capture_failure(std::move(ready.error()));
    // A worker stuck in an encoder call holds a device that a driver reset has most likely
    // taken: the next encoder opens on a new one, as after a removal.
    EncoderCallWatch watch = watch_;
    watch.on_stuck = [setup = setup_, told = watch_.on_stuck](const std::string& why) {
        setup->encoder_stuck(why);
        if (told) told(why);
    };
    // The encoders open on the worker, not under the server's lock: an NVENC or Media
    // Foundation open takes a good part of a second, and each candidate that fails costs more.
    return start_encoder_worker_opening(
        [setup = setup_, current = *ready, request, opener = opener_, stats = stats_]() -> SinkResult {
            SinkResult built = build_gpu_encode_sink(*current.plan, request, opener);
            if (built)
                built = std::make_unique<DeviceBoundSink>(setup, current, std::move(*built), request, opener, stats);
            return built;
        },
        request, slot_, stats_, clock_, launcher_, std::move(watch));
}

}  // namespace sv::capture
