// Colour conversion on the GPU: the HLSL shaders kept inside the program (src/windows/
// convert.hlsl), their compilation at run time, and the converter that scales a captured
// picture's content area to the output size and turns it into BT.709 limited-range YUV with
// one full-screen draw per output plane, either straight into an encoder's input texture or
// into render targets of its own that are read back to memory.
//
// A converter belongs to one encode sink and is used on its encoder worker thread only. Every
// pass and every read-back holds the device's context lock for its whole sequence of context
// calls. Every per-frame failure is MediaError code 5.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "sv-capture/capture.hpp"
#include "sv-capture/dxgi_ref.hpp"
#include "sv-capture/gpu_device.hpp"
#include "sv-capture/platform_error.hpp"
#include "sv-media/image.hpp"
#include "sv-media/media_error.hpp"
#include "sv-platform/expected.hpp"
#include "sv-platform/gpu_draw.hpp"

namespace sv::capture {

// The shaders' whole source text.
std::string_view conversion_shader_source();

inline constexpr const char* SHADER_SOURCE_NAME = "sv-capture";
inline constexpr const char* VERTEX_PROFILE = "vs_4_0";
inline constexpr const char* PIXEL_PROFILE = "ps_4_0";

// The entry point of the embedded source compiled for the profile, as bytecode; else
// "{the call's error}: {the compiler's messages}", the call's error being "None" when it
// reported success without giving code.
sv::expected<std::vector<std::uint8_t>, CaptureError> compile_shader(std::string_view entry_point,
                                                                     std::string_view target);

// One reference to a Direct3D 11 object of the GPU ports.
template <class T>
using GpuRef = PortRef<T, &sv::platform::gpu_release>;

// The render targets of the memory path and their staging copies, one per plane: 4:4:4 has
// one (R8G8B8A8, width x height), 4:2:0 two (R8 width x height, R8G8 half of each).
struct ReadbackPlanes {
    std::vector<GpuRef<sv::platform::D3d11Texture>> render_textures;
    std::vector<GpuRef<sv::platform::D3d11Texture>> staging_textures;
    std::vector<GpuRef<sv::platform::D3d11RenderTargetView>> views;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool yuv444 = false;
};

// A cached render-target view: the target texture, its array slice and the plane (0 luma or
// packed, 1 chroma).
struct PlaneViewKey {
    const sv::platform::D3d11Texture* texture = nullptr;
    std::uint64_t slice = 0;
    std::uint8_t plane = 0;
    friend bool operator==(const PlaneViewKey&, const PlaneViewKey&) = default;
};
struct PlaneViewKeyHash {
    std::size_t operator()(const PlaneViewKey& key) const noexcept {
        const std::size_t h = std::hash<const void*>{}(key.texture);
        return h ^
               (std::hash<std::uint64_t>{}(key.slice * 2 + key.plane) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
    }
};

// Views past this many are dropped together before the next one is stored.
inline constexpr std::size_t VIEW_CACHE_LIMIT = 256;

// The conversion machinery of one GPU encode sink, used on its encoder worker thread only.
struct GpuConverter {
    std::optional<ReadbackPlanes> readback_planes;
    std::shared_ptr<const GpuDevice> device;
    GpuRef<sv::platform::D3d11VertexShader> vertex_shader;
    GpuRef<sv::platform::D3d11PixelShader> luma_shader;
    GpuRef<sv::platform::D3d11PixelShader> chroma_shader;
    GpuRef<sv::platform::D3d11PixelShader> vuyx_shader;
    GpuRef<sv::platform::D3d11PixelShader> copy_shader;  // made with the others; no pass uses it
    GpuRef<sv::platform::D3d11SamplerState> sampler;
    GpuRef<sv::platform::D3d11Buffer> constants;
    std::unordered_map<PlaneViewKey, GpuRef<sv::platform::D3d11RenderTargetView>, PlaneViewKeyHash> view_cache;
};

// The entry point compiled for ps_4_0 and made a pixel shader on the device.
sv::expected<GpuRef<sv::platform::D3d11PixelShader>, CaptureError> create_pixel_shader(
    sv::platform::D3d11Device* device, std::string_view entry_point);

// The shaders, sampler and constant buffer on the device; the first failure's text.
sv::expected<std::unique_ptr<GpuConverter>, CaptureError> gpu_converter_new(std::shared_ptr<const GpuDevice> device);

// The shaders' constant buffer (convert.hlsl's Params, 32 bytes): where the output's top-left
// corner samples the texture (u, v), the steps across the whole output to the right and down,
// and one output luma pixel along the texture's axes. The content area (`content` of a
// `texture`-sized texture) is turned by `rotation`, so that a sideways picture fills the
// output upright.
using ConversionParams = std::array<float, 8>;
ConversionParams conversion_params(std::uint32_t content_width, std::uint32_t content_height,
                                   std::uint32_t texture_width, std::uint32_t texture_height, std::uint32_t luma_width,
                                   std::uint32_t luma_height, PictureRotation rotation);

// One full-screen draw of the source's content area into the view, under the context lock:
// `viewport` pixels written, `luma` the output luma size that one texel step follows.
sv::expected<void, PlatformError> draw_conversion_pass(GpuConverter& converter, sv::platform::D3d11Texture* source,
                                                       std::uint32_t content_width, std::uint32_t content_height,
                                                       sv::platform::D3d11RenderTargetView* target,
                                                       std::uint32_t viewport_width, std::uint32_t viewport_height,
                                                       std::uint32_t luma_width, std::uint32_t luma_height,
                                                       sv::platform::D3d11PixelShader* shader,
                                                       PictureRotation rotation = PictureRotation::None);

// The cached view of one plane of one array slice of the target, made on first use.
sv::expected<GpuRef<sv::platform::D3d11RenderTargetView>, sv::media::MediaError> plane_render_target_view(
    GpuConverter& converter, sv::platform::D3d11Texture* target, std::uint32_t slice, std::uint8_t plane,
    std::uint32_t format);

// Straight into an encoder's input texture: NV12 through R8 and R8G8 views, or packed 4:4:4
// (V, U, Y, 255) through an R8G8B8A8 view.
sv::expected<void, sv::media::MediaError> convert_into_texture(
    GpuConverter& converter, sv::platform::D3d11Texture* source, std::uint32_t content_width,
    std::uint32_t content_height, sv::platform::D3d11Texture* target, std::uint32_t slice, std::uint32_t output_width,
    std::uint32_t output_height, bool yuv444, PictureRotation rotation = PictureRotation::None);

// NV12 planes (4:2:0) or a planar 4:4:4 YuvImage, drawn into the converter's own targets and
// read back to memory.
using ReadBackPicture = std::variant<sv::media::Nv12Planes, sv::media::YuvImage>;
sv::expected<ReadBackPicture, sv::media::MediaError> convert_and_read_back(
    GpuConverter& converter, sv::platform::D3d11Texture* source, std::uint32_t content_width,
    std::uint32_t content_height, std::uint32_t output_width, std::uint32_t output_height, bool yuv444,
    PictureRotation rotation = PictureRotation::None);

// Render texture `plane` copied to its staging texture, mapped, and `rows` rows of `row_bytes`
// bytes copied out, under the context lock.
sv::expected<std::vector<std::uint8_t>, sv::media::MediaError> read_back_plane(const GpuDevice& device,
                                                                               ReadbackPlanes& planes,
                                                                               std::size_t plane, std::size_t row_bytes,
                                                                               std::size_t rows);

}  // namespace sv::capture
