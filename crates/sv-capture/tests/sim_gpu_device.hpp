// A capture device bundle over the simulated GPU, as the capture side shares it.
#pragma once

#include <memory>
#include <string>

#include "sv-capture/gpu_device.hpp"
#include "sv-platform/gpu_sim.hpp"
#include "sv-platform/graphics_capture_sim.hpp"

namespace sv::capture::test_support {

inline std::shared_ptr<const GpuDevice> sim_gpu_device(sv::platform::AdapterLuid luid = {1, 0},
                                                       std::string adapter_name = "Simulated GPU") {
    const auto sim = sv::platform::gpu_sim::create_device(adapter_name, luid);
    auto device = std::make_shared<GpuDevice>();
    device->adapter_name = std::move(adapter_name);
    device->context = std::make_shared<sv::platform::GpuContext>(sim.context);
    device->device = sim.device;
    device->winrt_device = sv::platform::graphics_capture_sim::create_winrt_device(sim.device);
    // The bundle's reference to the device goes with it.
    return std::shared_ptr<const GpuDevice>(device.get(), [device](const GpuDevice*) mutable {
        sv::platform::D3d11Device* d = device->device;
        sv::platform::wgc_release(device->winrt_device);
        device.reset();
        sv::platform::gpu_release(d);
    });
}

}  // namespace sv::capture::test_support
