// FFmpeg's D3D11VA contexts as far as this platform has them: device contexts of the
// simulation's own, holding what FFmpeg's hold, and no frame pools, which every request is
// refused the way FFmpeg refuses a hardware type it was built without.
#include "sv-platform/d3d11_frames.hpp"

#include <cerrno>
#include <mutex>
#include <vector>

#include "sv-platform/d3d11_frames_sim.hpp"
#include "sv-platform/gpu.hpp"
#include "sv-platform/gpu_sim.hpp"

extern "C" {
#include <libavutil/buffer.h>
}

namespace sv::platform {
namespace {

// The fields of AVD3D11VADeviceContext that the host sets.
struct SimDeviceContext {
    D3d11Device* device = nullptr;
    void (*lock)(void*) = nullptr;
    void (*unlock)(void*) = nullptr;
    void* lock_ctx = nullptr;
};

struct Registry {
    std::mutex mutex;
    std::vector<d3d11_frames_sim::MadeContext> made;
    std::size_t live = 0;
};

Registry& registry() {
    static Registry r;
    return r;
}

void free_context(void* /*opaque*/, std::uint8_t* data) {
    auto* context = reinterpret_cast<SimDeviceContext*>(data);
    gpu_release(context->device);
    delete context;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    --r.live;
}

}  // namespace

int d3d11va_device_context_new(D3d11Device* device, ContextLock* context_lock, AVBufferRef** out) {
    if (out == nullptr) return -EINVAL;
    *out = nullptr;
    if (device == nullptr || context_lock == nullptr) return -EINVAL;
    auto* context =
        new SimDeviceContext{device, &ContextLock::lock_callback, &ContextLock::unlock_callback, context_lock};
    AVBufferRef* ref =
        av_buffer_create(reinterpret_cast<std::uint8_t*>(context), sizeof(SimDeviceContext), free_context, nullptr, 0);
    if (ref == nullptr) {
        delete context;
        return -ENOMEM;
    }
    // The context's own reference, let go when it is freed.
    gpu_sim::add_ref(device);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.made.push_back({device, context_lock});
    ++r.live;
    *out = ref;
    return 0;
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

namespace d3d11_frames_sim {

std::vector<MadeContext> made_contexts() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.made;
}

std::size_t live_contexts() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.live;
}

void reset() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.made.clear();
}

void context_call(AVBufferRef* device_context, const std::function<void()>& call) {
    const auto* context = reinterpret_cast<const SimDeviceContext*>(device_context->data);
    context->lock(context->lock_ctx);
    call();
    context->unlock(context->lock_ctx);
}

}  // namespace d3d11_frames_sim
}  // namespace sv::platform
