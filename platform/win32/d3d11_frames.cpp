// FFmpeg's D3D11VA contexts around the capture device.
#include "sv-platform/d3d11_frames.hpp"

#include <d3d11.h>

#include "sv-platform/gpu.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_d3d11va.h>
}

namespace sv::platform {

// Allocates the context, fills it in and only then initialises it. The context takes its own
// device reference but merely points at context_lock, which therefore has to outlive every
// reference to the context.
int d3d11va_device_context_new(D3d11Device* device, ContextLock* context_lock, AVBufferRef** out) {
    if (out == nullptr) return AVERROR(EINVAL);
    *out = nullptr;
    if (device == nullptr || context_lock == nullptr) return AVERROR(EINVAL);
    AVBufferRef* ref = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_D3D11VA);
    if (ref == nullptr) return AVERROR(ENOMEM);
    auto* context = reinterpret_cast<AVHWDeviceContext*>(ref->data);
    auto* d3d = static_cast<AVD3D11VADeviceContext*>(context->hwctx);
    auto* d3d_device = reinterpret_cast<ID3D11Device*>(device);
    // The context releases its reference when it is freed.
    d3d_device->AddRef();
    d3d->device = d3d_device;
    // Set before the initialisation, which otherwise puts a mutex of FFmpeg's own in their place.
    d3d->lock = &ContextLock::lock_callback;
    d3d->unlock = &ContextLock::unlock_callback;
    d3d->lock_ctx = context_lock;
    const int r = av_hwdevice_ctx_init(ref);
    if (r < 0) {
        // Dropping the last reference frees the context and with it the device reference added
        // above, so no separate Release is needed.
        av_buffer_unref(&ref);
        return r;
    }
    *out = ref;
    return 0;
}

// The new context holds its own reference to device_context; the caller's reference stays the
// caller's to drop.
int d3d11va_frames_context_new(AVBufferRef* device_context, int sw_format, int width, int height, AVBufferRef** out) {
    if (out == nullptr) return AVERROR(EINVAL);
    *out = nullptr;
    if (device_context == nullptr) return AVERROR(EINVAL);
    AVBufferRef* ref = av_hwframe_ctx_alloc(device_context);
    if (ref == nullptr) return AVERROR(ENOMEM);
    auto* frames = reinterpret_cast<AVHWFramesContext*>(ref->data);
    // The frames are D3D11 textures, while sw_format names the pixel layout inside them.
    frames->format = AV_PIX_FMT_D3D11;
    frames->sw_format = static_cast<AVPixelFormat>(sw_format);
    frames->width = width;
    frames->height = height;
    // Zero sets no fixed number of textures, so the pool allocates them as frames are asked for.
    frames->initial_pool_size = 0;
    auto* d3d = static_cast<AVD3D11VAFramesContext*>(frames->hwctx);
    d3d->BindFlags = D3D11_BIND_RENDER_TARGET;
    const int r = av_hwframe_ctx_init(ref);
    if (r < 0) {
        av_buffer_unref(&ref);
        return r;
    }
    *out = ref;
    return 0;
}

// A D3D11 frame keeps its texture pointer in data[0]. No reference is added, so the result lasts
// only as long as the frame holds it.
D3d11Texture* d3d11va_frame_texture(const std::uint8_t* frame_data0) noexcept {
    return reinterpret_cast<D3d11Texture*>(const_cast<std::uint8_t*>(frame_data0));
}

}  // namespace sv::platform
