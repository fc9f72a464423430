#include "sv-media/ffmpeg_encoder.hpp"

#include <chrono>
#include <climits>
#include <iterator>
#include <mutex>
#include <utility>

#include "sv-media/encoder_probe.hpp"
#include "sv-media/testing.hpp"

namespace sv::media {
namespace {

std::mutex g_override_mutex;
std::array<std::optional<std::string>, 6> g_name_overrides;

bool is_matching_image(const YuvImage& image, std::uint32_t w, std::uint32_t h, ChromaFormat chroma) {
    return image.width == w && image.height == h && image.format_flag != 1 && image.chroma == chroma;
}

}  // namespace

namespace testing {
void set_encoder_name_override(EncoderBackend backend, std::optional<std::string> name) {
    const auto index = static_cast<std::size_t>(backend);
    if (index >= g_name_overrides.size()) return;
    std::lock_guard lock(g_override_mutex);
    g_name_overrides[index] = std::move(name);
}
}  // namespace testing

std::string ffmpeg_encoder_name(EncoderBackend backend) {
    const auto index = static_cast<std::size_t>(backend);
    {
        std::lock_guard lock(g_override_mutex);
        if (index < g_name_overrides.size() && g_name_overrides[index].has_value()) return *g_name_overrides[index];
    }
    return std::string(backend_encoder_name(backend));
}

MediaError media_error_from_glue(std::int32_t code) {
    switch (code) {
        case GLUE_BAD_ARGUMENT:
            return MediaError{MediaErrorCode::Mismatch};
        case GLUE_UNSUPPORTED:
            return MediaError{MediaErrorCode::Unsupported};
        case GLUE_NOT_FOUND:
            return MediaError{MediaErrorCode::CodecMissing};
        case GLUE_NO_MEMORY:
            return MediaError{MediaErrorCode::OutOfMemory};
        default:
            return MediaError{MediaErrorCode::CodecFailure};
    }
}

std::int32_t glue_layout_code(InputLayout layout) {
    switch (layout) {
        case InputLayout::Nv12:
            return LAYOUT_NV12;
        case InputLayout::Planar444:
            return LAYOUT_YUV444P;
        case InputLayout::Vuyx:
            return LAYOUT_VUYX;
        case InputLayout::Texture:
            return LAYOUT_D3D11;
    }
    return 0;
}

bool bitrate_change_costs_keyframe(EncoderBackend backend) {
    return backend == EncoderBackend::Nvenc || backend == EncoderBackend::Qsv;
}

MediaResult<OpenedHevcHandle> ffmpeg_encoder_open(const EncoderRequest& request, EncoderBackend backend, bool yuv444) {
    return ffmpeg_encoder_open(request, backend, yuv444, ffmpeg_hevc_glue());
}

MediaResult<OpenedHevcHandle> ffmpeg_encoder_open(const EncoderRequest& request, EncoderBackend backend, bool yuv444,
                                                  const HevcGluePtr& glue) {
    InputLayout layout = InputLayout::Planar444;
    if (request.texture_input) {
        layout = InputLayout::Texture;
    } else if (!yuv444) {
        layout = InputLayout::Nv12;
    } else if (backend == EncoderBackend::Qsv) {
        layout = InputLayout::Vuyx;
    }

    // Sizes beyond the adapter's signed 32-bit fields cannot be a picture of this encoder.
    if (request.width > INT32_MAX || request.height > INT32_MAX)
        return sv::unexpected(MediaError{MediaErrorCode::Mismatch});

    const std::string name = ffmpeg_encoder_name(backend);
    // The open would succeed and every frame's registration fail: a black stream.
    if (request.texture_input && !hevc_glue_texture_pool_registers(name.c_str(), yuv444))
        return sv::unexpected(MediaError{MediaErrorCode::Unsupported});

    HevcEncoderParams params;
    params.width = static_cast<std::int32_t>(request.width);
    params.height = static_cast<std::int32_t>(request.height);
    params.fps = request.fps == 0 ? 1 : static_cast<std::int32_t>(request.fps > INT32_MAX ? INT32_MAX : request.fps);
    params.bitrate = static_cast<std::int64_t>(request.kbps) * 1000;
    params.is_444 = yuv444 ? 1 : 0;
    params.layout = glue_layout_code(layout);
    params.allow_software = request.allow_software ? 1 : 0;
    params.device = request.texture_input ? request.device : nullptr;
    params.context_lock = request.texture_input ? request.context_lock : nullptr;

    HevcGlueHandlePtr handle;
    std::int32_t r = GLUE_NOT_FOUND;
    bool on_apartment = false;
    const OpeningBackend opening(backend);
    if (glue) {
        run_outside_single_threaded_apartment([&] {
            on_apartment = on_encoder_apartment_thread();
            r = glue->open(name.c_str(), params, &handle);
        });
    }
    // hevc_nvenc answers a GPU whose encode sessions are all taken with ENOMEM at the session's
    // open (nvenc.c, nvenc_open_session: NV_ENC_ERR_OUT_OF_MEMORY): no encoder here, which the
    // next candidate may well be, and no shortage of memory.
    if (r == GLUE_NO_MEMORY && backend == EncoderBackend::Nvenc)
        return sv::unexpected(MediaError{MediaErrorCode::NoEncoder});
    if (r < 0 || handle == nullptr) return sv::unexpected(media_error_from_glue(r < 0 ? r : GLUE_FAILED));

    OpenedHevcHandle opened{std::move(handle), EncoderInfo{}, on_apartment};
    opened.info.yuv444 = yuv444;
    opened.info.live_bitrate = opened.handle->live_bitrate() == 1 && !bitrate_change_costs_keyframe(backend);
    opened.info.layout = layout;
    opened.info.backend = backend;
    return opened;
}

std::optional<MemoryPlanes> memory_planes_for(InputLayout layout, const EncoderInput& input, std::uint32_t w,
                                              std::uint32_t h, std::vector<std::uint8_t>& scratch) {
    const std::size_t luma = std::size_t{w} * h;
    const auto iw = static_cast<std::int32_t>(w);
    MemoryPlanes out;

    switch (layout) {
        case InputLayout::Nv12: {
            const std::size_t cw = half_up(w);
            const std::size_t chroma = cw * half_up(h);
            const auto uv_line = static_cast<std::int32_t>(2 * cw);
            if (const Nv12View* nv12 = input.as_nv12()) {
                if (nv12->y.size() < luma || nv12->uv.size() < 2 * chroma) return std::nullopt;
                out.planes = {nv12->y.data(), nv12->uv.data(), nullptr};
                out.line_sizes = {iw, uv_line, 0};
                return out;
            }
            const YuvImage* image = input.as_image();
            if (image == nullptr || !is_matching_image(*image, w, h, ChromaFormat::Yuv420)) return std::nullopt;
            if (image->y.size() < luma || image->u.size() < chroma || image->v.size() < chroma) return std::nullopt;
            scratch.resize(2 * chroma);
            for (std::size_t i = 0; i < chroma; ++i) {
                scratch[2 * i] = image->u[i];
                scratch[2 * i + 1] = image->v[i];
            }
            out.planes = {image->y.data(), scratch.data(), nullptr};
            out.line_sizes = {iw, uv_line, 0};
            return out;
        }
        case InputLayout::Planar444: {
            const YuvImage* image = input.as_image();
            if (image == nullptr || !is_matching_image(*image, w, h, ChromaFormat::Yuv444)) return std::nullopt;
            if (image->y.size() < luma || image->u.size() < luma || image->v.size() < luma) return std::nullopt;
            out.planes = {image->y.data(), image->u.data(), image->v.data()};
            out.line_sizes = {iw, iw, iw};
            return out;
        }
        case InputLayout::Vuyx: {
            const YuvImage* image = input.as_image();
            if (image == nullptr || !is_matching_image(*image, w, h, ChromaFormat::Yuv444)) return std::nullopt;
            if (image->y.size() < luma || image->u.size() < luma || image->v.size() < luma) return std::nullopt;
            scratch.resize(4 * luma);
            std::uint8_t* p = scratch.data();
            for (std::size_t i = 0; i < luma; ++i) {
                p[4 * i] = image->v[i];
                p[4 * i + 1] = image->u[i];
                p[4 * i + 2] = image->y[i];
                p[4 * i + 3] = 255;
            }
            out.planes = {scratch.data(), nullptr, nullptr};
            out.line_sizes = {4 * iw, 0, 0};
            return out;
        }
        case InputLayout::Texture:
            return std::nullopt;
    }
    return std::nullopt;
}

EncodedFrame frame_from_packet(std::span<const std::uint8_t> packet, bool packet_key, std::int64_t pts,
                               ParameterSets& cache, std::span<const std::uint8_t> extradata,
                               const ParameterSetNamer& name_sets) {
    EncodedFrame frame = collect_nal_units(packet);
    frame.keyframe = packet_key || frame.keyframe;
    if (!frame.keyframe) {
        frame.parameter_sets.clear();
    } else if (!frame.parameter_sets.empty()) {
        if (name_sets) name_sets(frame.parameter_sets);
        cache = frame.parameter_sets;
    } else if (!cache.empty()) {
        frame.parameter_sets = cache;
    } else if (!extradata.empty()) {
        frame.parameter_sets = collect_nal_units(extradata).parameter_sets;
        if (name_sets && !frame.parameter_sets.empty()) name_sets(frame.parameter_sets);
    }
    frame.pts = pts;
    return frame;
}

namespace {

std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

FfmpegEncoder::FfmpegEncoder(EncoderRequest request, OpenedHevcHandle opened, HevcGluePtr glue, EncoderClock clock)
    : request_(std::move(request)),
      glue_(std::move(glue)),
      clock_(clock ? std::move(clock) : EncoderClock(&steady_ns)),
      handle_(std::move(opened.handle)),
      handle_on_apartment_(opened.on_apartment),
      info_(opened.info),
      working_kbps_(request_.kbps),
      names_colour_(hevc_glue_names_colour(ffmpeg_encoder_name(info_.backend).c_str())) {}

std::uint64_t FfmpegEncoder::frame_interval_ns() const {
    return 1'000'000'000ULL / (request_.fps == 0 ? 1 : request_.fps);
}

std::uint64_t FfmpegEncoder::reopen_interval_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(CODEC_REOPEN_INTERVAL).count());
}

void FfmpegEncoder::take(OpenedHevcHandle opened, const EncoderRequest& settings) {
    handle_ = std::move(opened.handle);
    handle_on_apartment_ = opened.on_apartment;
    info_ = opened.info;
    names_colour_ = hevc_glue_names_colour(ffmpeg_encoder_name(info_.backend).c_str());
    working_kbps_ = settings.kbps;
    force_key_ = true;
    // The new encoder writes parameter sets of its own; the old ones must not stand in for them.
    parameter_sets_.clear();
    unanswered_since_ns_.reset();
    first_taken_pts_.reset();
    pts_offset_.reset();
}

FfmpegEncoder::~FfmpegEncoder() { close_handle(); }

void FfmpegEncoder::close_handle() {
    if (!handle_) return;
    // On the thread that opened it: hevc_mf's close leaves COM's apartment there (ff_free_mf),
    // which its open joined there. Every open that is not made on the encoders' apartment
    // thread is made on the thread that owns the encoder, which closes it.
    if (handle_on_apartment_ && !on_encoder_apartment_thread()) {
        run_on_encoder_apartment_thread([this] { handle_.reset(); });
    } else {
        handle_.reset();
    }
}

MediaResult<void> FfmpegEncoder::reopen() {
    // The old encoder goes first: a consumer NVIDIA card runs only a few NVENC sessions at a
    // time, and one more while the old one still lives may be refused.
    close_handle();
    auto opened = ffmpeg_encoder_open(request_, info_.backend, info_.yuv444, glue_);
    if (opened) {
        take(std::move(*opened), request_);
        reopen_pending_ = false;
        pending_retry_not_before_.reset();
        return {};
    }
    if (working_kbps_ != request_.kbps) {
        // The new settings do not open: the ones that did go on serving the stream, and the
        // new ones are tried again a while later (each try costs a keyframe).
        EncoderRequest previous = request_;
        previous.kbps = working_kbps_;
        if (auto fallback = ffmpeg_encoder_open(previous, info_.backend, info_.yuv444, glue_)) {
            take(std::move(*fallback), previous);
            pending_retry_not_before_ = clock_() + reopen_interval_ns();
            return {};
        }
    }
    return sv::unexpected(opened.error());  // no encoder now; the next picture tries again
}

MediaResult<void> FfmpegEncoder::ensure_encoder() {
    if (reopen_pending_) {
        const bool due = !pending_retry_not_before_ || clock_() >= *pending_retry_not_before_;
        if (due || !handle_) return reopen();
    }
    if (handle_) return {};
    // A reopen after a failure found no encoder: tried again at the pace of those reopens.
    if (reopen_after_failure(GLUE_FAILED)) return {};
    return sv::unexpected(MediaError{MediaErrorCode::CodecFailure});
}

bool FfmpegEncoder::reopen_after_failure(std::int32_t code) {
    // A bad argument is this program's mistake, which a new encoder would repeat.
    if (code >= 0 || code == GLUE_BAD_ARGUMENT) return false;
    const std::uint64_t now = clock_();
    if (last_failure_reopen_ns_ && now >= *last_failure_reopen_ns_ &&
        now - *last_failure_reopen_ns_ < reopen_interval_ns())
        return false;
    last_failure_reopen_ns_ = now;
    // An encoder whose send failed can hold on to that frame and fail every later call with it
    // (hevc_nvenc keeps it in its own frame and sends it again first), so only a new one mends.
    if (!reopen()) return false;
    ++failure_reopens_;
    return true;
}

std::int32_t FfmpegEncoder::receive_into(EncodedFrames& frames) {
    const std::size_t before = frames.size();
    for (;;) {
        const std::uint8_t* data = nullptr;
        std::int32_t size = 0;
        std::int64_t pts = 0;
        bool key = false;
        const std::int32_t r = handle_->receive_packet(&data, &size, &pts, &key);
        if (r == GLUE_AGAIN || r == GLUE_EOF) return GLUE_OK;
        if (r != GLUE_OK) {
            frames.resize(before);  // this call's frames are lost with the failure
            return r;
        }
        const std::uint8_t* extra = nullptr;
        std::int32_t extra_size = 0;
        handle_->extradata(&extra, &extra_size);
        const std::span<const std::uint8_t> packet(data, size > 0 ? static_cast<std::size_t>(size) : 0);
        const std::span<const std::uint8_t> extradata(extra, extra_size > 0 ? static_cast<std::size_t>(extra_size) : 0);
        const std::int64_t shift = pts_shift_of(pts);
        if (names_colour_) {
            frames.push_back(frame_from_packet(packet, key, pts + shift, parameter_sets_, extradata));
        } else {
            frames.push_back(frame_from_packet(packet, key, pts + shift, parameter_sets_, extradata,
                                               [this](ParameterSets& sets) { name_colours(sets); }));
        }
        frames.back().pts_shift_us = shift;
        unanswered_since_ns_.reset();
    }
}

void FfmpegEncoder::name_colours(ParameterSets& sets) {
    if (sets == colour_raw_) {
        sets = colour_named_;
        return;
    }
    ParameterSets named;
    // Sets the filter cannot read go out as the encoder wrote them (and are not tried again).
    if (hevc_glue_name_bt709(sets, named) != GLUE_OK) named = sets;
    colour_raw_ = sets;
    colour_named_ = named;
    sets = std::move(named);
}

std::int64_t FfmpegEncoder::pts_shift_of(std::int64_t packet_pts) {
    if (info_.backend != EncoderBackend::MediaFoundation || !first_taken_pts_) return 0;
    // A transform whose first sample's decode time is not its presentation time moves every pts
    // of the stream by the difference (mfenc.c, mf_sample_to_avpacket: reorder_delay, learnt
    // from the first sample that has a decode time). Nothing reorders pictures here, so the
    // first packet of an encoder is its first picture's: the difference is learnt from it, once
    // for each encoder opened, and every packet of that encoder is moved back by it.
    if (!pts_offset_) pts_offset_ = *first_taken_pts_ - packet_pts;
    return *pts_offset_;
}

void FfmpegEncoder::taken(std::int64_t pts) {
    unanswered_since_ns_.reset();
    if (!first_taken_pts_) first_taken_pts_ = pts;
}

template <class Send>
std::int32_t FfmpegEncoder::send_picture(const Send& send, std::int64_t pts) {
    // After a pause of the pictures (a still screen) the encoder's "again" is no sign of a dead
    // encoder: hevc_mf whose transform holds a picture refuses the next one for as long as no
    // new one comes (encode.c, avcodec_send_frame: the codec's slot is still taken), however
    // long the pause. The interval counts only "again"s among pictures that come in a row.
    const std::uint64_t started = clock_();
    if (last_send_ns_ && started >= *last_send_ns_ && started - *last_send_ns_ > 2 * frame_interval_ns())
        unanswered_since_ns_.reset();
    last_send_ns_ = started;
    const std::int32_t r = send();
    if (r == GLUE_OK) taken(pts);
    if (r != GLUE_AGAIN) return r;
    // The encoder takes no picture while it still holds output (avcodec_send_frame answers
    // "again" while a frame waits inside, as hevc_mf's does): what it holds comes out first,
    // and the picture is offered once more.
    const std::size_t held = carried_.size();
    const std::int32_t received = receive_into(carried_);
    if (received < 0) return received;
    const std::int32_t again = send();
    if (again == GLUE_OK) taken(pts);
    if (again != GLUE_AGAIN || carried_.size() != held) return again;
    // "Again" with nothing to give out, for a whole reopen interval, is an encoder that will
    // never take a picture: hevc_nvenc whose failed frames used up its input surfaces finds no
    // free one (nvenc.c, get_free_frame) and answers "again" to every send and receive from
    // then on. Only a new encoder mends that. The interval runs from the first such answer
    // since the last output, not from the output itself: after a still screen the first
    // pictures of new motion may well meet an encoder that holds two (hevc_mf, its held
    // picture and the codec's own slot), and that is no dead encoder; nor is one that took a
    // picture since (the first of new motion usually is taken, the second meets the "again").
    const std::uint64_t now = clock_();
    if (!unanswered_since_ns_) unanswered_since_ns_ = now;
    if (now >= *unanswered_since_ns_ && now - *unanswered_since_ns_ >= reopen_interval_ns()) return GLUE_FAILED;
    return again;
}

sv::unexpected<MediaError> FfmpegEncoder::not_taken(MediaError error, bool force_keyframe) {
    if (force_keyframe) force_key_ = true;
    return sv::unexpected(std::move(error));
}

MediaResult<EncodedFrames> FfmpegEncoder::drain() {
    EncodedFrames fresh;
    const std::int32_t r = receive_into(fresh);
    if (r < 0) {
        (void)reopen_after_failure(r);
        return sv::unexpected(media_error_from_glue(r));
    }
    if (carried_.empty()) return fresh;
    EncodedFrames frames = std::move(carried_);
    carried_.clear();
    frames.insert(frames.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    return frames;
}

MediaResult<EncodedFrames> FfmpegEncoder::encode(const EncoderInput& input, std::int64_t pts, bool force_keyframe) {
    if (auto r = ensure_encoder(); !r) return not_taken(r.error(), force_keyframe);
    const auto planes = memory_planes_for(info_.layout, input, request_.width, request_.height, scratch_);
    if (!planes) return not_taken(MediaError{MediaErrorCode::Mismatch}, force_keyframe);
    const auto send = [&] {
        return handle_->send_frame(planes->planes, planes->line_sizes, pts, force_keyframe || force_key_);
    };
    std::int32_t r = send_picture(send, pts);
    // The picture is still the caller's: a new encoder gets it, as a keyframe.
    if (r < 0 && reopen_after_failure(r)) r = send_picture(send, pts);
    if (r < 0 || r == GLUE_AGAIN) return not_taken(media_error_from_glue(r < 0 ? r : GLUE_FAILED), force_keyframe);
    force_key_ = false;
    return drain();
}

MediaResult<TextureSlot> FfmpegEncoder::acquire_texture() {
    if (auto r = ensure_encoder(); !r) return sv::unexpected(r.error());
    TextureSlot slot;
    std::intptr_t index = 0;
    const std::int32_t r = handle_->get_hw_frame(&slot.texture, &index);
    if (r < 0) return sv::unexpected(media_error_from_glue(r));
    slot.array_index = static_cast<std::uint64_t>(index);
    return slot;
}

MediaResult<EncodedFrames> FfmpegEncoder::submit_texture(std::int64_t pts, bool force_keyframe) {
    // The texture came from an encoder that is gone: the next acquire opens a new one.
    if (!handle_) return not_taken(MediaError{MediaErrorCode::CodecFailure}, force_keyframe);
    const std::int32_t r = send_picture([&] { return handle_->send_hw_frame(pts, force_keyframe || force_key_); }, pts);
    if (r < 0 || r == GLUE_AGAIN) {
        // The texture belongs to this encoder's pool: a new encoder cannot take it, but the next
        // picture goes to the new one, as a keyframe.
        if (r < 0) (void)reopen_after_failure(r);
        return not_taken(media_error_from_glue(r < 0 ? r : GLUE_FAILED), force_keyframe);
    }
    force_key_ = false;
    return drain();
}

MediaResult<void> FfmpegEncoder::set_bitrate(std::uint32_t kbps) {
    if (kbps == 0) return sv::unexpected(MediaError{MediaErrorCode::Mismatch});
    if (kbps == request_.kbps) return {};
    request_.kbps = kbps;
    // Taken in place where the encoder can (some at the price of a keyframe, which the worker's
    // spacing of changes bounds); otherwise the next picture opens a new encoder.
    if (handle_ && handle_->live_bitrate() == 1) {
        const std::int32_t r = handle_->set_bitrate(static_cast<std::int64_t>(kbps) * 1000);
        if (r < 0) return sv::unexpected(media_error_from_glue(r));
        working_kbps_ = kbps;
        return {};
    }
    reopen_pending_ = true;
    pending_retry_not_before_.reset();
    return {};
}

MediaResult<EncodedFrames> FfmpegEncoder::flush() {
    if (!handle_) return sv::unexpected(MediaError{MediaErrorCode::CodecFailure});
    const std::int32_t r = handle_->flush();
    if (r < 0) return sv::unexpected(media_error_from_glue(r));
    return drain();
}

MediaResult<std::unique_ptr<FfmpegEncoder>> ffmpeg_encoder_try_open(const EncoderRequest& request) {
    return ffmpeg_encoder_try_open(request, ffmpeg_hevc_glue());
}

MediaResult<std::unique_ptr<FfmpegEncoder>> ffmpeg_encoder_try_open(const EncoderRequest& request,
                                                                    const HevcGluePtr& glue, EncoderClock clock) {
    struct Candidate {
        EncoderBackend backend;
        bool yuv444;
    };
    std::vector<Candidate> candidates;
    if (request.want_444) {
        for (const auto b : request.backends) {
            if (b != EncoderBackend::Kvazaar) candidates.push_back({b, true});
        }
    }
    for (const auto b : request.backends) {
        if (b != EncoderBackend::Kvazaar) candidates.push_back({b, false});
    }

    MediaError last{MediaErrorCode::NoEncoder};
    for (const auto& c : candidates) {
        auto opened = ffmpeg_encoder_open(request, c.backend, c.yuv444, glue);
        if (opened) return std::make_unique<FfmpegEncoder>(request, std::move(*opened), glue, clock);
        last = opened.error();
    }
    switch (last.code) {
        case MediaErrorCode::Unsupported:
        case MediaErrorCode::CodecMissing:
        case MediaErrorCode::CodecFailure:
            return sv::unexpected(MediaError{MediaErrorCode::NoEncoder});
        default:
            return sv::unexpected(last);
    }
}

}  // namespace sv::media
