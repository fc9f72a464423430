// Direct3D 11 video does not exist on this platform: every context request is answered the way
// FFmpeg answers for a hardware type it was built without.
#include "sv-platform/d3d11_frames.hpp"

#include <cerrno>

namespace sv::platform {

int d3d11va_device_context_new(D3d11Device* /*device*/, AVBufferRef** out) {
    if (out != nullptr) *out = nullptr;
    return -ENOSYS;
}

int d3d11va_frames_context_new(AVBufferRef* /*device_context*/, int /*sw_format*/, int /*width*/, int /*height*/,
                               AVBufferRef** out) {
    if (out != nullptr) *out = nullptr;
    return -ENOSYS;
}

D3d11Texture* d3d11va_frame_texture(const std::uint8_t* frame_data0) noexcept {
    // A pool frame carries its texture pointer in data[0].
    return reinterpret_cast<D3d11Texture*>(const_cast<std::uint8_t*>(frame_data0));
}

}  // namespace sv::platform
