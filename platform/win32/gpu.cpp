// Direct3D 11 textures and copies, passed straight through.
#include "sv-platform/gpu.hpp"

#include <d3d11.h>

namespace sv::platform {
namespace {

// Creates, describes, copies and reference-counts Direct3D 11 textures behind opaque pointer
// types, which are the COM pointers themselves under another type. Both creation calls go through
// create_texture and hand the caller one reference, to be given back with gpu_release. Copies are
// recorded on the context held by a GpuContext, which releases that context when it is destroyed.
ID3D11Device* native(D3d11Device* device) { return reinterpret_cast<ID3D11Device*>(device); }
ID3D11DeviceContext* native(D3d11Context* context) { return reinterpret_cast<ID3D11DeviceContext*>(context); }
ID3D11Texture2D* native(D3d11Texture* texture) { return reinterpret_cast<ID3D11Texture2D*>(texture); }

}  // namespace

// Gives back the one reference the object owns; a null context is skipped.
GpuContext::~GpuContext() { gpu_release(context); }

namespace {

// Clears *out before looking at the device, so every failure except a null out leaves it null.
HResult create_texture(D3d11Device* device, const Texture2dDesc& desc, const D3D11_SUBRESOURCE_DATA* initial,
                       D3d11Texture** out) {
    if (out == nullptr) return HR_POINTER;
    *out = nullptr;
    if (device == nullptr) return HR_POINTER;
    D3D11_TEXTURE2D_DESC d{};
    d.Width = desc.width;
    d.Height = desc.height;
    d.MipLevels = desc.mip_levels;
    d.ArraySize = desc.array_size;
    // Format and usage travel as plain integers with Direct3D's own values. Nothing is checked
    // here; an unsupported combination comes back as the creation's failure.
    d.Format = static_cast<DXGI_FORMAT>(desc.format);
    d.SampleDesc.Count = desc.sample_count;
    d.SampleDesc.Quality = desc.sample_quality;
    d.Usage = static_cast<D3D11_USAGE>(desc.usage);
    d.BindFlags = desc.bind_flags;
    d.CPUAccessFlags = desc.cpu_access_flags;
    d.MiscFlags = desc.misc_flags;
    ID3D11Texture2D* texture = nullptr;
    const HRESULT hr = native(device)->CreateTexture2D(&d, initial, &texture);
    if (FAILED(hr)) return hr;
    // Other success codes are answered as HR_OK too, with *out null if no texture came along.
    if (texture == nullptr) return HR_OK;
    *out = reinterpret_cast<D3d11Texture*>(texture);
    return HR_OK;
}

}  // namespace

// The contents are undefined until something is copied or drawn into the texture; immutable usage
// needs the variant with data.
HResult gpu_create_texture_2d(D3d11Device* device, const Texture2dDesc& desc, D3d11Texture** out) {
    return create_texture(device, desc, nullptr, out);
}

// Describes a single subresource, so desc must have one mip level and one array slice. Only the
// pointer of pixels is passed on, so the span has to cover all rows.
HResult gpu_create_texture_2d_with_data(D3d11Device* device, const Texture2dDesc& desc,
                                        std::span<const std::uint8_t> pixels, std::uint32_t row_pitch,
                                        D3d11Texture** out) {
    D3D11_SUBRESOURCE_DATA data{};
    data.pSysMem = pixels.data();
    // Bytes from one row to the next: 7680 for 1920 tightly packed pixels of four bytes.
    data.SysMemPitch = row_pitch;
    return create_texture(device, desc, &data, out);
}

// The texture must not be null. A texture created with mip_levels 0 reports the real number of
// levels.
Texture2dDesc gpu_texture_desc(D3d11Texture* texture) {
    D3D11_TEXTURE2D_DESC d{};
    native(texture)->GetDesc(&d);
    Texture2dDesc desc;
    desc.width = d.Width;
    desc.height = d.Height;
    desc.mip_levels = d.MipLevels;
    desc.array_size = d.ArraySize;
    desc.format = static_cast<std::uint32_t>(d.Format);
    desc.sample_count = d.SampleDesc.Count;
    desc.sample_quality = d.SampleDesc.Quality;
    desc.usage = static_cast<std::uint32_t>(d.Usage);
    desc.bind_flags = d.BindFlags;
    desc.cpu_access_flags = d.CPUAccessFlags;
    desc.misc_flags = d.MiscFlags;
    return desc;
}

void gpu_copy_subresource_region(GpuContext& context, D3d11Texture* destination, std::uint32_t destination_subresource,
                                 std::uint32_t x, std::uint32_t y, std::uint32_t z, D3d11Texture* source,
                                 std::uint32_t source_subresource, const GpuBox* box) {
    // Right, bottom and back are exclusive: left 0 and right 64 copy 64 columns, and a 2D texture
    // needs front 0 and back 1.
    D3D11_BOX b{};
    if (box != nullptr) {
        b.left = box->left;
        b.top = box->top;
        b.front = box->front;
        b.right = box->right;
        b.bottom = box->bottom;
        b.back = box->back;
    }
    // Without a box the pointer must be null, meaning the whole subresource; the zeroed local
    // would be an empty box and copy nothing.
    native(context.context)
        ->CopySubresourceRegion(native(destination), destination_subresource, x, y, z, native(source),
                                source_subresource, box != nullptr ? &b : nullptr);
}

// Each call needs a matching gpu_release.
void gpu_add_ref(D3d11Texture* texture) noexcept {
    if (texture != nullptr) native(texture)->AddRef();
}

// Drops one reference; the texture lives on while others remain.
void gpu_release(D3d11Texture* texture) noexcept {
    if (texture != nullptr) native(texture)->Release();
}

void gpu_release(D3d11Device* device) noexcept {
    if (device != nullptr) native(device)->Release();
}

// Also the destructor's way out, so a context still owned by a GpuContext must not be released
// here without a reference of its own.
void gpu_release(D3d11Context* context) noexcept {
    if (context != nullptr) native(context)->Release();
}

}  // namespace sv::platform
