#include "sv-capture/backend.hpp"

#include <utility>

namespace sv::capture {

std::vector<sv::proto::Choice> choices_for_formats(const std::vector<sv::media::ChromaFormat>& formats) {
    std::vector<sv::proto::Choice> out;
    out.reserve(formats.size());
    for (const auto format : formats) {
        out.push_back(format == sv::media::ChromaFormat::Yuv444 ? sv::proto::Choice::yuv444()
                                                                : sv::proto::Choice::yuv420());
    }
    return out;
}

SyntheticVideoBackend::SyntheticVideoBackend(sv::media::EncoderProbe probe, std::shared_ptr<EncodedFrameSlot> slot,
                                             std::shared_ptr<PipelineStats> stats, HostClockNs clock,
                                             EncoderSelector select, WorkerLauncher launcher, EncoderCallWatch watch)
    : probe_(std::move(probe)),
      choices_(choices_for_formats(probe_.formats)),
      slot_(std::move(slot)),
      stats_(std::move(stats)),
      clock_(std::move(clock)),
      select_(std::move(select)),
      launcher_(std::move(launcher)),
      watch_(std::move(watch)) {}

std::optional<CaptureLimit> SyntheticVideoBackend::capture_limit() {
    if (probe_.backend_420 == sv::media::EncoderBackend::Kvazaar) return SOFTWARE_ENCODER_LIMIT;
    return std::nullopt;
}

SpawnResult SyntheticVideoBackend::spawn_encoder(const EncoderSpawnRequest& request) {
    // The open runs on the worker: under Wine and on a PC whose probe's first choice fails, an
    // encoder's open takes a good part of a second, which the server's lock must not wait for.
    return start_encoder_worker_opening(
        [probe = probe_, request, select = select_] { return build_cpu_encode_sink(probe, request, select); }, request,
        slot_, stats_, clock_, launcher_, watch_);
}

}  // namespace sv::capture
