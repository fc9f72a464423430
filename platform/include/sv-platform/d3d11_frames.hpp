// Direct3D 11 hardware frames for the video encoders: the capture device handed to FFmpeg's
// D3D11VA device context, the frame pool an encoder hands its input textures out of, and the
// texture of one pool frame.
//
// Results are FFmpeg error numbers, so that the encoder's adapter folds them like any other
// libavcodec result: 0 on success, a negated errno value otherwise (-ENOMEM when an allocation
// fails, -ENOSYS where Direct3D 11 video is not available).
#pragma once

#include <cstdint>

struct AVBufferRef;

namespace sv::platform {

// ID3D11Device on Windows: the device the screen is captured on. Never owned through this
// pointer; the device context made from it takes its own reference.
struct D3d11Device;
// ID3D11Texture2D on Windows: a texture array of a hardware frame pool.
struct D3d11Texture;
// The lock of the device's immediate context (gpu.hpp).
class ContextLock;

// A D3D11VA hardware device context (AVHWDeviceContext of type AV_HWDEVICE_TYPE_D3D11VA) around
// `device`, initialised. Its lock and unlock are `context_lock`'s, so that FFmpeg's own calls on
// the immediate context never fall inside a copy, conversion pass or read-back of the capture
// side, which hold the same lock (without one FFmpeg would take a mutex of its own). Both
// pointers are required and must outlive the context. On success *out holds the only
// reference to it.
int d3d11va_device_context_new(D3d11Device* device, ContextLock* context_lock, AVBufferRef** out);

// A hardware frames context on `device_context`: format AV_PIX_FMT_D3D11, the given software
// format (an AVPixelFormat value), the picture size, an initial pool size of 0 and textures bound
// as render targets so that the capture side can draw into them. Initialised; on success *out
// holds the only reference to it.
int d3d11va_frames_context_new(AVBufferRef* device_context, int sw_format, int width, int height, AVBufferRef** out);

// The texture of a pool frame: its data[0]. The array slice inside it is data[1].
D3d11Texture* d3d11va_frame_texture(const std::uint8_t* frame_data0) noexcept;

}  // namespace sv::platform
