// Creating the Direct3D 11 device that the host's GPU work runs on: D3D11CreateDevice on an
// adapter (or the system's default one), multithread protection of its immediate context,
// its IDXGIDevice and that device's adapter, and the WinRT form of the device that
// Windows.Graphics.Capture takes.
//
// Every object comes back with one reference that the caller releases (gpu_release,
// dxgi_release, wgc_release). Here the calls act on the simulated machine of displays_sim.hpp
// (its adapters) and the simulated GPU of gpu_sim.hpp; d3d11_device_sim.hpp makes them fail.
#pragma once

#include <cstdint>
#include <span>

#include "sv-platform/desktop_duplication.hpp"
#include "sv-platform/gpu.hpp"
#include "sv-platform/graphics_capture.hpp"
#include "sv-platform/hresult.hpp"

namespace sv::platform {

struct DxgiDevice;  // IDXGIDevice

inline constexpr std::uint32_t D3D_DRIVER_TYPE_UNKNOWN_VALUE = 0;
inline constexpr std::uint32_t D3D_DRIVER_TYPE_HARDWARE_VALUE = 1;
inline constexpr std::uint32_t D3D11_CREATE_DEVICE_BGRA_SUPPORT_FLAG = 0x20;
inline constexpr std::uint32_t D3D11_CREATE_DEVICE_VIDEO_SUPPORT_FLAG = 0x800;
inline constexpr std::uint32_t D3D_FEATURE_LEVEL_11_0_VALUE = 0xB000;
inline constexpr std::uint32_t D3D_FEATURE_LEVEL_11_1_VALUE = 0xB100;
inline constexpr std::uint32_t D3D11_SDK_VERSION_VALUE = 7;

// What GetDeviceRemovedReason gives for a device Windows took away (besides
// DXGI_ERROR_DEVICE_REMOVED: the adapter itself went, or the driver was updated).
inline constexpr HResult DXGI_ERROR_DEVICE_HUNG_CODE = static_cast<HResult>(0x887A0006u);
inline constexpr HResult DXGI_ERROR_DEVICE_RESET_CODE = static_cast<HResult>(0x887A0007u);
inline constexpr HResult DXGI_ERROR_DRIVER_INTERNAL_ERROR_CODE = static_cast<HResult>(0x887A0020u);

// D3D11CreateDevice(adapter, driver_type, no software module, flags, levels, sdk_version,
// &device, no feature level, &context). A non-null adapter is first queried for IDXGIAdapter;
// that query's failure is returned as it is. A call that succeeds may still leave *device or
// *context null.
HResult d3d11_create_device(DxgiAdapter* adapter, std::uint32_t driver_type, std::uint32_t flags,
                            std::span<const std::uint32_t> feature_levels, std::uint32_t sdk_version,
                            D3d11Device** device, D3d11Context** context);

// QueryInterface for ID3D10Multithread on the context, then SetMultithreadProtected(on).
HResult d3d11_set_multithread_protected(D3d11Context* context, bool on);

// QueryInterface for IDXGIDevice on the device.
HResult d3d11_dxgi_device(D3d11Device* device, DxgiDevice** out);

// IDXGIDevice::GetAdapter, queried as IDXGIAdapter1.
HResult dxgi_device_adapter(DxgiDevice* device, DxgiAdapter** out);

// CreateDirect3D11DeviceFromDXGIDevice, and QueryInterface for IDirect3DDevice on the object it
// returns. A call that succeeds without an object leaves *out null.
HResult winrt_device_from_dxgi_device(DxgiDevice* device, WinrtDevice** out);

void dxgi_release(DxgiDevice* object) noexcept;

// ID3D11Device::GetDeviceRemovedReason: S_OK while the device works. Once Windows has removed
// it (a driver update or crash, a GPU reset after a timeout, the adapter unplugged) the reason
// why; from then on every creation and map on it fails with DXGI_ERROR_DEVICE_REMOVED and its
// context calls do nothing, until the program makes a new device.
HResult d3d11_device_removed_reason(D3d11Device* device);

}  // namespace sv::platform
