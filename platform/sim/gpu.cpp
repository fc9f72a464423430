/*
 * Keeps simulated D3D11 devices and textures in ordinary memory, so that texture creation, region
 * copies and device removal run without a GPU. A texture holds a reference to its device and a
 * context holds one too, so the device outlives both and the last release frees it. Counters, the
 * removal reason and the failures a test asks for live on the device under its mutex. Context
 * calls first note whether the caller holds the context's lock, then check that the objects belong
 * to the context's device, and only then touch pixels. The functions in gpu_sim set up failures
 * and read results back.
 */
#include "sv-platform/gpu.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "sv-platform/desktop_duplication.hpp"
#include "sv-platform/gpu_sim.hpp"
#include "gpu_objects.hpp"

namespace sv::platform {

namespace {

// Rows start at multiples of this many bytes, so a texture's pitch is usually larger than its row
// of texels and callers must step by the pitch.
constexpr std::uint32_t PITCH_ALIGNMENT = 256;

// A call made without the context's lock is counted, not refused: the work goes on, and a test
// sees the mistake in unlocked_context_calls.
void count_context_call(GpuContext& context) {
    if (context.lock.held_by_this_thread()) return;
    D3d11Device* device = context.context->device;
    std::lock_guard lock(device->mutex);
    ++device->counters.unlocked_context_calls;
}

// Every simulated device not yet destroyed, so that an adapter's devices can be removed at once.
struct LiveDevices {
    std::mutex mutex;
    std::vector<D3d11Device*> devices;
};

// Allocated on first use and not freed, so a device released during static destruction still finds
// the list.
LiveDevices& live_devices() {
    static LiveDevices* live = new LiveDevices;
    return *live;
}

}  // namespace

bool sim_device_removed(D3d11Device* device) {
    std::lock_guard lock(device->mutex);
    return device->removed_reason != HR_OK;
}

// Windows removes the device (d3d11_device_sim.hpp).
void sim_remove_device(D3d11Device* device, HResult reason) {
    std::lock_guard lock(device->mutex);
    // The first reason stays: a second removal with another code changes nothing.
    if (device->removed_reason == HR_OK) device->removed_reason = reason;
}

// The list's mutex is taken before each device's. Holding it for the whole loop keeps the pointers
// valid, because the last release of a device must take the same mutex to leave the list before
// the delete.
void sim_remove_devices_of_adapter(AdapterLuid luid, HResult reason) {
    LiveDevices& live = live_devices();
    std::lock_guard lock(live.mutex);
    for (D3d11Device* device : live.devices) {
        if (device->luid == luid) sim_remove_device(device, reason);
    }
}

HResult sim_device_removed_reason(D3d11Device* device) {
    std::lock_guard lock(device->mutex);
    return device->removed_reason;
}

// Stops at the first owner that is not the context's device, so one call adds at most one to
// foreign_objects however many of its objects are foreign. It takes the device's mutex itself, so
// call it before locking that.
bool sim_same_device(GpuContext& context, std::initializer_list<const D3d11Device*> owners) {
    D3d11Device* device = context.context->device;
    for (const D3d11Device* owner : owners) {
        if (owner == device) continue;
        std::lock_guard lock(device->mutex);
        ++device->counters.foreign_objects;
        return false;
    }
    return true;
}

// Gives up the context's reference; the release ignores null, so an empty GpuContext can be
// destroyed too.
GpuContext::~GpuContext() { gpu_release(context); }

// Checks removal first, then a failure asked for by the test, then the description. A requested
// failure is therefore used up even by a description that would be refused anyway, and a removed
// device leaves the requested failures untouched.
HResult gpu_create_texture_2d(D3d11Device* device, const Texture2dDesc& desc, D3d11Texture** out) {
    if (out == nullptr) return HR_POINTER;
    *out = nullptr;
    if (device == nullptr) return HR_POINTER;
    {
        std::lock_guard lock(device->mutex);
        if (device->removed_reason != HR_OK) return DXGI_ERROR_DEVICE_REMOVED_CODE;
        if (device->failing_creations > 0) {
            --device->failing_creations;
            return device->failure_code;
        }
    }
    // The simulation keeps the formats the host uses; anything else is refused as the runtime
    // refuses a description it cannot create.
    std::uint32_t texel_bytes = 0;
    // For NV12 this is the size of a luma sample. A chroma row has half as many texels of two
    // bytes each, so it takes as many bytes as a luma row and shares the pitch.
    switch (desc.format) {
        case GPU_FORMAT_B8G8R8A8_UNORM:
        case GPU_FORMAT_R8G8B8A8_UNORM:
            texel_bytes = 4;
            break;
        case GPU_FORMAT_R8G8_UNORM:
            texel_bytes = 2;
            break;
        case GPU_FORMAT_R8_UNORM:
        case GPU_FORMAT_NV12:
            texel_bytes = 1;
            break;
        default:
            return HR_INVALID_ARG;
    }
    const bool staging = desc.usage == GPU_USAGE_STAGING;
    // Staging textures cannot be bound, and only they may have CPU access. NV12 needs even sides
    // because its chroma plane has half the width and half the height. The size limit also keeps
    // the 32-bit pitch sum below from overflowing.
    if (desc.width == 0 || desc.height == 0 || desc.width > 16384 || desc.height > 16384 || desc.mip_levels != 1 ||
        desc.array_size == 0 || desc.sample_count != 1 || (staging && desc.bind_flags != 0) ||
        (!staging && desc.cpu_access_flags != 0) ||
        (desc.format == GPU_FORMAT_NV12 && (desc.width % 2 != 0 || desc.height % 2 != 0))) {
        return HR_INVALID_ARG;
    }
    auto texture = std::make_unique<D3d11Texture>();
    texture->device = device;
    texture->desc = desc;
    texture->texel_bytes = texel_bytes;
    // Rounds the row up to the alignment: 100 BGRA texels are 400 bytes, (400 + 255) / 256 is 2,
    // so the pitch is 512.
    texture->pitch = (desc.width * texel_bytes + PITCH_ALIGNMENT - 1) / PITCH_ALIGNMENT * PITCH_ALIGNMENT;
    // NV12 stores its chroma rows straight after the luma rows of the same slice: a height of 1080
    // gives 1620 rows.
    const std::uint32_t rows = desc.format == GPU_FORMAT_NV12 ? desc.height + desc.height / 2 : desc.height;
    texture->slice_bytes = static_cast<std::size_t>(texture->pitch) * rows;
    texture->bytes.assign(texture->slice_bytes * desc.array_size, 0);
    // The texture's own reference to the device, given back when the texture's last reference is
    // released.
    device->references.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(device->mutex);
        ++device->counters.textures_created;
        ++device->counters.live_textures;
    }
    *out = texture.release();
    return HR_OK;
}

// Creates the texture first, which proves the height is not zero and supplies the texel size for
// the checks on the data. The last row needs no padding: 3 rows of 16 bytes at a pitch of 32 need
// 2 * 32 + 16 = 80 bytes. If the data is refused, the texture is released and out is null again,
// but textures_created has already gone up.
HResult gpu_create_texture_2d_with_data(D3d11Device* device, const Texture2dDesc& desc,
                                        std::span<const std::uint8_t> pixels, std::uint32_t row_pitch,
                                        D3d11Texture** out) {
    const HResult hr = gpu_create_texture_2d(device, desc, out);
    if (hresult_failed(hr)) return hr;
    D3d11Texture* texture = *out;
    const std::size_t row = static_cast<std::size_t>(desc.width) * texture->texel_bytes;
    // Like the runtime, the initial data must hold every row of the first subresource.
    if (desc.array_size != 1 || desc.format == GPU_FORMAT_NV12 || row_pitch < row ||
        pixels.size() < static_cast<std::size_t>(row_pitch) * (desc.height - 1) + row) {
        gpu_release(texture);
        *out = nullptr;
        return HR_INVALID_ARG;
    }
    // Source and texture have different pitches, so the rows are copied one by one and the
    // texture's padding stays zero.
    for (std::uint32_t y = 0; y < desc.height; ++y) {
        std::memcpy(texture->bytes.data() + static_cast<std::size_t>(y) * texture->pitch,
                    pixels.data() + static_cast<std::size_t>(y) * row_pitch, row);
    }
    return HR_OK;
}

Texture2dDesc gpu_texture_desc(D3d11Texture* texture) { return texture->desc; }

void gpu_copy_subresource_region(GpuContext& context, D3d11Texture* destination, std::uint32_t destination_subresource,
                                 std::uint32_t x, std::uint32_t y, std::uint32_t z, D3d11Texture* source,
                                 std::uint32_t source_subresource, const GpuBox* box) {
    count_context_call(context);
    if (destination == nullptr || source == nullptr) return;
    if (!sim_same_device(context, {destination->device, source->device})) return;
    D3d11Device* device = context.context->device;
    if (sim_device_removed(device)) return;
    GpuBox whole{0, 0, 0, source->desc.width, source->desc.height, 1};
    const GpuBox b = box != nullptr ? *box : whole;
    // Like the runtime, a box reaching outside the source or a region outside the destination
    // is not copied at all; an empty box copies nothing.
    const bool subresources_exist = destination_subresource < destination->desc.array_size &&
                                    source_subresource < source->desc.array_size && z == 0 && b.front == 0 &&
                                    b.back == 1;
    // Must come before the subtractions, which would wrap for a reversed box. An empty box is not
    // counted as a copy outside the source.
    if (b.left >= b.right || b.top >= b.bottom) return;
    const std::uint32_t w = b.right - b.left;
    const std::uint32_t h = b.bottom - b.top;
    // The room left is computed by subtraction after x and y are checked, so large values cannot
    // wrap. With a destination 1920 wide and x at 1900, a width of 32 fails against the 20 texels
    // left.
    const bool inside = subresources_exist && b.right <= source->desc.width && b.bottom <= source->desc.height &&
                        x <= destination->desc.width && w <= destination->desc.width - x &&
                        y <= destination->desc.height && h <= destination->desc.height - y &&
                        source->desc.format == destination->desc.format && source->desc.format != GPU_FORMAT_NV12;
    bool free = false;
    {
        std::lock_guard lock(device->mutex);
        if (!inside) {
            ++device->counters.copies_outside_source;
            return;
        }
        ++device->counters.copies;
        free = device->copies_free;
    }
    // Copies made free are counted but move no bytes, so the destination keeps its old pixels.
    if (free) return;
    const std::size_t src_base = source->slice_bytes * source_subresource;
    const std::size_t dst_base = destination->slice_bytes * destination_subresource;
    const std::uint32_t texel = source->texel_bytes;
    for (std::uint32_t row = 0; row < h; ++row) {
        const std::uint8_t* from =
            source->bytes.data() + src_base + static_cast<std::size_t>(b.top + row) * source->pitch + b.left * texel;
        std::uint8_t* to =
            destination->bytes.data() + dst_base + static_cast<std::size_t>(y + row) * destination->pitch + x * texel;
        // The ranges of a row may overlap when source and destination are the same texture.
        std::memmove(to, from, static_cast<std::size_t>(w) * texel);
    }
}

void gpu_add_ref(D3d11Texture* texture) noexcept {
    if (texture != nullptr) texture->references.fetch_add(1, std::memory_order_relaxed);
}

// The device is released last, as this may be the reference that keeps it alive, and its
// live_textures counter is changed before that.
void gpu_release(D3d11Texture* texture) noexcept {
    if (texture == nullptr || texture->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    D3d11Device* device = texture->device;
    {
        std::lock_guard lock(device->mutex);
        --device->counters.live_textures;
    }
    delete texture;
    gpu_release(device);
}

void gpu_release(D3d11Device* device) noexcept {
    if (device == nullptr || device->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
        LiveDevices& live = live_devices();
        std::lock_guard lock(live.mutex);
        // Leaves the list before the delete, so removing an adapter's devices cannot reach a freed
        // one.
        std::erase(live.devices, device);
    }
    delete device;
}

void gpu_release(D3d11Context* context) noexcept {
    if (context == nullptr || context->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    D3d11Device* device = context->device;
    // The bound objects go first, while the context's own reference still holds the device they
    // refer to.
    sim_clear_pipeline(context);
    delete context;
    gpu_release(device);
}

// The adapter query of the DXGI side (desktop_duplication.cpp): the device's LUID, or the
// failure the test asked for.
HResult sim_device_adapter_luid(D3d11Device* device, AdapterLuid* luid) {
    if (device == nullptr || luid == nullptr) return HR_POINTER;
    std::lock_guard lock(device->mutex);
    // Each failing query uses up one of the requested failures; once they run out, the real LUID
    // is returned.
    if (device->failing_adapter_queries > 0) {
        --device->failing_adapter_queries;
        return device->adapter_failure_code;
    }
    *luid = device->luid;
    return HR_OK;
}

// ID3D10Multithread::SetMultithreadProtected of the device creation (d3d11_device.cpp).
void sim_set_multithread_protected(D3d11Context* context, bool on) { context->multithread_protected.store(on); }
bool sim_multithread_protected(D3d11Context* context) { return context->multithread_protected.load(); }

namespace gpu_sim {

// Returns the device and its context together, and the caller releases both. The device enters the
// live list here, which is what lets the removal by adapter find it.
SimDevice create_device(std::string adapter_name, AdapterLuid luid) {
    auto* device = new D3d11Device;
    device->adapter_name = std::move(adapter_name);
    device->luid = luid;
    auto* context = new D3d11Context;
    context->device = device;
    device->references.fetch_add(1, std::memory_order_relaxed);  // the context's
    {
        LiveDevices& live = live_devices();
        std::lock_guard lock(live.mutex);
        live.devices.push_back(device);
    }
    return SimDevice{device, context};
}

// Replaces an earlier request. With a count of 2, the next two creations return the code and the
// third is judged by its description.
void fail_texture_creations(D3d11Device* device, int count, HResult code) {
    std::lock_guard lock(device->mutex);
    device->failing_creations = count;
    device->failure_code = code;
}

AdapterLuid adapter_luid(D3d11Device* device) { return device->luid; }

void fail_adapter_queries(D3d11Device* device, int count, HResult code) {
    std::lock_guard lock(device->mutex);
    device->failing_adapter_queries = count;
    device->adapter_failure_code = code;
}

void add_ref(D3d11Device* device) { device->references.fetch_add(1, std::memory_order_relaxed); }

void set_copies_free(D3d11Device* device, bool free) {
    std::lock_guard lock(device->mutex);
    device->copies_free = free;
}

// Returns a copy taken under the mutex, so later calls do not change it.
Counters counters(D3d11Device* device) {
    std::lock_guard lock(device->mutex);
    return device->counters;
}

Texture2dDesc describe(D3d11Texture* texture) { return texture->desc; }
std::uint32_t row_pitch(D3d11Texture* texture) { return texture->pitch; }
std::int64_t reference_count(D3d11Texture* texture) { return texture->references.load(); }
std::int64_t reference_count(D3d11Device* device) { return device->references.load(); }

// Takes tightly packed rows of four bytes a texel for the first slice and stops at the first row
// the data does not fill. With a width of 2 and 20 bytes given, rows 0 and 1 are written and row
// 2, which would need 24, is left alone.
void write_pixels(D3d11Texture* texture, std::span<const std::uint8_t> bgra) {
    const std::size_t row = static_cast<std::size_t>(texture->desc.width) * 4;
    for (std::uint32_t y = 0; y < texture->desc.height && (y + 1) * row <= bgra.size(); ++y) {
        std::memcpy(texture->bytes.data() + static_cast<std::size_t>(y) * texture->pitch, bgra.data() + y * row, row);
    }
}

// The reverse of write_pixels: drops the pitch padding and returns the first slice as packed rows
// of four bytes a texel.
std::vector<std::uint8_t> read_pixels(D3d11Texture* texture) {
    const std::size_t row = static_cast<std::size_t>(texture->desc.width) * 4;
    std::vector<std::uint8_t> out(row * texture->desc.height);
    for (std::uint32_t y = 0; y < texture->desc.height; ++y) {
        std::memcpy(out.data() + y * row, texture->bytes.data() + static_cast<std::size_t>(y) * texture->pitch, row);
    }
    return out;
}

}  // namespace gpu_sim
}  // namespace sv::platform
