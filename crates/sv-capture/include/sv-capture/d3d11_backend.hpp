// The video backend of the Direct3D 11 pipeline: encoders fed with captured textures, started
// from the encoder plan that the start-up made on the capture device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sv-capture/gpu_sink.hpp"
#include "sv-capture/plan.hpp"
#include "sv-capture/stats.hpp"
#include "sv-capture/video_backend.hpp"
#include "sv-capture/worker.hpp"

namespace sv::capture {

class D3d11VideoBackend final : public VideoBackend {
public:
    // `opener` and `launcher` replace the encoder opening and the thread start (tests); left
    // empty they are open_single_backend and a detached std::thread.
    D3d11VideoBackend(EncoderPlan plan, std::shared_ptr<EncodedFrameSlot> slot, std::shared_ptr<PipelineStats> stats,
                      HostClockNs clock, EncoderOpener opener = {}, WorkerLauncher launcher = {});

    // 4:2:0 alone when the plan has no 4:4:4 choice, else 4:4:4 then 4:2:0.
    std::vector<sv::proto::Choice> supported_choices() override { return choices_; }
    std::uint64_t split_count_for(std::uint32_t, std::uint32_t) override { return 1; }
    // 1920 x 1080 at 30 fps when the plan's 4:2:0 choice is Kvazaar; none otherwise.
    std::optional<CaptureLimit> capture_limit() override;
    // Builds the GPU sink from the plan, stores its encoder information in the stats and starts
    // the worker "sv-encoder-{generation}". Fails with the sink's text or "encoder thread: {}".
    SpawnResult spawn_encoder(const EncoderSpawnRequest& request) override;

    const EncoderPlan& plan() const { return plan_; }

private:
    EncoderPlan plan_;
    std::vector<sv::proto::Choice> choices_;
    std::shared_ptr<EncodedFrameSlot> slot_;
    std::shared_ptr<PipelineStats> stats_;
    HostClockNs clock_;
    EncoderOpener opener_;
    WorkerLauncher launcher_;
};

}  // namespace sv::capture
