// The Direct3D 11 calls of the capture side: textures of the capture device, the copy of a
// captured picture into one, and the lock that every user of the immediate context takes.
//
// The immediate context is shared by the capture threads, the colour converters and FFmpeg's
// D3D11VA encoders. Multithread protection serialises single calls only, never a sequence of
// them, so every copy, conversion pass and read-back holds `GpuContext::lock` for its whole
// sequence, and FFmpeg is given the same lock.
//
// Here the calls act on a simulated GPU (gpu_sim.hpp) that keeps textures in memory with a
// padded row pitch, and counts copies that reach outside their source or destination and
// context calls made without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

#include "sv-platform/d3d11_frames.hpp"
#include "sv-platform/hresult.hpp"

namespace sv::platform {

// ID3D11DeviceContext on Windows: the device's immediate context.
struct D3d11Context;

inline constexpr std::uint32_t GPU_FORMAT_B8G8R8A8_UNORM = 87;  // DXGI_FORMAT_B8G8R8A8_UNORM
inline constexpr std::uint32_t GPU_USAGE_DEFAULT = 0;           // D3D11_USAGE_DEFAULT
inline constexpr std::uint32_t GPU_BIND_SHADER_RESOURCE = 0x8;  // D3D11_BIND_SHADER_RESOURCE

// D3D11_TEXTURE2D_DESC.
struct Texture2dDesc {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t mip_levels = 1;
    std::uint32_t array_size = 1;
    std::uint32_t format = 0;
    std::uint32_t sample_count = 1;
    std::uint32_t sample_quality = 0;
    std::uint32_t usage = GPU_USAGE_DEFAULT;
    std::uint32_t bind_flags = 0;
    std::uint32_t cpu_access_flags = 0;
    std::uint32_t misc_flags = 0;
};

// D3D11_BOX: right, bottom and back are one past the last texel.
struct GpuBox {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t front = 0;
    std::uint32_t right = 0;
    std::uint32_t bottom = 0;
    std::uint32_t back = 1;
};

// A mutex that knows its holder, so that the simulation can tell a locked context call from
// an unlocked one. Recursive: FFmpeg, which takes it around its own calls on the context
// (d3d11_frames.hpp), requires that of the lock it is given, and may take it again inside.
class ContextLock {
public:
    void lock() {
        if (held_by_this_thread()) {
            ++depth_;
            return;
        }
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        depth_ = 1;
    }
    void unlock() {
        if (--depth_ > 0) return;
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
    bool held_by_this_thread() const noexcept {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    // The pair FFmpeg's D3D11VA device context calls with the lock as its argument.
    static void lock_callback(void* lock) { static_cast<ContextLock*>(lock)->lock(); }
    static void unlock_callback(void* lock) { static_cast<ContextLock*>(lock)->unlock(); }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    // Read and written only by the holder.
    unsigned depth_ = 0;
};

// The immediate context together with its lock. Owns one reference to the context.
struct GpuContext {
    explicit GpuContext(D3d11Context* native) : context(native) {}
    ~GpuContext();
    GpuContext(const GpuContext&) = delete;
    GpuContext& operator=(const GpuContext&) = delete;

    D3d11Context* const context;
    ContextLock lock;
};

// ID3D11Device::CreateTexture2D without initial data. On success *out holds the only
// reference to the new texture.
HResult gpu_create_texture_2d(D3d11Device* device, const Texture2dDesc& desc, D3d11Texture** out);

// CreateTexture2D with initial data for its one subresource: rows of `row_pitch` bytes.
HResult gpu_create_texture_2d_with_data(D3d11Device* device, const Texture2dDesc& desc,
                                        std::span<const std::uint8_t> pixels, std::uint32_t row_pitch,
                                        D3d11Texture** out);

// ID3D11Texture2D::GetDesc.
Texture2dDesc gpu_texture_desc(D3d11Texture* texture);

// ID3D11DeviceContext::CopySubresourceRegion; `box` null copies the whole source subresource.
// Both textures must be of the context's device (else nothing is copied). The caller holds
// `context.lock`.
void gpu_copy_subresource_region(GpuContext& context, D3d11Texture* destination, std::uint32_t destination_subresource,
                                 std::uint32_t x, std::uint32_t y, std::uint32_t z, D3d11Texture* source,
                                 std::uint32_t source_subresource, const GpuBox* box);

// AddRef and Release.
void gpu_add_ref(D3d11Texture* texture) noexcept;
void gpu_release(D3d11Texture* texture) noexcept;
void gpu_release(D3d11Device* device) noexcept;
void gpu_release(D3d11Context* context) noexcept;

}  // namespace sv::platform
