/*
 * Encodes captured frames that lie in CPU memory. push converts the BGRA pixels into a buffer the
 * sink keeps, NV12 or planar 4:4:4 as the encoder's layout asks, and passes that buffer on.
 * build_cpu_encode_sink turns the probe's result into the encoder, trying the probe's own find
 * before the remaining backends. An encoder that wants textures is refused at push, not when the
 * sink is built.
 */
#include "sv-capture/sinks.hpp"

#include <algorithm>

namespace sv::capture {

using sv::media::EncoderBackend;
using sv::media::EncoderInput;
using sv::media::InputLayout;
using sv::media::MediaError;
using sv::media::MediaErrorCode;

namespace {

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point t0) {
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    return elapsed.count() < 0 ? std::chrono::nanoseconds{0}
                               : std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

}  // namespace

sv::media::MediaResult<sv::media::EncodedFrames> CpuEncodeSink::push(const CaptureFrame& frame, std::int64_t pts,
                                                                     bool force_keyframe,
                                                                     std::chrono::nanoseconds& conversion_time) {
    const auto t0 = std::chrono::steady_clock::now();
    const InputLayout layout = encoder_->info().layout;
    if (layout == InputLayout::Texture) return sv::unexpected(MediaError{MediaErrorCode::Mismatch});

    const CpuFrame* cpu = frame.cpu();
    if (cpu == nullptr || cpu->pixels == nullptr) return sv::unexpected(MediaError{MediaErrorCode::Mismatch});
    const std::span<const std::uint8_t> pixels(*cpu->pixels);
    // Rows are taken as tightly packed, four bytes a pixel: a width of 1920 gives 7680. Starting
    // from size_t keeps the product out of 32-bit arithmetic.
    const std::size_t stride = std::size_t{4} * cpu->width;

    // An encoder with the Vuyx layout is handed the planar 4:4:4 image too; with Texture refused
    // above, whatever remains gets NV12.
    const bool planar = layout == InputLayout::Planar444 || layout == InputLayout::Vuyx;
    const bool converted = planar ? bands_.bgra_to_i444_into(pixels, cpu->width, cpu->height, stride, i444_)
                                  : bands_.bgra_to_nv12_into(pixels, cpu->width, cpu->height, stride, nv12_);
    if (!converted) return sv::unexpected(MediaError{MediaErrorCode::Mismatch});
    conversion_time = since(t0);

    const EncoderInput input = planar ? EncoderInput::image(i444_) : EncoderInput::nv12(nv12_);
    return encoder_->encode(input, pts, force_keyframe);
}

std::vector<EncoderBackend> cpu_sink_backends(const sv::media::EncoderProbe& probe) {
    std::vector<EncoderBackend> out;
    out.reserve(probe.backends.size());
    // Kvazaar stays only if the probe settled on it for 4:2:0: {Qsv, Kvazaar} with Qsv found
    // becomes {Qsv}. The order of the others is kept.
    const bool keep_kvazaar = probe.backend_420 == EncoderBackend::Kvazaar;
    for (const EncoderBackend backend : probe.backends) {
        if (backend == EncoderBackend::Kvazaar && !keep_kvazaar) continue;
        out.push_back(backend);
    }
    return out;
}

std::optional<EncoderBackend> cpu_sink_first_choice(const sv::media::EncoderProbe& probe, bool want_444) {
    const std::optional<EncoderBackend> found = want_444 ? probe.backend_444 : std::optional(probe.backend_420);
    if (!found) return std::nullopt;
    const std::vector<EncoderBackend> backends = cpu_sink_backends(probe);
    // The find must also pass the filter: if the probe found Kvazaar for 4:4:4 but another backend
    // for 4:2:0, there is no first choice.
    if (std::find(backends.begin(), backends.end(), *found) == backends.end()) return std::nullopt;
    return found;
}

SinkResult build_cpu_encode_sink(const sv::media::EncoderProbe& probe, const EncoderSpawnRequest& request,
                                 const EncoderSelector& select) {
    sv::media::EncoderRequest open;
    open.texture_input = false;
    open.device = nullptr;
    open.width = request.width;
    open.height = request.height;
    open.fps = request.fps;
    open.kbps = request.kbps;
    open.want_444 = request.chroma == 1;
    open.allow_software = probe.allow_software;

    // Each call replaces just the backends in the shared request. A null encoder reported as
    // success becomes NoEncoder, so a result that tests true can be moved into the sink.
    const auto choose =
        [&](std::vector<EncoderBackend> backends) -> sv::media::MediaResult<sv::media::VideoEncoderPtr> {
        open.backends = std::move(backends);
        auto encoder = select ? select(open) : sv::media::select_video_encoder(open);
        if (encoder && *encoder == nullptr) return sv::unexpected(MediaError{MediaErrorCode::NoEncoder});
        return encoder;
    };

    // What failed at start-up fails again and only costs the stream's start: the encoder the
    // probe found goes first, and the others only when it no longer opens.
    std::vector<EncoderBackend> rest = cpu_sink_backends(probe);
    auto encoder =
        sv::media::MediaResult<sv::media::VideoEncoderPtr>(sv::unexpected(MediaError{MediaErrorCode::NoEncoder}));
    bool tried = false;
    if (const auto first = cpu_sink_first_choice(probe, open.want_444)) {
        encoder = choose({*first});
        tried = true;
        rest.erase(std::remove(rest.begin(), rest.end(), *first), rest.end());
    }
    // If the first choice failed and nothing is left, its own error is kept instead of asking with
    // an empty list: {Qsv} with Qsv failing reports Qsv's error. Without a first choice the
    // selector is asked even when the list is empty. After a second round, that round's error is
    // the one reported.
    if (!encoder && (!tried || !rest.empty())) encoder = choose(std::move(rest));
    if (!encoder) return capture_failure(encoder.error().text());
    return std::make_unique<CpuEncodeSink>(std::move(*encoder));
}

}  // namespace sv::capture
