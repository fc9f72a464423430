/*
 * Runs an HEVC encoder on top of the kvz_glue functions. kvazaar_encoder_new turns a request into
 * settings, opens a handle and wraps it; encode then checks each picture's planes, passes them to
 * the glue and lets finish pack the bytes into frames. Settings are fixed at open, so a new
 * bitrate or a forced keyframe is only noted and takes effect when encode swaps in a fresh handle.
 * Opening and closing hold KVAZAAR_LOCK, while encoding runs without it.
 */
#include "sv-media/kvazaar_encoder.hpp"

#include <climits>
#include <thread>
#include <utility>

namespace sv::media {

void KvazaarHandleCloser::operator()(KvazaarHandle* handle) const {
    if (handle == nullptr) return;
    // The mutex is not recursive, so a handle must not be destroyed by code that already holds it.
    std::lock_guard lock(KVAZAAR_LOCK);
    kvz_glue_close(handle);
}

MediaError media_error_from_kvazaar(std::int32_t code) {
    switch (code) {
        case KVZ_GLUE_BAD_ARGUMENT:
            return MediaError{MediaErrorCode::Mismatch};
        case KVZ_GLUE_OPTION_REFUSED:
        case KVZ_GLUE_OPEN_FAILED:
            return MediaError{MediaErrorCode::NoEncoder};
        case KVZ_GLUE_NO_MEMORY:
            return MediaError{MediaErrorCode::OutOfMemory};
        default:
            return MediaError{MediaErrorCode::Unsupported};
    }
}

std::uint32_t kvazaar_threads_for(unsigned processors) {
    // hardware_concurrency may report 0, which also ends here. Otherwise one processor is left
    // free, up to 8 threads: 4 gives 3, 16 gives 8.
    if (processors <= 1) return 1;
    const unsigned t = processors - 1;
    return t > 8 ? 8 : t;
}

std::optional<KvazaarParams> kvazaar_params_for(const KvazaarSettings& s) {
    // Larger values would not survive the casts to a signed 32-bit integer below.
    if (s.width > INT32_MAX || s.height > INT32_MAX) return std::nullopt;
    KvazaarParams p;
    p.width = static_cast<std::int32_t>(s.width);
    p.height = static_cast<std::int32_t>(s.height);
    p.fps = static_cast<std::int32_t>(s.fps == 0 ? 1 : (s.fps > 240 ? 240 : s.fps));
    // Widened before multiplying, since 5,000,000 kbps is 5,000,000,000 bits per second and would
    // overflow 32 bits.
    const std::int64_t bitrate = static_cast<std::int64_t>(s.kbps) * 1000;
    p.bitrate = bitrate > KVZ_MAX_BITRATE ? KVZ_MAX_BITRATE : bitrate;
    // Takes effect only when the bitrate is 0, because kvz_glue_options otherwise selects rate
    // control.
    p.qp = 30;
    p.threads = static_cast<std::int32_t>(s.threads > 64 ? 64 : s.threads);
    p.tile_rows = static_cast<std::int32_t>(s.tile_rows == 0 ? 1 : (s.tile_rows > 8 ? 8 : s.tile_rows));
    return p;
}

MediaResult<KvazaarHandlePtr> kvazaar_open(const KvazaarSettings& settings) {
    const auto params = kvazaar_params_for(settings);
    if (!params) return sv::unexpected(media_error_from_kvazaar(KVZ_GLUE_BAD_ARGUMENT));
    KvazaarHandle* raw = nullptr;
    std::int32_t r = 0;
    {
        // The scope releases the lock before the error path below, whose closer takes the same
        // mutex.
        std::lock_guard lock(KVAZAAR_LOCK);
        r = kvz_glue_open(*params, &raw);
    }
    if (r != KVZ_GLUE_OK || raw == nullptr) {
        if (raw != nullptr) KvazaarHandleCloser{}(raw);
        return sv::unexpected(media_error_from_kvazaar(r != KVZ_GLUE_OK ? r : KVZ_GLUE_OPEN_FAILED));
    }
    return KvazaarHandlePtr(raw);
}

KvazaarEncoder::KvazaarEncoder(KvazaarHandlePtr handle, const KvazaarSettings& settings)
    : handle_(std::move(handle)), open_(settings), wanted_(settings) {}

MediaResult<EncodedFrames> KvazaarEncoder::encode(const EncoderInput& input, std::int64_t pts, bool force_keyframe) {
    const std::uint32_t w = wanted_.width;
    const std::uint32_t h = wanted_.height;
    const std::size_t luma = std::size_t{w} * h;
    const std::size_t cw = half_up(w);
    const std::size_t chroma = cw * half_up(h);

    std::span<const std::uint8_t> y;
    std::span<const std::uint8_t> u_or_uv;
    std::span<const std::uint8_t> v;
    std::int32_t chroma_stride = 0;
    bool nv12 = false;
    if (const Nv12View* planes = input.as_nv12()) {
        // A view is checked by plane size alone. At 640 x 360 it needs 230400 luma bytes and 2 *
        // 320 * 180 = 115200 interleaved chroma bytes.
        if (planes->y.size() < luma || planes->uv.size() < 2 * chroma)
            return sv::unexpected(MediaError{MediaErrorCode::Mismatch});
        y = planes->y;
        u_or_uv = planes->uv;
        chroma_stride = static_cast<std::int32_t>(2 * cw);
        nv12 = true;
    } else if (const YuvImage* image = input.as_image()) {
        if (image->width != w || image->height != h || image->chroma != ChromaFormat::Yuv420 ||
            image->format_flag == 1 || image->y.size() < luma || image->u.size() < chroma || image->v.size() < chroma) {
            return sv::unexpected(MediaError{MediaErrorCode::Mismatch});
        }
        y = image->y;
        u_or_uv = image->u;
        v = image->v;
        chroma_stride = static_cast<std::int32_t>(cw);
    } else {
        return sv::unexpected(MediaError{MediaErrorCode::Mismatch});
    }

    // A fresh encoder starts with an IDR picture: that is how a keyframe or a new bitrate comes
    // about. The first picture after an open is one already.
    if (reconfigure_ || ((force_keyframe || force_key_) && frames_since_open_ > 0)) {
        auto fresh = kvazaar_open(wanted_);
        if (!fresh)
            return sv::unexpected(fresh.error());  // the old encoder and the flags stay: the next picture retries
        // The new handle is opened before the old one is let go, so both exist for a moment and a
        // failed open costs nothing.
        handle_ = std::move(*fresh);
        ++opens_;
        open_ = wanted_;
        frames_since_open_ = 0;
    }
    force_key_ = false;
    reconfigure_ = false;

    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::int64_t out_pts = pts;
    bool key = false;
    const std::int32_t r = kvz_glue_encode(handle_.get(), y, static_cast<std::int32_t>(w), u_or_uv, v, chroma_stride,
                                           nv12, pts, &data, &size, &out_pts, &key);
    // Negative codes are errors. Other codes go to finish, which answers anything but KVZ_GLUE_OK
    // with an empty list, meaning no frame is ready.
    if (r < 0) return sv::unexpected(media_error_from_kvazaar(r));
    ++frames_since_open_;
    return finish(r, data, size, out_pts, key);
}

MediaResult<EncodedFrames> KvazaarEncoder::finish(std::int32_t code, const std::uint8_t* data, std::size_t size,
                                                  std::int64_t pts, bool key) {
    EncodedFrames frames;
    if (code != KVZ_GLUE_OK || data == nullptr || size == 0) return frames;
    EncodedFrame frame = collect_nal_units(std::span<const std::uint8_t>(data, size));
    frame.keyframe = key || frame.keyframe;
    // Parameter sets travel with keyframes only, where a decoder can start.
    if (!frame.keyframe) frame.parameter_sets.clear();
    frame.pts = pts;
    frames.push_back(std::move(frame));
    return frames;
}

// Leaves the running encoder alone; the next encode call reopens it with the new rate, and that
// picture becomes a keyframe. An unchanged rate costs no reopen.
MediaResult<void> KvazaarEncoder::set_bitrate(std::uint32_t kbps) {
    if (kbps == 0) return sv::unexpected(MediaError{MediaErrorCode::Mismatch});
    if (kbps != wanted_.kbps) {
        wanted_.kbps = kbps;
        reconfigure_ = true;
    }
    return {};
}

MediaResult<EncodedFrames> KvazaarEncoder::flush() {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::int64_t out_pts = 0;
    bool key = false;
    // An empty luma span makes the glue pass a null picture, which asks for output still held
    // back. One call returns at most one frame.
    const std::int32_t r = kvz_glue_encode(handle_.get(), {}, 0, {}, {}, 0, false, 0, &data, &size, &out_pts, &key);
    if (r < 0) return sv::unexpected(media_error_from_kvazaar(r));
    return finish(r, data, size, out_pts, key);
}

MediaResult<std::unique_ptr<KvazaarEncoder>> kvazaar_encoder_new(const EncoderRequest& request) {
    if (request.texture_input) return sv::unexpected(MediaError{MediaErrorCode::Unsupported});
    KvazaarSettings s;
    s.width = request.width;
    s.height = request.height;
    s.fps = request.fps == 0 ? 1 : request.fps;
    // A rate of 0 would reach the glue as no bitrate and switch it to constant QP.
    s.kbps = request.kbps == 0 ? 1 : request.kbps;
    s.threads = kvazaar_threads_for(std::thread::hardware_concurrency());
    s.tile_rows = 1;
    auto handle = kvazaar_open(s);
    if (!handle) return sv::unexpected(handle.error());
    return std::make_unique<KvazaarEncoder>(std::move(*handle), s);
}

}  // namespace sv::media
