// The one Direct3D 11 device that capture, GPU colour conversion and the hardware encoders share.
#pragma once

#include <memory>
#include <string>

#include "sv-capture/dxgi_ref.hpp"
#include "sv-capture/platform_error.hpp"
#include "sv-platform/d3d11_frames.hpp"
#include "sv-platform/expected.hpp"
#include "sv-platform/gpu.hpp"
#include "sv-platform/graphics_capture.hpp"

namespace sv::capture {

// Shared by std::shared_ptr and never changed after creation. The device's creation fills it;
// the encoder plan reads the adapter name (for its failure text) and the device (for texture
// input).
struct GpuDevice {
    // The description of the graphics adapter; empty when it cannot be read.
    std::string adapter_name;
    // The capture device, handed to encoders opened for texture input. It lives as long as
    // this bundle.
    sv::platform::D3d11Device* device = nullptr;
    // The immediate context and the lock that every copy, conversion pass and read-back on it
    // holds for its whole sequence.
    std::shared_ptr<sv::platform::GpuContext> context;
    // The same device in its WinRT form, for Windows.Graphics.Capture's frame pools. Lives as
    // long as this bundle.
    sv::platform::WinrtDevice* winrt_device = nullptr;
};

// The bundle over one reference to each of the device, its immediate context and its WinRT
// form, which it takes over. When its last holder lets go, the device, the context and the
// WinRT device are released in that order.
std::shared_ptr<const GpuDevice> gpu_device_bundle(std::string adapter_name, sv::platform::D3d11Device* device,
                                                   sv::platform::D3d11Context* context,
                                                   sv::platform::WinrtDevice* winrt_device);

// The first adapter that a new DXGI factory enumerates; none when the factory cannot be made
// or has no adapter. The factory is released before returning.
DxgiRef<sv::platform::DxgiAdapter> default_dxgi_adapter();

// The device on the adapter (the system's default adapter when null): first with BGRA and
// video support, then, when any step of that failed, with BGRA support alone; the second
// attempt's error when both fail. Its immediate context is multithread protected where the
// driver allows it.
sv::expected<std::shared_ptr<const GpuDevice>, PlatformError> create_d3d11_device(sv::platform::DxgiAdapter* adapter);

}  // namespace sv::capture
