// The video backend of the synthetic pipeline: encoders for frames held in CPU memory, chosen
// from what the start-up probe found on this PC.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sv-capture/sinks.hpp"
#include "sv-capture/stats.hpp"
#include "sv-capture/synthetic.hpp"
#include "sv-capture/video_backend.hpp"
#include "sv-capture/worker.hpp"
#include "sv-media/encoder.hpp"

namespace sv::capture {

// The software encoder's limit: what the server fits the stream into when the 4:2:0 encoder
// is Kvazaar.
inline constexpr CaptureLimit SOFTWARE_ENCODER_LIMIT{1920, 1080, 30};

// The choices a list of chroma formats offers, in the same order.
std::vector<sv::proto::Choice> choices_for_formats(const std::vector<sv::media::ChromaFormat>& formats);

class SyntheticVideoBackend final : public VideoBackend {
public:
    // `select` and `launcher` replace the encoder selection and the thread start (tests); left
    // empty they are select_video_encoder and a detached std::thread.
    // `watch` is the watch over each worker's encoder calls (tests shorten its bound).
    SyntheticVideoBackend(sv::media::EncoderProbe probe, std::shared_ptr<EncodedFrameSlot> slot,
                          std::shared_ptr<PipelineStats> stats, HostClockNs clock, EncoderSelector select = {},
                          WorkerLauncher launcher = {}, EncoderCallWatch watch = {});

    // The probe's formats as choices: 4:4:4 first when it opened, then 4:2:0.
    std::vector<sv::proto::Choice> supported_choices() override { return choices_; }
    std::uint64_t split_count_for(std::uint32_t, std::uint32_t) override { return 1; }
    // 1920 x 1080 at 30 fps when the 4:2:0 encoder is Kvazaar; none for a hardware encoder.
    std::optional<CaptureLimit> capture_limit() override;
    // Starts the worker "sv-encoder-{generation}", which builds the CPU sink and stores its
    // encoder information in the stats: the handle is Opening until then, Failed with the
    // sink's text when nothing opened. Fails at once only with "encoder thread: {}".
    SpawnResult spawn_encoder(const EncoderSpawnRequest& request) override;

    const sv::media::EncoderProbe& probe() const { return probe_; }

private:
    sv::media::EncoderProbe probe_;
    std::vector<sv::proto::Choice> choices_;
    std::shared_ptr<EncodedFrameSlot> slot_;
    std::shared_ptr<PipelineStats> stats_;
    HostClockNs clock_;
    EncoderSelector select_;
    WorkerLauncher launcher_;
    EncoderCallWatch watch_;
};

}  // namespace sv::capture
