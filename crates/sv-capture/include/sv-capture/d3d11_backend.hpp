// The video backend of the Direct3D 11 pipeline: encoders fed with captured textures, started
// from the encoder plan that the start-up made on the capture device.
//
// Windows can take that device away while the host runs (a driver update or crash, a GPU reset
// after a timeout, an external GPU unplugged), and a removed device never works again. The
// device and its plan are therefore held by a GpuSetup that the capture source and this backend
// share: whoever meets a failure that GetDeviceRemovedReason explains tells it, the stream ends
// with a line in the log saying why, and a new device and plan are made, off the server's lock,
// for the next stream start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sv-capture/capture_manager.hpp"
#include "sv-capture/gpu_sink.hpp"
#include "sv-capture/plan.hpp"
#include "sv-capture/stats.hpp"
#include "sv-capture/video_backend.hpp"
#include "sv-capture/worker.hpp"

namespace sv::capture {

class GpuSetup {
public:
    // A new device and the plan made on it.
    struct Built {
        std::shared_ptr<const GpuDevice> device;
        EncoderPlan plan;
        std::string description;         // what the plan chose, for the log
        std::vector<std::string> notes;  // lines for the log after it: the encoders not available
    };
    // Makes a device and its plan as the start-up does; the failure text when it cannot.
    using Builder = std::function<sv::expected<Built, std::string>()>;

    struct Current {
        std::shared_ptr<const GpuDevice> device;
        std::shared_ptr<const EncoderPlan> plan;
        std::uint64_t generation = 0;  // 0 for the start-up's device, one more for each new one
    };

    // `plan` holds the start-up's device. `log` gets the setup's lines for the host's log;
    // `launcher` starts the thread that makes a new device (a detached thread when empty).
    GpuSetup(EncoderPlan plan, Builder builder, CaptureLog log = {}, WorkerLauncher launcher = {});

    // Where a stream is ended when an encoder finds the device gone (the capture-event slot,
    // whose reason the server logs before it starts the stream again).
    void set_stream_end(std::shared_ptr<CaptureEventSlot> slot);

    Current current() const;

    // After a failure on `device`: whether Windows has removed it. The first to tell of the
    // current device being removed writes the log line, ends the stream and starts making a
    // new device. Called on an encoder's thread, holding no lock.
    bool device_failed(const std::shared_ptr<const GpuDevice>& device);

    // A stream's encoder is stuck in a call (a driver reset leaves hevc_mf waiting for ever):
    // the device it runs on, the current one or one already replaced, is as good as lost.
    // Unless a new device is being made already, this writes the log line, starts making one
    // and ends the stream as device_failed does, so that the capture starts again on the new
    // device and no encoder opening on the old one is fed its textures. Called on the watch's
    // thread, holding no lock.
    void encoder_stuck(const std::string& why);

    // At a stream start (under the server's lock): the current device and plan when the device
    // works; otherwise why not, and a new device is being made (started here when needed, also
    // again after a failed attempt).
    sv::expected<Current, std::string> ready_for_stream();

    // Waits until no new device is being made; whether that happened within `limit`.
    bool wait_settled(std::chrono::milliseconds limit) const;

    struct State;

private:
    std::string current_failure() const;

    std::shared_ptr<State> state_;
};

class D3d11VideoBackend final : public VideoBackend {
public:
    // `opener` and `launcher` replace the encoder opening and the thread start (tests); left
    // empty they are open_single_backend and a detached std::thread.
    // `watch` bounds each worker's encoder calls (tests shorten it); a worker stuck in one
    // makes the setup set up a new device (GpuSetup::encoder_stuck) besides what `watch` says.
    D3d11VideoBackend(std::shared_ptr<GpuSetup> setup, std::shared_ptr<EncodedFrameSlot> slot,
                      std::shared_ptr<PipelineStats> stats, HostClockNs clock, EncoderOpener opener = {},
                      WorkerLauncher launcher = {}, EncoderCallWatch watch = {});
    // Over a fixed plan that is never made again.
    D3d11VideoBackend(EncoderPlan plan, std::shared_ptr<EncodedFrameSlot> slot, std::shared_ptr<PipelineStats> stats,
                      HostClockNs clock, EncoderOpener opener = {}, WorkerLauncher launcher = {});

    // 4:2:0 alone when the plan has no 4:4:4 choice, else 4:4:4 then 4:2:0.
    std::vector<sv::proto::Choice> supported_choices() override;
    std::uint64_t split_count_for(std::uint32_t, std::uint32_t) override { return 1; }
    // 1920 x 1080 at 30 fps when the plan's 4:2:0 choice is Kvazaar; none otherwise.
    std::optional<CaptureLimit> capture_limit() override;
    // Starts the worker "sv-encoder-{generation}", which builds the GPU sink from the plan and
    // stores its encoder information in the stats: the handle is Opening until then, Failed
    // with the sink's text when nothing opened. Fails at once with "encoder thread: {}" or,
    // while the device is lost, the setup's text. The sink's encoder is made again on the new
    // device when the device was made again.
    SpawnResult spawn_encoder(const EncoderSpawnRequest& request) override;

    EncoderPlan plan() const { return *setup_->current().plan; }
    const std::shared_ptr<GpuSetup>& setup() const { return setup_; }

private:
    std::shared_ptr<GpuSetup> setup_;
    std::shared_ptr<EncodedFrameSlot> slot_;
    std::shared_ptr<PipelineStats> stats_;
    HostClockNs clock_;
    EncoderOpener opener_;
    WorkerLauncher launcher_;
    EncoderCallWatch watch_;
};

// After the device was made again, a stream's encoder is made again on it at most this often.
inline constexpr std::chrono::milliseconds SINK_REBUILD_INTERVAL{1000};

// The sink a D3D11 worker owns: the GPU sink built on the setup's device, made again (with a
// keyframe) on the new device once there is one, and telling the setup of every failed push
// so that a removed device is noticed.
class DeviceBoundSink final : public FrameSink {
public:
    DeviceBoundSink(std::shared_ptr<GpuSetup> setup, GpuSetup::Current built_on, FrameSinkPtr inner,
                    EncoderSpawnRequest request, EncoderOpener opener, std::shared_ptr<PipelineStats> stats);

    sv::media::EncoderInfo info() const override { return info_; }
    sv::media::MediaResult<sv::media::EncodedFrames> push(const CaptureFrame& frame, std::int64_t pts,
                                                          bool force_keyframe,
                                                          std::chrono::nanoseconds& conversion_time) override;
    sv::media::MediaResult<void> set_bitrate(std::uint32_t kbps) override;

    std::uint64_t generation() const { return built_on_.generation; }

private:
    bool rebuild(const GpuSetup::Current& now);

    std::shared_ptr<GpuSetup> setup_;
    GpuSetup::Current built_on_;
    FrameSinkPtr inner_;
    EncoderSpawnRequest request_;
    EncoderOpener opener_;
    std::shared_ptr<PipelineStats> stats_;
    sv::media::EncoderInfo info_;
    std::optional<std::chrono::steady_clock::time_point> last_rebuild_;
};

}  // namespace sv::capture
