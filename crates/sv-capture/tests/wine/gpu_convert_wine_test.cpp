// The GPU colour conversion on Wine's Direct3D 11 (over Mesa), with the real HLSL compiled by
// its D3DCompile: the read-back pictures against the CPU conversion. The texture path is left
// out: Wine has no NV12 textures. The device has no WinRT form (Wine's
// CreateDirect3D11DeviceFromDXGIDevice ends the process), which the conversion never uses.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>
#include <variant>
#include <vector>

#include "sv-capture/gpu_convert.hpp"
#include "sv-capture/yuv.hpp"
#include "sv-platform/d3d11_device.hpp"
#include "../turned_picture.hpp"
#include "../within_one.hpp"
#include "wine_gpu_device.hpp"

namespace sv::capture {
namespace {

using test_support::within_one;

namespace platform = sv::platform;

TEST(WineGpuConversion, ReadBackIsWithinOneOfTheCpuConversion) {
    auto device = test_support::wine_gpu_device();
    ASSERT_NE(device, nullptr);
    auto made = gpu_converter_new(device);
    ASSERT_TRUE(made) << made.error().text;
    GpuConverter& converter = **made;

    // 48 x 26 of random picture in the corner of a 64 x 32 texture, with named colours in the
    // first row.
    constexpr std::uint32_t TW = 64, TH = 32, CW = 48, CH = 26;
    std::mt19937 random(17);
    std::vector<std::uint8_t> texture_bytes(TW * TH * 4);
    for (auto& b : texture_bytes) b = static_cast<std::uint8_t>(random());
    const std::uint8_t named[][3] = {{0, 0, 0},   {255, 255, 255}, {128, 128, 128}, {255, 0, 0},
                                     {0, 255, 0}, {0, 0, 255},     {255, 255, 0}};
    for (std::size_t i = 0; i < std::size(named); ++i) {
        for (int k = 0; k < 2; ++k) {
            std::uint8_t* p = texture_bytes.data() + (i * 2 + k) * 4;
            p[0] = named[i][2];
            p[1] = named[i][1];
            p[2] = named[i][0];
        }
    }
    std::vector<std::uint8_t> content;
    for (std::uint32_t y = 0; y < CH; ++y) {
        content.insert(content.end(), texture_bytes.begin() + y * TW * 4, texture_bytes.begin() + y * TW * 4 + CW * 4);
    }
    platform::Texture2dDesc desc;
    desc.width = TW;
    desc.height = TH;
    desc.format = platform::GPU_FORMAT_B8G8R8A8_UNORM;
    desc.bind_flags = platform::GPU_BIND_SHADER_RESOURCE;
    GpuRef<platform::D3d11Texture> source;
    ASSERT_EQ(platform::gpu_create_texture_2d_with_data(device->device, desc, texture_bytes, TW * 4, source.put()),
              platform::HR_OK);

    auto nv12 = convert_and_read_back(converter, source.get(), CW, CH, CW, CH, false);
    ASSERT_TRUE(nv12) << nv12.error().text();
    const auto cpu = bgra_to_nv12(content, CW, CH, CW * 4);
    EXPECT_TRUE(within_one(std::get<sv::media::Nv12Planes>(*nv12).y_plane, cpu.y_plane));
    EXPECT_TRUE(within_one(std::get<sv::media::Nv12Planes>(*nv12).uv_plane, cpu.uv_plane));

    auto i444 = convert_and_read_back(converter, source.get(), CW, CH, CW, CH, true);
    ASSERT_TRUE(i444) << i444.error().text();
    const auto cpu444 = bgra_to_i444(content, CW, CH, CW * 4);
    const auto& image = std::get<sv::media::YuvImage>(*i444);
    EXPECT_TRUE(within_one(image.y, cpu444.y));
    EXPECT_TRUE(within_one(image.u, cpu444.u));
    EXPECT_TRUE(within_one(image.v, cpu444.v));

    // The picture of a turned display, in its output's orientation: the real shaders turn it
    // as the display shows it.
    for (const PictureRotation rotation :
         {PictureRotation::Clockwise90, PictureRotation::Half, PictureRotation::Clockwise270}) {
        SCOPED_TRACE(static_cast<int>(rotation));
        const auto shown = test_support::turned_picture(content, CW, CH, rotation);
        auto turned = convert_and_read_back(converter, source.get(), CW, CH, shown.width, shown.height, true, rotation);
        ASSERT_TRUE(turned) << turned.error().text();
        const auto expected = bgra_to_i444(shown.bgra, shown.width, shown.height, shown.width * 4);
        const auto& got = std::get<sv::media::YuvImage>(*turned);
        EXPECT_TRUE(within_one(got.y, expected.y));
        EXPECT_TRUE(within_one(got.u, expected.u));
        EXPECT_TRUE(within_one(got.v, expected.v));
        auto turned420 =
            convert_and_read_back(converter, source.get(), CW, CH, shown.width, shown.height, false, rotation);
        ASSERT_TRUE(turned420) << turned420.error().text();
        const auto expected420 = bgra_to_nv12(shown.bgra, shown.width, shown.height, shown.width * 4);
        EXPECT_TRUE(within_one(std::get<sv::media::Nv12Planes>(*turned420).y_plane, expected420.y_plane));
        EXPECT_TRUE(within_one(std::get<sv::media::Nv12Planes>(*turned420).uv_plane, expected420.uv_plane));
    }
}

}  // namespace
}  // namespace sv::capture
