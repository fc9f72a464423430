/*
 * Encodes captured GPU textures and builds the sink that does so. build_gpu_encode_sink walks
 * gpu_sink_trial_list, keeps the first encoder that opens and pairs it with a converter made on
 * the plan's device. push then goes one of two ways, chosen at construction: it converts straight
 * into a texture lent by the encoder, or converts, reads the picture back and hands it over from
 * memory. Output size and chroma also come from construction, while content size and rotation come
 * with each frame.
 */
#include "sv-capture/gpu_sink.hpp"

#include <algorithm>

#include "sv-capture/active_capture.hpp"

namespace sv::capture {
namespace {

using sv::media::MediaError;
using sv::media::MediaErrorCode;

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point t0) {
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    return elapsed.count() < 0 ? std::chrono::nanoseconds(0)
                               : std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

}  // namespace

// conversion_time is written once the conversion has succeeded and before the encoder gets the
// picture, so it leaves out encoding but includes acquire_texture. After an earlier error it keeps
// the caller's value.
sv::media::MediaResult<sv::media::EncodedFrames> GpuEncodeSink::push(const CaptureFrame& frame, std::int64_t pts,
                                                                     bool force_keyframe,
                                                                     std::chrono::nanoseconds& conversion_time) {
    const auto t0 = std::chrono::steady_clock::now();
    const TextureFrame* captured = frame.texture();
    if (captured == nullptr || captured->texture == nullptr) {
        return sv::unexpected(MediaError{MediaErrorCode::Unsupported});
    }
    auto* source = static_cast<const PoolTexture&>(*captured->texture).native();
    if (texture_input_) {
        // submit_texture below is not told which texture to encode, so it has to follow the
        // acquire_texture of the same push.
        auto slot = encoder_->acquire_texture();
        if (!slot) return sv::unexpected(slot.error());
        if (slot->texture == nullptr) return sv::unexpected(MediaError{MediaErrorCode::Unsupported});
        // Our own reference, let go on every path below.
        sv::platform::gpu_add_ref(slot->texture);
        GpuRef<sv::platform::D3d11Texture> target(slot->texture);
        // The slot may be one slice of a texture array, so its index must travel with the texture
        // or the picture lands in the wrong slice.
        auto converted = convert_into_texture(*converter_, source, captured->content_width, captured->content_height,
                                              target.get(), static_cast<std::uint32_t>(slot->array_index), width_,
                                              height_, yuv444_, captured->rotation);
        if (!converted) return sv::unexpected(converted.error());
        conversion_time = since(t0);
        return encoder_->submit_texture(pts, force_keyframe);
    }
    auto picture = convert_and_read_back(*converter_, source, captured->content_width, captured->content_height, width_,
                                         height_, yuv444_, captured->rotation);
    if (!picture) return sv::unexpected(picture.error());
    conversion_time = since(t0);
    if (auto* nv12 = std::get_if<sv::media::Nv12Planes>(&*picture)) {
        return encoder_->encode(sv::media::EncoderInput::nv12(*nv12), pts, force_keyframe);
    }
    return encoder_->encode(sv::media::EncoderInput::image(std::get<sv::media::YuvImage>(*picture)), pts,
                            force_keyframe);
}

std::vector<EncoderCandidate> gpu_sink_trial_list(const EncoderPlan& plan, bool yuv444) {
    const EncoderCandidate planned = yuv444 ? plan.yuv444_choice : plan.yuv420_choice;
    // Even for a 4:4:4 stream the 4:2:0 choice decides whether Kvazaar may serve as a fallback. A
    // planned Kvazaar is pushed before this filter and stays. With backends {Qsv, Kvazaar} and Qsv
    // planned for 4:2:0, the 4:2:0 list is Qsv from memory alone.
    const bool kvazaar_allowed =
        !plan.yuv420_choice.none() && plan.yuv420_choice.backend == sv::media::EncoderBackend::Kvazaar;
    std::vector<EncoderCandidate> list;
    if (!planned.none()) list.push_back(planned);
    for (const auto& c : encoder_candidates(plan.backends)) {
        if (!planned.none() && c == planned) continue;
        if (c.backend == sv::media::EncoderBackend::Kvazaar && !kvazaar_allowed) continue;
        list.push_back(c);
    }
    return list;
}

SinkResult build_gpu_encode_sink(const EncoderPlan& plan, const EncoderSpawnRequest& request,
                                 const EncoderOpener& opener) {
    const bool yuv444 = request.chroma == 1;
    // Stays as it is when the list is empty; otherwise each failure overwrites it, and the last
    // candidate's is reported.
    std::string error = "no plan";
    for (const auto& c : gpu_sink_trial_list(plan, yuv444)) {
        auto encoder = open_encoder(plan.device.get(), c.kind, c.backend, yuv444, request.width, request.height,
                                    request.fps, request.kbps, opener);
        if (!encoder) {
            error = std::string(sv::media::backend_encoder_name(c.backend)) + " (" +
                    std::string(input_kind_name(c.kind)) + "): " + encoder.error().text();
            continue;
        }
        auto converter = gpu_converter_new(plan.device);
        // The converter depends on the device and not on the candidate, so its failure ends the
        // search.
        if (!converter) return sv::unexpected(std::move(converter.error()));
        return std::make_unique<GpuEncodeSink>(std::move(*converter), std::move(*encoder), request.width,
                                               request.height, c.kind == EncoderInputKind::D3d11, yuv444);
    }
    return capture_failure(std::move(error));
}

}  // namespace sv::capture
