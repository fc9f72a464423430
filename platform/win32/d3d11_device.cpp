// Direct3D 11 device creation, passed straight through.
#include "sv-platform/d3d11_device.hpp"

#include <d3d10.h>
#include <d3d11.h>
#include <dxgi.h>

#include <vector>

#include "graphics_capture_interfaces.hpp"

namespace sv::platform {
namespace {

// Changes only the pointer's type and leaves the reference count alone. The target has to be the
// interface the pointer was obtained as; moving to another interface takes QueryInterface.
template <class To, class From>
To* as(From* object) {
    return reinterpret_cast<To*>(object);
}

}  // namespace

HResult d3d11_create_device(DxgiAdapter* adapter, std::uint32_t driver_type, std::uint32_t flags,
                            std::span<const std::uint32_t> feature_levels, std::uint32_t sdk_version,
                            D3d11Device** device, D3d11Context** context) {
    // Cleared before anything can fail, so an error leaves null in both outputs.
    if (device != nullptr) *device = nullptr;
    if (context != nullptr) *context = nullptr;
    IDXGIAdapter* base = nullptr;
    if (adapter != nullptr) {
        // This takes a reference of its own, which is dropped after the creation whether that
        // worked or not.
        const HRESULT hr =
            as<IDXGIAdapter1>(adapter)->QueryInterface(__uuidof(IDXGIAdapter), reinterpret_cast<void**>(&base));
        if (FAILED(hr)) return hr;
    }
    std::vector<D3D_FEATURE_LEVEL> levels;
    for (const std::uint32_t level : feature_levels) levels.push_back(static_cast<D3D_FEATURE_LEVEL>(level));
    ID3D11Device* d = nullptr;
    ID3D11DeviceContext* c = nullptr;
    // With an adapter given, Direct3D accepts only the unknown driver type. An empty level list
    // goes in as null, which selects the runtime's default levels.
    const HRESULT hr =
        D3D11CreateDevice(base, static_cast<D3D_DRIVER_TYPE>(driver_type), nullptr, flags,
                          levels.empty() ? nullptr : levels.data(), static_cast<UINT>(levels.size()), sdk_version,
                          device != nullptr ? &d : nullptr, nullptr, context != nullptr ? &c : nullptr);
    if (base != nullptr) base->Release();
    if (FAILED(hr)) return hr;
    if (device != nullptr) *device = as<D3d11Device>(d);
    if (context != nullptr) *context = as<D3d11Context>(c);
    return hr;
}

// The setting stays with the device after the interface is released. It makes the runtime
// serialise calls on the immediate context, at some cost per call.
HResult d3d11_set_multithread_protected(D3d11Context* context, bool on) {
    if (context == nullptr) return E_POINTER;
    ID3D10Multithread* multithread = nullptr;
    const HRESULT hr = as<ID3D11DeviceContext>(context)->QueryInterface(__uuidof(ID3D10Multithread),
                                                                        reinterpret_cast<void**>(&multithread));
    if (FAILED(hr)) return hr;
    multithread->SetMultithreadProtected(on ? TRUE : FALSE);
    multithread->Release();
    return S_OK;
}

// The query adds a reference that passes to the caller, who returns it through dxgi_release.
HResult d3d11_dxgi_device(D3d11Device* device, DxgiDevice** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (device == nullptr) return E_POINTER;
    IDXGIDevice* dxgi = nullptr;
    const HRESULT hr = as<ID3D11Device>(device)->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgi));
    if (FAILED(hr)) return hr;
    *out = as<DxgiDevice>(dxgi);
    return S_OK;
}

HResult dxgi_device_adapter(DxgiDevice* device, DxgiAdapter** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (device == nullptr) return E_POINTER;
    IDXGIAdapter* adapter = nullptr;
    HRESULT hr = as<IDXGIDevice>(device)->GetAdapter(&adapter);
    if (FAILED(hr)) return hr;
    if (adapter == nullptr) return E_POINTER;
    IDXGIAdapter1* adapter1 = nullptr;
    hr = adapter->QueryInterface(__uuidof(IDXGIAdapter1), reinterpret_cast<void**>(&adapter1));
    // Released before the result is checked, so both outcomes drop it; on success adapter1 holds a
    // reference of its own.
    adapter->Release();
    if (FAILED(hr)) return hr;
    *out = as<DxgiAdapter>(adapter1);
    return S_OK;
}

HResult winrt_device_from_dxgi_device(DxgiDevice* device, WinrtDevice** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (device == nullptr) return E_POINTER;
    IInspectable* inspectable = nullptr;
    HRESULT hr = wgc_abi::CreateDirect3D11DeviceFromDXGIDevice(as<IDXGIDevice>(device), &inspectable);
    if (FAILED(hr)) return hr;
    // Success with a null output is possible here, so the caller has to test the pointer as well
    // as the result.
    if (inspectable == nullptr) return S_OK;
    void* winrt = nullptr;
    // CreateDirect3D11DeviceFromDXGIDevice yields only an IInspectable; the device interface is
    // asked for separately and carries its own reference, the one the caller receives.
    hr = inspectable->QueryInterface(wgc_abi::IID_IDIRECT3D_DEVICE, &winrt);
    inspectable->Release();
    if (FAILED(hr)) return hr;
    *out = static_cast<WinrtDevice*>(winrt);
    return S_OK;
}

void dxgi_release(DxgiDevice* object) noexcept {
    if (object != nullptr) as<IDXGIDevice>(object)->Release();
}

// S_OK means the device is still working; after a removal or reset the result is the code that
// says why.
HResult d3d11_device_removed_reason(D3d11Device* device) {
    if (device == nullptr) return E_POINTER;
    return as<ID3D11Device>(device)->GetDeviceRemovedReason();
}

}  // namespace sv::platform
