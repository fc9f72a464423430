// The Windows side of the Direct3D 11 device creation, run under Wine (whose DXGI and
// Direct3D 11 run over Mesa): the DXGI factory's first adapter and its description, a device
// on it with the creation flags the host asks for, multithread protection, the device's
// IDXGIDevice and adapter, and a texture copy through the context. The WinRT form of the
// device is left out: Wine's CreateDirect3D11DeviceFromDXGIDevice ends the process.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <string>

#include "sv-platform/d3d11_device.hpp"
#include "sv-platform/desktop_duplication.hpp"
#include "sv-platform/gpu.hpp"

namespace sv::platform {
namespace {

constexpr std::array<std::uint32_t, 2> LEVELS = {D3D_FEATURE_LEVEL_11_1_VALUE, D3D_FEATURE_LEVEL_11_0_VALUE};

struct Adapter {
    DxgiAdapter* adapter = nullptr;
    AdapterLuid luid;
    std::u16string description;
};

Adapter first_adapter() {
    Adapter a;
    DxgiFactory* factory = nullptr;
    EXPECT_EQ(dxgi_create_factory(&factory), HR_OK);
    if (factory == nullptr) return a;
    EXPECT_EQ(dxgi_enum_adapters(factory, 0, &a.adapter), HR_OK);
    dxgi_release(factory);
    if (a.adapter != nullptr) {
        EXPECT_EQ(dxgi_adapter_desc(a.adapter, &a.description, &a.luid), HR_OK);
    }
    return a;
}

TEST(Win32D3d11Device, ADeviceOnTheFirstAdapterKnowsItsAdapterAndCopiesTextures) {
    Adapter a = first_adapter();
    ASSERT_NE(a.adapter, nullptr);
    EXPECT_FALSE(a.description.empty());

    D3d11Device* device = nullptr;
    D3d11Context* context = nullptr;
    // The host's first attempt asks for video support too; a driver without it refuses, and
    // the second attempt has BGRA support alone.
    HResult hr = d3d11_create_device(a.adapter, D3D_DRIVER_TYPE_UNKNOWN_VALUE,
                                     D3D11_CREATE_DEVICE_BGRA_SUPPORT_FLAG | D3D11_CREATE_DEVICE_VIDEO_SUPPORT_FLAG,
                                     LEVELS, D3D11_SDK_VERSION_VALUE, &device, &context);
    if (hresult_failed(hr)) {
        std::printf("video support refused: %s\n", hresult_hex(hr).c_str());
        hr = d3d11_create_device(a.adapter, D3D_DRIVER_TYPE_UNKNOWN_VALUE, D3D11_CREATE_DEVICE_BGRA_SUPPORT_FLAG,
                                 LEVELS, D3D11_SDK_VERSION_VALUE, &device, &context);
    }
    ASSERT_EQ(hr, HR_OK) << hresult_hex(hr);
    ASSERT_NE(device, nullptr);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(d3d11_set_multithread_protected(context, true), HR_OK);

    DxgiDevice* dxgi = nullptr;
    ASSERT_EQ(d3d11_dxgi_device(device, &dxgi), HR_OK);
    DxgiAdapter* own = nullptr;
    ASSERT_EQ(dxgi_device_adapter(dxgi, &own), HR_OK);
    std::u16string description;
    AdapterLuid luid;
    ASSERT_EQ(dxgi_adapter_desc(own, &description, &luid), HR_OK);
    EXPECT_EQ(description, a.description);
    EXPECT_EQ(luid.low, a.luid.low);
    EXPECT_EQ(luid.high, a.luid.high);
    AdapterLuid via_device;
    EXPECT_EQ(dxgi_device_adapter_luid(device, &via_device), HR_OK);
    EXPECT_EQ(via_device.low, a.luid.low);
    dxgi_release(own);
    dxgi_release(dxgi);

    {
        GpuContext shared(context);
        Texture2dDesc desc;
        desc.width = 64;
        desc.height = 32;
        desc.format = GPU_FORMAT_B8G8R8A8_UNORM;
        desc.bind_flags = GPU_BIND_SHADER_RESOURCE;
        D3d11Texture* source = nullptr;
        D3d11Texture* target = nullptr;
        ASSERT_EQ(gpu_create_texture_2d(device, desc, &source), HR_OK);
        ASSERT_EQ(gpu_create_texture_2d(device, desc, &target), HR_OK);
        EXPECT_EQ(gpu_texture_desc(target).width, 64u);
        const GpuBox box{0, 0, 0, 16, 16, 1};
        {
            std::lock_guard lock(shared.lock);
            gpu_copy_subresource_region(shared, target, 0, 8, 8, 0, source, 0, &box);
        }
        gpu_release(source);
        gpu_release(target);
    }  // releases the context
    gpu_release(device);
    dxgi_release(a.adapter);
}

}  // namespace
}  // namespace sv::platform
