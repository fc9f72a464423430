/*
 * Runs the colour conversion's draw calls on the CPU: shaders, buffers and views are small
 * reference-counted objects, and a draw computes each covered pixel in a loop. The create
 * functions accept only what the loop can reproduce, so the draw itself need not check shader
 * names or source formats. The setters store objects in the context's pipeline, which holds a
 * reference to each until it is replaced or cleared. gpu_draw reads that state, maps pixels to
 * source coordinates and writes 8-bit values into the target texture, which can then be copied to
 * a staging texture and mapped for reading. Pixel bytes are touched without the device's mutex in
 * a draw, so callers must hold the context's lock.
 */
#include "sv-platform/gpu_draw.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gpu_objects.hpp"
#include "sv-platform/desktop_duplication.hpp"
#include "sv-platform/shader_compiler_sim.hpp"

namespace sv::platform {

// Holds no code, only the entry point's name. The device reference keeps the device alive until
// the shader is released.
struct D3d11VertexShader {
    std::atomic<std::int64_t> references{1};
    D3d11Device* device = nullptr;  // one reference
    std::string entry;
};
struct D3d11PixelShader {
    std::atomic<std::int64_t> references{1};
    D3d11Device* device = nullptr;
    std::string entry;
};
struct D3d11SamplerState {
    std::atomic<std::int64_t> references{1};
    D3d11Device* device = nullptr;
    SamplerDesc desc;
};
// The contents live in bytes, whose size is desc.byte_width from creation on.
struct D3d11Buffer {
    std::atomic<std::int64_t> references{1};
    D3d11Device* device = nullptr;
    BufferDesc desc;
    std::vector<std::uint8_t> bytes;
};
// Has no device pointer of its own: the device is reached through the texture, which the view
// keeps alive.
struct D3d11ShaderResourceView {
    std::atomic<std::int64_t> references{1};
    D3d11Texture* texture = nullptr;  // one reference
};
struct D3d11RenderTargetView {
    std::atomic<std::int64_t> references{1};
    D3d11Texture* texture = nullptr;  // one reference
    std::uint32_t format = 0;
    // Array slice that draws through this view write to; 0 when the view is not an array view.
    std::uint32_t slice = 0;
    std::uint32_t plane = 0;  // 1: the chroma plane of NV12
};

namespace {

using gpu_sim::DrawCall;

// The failure asked for on the call, if any (one is used up).
// A removed device fails them all.
std::optional<HResult> draw_call_failure(D3d11Device* device, DrawCall call) {
    // A removed device answers before the request is looked at, so nothing is used up then. With a
    // count of 2 for a call, its next two uses fail and the third goes on, while the other calls
    // are unaffected.
    std::lock_guard lock(device->mutex);
    if (device->removed_reason != HR_OK) return DXGI_ERROR_DEVICE_REMOVED_CODE;
    const auto i = static_cast<std::size_t>(call);
    if (device->failing_draw_calls[i] <= 0) return std::nullopt;
    --device->failing_draw_calls[i];
    return device->draw_call_codes[i];
}

// Only records that the lock was not held; the caller carries on with its work either way.
void count_call(GpuContext& context) {
    if (context.lock.held_by_this_thread()) return;
    D3d11Device* device = context.context->device;
    std::lock_guard lock(device->mutex);
    ++device->counters.unlocked_context_calls;
}

template <class T>
void add_ref_object(T* object) {
    if (object != nullptr) object->references.fetch_add(1, std::memory_order_relaxed);
}

// True for the one caller that gave up the last reference, who must then free the object. Null
// gives false, so the release functions accept it.
template <class T>
bool drop(T* object) {
    return object != nullptr && object->references.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// The new object gains its reference before the old one loses its own. Binding the object that is
// already bound would otherwise drop it to zero and free it while it is still in the slot. A null
// object just empties the slot.
template <class T>
void rebind(T*& slot, T* object) {
    add_ref_object(object);
    T* old = std::exchange(slot, object);
    gpu_release(old);
}

// Reads the device through the texture, so it must run while the view still holds its texture. A
// change of -1 lowers live_views but leaves the number of created views alone.
void count_view(D3d11Texture* texture, std::int64_t change, bool render_target) {
    std::lock_guard lock(texture->device->mutex);
    texture->device->counters.live_views += change;
    if (render_target && change > 0) ++texture->device->counters.render_target_views_created;
}

// A name added here also needs its own branch in run_pixel_shader, which treats whatever is left
// over as a plain copy.
bool known_pixel_entry(const std::string& entry) {
    return entry == "ps_y" || entry == "ps_uv" || entry == "ps_vuyx" || entry == "ps_copy";
}

// The entry point of simulated bytecode for the stage, or none.
std::optional<std::string> entry_of(std::span<const std::uint8_t> bytecode, char stage) {
    const auto parsed = shader_compiler_sim::parse_bytecode(bytecode);
    // The first letter of the target names the stage: a pixel shader target such as ps_5_0 passes
    // for 'p' and is refused for 'v'.
    if (!parsed || parsed->target.empty() || parsed->target[0] != stage) return std::nullopt;
    return parsed->entry_point;
}

struct Float4 {
    float x = 0, y = 0, z = 0, w = 0;
};

// The bytes of one texel of plane 0 as floats in 0..1, in R, G, B, A order.
Float4 fetch(const D3d11Texture& t, std::uint32_t x, std::uint32_t y) {
    // Steps by the pitch from row to row and by four bytes within a row. Nothing is checked here;
    // sample clamps the coordinates first.
    const std::uint8_t* p = t.bytes.data() + static_cast<std::size_t>(y) * t.pitch + x * 4u;
    // B8G8R8A8: the source of every conversion pass.
    return {p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f, p[3] / 255.0f};
}

// Linear filtering with clamped addressing, as the conversion's sampler asks.
Float4 sample(const D3d11Texture* t, float u, float v) {
    // Without a texture the result is zero in all four channels, alpha included.
    if (t == nullptr) return {};
    const auto w = static_cast<std::int64_t>(t->desc.width);
    const auto h = static_cast<std::int64_t>(t->desc.height);
    // Texel centres lie at half positions, hence the 0.5. In a texture 4 wide, u = 0.5 gives x =
    // 1.5, an even mix of texels 1 and 2. At u = 0, x is -0.5 and the left neighbour is -1, which
    // clamping turns into texel 0.
    const float x = u * static_cast<float>(w) - 0.5f;
    const float y = v * static_cast<float>(h) - 0.5f;
    const float fx0 = std::floor(x);
    const float fy0 = std::floor(y);
    const float ax = x - fx0;
    const float ay = y - fy0;
    // Clamping is done on signed integers, because the neighbours may be at -1 or one past the
    // last texel.
    auto clamp_x = [w](std::int64_t i) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, w - 1)); };
    auto clamp_y = [h](std::int64_t i) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, h - 1)); };
    const auto x0 = static_cast<std::int64_t>(fx0);
    const auto y0 = static_cast<std::int64_t>(fy0);
    const Float4 a = fetch(*t, clamp_x(x0), clamp_y(y0));
    const Float4 b = fetch(*t, clamp_x(x0 + 1), clamp_y(y0));
    const Float4 c = fetch(*t, clamp_x(x0), clamp_y(y0 + 1));
    const Float4 d = fetch(*t, clamp_x(x0 + 1), clamp_y(y0 + 1));
    auto lerp = [](float p, float q, float s) { return p + (q - p) * s; };
    // Blends along x in the upper and the lower row, then along y between the two results.
    auto mix = [&](float p, float q, float r, float s) { return lerp(lerp(p, q, ax), lerp(r, s, ax), ay); };
    return {mix(a.x, b.x, c.x, d.x), mix(a.y, b.y, c.y, d.y), mix(a.z, b.z, c.z, d.z), mix(a.w, b.w, c.w, d.w)};
}

// Weights for R, G and B. These add up to 219/255, so with the offset of 16 white becomes 235 and
// black 16. The weights of KU and of KV each add up to zero, so any grey gives 128 in both chroma
// channels.
constexpr std::array<float, 3> KY = {0.182586f, 0.614231f, 0.062007f};
constexpr std::array<float, 3> KU = {-0.100644f, -0.338572f, 0.439216f};
constexpr std::array<float, 3> KV = {0.439216f, -0.398942f, -0.040274f};

float dot3(const Float4& c, const std::array<float, 3>& k) { return c.x * k[0] + c.y * k[1] + c.z * k[2]; }

// convert.hlsl's cbuffer Params: two 16-byte registers.
struct Params {
    float uv_origin[2] = {0, 0};
    float uv_x[2] = {0, 0};
    float uv_y[2] = {0, 0};
    float out_texel[2] = {0, 0};
};

// A missing buffer, or one shorter than the 32 bytes of Params, gives all zeros; a vertex buffer
// like that makes each pixel sample the source at (0, 0).
Params params_of(const D3d11Buffer* buffer) {
    Params p;
    if (buffer != nullptr && buffer->bytes.size() >= sizeof p) std::memcpy(&p, buffer->bytes.data(), sizeof p);
    return p;
}

// The CPU versions of the conversion's pixel shaders: the same float maths as the HLSL.
Float4 run_pixel_shader(const std::string& entry, const D3d11Texture* src, float u, float v, const Params& p) {
    // Only x is set, the one channel an R8 target stores.
    if (entry == "ps_y") return {dot3(sample(src, u, v), KY) + 16.0f / 255.0f};
    if (entry == "ps_uv") {
        // Chroma is the mean of four samples, each half an output texel from the centre in both
        // directions. With out_texel at 0.25 they lie 0.125 to either side; with zeros all four
        // fall on the same point.
        const float dx = p.out_texel[0] * 0.5f;
        const float dy = p.out_texel[1] * 0.5f;
        const Float4 s0 = sample(src, u - dx, v - dy);
        const Float4 s1 = sample(src, u + dx, v - dy);
        const Float4 s2 = sample(src, u - dx, v + dy);
        const Float4 s3 = sample(src, u + dx, v + dy);
        const Float4 c{(s0.x + s1.x + s2.x + s3.x) * 0.25f, (s0.y + s1.y + s2.y + s3.y) * 0.25f,
                       (s0.z + s1.z + s2.z + s3.z) * 0.25f, 0};
        return {dot3(c, KU) + 128.0f / 255.0f, dot3(c, KV) + 128.0f / 255.0f};
    }
    // Channel order is V, U, Y and full alpha. On an R8G8B8A8 target these become bytes 0 to 3 in
    // that order, while a B8G8R8A8 target swaps the first and third.
    if (entry == "ps_vuyx") {
        const Float4 c = sample(src, u, v);
        return {dot3(c, KV) + 128.0f / 255.0f, dot3(c, KU) + 128.0f / 255.0f, dot3(c, KY) + 16.0f / 255.0f, 1.0f};
    }
    return sample(src, u, v);  // ps_copy
}

// Float to 8-bit UNORM: clamped, scaled and rounded to the nearest integer (ties to even).
std::uint8_t unorm8(float value) {
    // Clamping first keeps the cast within a byte: 1.2 becomes 255 and -0.1 becomes 0. An input of
    // 0.5 scales to 127.5 and rounds to the even 128.
    const float clamped = std::clamp(value, 0.0f, 1.0f);
    return static_cast<std::uint8_t>(std::nearbyint(clamped * 255.0f));
}

}  // namespace

// Each slot is emptied before its object is released, so a second call finds nothing to release.
// Topology and viewport hold no references and are left as they are.
void sim_clear_pipeline(D3d11Context* context) noexcept {
    SimPipeline& p = context->pipeline;
    gpu_release(std::exchange(p.vertex_shader, nullptr));
    gpu_release(std::exchange(p.pixel_shader, nullptr));
    gpu_release(std::exchange(p.vs_constants, nullptr));
    gpu_release(std::exchange(p.ps_constants, nullptr));
    gpu_release(std::exchange(p.ps_resource, nullptr));
    gpu_release(std::exchange(p.ps_sampler, nullptr));
    gpu_release(std::exchange(p.render_target, nullptr));
}

// A requested failure is answered before the bytecode is read. Only vs_main is accepted, because
// gpu_draw does not run the vertex shader but computes that one entry point's coordinates itself.
HResult gpu_create_vertex_shader(D3d11Device* device, std::span<const std::uint8_t> bytecode, D3d11VertexShader** out) {
    if (out == nullptr || device == nullptr) return HR_POINTER;
    *out = nullptr;
    if (const auto code = draw_call_failure(device, DrawCall::VertexShader)) return *code;
    const auto entry = entry_of(bytecode, 'v');
    if (!entry || *entry != "vs_main") return HR_INVALID_ARG;
    auto* shader = new D3d11VertexShader;
    shader->device = device;
    gpu_sim::add_ref(device);
    shader->entry = *entry;
    *out = shader;
    return HR_OK;
}

HResult gpu_create_pixel_shader(D3d11Device* device, std::span<const std::uint8_t> bytecode, D3d11PixelShader** out) {
    if (out == nullptr || device == nullptr) return HR_POINTER;
    *out = nullptr;
    if (const auto code = draw_call_failure(device, DrawCall::PixelShader)) return *code;
    const auto entry = entry_of(bytecode, 'p');
    // Refusing unknown names here lets run_pixel_shader pick its branch by name without an error
    // path.
    if (!entry || !known_pixel_entry(*entry)) return HR_INVALID_ARG;
    auto* shader = new D3d11PixelShader;
    shader->device = device;
    gpu_sim::add_ref(device);
    shader->entry = *entry;
    *out = shader;
    return HR_OK;
}

// Other settings are refused because sample has its filtering and addressing built in and does not
// read the description.
HResult gpu_create_sampler_state(D3d11Device* device, const SamplerDesc& desc, D3d11SamplerState** out) {
    if (out == nullptr || device == nullptr) return HR_POINTER;
    *out = nullptr;
    if (const auto code = draw_call_failure(device, DrawCall::Sampler)) return *code;
    // The simulated sampler filters linearly with clamped addressing, and nothing else.
    if (desc.filter != GPU_FILTER_MIN_MAG_MIP_LINEAR || desc.address_u != GPU_TEXTURE_ADDRESS_CLAMP ||
        desc.address_v != GPU_TEXTURE_ADDRESS_CLAMP || desc.address_w != GPU_TEXTURE_ADDRESS_CLAMP) {
        return HR_INVALID_ARG;
    }
    auto* sampler = new D3d11SamplerState;
    sampler->device = device;
    gpu_sim::add_ref(device);
    sampler->desc = desc;
    *out = sampler;
    return HR_OK;
}

HResult gpu_create_buffer(D3d11Device* device, const BufferDesc& desc, std::span<const std::uint8_t> initial,
                          D3d11Buffer** out) {
    if (out == nullptr || device == nullptr) return HR_POINTER;
    *out = nullptr;
    if (const auto code = draw_call_failure(device, DrawCall::Buffer)) return *code;
    // A constant buffer is a whole number of 16-byte registers.
    if (desc.byte_width == 0 || ((desc.bind_flags & GPU_BIND_CONSTANT_BUFFER) != 0 && desc.byte_width % 16 != 0)) {
        return HR_INVALID_ARG;
    }
    auto* buffer = new D3d11Buffer;
    buffer->device = device;
    gpu_sim::add_ref(device);
    buffer->desc = desc;
    // Zeroed first, so initial data shorter than the buffer leaves a zero tail and longer data is
    // cut: 20 bytes in a buffer of 32 leave the last 12 at zero.
    buffer->bytes.assign(desc.byte_width, 0);
    std::memcpy(buffer->bytes.data(), initial.data(), std::min<std::size_t>(initial.size(), desc.byte_width));
    *out = buffer;
    return HR_OK;
}

HResult gpu_create_shader_resource_view(D3d11Device* device, D3d11Texture* texture, const ShaderResourceViewDesc& desc,
                                        D3d11ShaderResourceView** out) {
    if (out == nullptr || device == nullptr || texture == nullptr) return HR_POINTER;
    *out = nullptr;
    if (const auto code = draw_call_failure(device, DrawCall::ShaderResourceView)) return *code;
    // A view is made of a resource of the same device only.
    if (texture->device != device) return HR_INVALID_ARG;
    // Only B8G8R8A8 can be read by a shader here, as fetch assumes its byte order and four bytes a
    // texel.
    if ((texture->desc.bind_flags & GPU_BIND_SHADER_RESOURCE) == 0 || desc.format != texture->desc.format ||
        desc.format != GPU_FORMAT_B8G8R8A8_UNORM || desc.most_detailed_mip != 0 || desc.mip_levels != 1) {
        return HR_INVALID_ARG;
    }
    auto* view = new D3d11ShaderResourceView;
    // The view's reference to the texture, which in turn holds the device, so the view needs none
    // of its own to the device.
    gpu_add_ref(texture);
    view->texture = texture;
    count_view(texture, 1, false);
    *out = view;
    return HR_OK;
}

HResult gpu_create_render_target_view(D3d11Device* device, D3d11Texture* texture, const RenderTargetViewDesc& desc,
                                      D3d11RenderTargetView** out) {
    if (out == nullptr || device == nullptr || texture == nullptr) return HR_POINTER;
    *out = nullptr;
    if (const auto code = draw_call_failure(device, DrawCall::RenderTargetView)) return *code;
    if (texture->device != device) return HR_INVALID_ARG;
    const Texture2dDesc& t = texture->desc;
    std::uint32_t plane = 0;
    if (t.format == GPU_FORMAT_NV12) {
        // A view of NV12 addresses the plane its format names.
        if (desc.format == GPU_FORMAT_R8_UNORM) {
            plane = 0;
        } else if (desc.format == GPU_FORMAT_R8G8_UNORM) {
            plane = 1;
        } else {
            return HR_INVALID_ARG;
        }
    } else if (desc.format != t.format) {
        return HR_INVALID_ARG;
    }
    // An array view must cover exactly one existing slice: with 4 slices, first_array_slice may be
    // 0 to 3. A view that is not an array view is allowed only on a texture with a single slice.
    const bool slices_fit =
        desc.array ? desc.array_size == 1 && desc.first_array_slice < t.array_size : t.array_size == 1;
    if ((t.bind_flags & GPU_BIND_RENDER_TARGET) == 0 || desc.mip_slice != 0 || !slices_fit) return HR_INVALID_ARG;
    auto* view = new D3d11RenderTargetView;
    gpu_add_ref(texture);
    view->texture = texture;
    view->format = desc.format;
    view->slice = desc.array ? desc.first_array_slice : 0;
    // Plane 1 makes gpu_draw halve the target's size and start after the luma rows.
    view->plane = plane;
    count_view(texture, 1, true);
    *out = view;
    return HR_OK;
}

// Overwrites the start of the buffer. Shorter data leaves the rest as it was, and data past the
// buffer's end is dropped.
void gpu_update_buffer(GpuContext& context, D3d11Buffer* buffer, std::span<const std::uint8_t> bytes) {
    count_call(context);
    if (buffer == nullptr || !sim_same_device(context, {buffer->device})) return;
    std::memcpy(buffer->bytes.data(), bytes.data(), std::min(bytes.size(), buffer->bytes.size()));
}

// Stored without a check; gpu_draw is what refuses anything other than a triangle list.
void gpu_ia_set_primitive_topology(GpuContext& context, std::uint32_t topology) {
    count_call(context);
    context.context->pipeline.topology = topology;
}

// Stores nothing, as gpu_draw reads no vertex data; only the check of the lock remains.
void gpu_ia_clear_input_layout(GpuContext& context) { count_call(context); }

// Null unbinds. A shader of another device is counted as foreign and leaves the earlier binding in
// place.
void gpu_vs_set_shader(GpuContext& context, D3d11VertexShader* shader) {
    count_call(context);
    if (shader != nullptr && !sim_same_device(context, {shader->device})) return;
    rebind(context.context->pipeline.vertex_shader, shader);
}

void gpu_ps_set_shader(GpuContext& context, D3d11PixelShader* shader) {
    count_call(context);
    if (shader != nullptr && !sim_same_device(context, {shader->device})) return;
    rebind(context.context->pipeline.pixel_shader, shader);
}

void gpu_vs_set_constant_buffer(GpuContext& context, std::uint32_t slot, D3d11Buffer* buffer) {
    count_call(context);
    if (buffer != nullptr && !sim_same_device(context, {buffer->device})) return;
    // Only slot 0 exists in the pipeline. Other slots pass the same checks and are then ignored.
    if (slot == 0) rebind(context.context->pipeline.vs_constants, buffer);
}

void gpu_ps_set_constant_buffer(GpuContext& context, std::uint32_t slot, D3d11Buffer* buffer) {
    count_call(context);
    if (buffer != nullptr && !sim_same_device(context, {buffer->device})) return;
    if (slot == 0) rebind(context.context->pipeline.ps_constants, buffer);
}

// The view's device is that of its texture. Once bound, the view and its texture stay alive even
// if the caller releases its own references.
void gpu_ps_set_shader_resource(GpuContext& context, std::uint32_t slot, D3d11ShaderResourceView* view) {
    count_call(context);
    if (view != nullptr && !sim_same_device(context, {view->texture->device})) return;
    if (slot == 0) rebind(context.context->pipeline.ps_resource, view);
}

void gpu_ps_set_sampler(GpuContext& context, std::uint32_t slot, D3d11SamplerState* sampler) {
    count_call(context);
    if (sampler != nullptr && !sim_same_device(context, {sampler->device})) return;
    if (slot == 0) rebind(context.context->pipeline.ps_sampler, sampler);
}

// The bound view tells gpu_draw the texture, slice, plane and format to write.
void gpu_om_set_render_target(GpuContext& context, D3d11RenderTargetView* view) {
    count_call(context);
    if (view != nullptr && !sim_same_device(context, {view->texture->device})) return;
    rebind(context.context->pipeline.render_target, view);
}

// Kept for later draws until replaced. The flag tells a viewport that was set from the default,
// and a draw before the first one counts as incomplete.
void gpu_rs_set_viewport(GpuContext& context, const GpuViewport& viewport) {
    count_call(context);
    context.context->pipeline.viewport = viewport;
    context.context->pipeline.has_viewport = true;
}

// Draws from whatever the setters left in the pipeline. On a removed device nothing is written or
// counted; a missing stage or other vertex numbers count as an incomplete draw and leave the
// target untouched.
void gpu_draw(GpuContext& context, std::uint32_t vertex_count, std::uint32_t start_vertex) {
    count_call(context);
    SimPipeline& p = context.context->pipeline;
    D3d11Device* device = context.context->device;
    if (sim_device_removed(device)) return;
    // The one full-screen triangle of the conversion, drawn with every stage bound.
    if (p.topology != GPU_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST || p.vertex_shader == nullptr || p.pixel_shader == nullptr ||
        p.render_target == nullptr || !p.has_viewport || vertex_count != 3 || start_vertex != 0) {
        std::lock_guard lock(device->mutex);
        ++device->counters.incomplete_draws;
        return;
    }
    {
        std::lock_guard lock(device->mutex);
        ++device->counters.draws;
    }
    const Params vs_params = params_of(p.vs_constants);
    const Params ps_params = params_of(p.ps_constants);
    // A draw without a source still runs, with zeros for its samples: ps_y then writes 16 to each
    // covered pixel.
    const D3d11Texture* src = p.ps_resource != nullptr ? p.ps_resource->texture : nullptr;
    D3d11RenderTargetView& rt = *p.render_target;
    D3d11Texture& target = *rt.texture;
    // The viewport and the loops work in texels of the plane, so the chroma plane of a 1920x1080
    // target is 960x540.
    const std::uint32_t plane_width = rt.plane == 1 ? target.desc.width / 2 : target.desc.width;
    const std::uint32_t plane_height = rt.plane == 1 ? target.desc.height / 2 : target.desc.height;
    // Skips whole slices, then the luma rows for chroma. With a pitch of 256 and a height of 4 a
    // slice is 6 rows or 1536 bytes, so the chroma of slice 1 starts at 1536 + 1024 = 2560.
    const std::size_t plane_offset = rt.slice * target.slice_bytes +
                                     (rt.plane == 1 ? static_cast<std::size_t>(target.pitch) * target.desc.height : 0);
    // Also the bytes per texel of the view. For chroma this is 2, though the NV12 texture's own
    // texel_bytes is 1.
    const std::uint32_t channels = rt.format == GPU_FORMAT_R8_UNORM ? 1 : rt.format == GPU_FORMAT_R8G8_UNORM ? 2 : 4;
    const GpuViewport& vp = p.viewport;
    // Guards the divisions by width and height below. The draw has already been counted by now.
    if (vp.width <= 0 || vp.height <= 0) return;
    // A pixel is drawn when its centre is inside the viewport, left and top edges included, right
    // and bottom excluded. A viewport at 0.5 with a width of 2 covers pixels 0 and 1, centres 0.5
    // and 1.5, but not pixel 2. Viewports side by side thus do not draw the same pixel twice.
    const auto x_begin = static_cast<std::uint32_t>(std::max(0.0f, std::ceil(vp.x - 0.5f)));
    const auto y_begin = static_cast<std::uint32_t>(std::max(0.0f, std::ceil(vp.y - 0.5f)));
    const auto x_end =
        std::min<std::uint32_t>(plane_width, static_cast<std::uint32_t>(std::ceil(vp.x + vp.width - 0.5f)));
    const auto y_end =
        std::min<std::uint32_t>(plane_height, static_cast<std::uint32_t>(std::ceil(vp.y + vp.height - 0.5f)));
    for (std::uint32_t py = y_begin; py < y_end; ++py) {
        std::uint8_t* row = target.bytes.data() + plane_offset + static_cast<std::size_t>(py) * target.pitch;
        for (std::uint32_t px = x_begin; px < x_end; ++px) {
            // vs_main's uv, interpolated to the pixel's centre: uv_origin at the viewport's
            // top-left corner, uv_origin + uv_x + uv_y at its bottom-right corner.
            const float tx = (static_cast<float>(px) + 0.5f - vp.x) / vp.width;
            const float ty = (static_cast<float>(py) + 0.5f - vp.y) / vp.height;
            const float u = vs_params.uv_origin[0] + tx * vs_params.uv_x[0] + ty * vs_params.uv_y[0];
            const float v = vs_params.uv_origin[1] + tx * vs_params.uv_x[1] + ty * vs_params.uv_y[1];
            const Float4 out = run_pixel_shader(p.pixel_shader->entry, src, u, v, ps_params);
            std::uint8_t* texel = row + static_cast<std::size_t>(px) * channels;
            // This format stores blue first, so x and z change places; the other formats take the
            // channels in order.
            if (rt.format == GPU_FORMAT_B8G8R8A8_UNORM) {
                texel[0] = unorm8(out.z);
                texel[1] = unorm8(out.y);
                texel[2] = unorm8(out.x);
                texel[3] = unorm8(out.w);
                continue;
            }
            const float values[4] = {out.x, out.y, out.z, out.w};
            // Channels the target does not have are dropped: R8 keeps x, R8G8 keeps x and y.
            for (std::uint32_t c = 0; c < channels; ++c) texel[c] = unorm8(values[c]);
        }
    }
}

// Copies all slices at once, padding included, so NV12 works here although the region copy refuses
// it. Null or foreign textures are skipped.
void gpu_copy_resource(GpuContext& context, D3d11Texture* destination, D3d11Texture* source) {
    count_call(context);
    if (destination == nullptr || source == nullptr) return;
    if (!sim_same_device(context, {destination->device, source->device})) return;
    const Texture2dDesc& d = destination->desc;
    const Texture2dDesc& s = source->desc;
    D3d11Device* device = context.context->device;
    std::lock_guard lock(device->mutex);
    // Reads the reason directly because the device's mutex is already held; sim_device_removed
    // would lock it again.
    if (device->removed_reason != HR_OK) return;
    // Like the runtime, resources of other sizes or formats are not copied at all.
    if (d.width != s.width || d.height != s.height || d.format != s.format || d.array_size != s.array_size ||
        destination->bytes.size() != source->bytes.size()) {
        ++device->counters.copies_outside_source;
        return;
    }
    ++device->counters.whole_copies;
    std::memcpy(destination->bytes.data(), source->bytes.data(), source->bytes.size());
}

// Gives direct access to the texture's bytes, not a copy, so what is read is the texture's current
// content. The result is cleared before the other checks, which leaves no stale pointer after a
// failure.
HResult gpu_map_read(GpuContext& context, D3d11Texture* texture, std::uint32_t subresource, GpuMapped* mapped) {
    count_call(context);
    if (texture == nullptr || mapped == nullptr) return HR_POINTER;
    *mapped = {};
    if (const auto code = draw_call_failure(texture->device, DrawCall::Map)) return *code;
    if (texture->device != context.context->device) return HR_INVALID_ARG;
    // Only a staging texture with read access can be mapped. The mapped flag covers the whole
    // texture, so a second subresource cannot be mapped until gpu_unmap is called.
    if (texture->desc.usage != GPU_USAGE_STAGING || (texture->desc.cpu_access_flags & GPU_CPU_ACCESS_READ) == 0 ||
        subresource >= texture->desc.array_size || texture->mapped) {
        return HR_INVALID_ARG;
    }
    texture->mapped = true;
    {
        std::lock_guard lock(texture->device->mutex);
        ++texture->device->counters.maps;
    }
    // Subresources are array slices, slice_bytes apart; the reader steps from row to row by
    // row_pitch.
    mapped->data = texture->bytes.data() + subresource * texture->slice_bytes;
    mapped->row_pitch = texture->pitch;
    mapped->depth_pitch = static_cast<std::uint32_t>(texture->slice_bytes);
    return HR_OK;
}

// The subresource number is ignored, since one flag stands for the whole texture.
void gpu_unmap(GpuContext& context, D3d11Texture* texture, std::uint32_t) {
    count_call(context);
    if (texture != nullptr) texture->mapped = false;
}

// The last release gives back the device reference the shader took at creation, then frees the
// shader. The sampler and the buffer follow the same steps.
void gpu_release(D3d11VertexShader* object) noexcept {
    if (!drop(object)) return;
    gpu_release(object->device);
    delete object;
}
void gpu_release(D3d11PixelShader* object) noexcept {
    if (!drop(object)) return;
    gpu_release(object->device);
    delete object;
}
void gpu_release(D3d11SamplerState* object) noexcept {
    if (!drop(object)) return;
    gpu_release(object->device);
    delete object;
}
void gpu_release(D3d11Buffer* object) noexcept {
    if (!drop(object)) return;
    gpu_release(object->device);
    delete object;
}
void gpu_release(D3d11ShaderResourceView* object) noexcept {
    if (!drop(object)) return;
    // Counted before the texture is released, because that release may free the texture and even
    // the device that holds the counter.
    count_view(object->texture, -1, false);
    gpu_release(object->texture);
    delete object;
}
void gpu_release(D3d11RenderTargetView* object) noexcept {
    if (!drop(object)) return;
    count_view(object->texture, -1, true);
    gpu_release(object->texture);
    delete object;
}
void gpu_add_ref(D3d11RenderTargetView* object) noexcept { add_ref_object(object); }

namespace gpu_sim {

// Replaces the earlier request for this kind of call only; a count of 0 cancels it.
void fail_draw_calls(D3d11Device* device, DrawCall call, int count, HResult code) {
    std::lock_guard lock(device->mutex);
    const auto i = static_cast<std::size_t>(call);
    device->failing_draw_calls[i] = count;
    device->draw_call_codes[i] = code;
}

// Returns one plane of one slice as packed rows without padding; the slice must exist. For a 4x4
// NV12 texture plane 0 gives 16 bytes and plane 1 gives 8. For other formats the plane number has
// no effect.
std::vector<std::uint8_t> read_plane(D3d11Texture* texture, std::uint32_t slice, std::uint32_t plane) {
    const Texture2dDesc& d = texture->desc;
    const bool chroma = plane == 1 && d.format == GPU_FORMAT_NV12;
    // A chroma row is width / 2 pairs of two bytes, which is again width bytes.
    const std::size_t row = chroma ? d.width : static_cast<std::size_t>(d.width) * texture->texel_bytes;
    const std::uint32_t rows = chroma ? d.height / 2 : d.height;
    const std::size_t base =
        slice * texture->slice_bytes + (chroma ? static_cast<std::size_t>(texture->pitch) * d.height : 0);
    std::vector<std::uint8_t> out(row * rows);
    for (std::uint32_t y = 0; y < rows; ++y) {
        std::memcpy(out.data() + y * row, texture->bytes.data() + base + static_cast<std::size_t>(y) * texture->pitch,
                    row);
    }
    return out;
}

}  // namespace gpu_sim
}  // namespace sv::platform
