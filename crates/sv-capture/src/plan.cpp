#include "sv-capture/plan.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sv-capture/call_watch.hpp"
#include "sv-media/encoder_probe.hpp"
#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-media/ffmpeg_glue.hpp"
#include "sv-media/kvazaar_encoder.hpp"

namespace sv::capture {

using sv::media::EncoderBackend;
using sv::media::EncoderRequest;
using sv::media::MediaError;
using sv::media::MediaErrorCode;
using sv::media::MediaResult;
using sv::media::VideoEncoderPtr;

std::string_view input_kind_name(EncoderInputKind kind) {
    switch (kind) {
        case EncoderInputKind::Memory:
            return "memory";
        case EncoderInputKind::D3d11:
            return "D3D11";
        case EncoderInputKind::None:
            break;
    }
    return "none";
}

MediaResult<VideoEncoderPtr> open_single_backend(const EncoderRequest& request) {
    if (request.backends.size() != 1) return sv::unexpected(MediaError{MediaErrorCode::Mismatch});
    if (request.backends.front() == EncoderBackend::Kvazaar) {
        auto opened = sv::media::kvazaar_encoder_new(request);
        if (!opened) return sv::unexpected(opened.error());
        return VideoEncoderPtr(std::move(*opened));
    }
    auto opened = sv::media::ffmpeg_encoder_try_open(request);
    if (!opened) return sv::unexpected(opened.error());
    return VideoEncoderPtr(std::move(*opened));
}

std::vector<EncoderCandidate> encoder_candidates(std::span<const EncoderBackend> backends) {
    std::vector<EncoderCandidate> out;
    out.reserve(backends.size() * 2);
    for (const EncoderBackend backend : backends) {
        // Quick Sync's texture path and the software encoder take memory pictures only.
        if (backend != EncoderBackend::Qsv && backend != EncoderBackend::Kvazaar) {
            out.push_back({EncoderInputKind::D3d11, backend});
        }
        out.push_back({EncoderInputKind::Memory, backend});
    }
    return out;
}

namespace {

// open_encoder, telling apart an encoder that opened in the other chroma format (which is
// there, and refused) from one that did not open.
MediaResult<VideoEncoderPtr> open_checked(const GpuDevice* device, EncoderInputKind kind, EncoderBackend backend,
                                          bool want_yuv444, std::uint32_t width, std::uint32_t height,
                                          std::uint32_t fps, std::uint32_t kbps, const EncoderOpener& opener,
                                          bool* opened_other_format) {
    if (opened_other_format != nullptr) *opened_other_format = false;
    if (kind == EncoderInputKind::None) return sv::unexpected(MediaError{MediaErrorCode::Unsupported});
    // An encoder that did not answer once in this process is not asked again.
    if (sv::media::backend_hung_reason(backend)) return sv::unexpected(MediaError{MediaErrorCode::NoEncoder});
    EncoderRequest request;
    request.texture_input = kind == EncoderInputKind::D3d11;
    request.device = request.texture_input && device != nullptr ? device->device : nullptr;
    // FFmpeg's calls on the immediate context take the lock of the capture side's own.
    request.context_lock = request.device != nullptr && device->context != nullptr ? &device->context->lock : nullptr;
    request.backends = {backend};
    request.width = width;
    request.height = height;
    request.fps = fps;
    request.kbps = kbps;
    request.want_444 = want_yuv444;
    request.allow_software = false;

    MediaResult<VideoEncoderPtr> opened = sv::unexpected(MediaError{MediaErrorCode::NoEncoder});
    {
        // An open that does not return is put down to this backend by the watch over the thread.
        const sv::media::OpeningBackend opening(backend);
        opened = opener ? opener(request) : open_single_backend(request);
    }
    if (!opened) return sv::unexpected(opened.error());
    VideoEncoderPtr encoder = std::move(*opened);
    if (encoder == nullptr) return sv::unexpected(MediaError{MediaErrorCode::NoEncoder});
    // The FFmpeg open falls back to 4:2:0 by itself; a plan or sink asking for 4:4:4 must not
    // end up with a 4:2:0 encoder (nor the other way round).
    if (encoder->info().yuv444 != want_yuv444) {
        if (opened_other_format != nullptr) *opened_other_format = true;
        return sv::unexpected(MediaError{MediaErrorCode::Unsupported});
    }
    return encoder;
}

}  // namespace

MediaResult<VideoEncoderPtr> open_encoder(const GpuDevice* device, EncoderInputKind kind, EncoderBackend backend,
                                          bool want_yuv444, std::uint32_t width, std::uint32_t height,
                                          std::uint32_t fps, std::uint32_t kbps, const EncoderOpener& opener) {
    return open_checked(device, kind, backend, want_yuv444, width, height, fps, kbps, opener, nullptr);
}

bool encodes_a_picture(sv::media::VideoEncoder& encoder, std::uint32_t width, std::uint32_t height) {
    using sv::media::EncoderInput;
    using sv::media::InputLayout;
    const sv::media::EncoderInfo info = encoder.info();
    MediaResult<sv::media::EncodedFrames> out = sv::unexpected(MediaError{MediaErrorCode::Mismatch});
    const std::size_t luma = std::size_t{width} * height;
    if (info.layout == InputLayout::Texture) {
        // The pool texture's content does not matter: registering and encoding it is the test.
        auto slot = encoder.acquire_texture();
        if (!slot || slot->texture == nullptr) return false;
        out = encoder.submit_texture(0, true);
    } else if (info.layout == InputLayout::Nv12) {
        const std::vector<std::uint8_t> y(luma, 16);
        const std::vector<std::uint8_t> uv(std::size_t{sv::media::half_up(width)} * sv::media::half_up(height) * 2,
                                           128);
        out = encoder.encode(EncoderInput::nv12(y, uv), 0, true);
    } else {
        sv::media::YuvImage black;
        black.width = width;
        black.height = height;
        black.chroma = sv::media::ChromaFormat::Yuv444;
        black.y.assign(luma, 16);
        black.u.assign(luma, 128);
        black.v.assign(luma, 128);
        out = encoder.encode(EncoderInput::image(black), 0, true);
    }
    if (!out) return false;
    if (!out->empty()) return true;
    // An encoder that holds its first picture back gives it out at the end of the stream.
    auto rest = encoder.flush();
    return rest && !rest->empty();
}

namespace {

// What one candidate of a probe did, on the thread it ran on.
struct CandidateTrial {
    bool opened = false;
    bool works = false;
    bool other_format = false;
    MediaError error{MediaErrorCode::Unsupported};
    std::string said;  // what FFmpeg said first
};

void tell_outcome(const EncoderCandidate& candidate, bool want_yuv444, const CandidateTrial& trial,
                  sv::media::ProbeOutcomes& outcomes) {
    const bool textures = candidate.kind == EncoderInputKind::D3d11;
    std::optional<std::string> reason;
    if (trial.works || trial.other_format) {
        outcomes.opened(candidate.backend, textures);
    } else if (trial.opened) {
        reason = trial.said.empty() ? "encodes no picture" : trial.said;
    } else if (sv::media::probe_failure_tells_absence(candidate.backend, want_yuv444, trial.said)) {
        reason = sv::media::probe_failure_reason(candidate.backend, trial.said, trial.error);
    }
    // The memory path may still open, at the price of a read-back every frame: what FFmpeg said
    // of the refused textures is kept for the log all the same (an encoder that never takes
    // textures, as hevc_mf, is refused without a word).
    if (reason && textures && !trial.said.empty()) outcomes.textures_failed(candidate.backend, trial.said);
    if (reason) outcomes.failed(candidate.backend, std::move(*reason));
}

}  // namespace

EncoderCandidate probe_encoder(std::span<const EncoderBackend> backends, std::shared_ptr<const GpuDevice> device,
                               bool want_yuv444, const EncoderOpener& opener, sv::media::ProbeOutcomes* outcomes,
                               std::chrono::milliseconds limit) {
    for (const EncoderCandidate& candidate : encoder_candidates(backends)) {
        if (auto hung = sv::media::backend_hung_reason(candidate.backend)) {
            if (outcomes != nullptr) outcomes->hung(candidate.backend, std::move(*hung));
            continue;
        }
        // Each candidate opens, encodes its picture and closes on a thread of its own, outside
        // any single-threaded apartment, under the watch: a driver that hangs it costs the
        // bound, and the next candidate is tried.
        auto trial = std::make_shared<CandidateTrial>();
        const bool answered = run_watched(
            [trial, device, candidate, want_yuv444, opener, tell = outcomes != nullptr] {
                const sv::media::OpeningBackend opening(candidate.backend);  // its test picture too
                // What FFmpeg says of a candidate that does not work is the probe's to tell.
                sv::media::LibraryLogCapture said;
                auto opened = open_checked(device.get(), candidate.kind, candidate.backend, want_yuv444, PROBE_WIDTH,
                                           PROBE_HEIGHT, PROBE_FPS, PROBE_KBPS, opener, &trial->other_format);
                // An open is no proof that frames will encode: an encoder may take a format at
                // its open that it then cannot register for any frame.
                trial->opened = opened.has_value();
                trial->works = opened && encodes_a_picture(**opened, PROBE_WIDTH, PROBE_HEIGHT);
                if (!opened) trial->error = opened.error();
                if (opened) opened->reset();  // closed while its words are still kept
                trial->said = said.first_message();
                // A working encoder's words go to the log as ever, as do all when nobody is told.
                if (trial->works || !tell) said.release();
            },
            limit);
        if (!answered) {
            if (outcomes != nullptr) outcomes->hung(candidate.backend, no_answer_reason(limit));
            continue;
        }
        if (outcomes != nullptr) tell_outcome(candidate, want_yuv444, *trial, *outcomes);
        if (trial->works) return candidate;
    }
    return EncoderCandidate{};
}

PlanResult plan_encoders(std::shared_ptr<const GpuDevice> device, std::vector<EncoderBackend> backends,
                         bool want_yuv444, const EncoderOpener& opener, std::chrono::milliseconds limit) {
    EncoderPlan plan;
    sv::media::ProbeOutcomes outcomes;
    if (want_yuv444) plan.yuv444_choice = probe_encoder(backends, device, true, opener, &outcomes, limit);
    plan.yuv420_choice = probe_encoder(backends, device, false, opener, &outcomes, limit);
    plan.unavailable = outcomes.unavailable_lines(backends);

    if (plan.yuv420_choice.none()) {
        std::string tried = "[";
        for (std::size_t i = 0; i < backends.size(); ++i) {
            if (i > 0) tried += ", ";
            tried += sv::media::backend_display_name(backends[i]);
        }
        tried += "]";
        return capture_failure("no HEVC encoder opens on " + (device ? device->adapter_name : std::string()) +
                               " (tried " + tried + ")");
    }
    plan.backends = std::move(backends);
    plan.device = std::move(device);
    return plan;
}

}  // namespace sv::capture
