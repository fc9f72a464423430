// The Windows side of the Direct3D 11 device creation, run under Wine (whose DXGI and
// Direct3D 11 run over Mesa): the DXGI factory's first adapter and its description, a device
// on it with the creation flags the host asks for, multithread protection, the device's
// IDXGIDevice and adapter, and texture copies through the context, read back through a staging
// texture. The WinRT form of the device is left out: Wine's CreateDirect3D11DeviceFromDXGIDevice
// ends the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sv-platform/d3d11_device.hpp"
#include "sv-platform/desktop_duplication.hpp"
#include "sv-platform/gpu.hpp"
#include "sv-platform/gpu_draw.hpp"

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

constexpr std::uint32_t WIDTH = 64;
constexpr std::uint32_t HEIGHT = 32;

// A BGRA picture of WIDTH x HEIGHT in tight rows: each pixel tells where it is.
std::vector<std::uint8_t> numbered_pixels() {
    std::vector<std::uint8_t> p(WIDTH * HEIGHT * 4);
    for (std::uint32_t y = 0; y < HEIGHT; ++y) {
        for (std::uint32_t x = 0; x < WIDTH; ++x) {
            std::uint8_t* px = &p[(y * WIDTH + x) * 4];
            px[0] = static_cast<std::uint8_t>(x);
            px[1] = static_cast<std::uint8_t>(y);
            px[2] = static_cast<std::uint8_t>(0x80 | (x ^ y));
            px[3] = 0xFF;
        }
    }
    return p;
}

// The texture's pixels as tight rows, through a staging copy mapped for reading.
std::vector<std::uint8_t> read_back(GpuContext& shared, D3d11Device* device, D3d11Texture* texture) {
    Texture2dDesc desc = gpu_texture_desc(texture);
    desc.usage = GPU_USAGE_STAGING;
    desc.bind_flags = 0;
    desc.cpu_access_flags = GPU_CPU_ACCESS_READ;
    D3d11Texture* staging = nullptr;
    EXPECT_EQ(gpu_create_texture_2d(device, desc, &staging), HR_OK);
    if (staging == nullptr) return {};
    std::vector<std::uint8_t> pixels;
    {
        std::lock_guard lock(shared.lock);
        gpu_copy_resource(shared, staging, texture);
        GpuMapped mapped;
        const HResult hr = gpu_map_read(shared, staging, 0, &mapped);
        EXPECT_EQ(hr, HR_OK) << hresult_hex(hr);
        if (!hresult_failed(hr)) {
            const std::size_t row = desc.width * 4;
            EXPECT_GE(mapped.row_pitch, row);
            for (std::uint32_t y = 0; y < desc.height; ++y) {
                const std::uint8_t* from = mapped.data + static_cast<std::size_t>(y) * mapped.row_pitch;
                pixels.insert(pixels.end(), from, from + row);
            }
            gpu_unmap(shared, staging, 0);
        }
    }
    gpu_release(staging);
    return pixels;
}

// Where two pictures of WIDTH x HEIGHT first differ, for a readable failure.
std::string first_difference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
    if (got.size() != want.size()) return std::to_string(got.size()) + " bytes, not " + std::to_string(want.size());
    const auto at = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
    if (static_cast<std::size_t>(at) == got.size()) return "none";
    const auto pixel = static_cast<std::uint32_t>(at / 4);
    return "pixel (" + std::to_string(pixel % WIDTH) + ", " + std::to_string(pixel / WIDTH) + ") byte " +
           std::to_string(at % 4) + " is " + std::to_string(got[at]) + ", not " + std::to_string(want[at]);
}

// Copies through the context land where the destination point says, with what the box took,
// and leave the rest of the destination as it was.
void check_copies(D3d11Device* device, D3d11Context* context) {
    GpuContext shared(context);
    Texture2dDesc desc;
    desc.width = WIDTH;
    desc.height = HEIGHT;
    desc.format = GPU_FORMAT_B8G8R8A8_UNORM;
    desc.bind_flags = GPU_BIND_SHADER_RESOURCE;
    const std::vector<std::uint8_t> source_pixels = numbered_pixels();
    const std::vector<std::uint8_t> background(WIDTH * HEIGHT * 4, 0x40);
    D3d11Texture* source = nullptr;
    ASSERT_EQ(gpu_create_texture_2d_with_data(device, desc, source_pixels, WIDTH * 4, &source), HR_OK);
    ASSERT_EQ(first_difference(read_back(shared, device, source), source_pixels), "none") << "the initial data";

    const struct Case {
        const char* name;
        std::optional<GpuBox> box;  // none: the whole source
        std::uint32_t x, y;         // where it goes
    } cases[] = {
        {"a box from the corner", GpuBox{0, 0, 0, 16, 16, 1}, 8, 8},
        {"a box from inside, to the edge", GpuBox{20, 10, 0, 30, 14, 1}, WIDTH - 10, 2},
        {"the whole source", std::nullopt, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        D3d11Texture* target = nullptr;
        ASSERT_EQ(gpu_create_texture_2d_with_data(device, desc, background, WIDTH * 4, &target), HR_OK);
        EXPECT_EQ(gpu_texture_desc(target).width, WIDTH);
        {
            std::lock_guard lock(shared.lock);
            gpu_copy_subresource_region(shared, target, 0, c.x, c.y, 0, source, 0, c.box ? &*c.box : nullptr);
        }
        const GpuBox box = c.box.value_or(GpuBox{0, 0, 0, WIDTH, HEIGHT, 1});
        std::vector<std::uint8_t> expected = background;
        for (std::uint32_t y = box.top; y < box.bottom; ++y) {
            for (std::uint32_t x = box.left; x < box.right; ++x) {
                const std::size_t to = ((c.y + y - box.top) * WIDTH + (c.x + x - box.left)) * 4;
                std::copy_n(&source_pixels[(y * WIDTH + x) * 4], 4, &expected[to]);
            }
        }
        EXPECT_EQ(first_difference(read_back(shared, device, target), expected), "none");
        gpu_release(target);
    }
    gpu_release(source);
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

    check_copies(device, context);  // the GpuContext there releases the context
    gpu_release(device);
    dxgi_release(a.adapter);
}

}  // namespace
}  // namespace sv::platform
