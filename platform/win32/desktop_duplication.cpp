// DXGI adapters, outputs and Desktop Duplication, passed straight through.
#include "sv-platform/desktop_duplication.hpp"

#include <d3d11.h>
#include <dxgi1_5.h>

namespace sv::platform {
namespace {

// Only the pointer's type changes, with no reference added, so the object has to be already known
// to have the target interface.
template <class To, class From>
To* as(From* object) {
    return reinterpret_cast<To*>(object);
}

// Works for every DXGI handle because each COM interface starts with the methods of IUnknown. Null
// is ignored.
template <class T>
void release_unknown(T* object) noexcept {
    if (object != nullptr) reinterpret_cast<IUnknown*>(object)->Release();
}

}  // namespace

// Goes from the device to its DXGI device, then to the adapter and its description. Each
// intermediate reference is released before the next result is checked, so an early return leaks
// nothing, and luid is written only on success.
HResult dxgi_device_adapter_luid(D3d11Device* device, AdapterLuid* luid) {
    if (device == nullptr || luid == nullptr) return E_POINTER;
    IDXGIDevice* dxgi_device = nullptr;
    HRESULT hr =
        as<ID3D11Device>(device)->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgi_device));
    if (FAILED(hr)) return hr;
    IDXGIAdapter* adapter = nullptr;
    hr = dxgi_device->GetAdapter(&adapter);
    dxgi_device->Release();
    if (FAILED(hr)) return hr;
    if (adapter == nullptr) return E_POINTER;
    DXGI_ADAPTER_DESC desc{};
    hr = adapter->GetDesc(&desc);
    adapter->Release();
    if (FAILED(hr)) return hr;
    luid->low = desc.AdapterLuid.LowPart;
    luid->high = desc.AdapterLuid.HighPart;
    return S_OK;
}

// The factory is created as IDXGIFactory1 because dxgi_enum_adapters calls EnumAdapters1, which
// the older interface lacks.
HResult dxgi_create_factory(DxgiFactory** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    IDXGIFactory1* factory = nullptr;
    const HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    *out = as<DxgiFactory>(factory);
    return S_OK;
}

// Callers count index up from zero until DXGI_ERROR_NOT_FOUND, which marks the end of the list and
// is no real fault. Each adapter returned carries a reference to release.
HResult dxgi_enum_adapters(DxgiFactory* factory, std::uint32_t index, DxgiAdapter** out) {
    if (factory == nullptr || out == nullptr) return E_POINTER;
    *out = nullptr;
    IDXGIAdapter1* adapter = nullptr;
    const HRESULT hr = as<IDXGIFactory1>(factory)->EnumAdapters1(index, &adapter);
    if (FAILED(hr)) return hr;
    *out = as<DxgiAdapter>(adapter);
    return S_OK;
}

HResult dxgi_adapter_desc(DxgiAdapter* adapter, std::u16string* description, AdapterLuid* luid) {
    if (adapter == nullptr) return E_POINTER;
    DXGI_ADAPTER_DESC1 desc{};
    const HRESULT hr = as<IDXGIAdapter1>(adapter)->GetDesc1(&desc);
    if (FAILED(hr)) return hr;
    if (description != nullptr) {
        // The array holds 128 units, and the bound stops the scan there if no terminator is found.
        // A description of "GPU" stops at n = 3.
        std::size_t n = 0;
        while (n < 128 && desc.Description[n] != L'\0') ++n;
        description->assign(reinterpret_cast<const char16_t*>(desc.Description), n);
    }
    // Either output may be null when the caller wants only the other.
    if (luid != nullptr) {
        luid->low = desc.AdapterLuid.LowPart;
        luid->high = desc.AdapterLuid.HighPart;
    }
    return S_OK;
}

// Enumerates like the adapters: DXGI_ERROR_NOT_FOUND comes back once index passes the last output.
HResult dxgi_enum_outputs(DxgiAdapter* adapter, std::uint32_t index, DxgiOutput** out) {
    if (adapter == nullptr || out == nullptr) return E_POINTER;
    *out = nullptr;
    IDXGIOutput* output = nullptr;
    const HRESULT hr = as<IDXGIAdapter1>(adapter)->EnumOutputs(index, &output);
    if (FAILED(hr)) return hr;
    *out = as<DxgiOutput>(output);
    return S_OK;
}

HResult dxgi_output_desc(DxgiOutput* output, DxgiOutputDesc* desc) {
    if (output == nullptr || desc == nullptr) return E_POINTER;
    DXGI_OUTPUT_DESC d{};
    const HRESULT hr = as<IDXGIOutput>(output)->GetDesc(&d);
    if (FAILED(hr)) return hr;
    // The monitor handle belongs to the system and is not released by the caller.
    desc->monitor = reinterpret_cast<MonitorHandle>(d.Monitor);
    return S_OK;
}

// The result is a second reference to the same output, so output and *out are each released
// separately.
HResult dxgi_output1(DxgiOutput* output, DxgiOutput1** out) {
    if (output == nullptr || out == nullptr) return E_POINTER;
    *out = nullptr;
    IDXGIOutput1* output1 = nullptr;
    const HRESULT hr =
        as<IDXGIOutput>(output)->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(&output1));
    if (FAILED(hr)) return hr;
    *out = as<DxgiOutput1>(output1);
    return S_OK;
}

// Only probes for the interface that dxgi_duplicate_output1 needs; the reference gained by the
// query is dropped at once.
bool dxgi_output_has_output5(DxgiOutput1* output) {
    if (output == nullptr) return false;
    IDXGIOutput5* output5 = nullptr;
    if (FAILED(as<IDXGIOutput1>(output)->QueryInterface(__uuidof(IDXGIOutput5), reinterpret_cast<void**>(&output5))) ||
        output5 == nullptr) {
        return false;
    }
    output5->Release();
    return true;
}

// Fails with the query's error when the output has no IDXGIOutput5; dxgi_duplicate_output needs
// only IDXGIOutput1 and remains possible then.
HResult dxgi_duplicate_output1(DxgiOutput1* output, D3d11Device* device, std::span<const std::uint32_t> formats,
                               DxgiOutputDuplication** out) {
    if (output == nullptr || out == nullptr) return E_POINTER;
    *out = nullptr;
    IDXGIOutput5* output5 = nullptr;
    HRESULT hr = as<IDXGIOutput1>(output)->QueryInterface(__uuidof(IDXGIOutput5), reinterpret_cast<void**>(&output5));
    if (FAILED(hr)) return hr;
    DXGI_FORMAT list[8]{};
    // At most eight formats are passed on and the rest are dropped: ten given become the first
    // eight, three stay three. The order is kept, so the preferred formats belong at the front.
    const UINT count = static_cast<UINT>(formats.size() < 8 ? formats.size() : 8);
    for (UINT i = 0; i < count; ++i) list[i] = static_cast<DXGI_FORMAT>(formats[i]);
    IDXGIOutputDuplication* duplication = nullptr;
    hr = output5->DuplicateOutput1(as<IUnknown>(device), 0, count, list, &duplication);
    // The duplication does not depend on this reference, so it goes before the result is checked.
    output5->Release();
    if (FAILED(hr)) return hr;
    *out = as<DxgiOutputDuplication>(duplication);
    return S_OK;
}

// Takes no format list: the desktop image arrives as 8-bit BGRA whatever the display mode uses.
HResult dxgi_duplicate_output(DxgiOutput1* output, D3d11Device* device, DxgiOutputDuplication** out) {
    if (output == nullptr || out == nullptr) return E_POINTER;
    *out = nullptr;
    IDXGIOutputDuplication* duplication = nullptr;
    const HRESULT hr = as<IDXGIOutput1>(output)->DuplicateOutput(as<IUnknown>(device), &duplication);
    if (FAILED(hr)) return hr;
    *out = as<DxgiOutputDuplication>(duplication);
    return S_OK;
}

// There is no result code, so a null duplication shows only as a description left at its default
// values.
void dxgi_duplication_desc(DxgiOutputDuplication* duplication, DxgiDuplicationDesc* desc) {
    if (desc == nullptr) return;
    *desc = DxgiDuplicationDesc{};
    if (duplication == nullptr) return;
    DXGI_OUTDUPL_DESC d{};
    as<IDXGIOutputDuplication>(duplication)->GetDesc(&d);
    desc->rotation = static_cast<std::uint32_t>(d.Rotation);
    desc->width = d.ModeDesc.Width;
    desc->height = d.ModeDesc.Height;
}

// A timeout is reported as the failure DXGI_ERROR_WAIT_TIMEOUT, with the resource null and info
// unchanged. After a success the caller has to call dxgi_release_frame before acquiring again, and
// release the resource as well.
HResult dxgi_acquire_next_frame(DxgiOutputDuplication* duplication, std::uint32_t timeout_ms, DxgiFrameInfo* info,
                                DxgiResource** resource) {
    if (duplication == nullptr || info == nullptr || resource == nullptr) return E_POINTER;
    *resource = nullptr;
    DXGI_OUTDUPL_FRAME_INFO frame{};
    IDXGIResource* desktop = nullptr;
    const HRESULT hr = as<IDXGIOutputDuplication>(duplication)->AcquireNextFrame(timeout_ms, &frame, &desktop);
    if (FAILED(hr)) return hr;
    // The time is in performance counter ticks. Zero means the desktop image itself has not
    // changed, as when only the pointer moved.
    info->last_present_time = frame.LastPresentTime.QuadPart;
    *resource = as<DxgiResource>(desktop);
    return hr;
}

// Once the frame is released its desktop surface may no longer be used, so any copying comes
// first.
HResult dxgi_release_frame(DxgiOutputDuplication* duplication) {
    if (duplication == nullptr) return E_POINTER;
    return as<IDXGIOutputDuplication>(duplication)->ReleaseFrame();
}

// The texture is another interface on the acquired surface and no pixels are copied. It brings its
// own reference, but its contents are to be read only while the frame is held.
HResult dxgi_resource_texture(DxgiResource* resource, D3d11Texture** out) {
    if (resource == nullptr || out == nullptr) return E_POINTER;
    *out = nullptr;
    ID3D11Texture2D* texture = nullptr;
    const HRESULT hr =
        as<IDXGIResource>(resource)->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&texture));
    if (FAILED(hr)) return hr;
    *out = as<D3d11Texture>(texture);
    return S_OK;
}

// One overload per handle type lets callers release any of them by the same name; each call drops
// exactly one reference.
void dxgi_release(DxgiFactory* object) noexcept { release_unknown(object); }
void dxgi_release(DxgiAdapter* object) noexcept { release_unknown(object); }
void dxgi_release(DxgiOutput* object) noexcept { release_unknown(object); }
void dxgi_release(DxgiOutput1* object) noexcept { release_unknown(object); }
void dxgi_release(DxgiOutputDuplication* object) noexcept { release_unknown(object); }
void dxgi_release(DxgiResource* object) noexcept { release_unknown(object); }

}  // namespace sv::platform
