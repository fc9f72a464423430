// The controls of the simulated device creation behind d3d11_device.hpp (Linux builds only).
// D3D11CreateDevice makes a simulated device (gpu_sim.hpp) on one of the machine's adapters
// (displays_sim.hpp): the one passed, or the first for the hardware driver without an
// adapter. Like the runtime it refuses an adapter with a driver type other than unknown, no
// adapter with the unknown driver type, and any SDK version but 7; with no adapter in the
// machine the hardware driver is unsupported. A device can be removed, as Windows removes one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sv-platform/d3d11_device.hpp"
#include "sv-platform/displays.hpp"

namespace sv::platform::d3d11_device_sim {

// The calls that can be made to fail.
enum class Call {
    AdapterInterface,  // the adapter's IDXGIAdapter query
    CreateDevice,      // D3D11CreateDevice; HR_OK: succeeds without device or context
    Multithread,       // the ID3D10Multithread query
    DxgiDevice,        // the IDXGIDevice query
    DeviceAdapter,     // IDXGIDevice::GetAdapter
    WinrtDevice,       // CreateDirect3D11DeviceFromDXGIDevice; HR_OK: succeeds without an object
};

// Forgets failures, refusals and the call record.
void reset();
// The next `count` calls of the kind fail with `code`.
void fail(Call call, HResult code, int count = 1);
// From now on D3D11CreateDevice fails with `code` when its flags include any of `flags` (a
// driver without video support refuses 0x800).
void refuse_flags(std::uint32_t flags, HResult code);

struct CreateDeviceCall {
    std::optional<std::uint32_t> adapter;  // the adapter's index in the machine; none: no adapter
    std::uint32_t driver_type = 0;
    std::uint32_t flags = 0;
    std::vector<std::uint32_t> feature_levels;
    std::uint32_t sdk_version = 0;
};
std::vector<CreateDeviceCall> create_device_calls();

// Windows removes the device: GetDeviceRemovedReason gives `reason` from now on, creations and
// maps on it fail with DXGI_ERROR_DEVICE_REMOVED and its context calls do nothing. New devices
// are made as before.
void remove_device(D3d11Device* device, HResult reason = DXGI_ERROR_DEVICE_RESET_CODE);
// Every device made so far on the adapter with this LUID is removed with `reason`, as a GPU
// reset after a timeout or a driver update removes them all (the machine file's "device-lost").
void remove_devices_of_adapter(AdapterLuid luid, HResult reason = DXGI_ERROR_DEVICE_RESET_CODE);

// Whether the context's multithread protection is on.
bool multithread_protected(D3d11Context* context);
// IDXGIDevice objects made and not yet released.
std::int64_t live_dxgi_devices();

}  // namespace sv::platform::d3d11_device_sim
