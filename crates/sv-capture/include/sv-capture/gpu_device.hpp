// The one Direct3D 11 device that capture, GPU colour conversion and the hardware encoders share.
#pragma once

#include <memory>
#include <string>

#include "sv-platform/d3d11_frames.hpp"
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

}  // namespace sv::capture
