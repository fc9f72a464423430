// The few libavcodec/libavutil calls and names that changed between FFmpeg 5.1 and later
// releases, in one place, so that the adapter builds against either.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/version.h>
}

namespace sv::media::compat {

// The pixel formats an encoder lists. Gives a negative FFmpeg error when the query fails; a
// null list with count 0 means the encoder lists none (it takes every format).
inline int supported_pixel_formats(const AVCodecContext* ctx, const AVCodec* codec, const AVPixelFormat** formats,
                                   int* count) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
    const void* list = nullptr;
    int n = 0;
    const int r = avcodec_get_supported_config(ctx, codec, AV_CODEC_CONFIG_PIX_FORMAT, 0, &list, &n);
    *formats = static_cast<const AVPixelFormat*>(list);
    *count = list != nullptr ? n : 0;
    return r;
#else
    (void)ctx;
    const AVPixelFormat* list = codec->pix_fmts;
    int n = 0;
    if (list != nullptr) {
        while (list[n] != AV_PIX_FMT_NONE) ++n;
    }
    *formats = list;
    *count = n;
    return 0;
#endif
}

// Marks a frame as a keyframe.
inline void set_key_flag(AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    frame->flags |= AV_FRAME_FLAG_KEY;
#else
    frame->key_frame = 1;
#endif
}

// Whether a frame is marked as a keyframe.
inline bool has_key_flag(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    return (frame->flags & AV_FRAME_FLAG_KEY) != 0;
#else
    return frame->key_frame != 0;
#endif
}

#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 26, 100)
inline constexpr int PROFILE_HEVC_REXT = AV_PROFILE_HEVC_REXT;
inline constexpr int PROFILE_UNKNOWN = AV_PROFILE_UNKNOWN;
#else
inline constexpr int PROFILE_HEVC_REXT = FF_PROFILE_HEVC_REXT;
inline constexpr int PROFILE_UNKNOWN = FF_PROFILE_UNKNOWN;
#endif

// Packed 4:4:4 with bytes V, U, Y, X. Older FFmpeg has no such format; there no encoder can be
// given it, and a request for it is answered as not supported.
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 32, 100)
inline constexpr bool HAVE_PIX_FMT_VUYX = true;
inline constexpr AVPixelFormat PIX_FMT_VUYX = AV_PIX_FMT_VUYX;
#else
inline constexpr bool HAVE_PIX_FMT_VUYX = false;
inline constexpr AVPixelFormat PIX_FMT_VUYX = AV_PIX_FMT_NONE;
#endif

}  // namespace sv::media::compat
