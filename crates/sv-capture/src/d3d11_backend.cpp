#include "sv-capture/d3d11_backend.hpp"

#include <utility>

#include "sv-capture/backend.hpp"

namespace sv::capture {
namespace {

std::vector<sv::proto::Choice> plan_choices(const EncoderPlan& plan) {
    using sv::media::ChromaFormat;
    if (plan.yuv444_choice.none()) return choices_for_formats({ChromaFormat::Yuv420});
    return choices_for_formats({ChromaFormat::Yuv444, ChromaFormat::Yuv420});
}

}  // namespace

D3d11VideoBackend::D3d11VideoBackend(EncoderPlan plan, std::shared_ptr<EncodedFrameSlot> slot,
                                     std::shared_ptr<PipelineStats> stats, HostClockNs clock, EncoderOpener opener,
                                     WorkerLauncher launcher)
    : plan_(std::move(plan)),
      choices_(plan_choices(plan_)),
      slot_(std::move(slot)),
      stats_(std::move(stats)),
      clock_(std::move(clock)),
      opener_(std::move(opener)),
      launcher_(std::move(launcher)) {}

std::optional<CaptureLimit> D3d11VideoBackend::capture_limit() {
    if (!plan_.yuv420_choice.none() && plan_.yuv420_choice.backend == sv::media::EncoderBackend::Kvazaar) {
        return SOFTWARE_ENCODER_LIMIT;
    }
    return std::nullopt;
}

SpawnResult D3d11VideoBackend::spawn_encoder(const EncoderSpawnRequest& request) {
    return spawn_worker_over(build_gpu_encode_sink(plan_, request, opener_), request, slot_, stats_, clock_, launcher_);
}

}  // namespace sv::capture
