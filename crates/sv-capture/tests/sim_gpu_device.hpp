// A capture device bundle over the simulated GPU, as the capture side shares it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// A texture the shaders can read, holding `bgra` (B8G8R8A8 rows of `width` texels, tight).
inline sv::platform::D3d11Texture* bgra_source_texture(sv::platform::D3d11Device* device, std::uint32_t width,
                                                       std::uint32_t height, const std::vector<std::uint8_t>& bgra) {
    sv::platform::Texture2dDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = sv::platform::GPU_FORMAT_B8G8R8A8_UNORM;
    desc.bind_flags = sv::platform::GPU_BIND_SHADER_RESOURCE;
    sv::platform::D3d11Texture* t = nullptr;
    EXPECT_EQ(sv::platform::gpu_create_texture_2d_with_data(device, desc, bgra, width * 4, &t), sv::platform::HR_OK);
    return t;
}

}  // namespace sv::capture::test_support
