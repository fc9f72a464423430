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
    return gpu_device_bundle(std::move(adapter_name), sim.device, sim.context,
                             sv::platform::graphics_capture_sim::create_winrt_device(sim.device));
}

}  // namespace sv::capture::test_support
