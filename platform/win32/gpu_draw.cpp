// The conversion's Direct3D 11 calls, passed straight through.
#include "sv-platform/gpu_draw.hpp"

#include <d3d11.h>

namespace sv::platform {
namespace {

// Creates the shaders, sampler, buffers and views of a draw, binds them to the pipeline, draws,
// and maps a texture for reading on the CPU. The creation calls share one contract: null pointers
// are refused, and the caller gets one reference on success. The set calls change state that the
// context keeps until it is replaced, so whatever a draw uses must be bound before gpu_draw. To
// read a result, it is copied into a staging texture with gpu_copy_resource, then mapped and
// unmapped.
template <class To, class From>
To* as(From* object) {
    return reinterpret_cast<To*>(object);
}

ID3D11Device* native(D3d11Device* device) { return as<ID3D11Device>(device); }
// Every call below goes straight through this pointer, so the context must not be null.
ID3D11DeviceContext* native(GpuContext& context) { return as<ID3D11DeviceContext>(context.context); }

// One body serves all the object types, because every COM interface begins with the methods of
// IUnknown.
template <class T>
void release_unknown(T* object) noexcept {
    if (object != nullptr) as<IUnknown>(object)->Release();
}

}  // namespace

// Nothing is written to *out until both pointers have passed: a null device leaves it as it was, a
// failed creation leaves it null.
HResult gpu_create_vertex_shader(D3d11Device* device, std::span<const std::uint8_t> bytecode, D3d11VertexShader** out) {
    if (out == nullptr || device == nullptr) return E_POINTER;
    *out = nullptr;
    ID3D11VertexShader* shader = nullptr;
    // Takes compiled bytecode, not shader source; the null argument means no class linkage.
    const HRESULT hr = native(device)->CreateVertexShader(bytecode.data(), bytecode.size(), nullptr, &shader);
    if (FAILED(hr)) return hr;
    *out = as<D3d11VertexShader>(shader);
    return hr;
}

HResult gpu_create_pixel_shader(D3d11Device* device, std::span<const std::uint8_t> bytecode, D3d11PixelShader** out) {
    if (out == nullptr || device == nullptr) return E_POINTER;
    *out = nullptr;
    ID3D11PixelShader* shader = nullptr;
    // Bytecode compiled for another stage is refused here, not at the draw.
    const HRESULT hr = native(device)->CreatePixelShader(bytecode.data(), bytecode.size(), nullptr, &shader);
    if (FAILED(hr)) return hr;
    *out = as<D3d11PixelShader>(shader);
    return hr;
}

// Direct3D may answer an equal description with a sampler that exists already, adding a reference,
// so each success still needs its own gpu_release.
HResult gpu_create_sampler_state(D3d11Device* device, const SamplerDesc& desc, D3d11SamplerState** out) {
    if (out == nullptr || device == nullptr) return E_POINTER;
    *out = nullptr;
    D3D11_SAMPLER_DESC d{};
    // The integers carry the values of the Direct3D enumerations unchecked; a bad one shows as a
    // failed result.
    d.Filter = static_cast<D3D11_FILTER>(desc.filter);
    d.AddressU = static_cast<D3D11_TEXTURE_ADDRESS_MODE>(desc.address_u);
    d.AddressV = static_cast<D3D11_TEXTURE_ADDRESS_MODE>(desc.address_v);
    d.AddressW = static_cast<D3D11_TEXTURE_ADDRESS_MODE>(desc.address_w);
    d.MipLODBias = desc.mip_lod_bias;
    d.MaxAnisotropy = desc.max_anisotropy;
    d.ComparisonFunc = static_cast<D3D11_COMPARISON_FUNC>(desc.comparison);
    // Takes effect only where an address mode is set to border.
    for (int i = 0; i < 4; ++i) d.BorderColor[i] = desc.border_color[i];
    d.MinLOD = desc.min_lod;
    d.MaxLOD = desc.max_lod;
    ID3D11SamplerState* sampler = nullptr;
    const HRESULT hr = native(device)->CreateSamplerState(&d, &sampler);
    if (FAILED(hr)) return hr;
    *out = as<D3d11SamplerState>(sampler);
    return hr;
}

// For a constant buffer, byte_width must be a multiple of 16: 20 bytes of values need 32.
HResult gpu_create_buffer(D3d11Device* device, const BufferDesc& desc, std::span<const std::uint8_t> initial,
                          D3d11Buffer** out) {
    if (out == nullptr || device == nullptr) return E_POINTER;
    *out = nullptr;
    D3D11_BUFFER_DESC d{};
    d.ByteWidth = desc.byte_width;
    d.Usage = static_cast<D3D11_USAGE>(desc.usage);
    d.BindFlags = desc.bind_flags;
    d.CPUAccessFlags = desc.cpu_access_flags;
    d.MiscFlags = desc.misc_flags;
    d.StructureByteStride = desc.structure_byte_stride;
    D3D11_SUBRESOURCE_DATA data{};
    data.pSysMem = initial.data();
    ID3D11Buffer* buffer = nullptr;
    // An empty span creates the buffer without contents. Otherwise initial must hold at least
    // byte_width bytes, as its length is not passed on.
    const HRESULT hr = native(device)->CreateBuffer(&d, initial.empty() ? nullptr : &data, &buffer);
    if (FAILED(hr)) return hr;
    *out = as<D3d11Buffer>(buffer);
    return hr;
}

// The view holds its own reference to the texture, so the caller may release the texture first.
HResult gpu_create_shader_resource_view(D3d11Device* device, D3d11Texture* texture, const ShaderResourceViewDesc& desc,
                                        D3d11ShaderResourceView** out) {
    if (out == nullptr || device == nullptr) return E_POINTER;
    *out = nullptr;
    D3D11_SHADER_RESOURCE_VIEW_DESC d{};
    // May differ from the texture's format where Direct3D allows it: an NV12 texture is read
    // through an R8 view for luma and an R8G8 view for chroma.
    d.Format = static_cast<DXGI_FORMAT>(desc.format);
    d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    d.Texture2D.MostDetailedMip = desc.most_detailed_mip;
    // The value -1, as an unsigned number, means all levels from the most detailed one down.
    d.Texture2D.MipLevels = desc.mip_levels;
    ID3D11ShaderResourceView* view = nullptr;
    const HRESULT hr = native(device)->CreateShaderResourceView(as<ID3D11Resource>(texture), &d, &view);
    if (FAILED(hr)) return hr;
    *out = as<D3d11ShaderResourceView>(view);
    return hr;
}

HResult gpu_create_render_target_view(D3d11Device* device, D3d11Texture* texture, const RenderTargetViewDesc& desc,
                                      D3d11RenderTargetView** out) {
    if (out == nullptr || device == nullptr) return E_POINTER;
    *out = nullptr;
    D3D11_RENDER_TARGET_VIEW_DESC d{};
    d.Format = static_cast<DXGI_FORMAT>(desc.format);
    // An array view picks slices: first_array_slice 2 with array_size 1 draws into slice 2 alone.
    // The two layouts share a union, so only the one named by ViewDimension is filled.
    if (desc.array) {
        d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DARRAY;
        d.Texture2DArray.MipSlice = desc.mip_slice;
        d.Texture2DArray.FirstArraySlice = desc.first_array_slice;
        d.Texture2DArray.ArraySize = desc.array_size;
    } else {
        d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
        d.Texture2D.MipSlice = desc.mip_slice;
    }
    ID3D11RenderTargetView* view = nullptr;
    const HRESULT hr = native(device)->CreateRenderTargetView(as<ID3D11Resource>(texture), &d, &view);
    if (FAILED(hr)) return hr;
    *out = as<D3d11RenderTargetView>(view);
    return hr;
}

void gpu_update_buffer(GpuContext& context, D3d11Buffer* buffer, std::span<const std::uint8_t> bytes) {
    // With no box the whole buffer is replaced, so bytes must cover its full width. The buffer
    // must have default usage, not dynamic or immutable. The pitches mean nothing for a buffer.
    native(context)->UpdateSubresource(as<ID3D11Resource>(buffer), 0, nullptr, bytes.data(), 0, 0);
}

void gpu_ia_set_primitive_topology(GpuContext& context, std::uint32_t topology) {
    native(context)->IASetPrimitiveTopology(static_cast<D3D11_PRIMITIVE_TOPOLOGY>(topology));
}

// With no layout the vertex shader receives no vertex data and has to build its vertices from the
// vertex number.
void gpu_ia_clear_input_layout(GpuContext& context) { native(context)->IASetInputLayout(nullptr); }

// A null shader clears the stage.
void gpu_vs_set_shader(GpuContext& context, D3d11VertexShader* shader) {
    native(context)->VSSetShader(as<ID3D11VertexShader>(shader), nullptr, 0);
}

void gpu_ps_set_shader(GpuContext& context, D3d11PixelShader* shader) {
    native(context)->PSSetShader(as<ID3D11PixelShader>(shader), nullptr, 0);
}

// The vertex and pixel stages have separate slots, so a buffer used by both must be bound with
// both calls.
void gpu_vs_set_constant_buffer(GpuContext& context, std::uint32_t slot, D3d11Buffer* buffer) {
    ID3D11Buffer* buffers[] = {as<ID3D11Buffer>(buffer)};
    native(context)->VSSetConstantBuffers(slot, 1, buffers);
}

void gpu_ps_set_constant_buffer(GpuContext& context, std::uint32_t slot, D3d11Buffer* buffer) {
    // The API takes a range of slots; an array of one changes just this slot, and a null element
    // clears it.
    ID3D11Buffer* buffers[] = {as<ID3D11Buffer>(buffer)};
    native(context)->PSSetConstantBuffers(slot, 1, buffers);
}

// A null view frees the slot. Do this before drawing into the same texture, since Direct3D does
// not keep a subresource bound for input and output at once.
void gpu_ps_set_shader_resource(GpuContext& context, std::uint32_t slot, D3d11ShaderResourceView* view) {
    ID3D11ShaderResourceView* views[] = {as<ID3D11ShaderResourceView>(view)};
    native(context)->PSSetShaderResources(slot, 1, views);
}

// A null sampler puts the slot back to Direct3D's default sampling.
void gpu_ps_set_sampler(GpuContext& context, std::uint32_t slot, D3d11SamplerState* sampler) {
    ID3D11SamplerState* samplers[] = {as<ID3D11SamplerState>(sampler)};
    native(context)->PSSetSamplers(slot, 1, samplers);
}

void gpu_om_set_render_target(GpuContext& context, D3d11RenderTargetView* view) {
    // A count of zero unbinds every target, which also lets the last target's texture be read by a
    // shader.
    if (view == nullptr) {
        native(context)->OMSetRenderTargets(0, nullptr, nullptr);
        return;
    }
    ID3D11RenderTargetView* views[] = {as<ID3D11RenderTargetView>(view)};
    // Binds this view as the only target, with no depth buffer.
    native(context)->OMSetRenderTargets(1, views, nullptr);
}

// Not derived from the target: a 1920x1080 target needs width 1920 and height 1080 set here, and
// again when its size changes. Depths lie between 0 and 1.
void gpu_rs_set_viewport(GpuContext& context, const GpuViewport& viewport) {
    D3D11_VIEWPORT v{};
    v.TopLeftX = viewport.x;
    v.TopLeftY = viewport.y;
    v.Width = viewport.width;
    v.Height = viewport.height;
    v.MinDepth = viewport.min_depth;
    v.MaxDepth = viewport.max_depth;
    native(context)->RSSetViewports(1, &v);
}

// Uses no index buffer; as a triangle list, three vertices make one triangle. The call only queues
// work for the GPU.
void gpu_draw(GpuContext& context, std::uint32_t vertex_count, std::uint32_t start_vertex) {
    native(context)->Draw(vertex_count, start_vertex);
}

// Both textures must have the same size and compatible formats. Nothing is returned, so a mismatch
// is not reported to the caller.
void gpu_copy_resource(GpuContext& context, D3d11Texture* destination, D3d11Texture* source) {
    native(context)->CopyResource(as<ID3D11Resource>(destination), as<ID3D11Resource>(source));
}

// The texture must be a staging one with CPU read access. With no flags given, Map waits until the
// GPU has finished with it. After a failure *mapped is unchanged and there is nothing to unmap.
HResult gpu_map_read(GpuContext& context, D3d11Texture* texture, std::uint32_t subresource, GpuMapped* mapped) {
    if (mapped == nullptr) return E_POINTER;
    D3D11_MAPPED_SUBRESOURCE m{};
    const HRESULT hr = native(context)->Map(as<ID3D11Resource>(texture), subresource, D3D11_MAP_READ, 0, &m);
    if (FAILED(hr)) return hr;
    mapped->data = static_cast<const std::uint8_t*>(m.pData);
    // Rows may be padded: 1366 pixels of four bytes fill 5464 bytes, yet the pitch may be 5632.
    // Row y starts at data + y * row_pitch.
    mapped->row_pitch = m.RowPitch;
    mapped->depth_pitch = m.DepthPitch;
    return hr;
}

// Must name the subresource that was mapped; the data pointer is dead afterwards.
void gpu_unmap(GpuContext& context, D3d11Texture* texture, std::uint32_t subresource) {
    native(context)->Unmap(as<ID3D11Resource>(texture), subresource);
}

void gpu_release(D3d11VertexShader* object) noexcept { release_unknown(object); }
void gpu_release(D3d11PixelShader* object) noexcept { release_unknown(object); }
void gpu_release(D3d11SamplerState* object) noexcept { release_unknown(object); }
void gpu_release(D3d11Buffer* object) noexcept { release_unknown(object); }
void gpu_release(D3d11ShaderResourceView* object) noexcept { release_unknown(object); }
void gpu_release(D3d11RenderTargetView* object) noexcept { release_unknown(object); }
// Lets a second owner keep the view; each owner then calls gpu_release once.
void gpu_add_ref(D3d11RenderTargetView* object) noexcept {
    if (object != nullptr) as<IUnknown>(object)->AddRef();
}

}  // namespace sv::platform
