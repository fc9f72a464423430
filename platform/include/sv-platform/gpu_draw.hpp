// The Direct3D 11 calls of the GPU colour conversion: shaders, a sampler, a constant buffer,
// shader-resource and render-target views, the pipeline state of one full-screen draw, whole
// texture copies and mapping a staging texture for reading.
//
// Every object comes back with one reference that the caller releases with `gpu_release`.
// Context calls are made with `GpuContext::lock` held. Every object belongs to the device that
// made it: a view is made of that device's textures only (E_INVALIDARG otherwise), and a context
// call given another device's object does nothing. Here the calls act on the simulated GPU
// of gpu_sim.hpp, whose draws run CPU versions of the conversion shaders, chosen by the entry
// point that the simulated compiler wrote into the bytecode.
#pragma once

#include <cstdint>
#include <span>

#include "sv-platform/gpu.hpp"
#include "sv-platform/hresult.hpp"

namespace sv::platform {

struct D3d11VertexShader;        // ID3D11VertexShader
struct D3d11PixelShader;         // ID3D11PixelShader
struct D3d11SamplerState;        // ID3D11SamplerState
struct D3d11Buffer;              // ID3D11Buffer
struct D3d11ShaderResourceView;  // ID3D11ShaderResourceView
struct D3d11RenderTargetView;    // ID3D11RenderTargetView

inline constexpr std::uint32_t GPU_FORMAT_R8G8B8A8_UNORM = 28;  // DXGI_FORMAT_R8G8B8A8_UNORM
inline constexpr std::uint32_t GPU_FORMAT_R8G8_UNORM = 49;      // DXGI_FORMAT_R8G8_UNORM
inline constexpr std::uint32_t GPU_FORMAT_R8_UNORM = 61;        // DXGI_FORMAT_R8_UNORM
inline constexpr std::uint32_t GPU_FORMAT_NV12 = 103;           // DXGI_FORMAT_NV12
inline constexpr std::uint32_t GPU_USAGE_STAGING = 3;           // D3D11_USAGE_STAGING
inline constexpr std::uint32_t GPU_BIND_CONSTANT_BUFFER = 0x4;  // D3D11_BIND_CONSTANT_BUFFER
inline constexpr std::uint32_t GPU_BIND_RENDER_TARGET = 0x20;   // D3D11_BIND_RENDER_TARGET
inline constexpr std::uint32_t GPU_CPU_ACCESS_READ = 0x20000;   // D3D11_CPU_ACCESS_READ
inline constexpr std::uint32_t GPU_FILTER_MIN_MAG_MIP_LINEAR = 0x15;
inline constexpr std::uint32_t GPU_TEXTURE_ADDRESS_CLAMP = 3;
inline constexpr std::uint32_t GPU_COMPARISON_NEVER = 1;
inline constexpr std::uint32_t GPU_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST = 4;

// D3D11_SAMPLER_DESC.
struct SamplerDesc {
    std::uint32_t filter = 0;
    std::uint32_t address_u = 0;
    std::uint32_t address_v = 0;
    std::uint32_t address_w = 0;
    float mip_lod_bias = 0;
    std::uint32_t max_anisotropy = 0;
    std::uint32_t comparison = 0;
    float border_color[4] = {0, 0, 0, 0};
    float min_lod = 0;
    float max_lod = 0;
};

// D3D11_BUFFER_DESC.
struct BufferDesc {
    std::uint32_t byte_width = 0;
    std::uint32_t usage = GPU_USAGE_DEFAULT;
    std::uint32_t bind_flags = 0;
    std::uint32_t cpu_access_flags = 0;
    std::uint32_t misc_flags = 0;
    std::uint32_t structure_byte_stride = 0;
};

// D3D11_SHADER_RESOURCE_VIEW_DESC of dimension TEXTURE2D.
struct ShaderResourceViewDesc {
    std::uint32_t format = 0;
    std::uint32_t most_detailed_mip = 0;
    std::uint32_t mip_levels = 1;
};

// D3D11_RENDER_TARGET_VIEW_DESC of dimension TEXTURE2D, or TEXTURE2DARRAY when `array`.
struct RenderTargetViewDesc {
    std::uint32_t format = 0;
    bool array = false;
    std::uint32_t mip_slice = 0;
    std::uint32_t first_array_slice = 0;  // TEXTURE2DARRAY only
    std::uint32_t array_size = 1;         // TEXTURE2DARRAY only
};

// D3D11_VIEWPORT.
struct GpuViewport {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    float min_depth = 0;
    float max_depth = 1;
};

// D3D11_MAPPED_SUBRESOURCE.
struct GpuMapped {
    const std::uint8_t* data = nullptr;
    std::uint32_t row_pitch = 0;
    std::uint32_t depth_pitch = 0;
};

// ID3D11Device::CreateVertexShader / CreatePixelShader (no class linkage), CreateSamplerState,
// CreateBuffer (with initial data when `initial` is not empty), CreateShaderResourceView and
// CreateRenderTargetView. A call that succeeds may leave *out null.
HResult gpu_create_vertex_shader(D3d11Device* device, std::span<const std::uint8_t> bytecode, D3d11VertexShader** out);
HResult gpu_create_pixel_shader(D3d11Device* device, std::span<const std::uint8_t> bytecode, D3d11PixelShader** out);
HResult gpu_create_sampler_state(D3d11Device* device, const SamplerDesc& desc, D3d11SamplerState** out);
HResult gpu_create_buffer(D3d11Device* device, const BufferDesc& desc, std::span<const std::uint8_t> initial,
                          D3d11Buffer** out);
HResult gpu_create_shader_resource_view(D3d11Device* device, D3d11Texture* texture, const ShaderResourceViewDesc& desc,
                                        D3d11ShaderResourceView** out);
HResult gpu_create_render_target_view(D3d11Device* device, D3d11Texture* texture, const RenderTargetViewDesc& desc,
                                      D3d11RenderTargetView** out);

// The immediate context's calls, with `context.lock` held.
// UpdateSubresource of the whole buffer, no box.
void gpu_update_buffer(GpuContext& context, D3d11Buffer* buffer, std::span<const std::uint8_t> bytes);
void gpu_ia_set_primitive_topology(GpuContext& context, std::uint32_t topology);
// IASetInputLayout(nullptr).
void gpu_ia_clear_input_layout(GpuContext& context);
// VSSetShader / PSSetShader with no class instances.
void gpu_vs_set_shader(GpuContext& context, D3d11VertexShader* shader);
void gpu_ps_set_shader(GpuContext& context, D3d11PixelShader* shader);
// One buffer at the slot.
void gpu_vs_set_constant_buffer(GpuContext& context, std::uint32_t slot, D3d11Buffer* buffer);
void gpu_ps_set_constant_buffer(GpuContext& context, std::uint32_t slot, D3d11Buffer* buffer);
// One view (or none) at the slot.
void gpu_ps_set_shader_resource(GpuContext& context, std::uint32_t slot, D3d11ShaderResourceView* view);
void gpu_ps_set_sampler(GpuContext& context, std::uint32_t slot, D3d11SamplerState* sampler);
// OMSetRenderTargets with the one view (none when null) and no depth-stencil view.
void gpu_om_set_render_target(GpuContext& context, D3d11RenderTargetView* view);
// RSSetViewports with one viewport.
void gpu_rs_set_viewport(GpuContext& context, const GpuViewport& viewport);
void gpu_draw(GpuContext& context, std::uint32_t vertex_count, std::uint32_t start_vertex);
void gpu_copy_resource(GpuContext& context, D3d11Texture* destination, D3d11Texture* source);
// Map with D3D11_MAP_READ and no flags (waits for the GPU); Unmap.
HResult gpu_map_read(GpuContext& context, D3d11Texture* texture, std::uint32_t subresource, GpuMapped* mapped);
void gpu_unmap(GpuContext& context, D3d11Texture* texture, std::uint32_t subresource);

void gpu_release(D3d11VertexShader* object) noexcept;
void gpu_release(D3d11PixelShader* object) noexcept;
void gpu_release(D3d11SamplerState* object) noexcept;
void gpu_release(D3d11Buffer* object) noexcept;
void gpu_release(D3d11ShaderResourceView* object) noexcept;
void gpu_release(D3d11RenderTargetView* object) noexcept;
void gpu_add_ref(D3d11RenderTargetView* object) noexcept;

}  // namespace sv::platform
