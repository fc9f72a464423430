// The capture device on Wine's Direct3D 11 (over Mesa), made as the host makes it but without
// its WinRT form: Wine's CreateDirect3D11DeviceFromDXGIDevice ends the process.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "sv-capture/gpu_device.hpp"
#include "sv-platform/d3d11_device.hpp"

namespace sv::capture::test_support {

inline std::shared_ptr<const GpuDevice> wine_gpu_device() {
    namespace platform = sv::platform;
    constexpr std::array<std::uint32_t, 2> levels = {platform::D3D_FEATURE_LEVEL_11_1_VALUE,
                                                     platform::D3D_FEATURE_LEVEL_11_0_VALUE};
    platform::D3d11Device* device = nullptr;
    platform::D3d11Context* context = nullptr;
    const auto hr = platform::d3d11_create_device(nullptr, platform::D3D_DRIVER_TYPE_HARDWARE_VALUE,
                                                  platform::D3D11_CREATE_DEVICE_BGRA_SUPPORT_FLAG, levels,
                                                  platform::D3D11_SDK_VERSION_VALUE, &device, &context);
    EXPECT_EQ(hr, platform::HR_OK) << platform::hresult_hex(hr);
    if (device == nullptr || context == nullptr) return nullptr;
    EXPECT_EQ(platform::d3d11_set_multithread_protected(context, true), platform::HR_OK);
    return gpu_device_bundle("Wine", device, context, nullptr);
}

}  // namespace sv::capture::test_support
