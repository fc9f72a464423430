// The controls of the simulated GPU behind gpu.hpp (Linux builds only). Each simulated device
// keeps its textures in memory: B8G8R8A8 rows with a row pitch padded to 256 bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sv-platform/displays.hpp"
#include "sv-platform/gpu.hpp"

namespace sv::platform::gpu_sim {

// A new device and its immediate context, one reference to each.
struct SimDevice {
    D3d11Device* device = nullptr;
    D3d11Context* context = nullptr;
};
// `luid` is the adapter the device runs on (matched against the machine's adapters).
SimDevice create_device(std::string adapter_name = "Simulated GPU", AdapterLuid luid = {1, 0});
AdapterLuid adapter_luid(D3d11Device* device);
// The next `count` queries of the device's adapter fail with `code`.
void fail_adapter_queries(D3d11Device* device, int count, HResult code);
// Adds a reference to the device (as a duplication made on it holds one).
void add_ref(D3d11Device* device);

// The next `count` texture creations on the device fail with `code`.
void fail_texture_creations(D3d11Device* device, int count, HResult code);
// Copies only check their arguments and count, moving no pixels (for benchmarks).
void set_copies_free(D3d11Device* device, bool free);

struct Counters {
    std::uint64_t textures_created = 0;
    std::int64_t live_textures = 0;
    std::uint64_t copies = 0;                  // copies carried out
    std::uint64_t copies_outside_source = 0;   // refused: the box reached outside the source
                                               // or the destination region outside its texture
    std::uint64_t unlocked_context_calls = 0;  // context calls without the context's lock held
    std::uint64_t draws = 0;                   // draws carried out
    std::uint64_t incomplete_draws = 0;        // draws refused: a shader, target or viewport missing
    std::uint64_t render_target_views_created = 0;
    std::int64_t live_views = 0;     // shader-resource and render-target views not yet released
    std::uint64_t whole_copies = 0;  // CopyResource calls carried out
    std::uint64_t maps = 0;
    std::uint64_t foreign_objects = 0;  // context calls dropped: an object of another device
                                        // (not copied, not bound, not written)
};
Counters counters(D3d11Device* device);

// The conversion's device calls that can be made to fail (gpu_draw.hpp).
enum class DrawCall { VertexShader, PixelShader, Sampler, Buffer, ShaderResourceView, RenderTargetView, Map };
// The next `count` such calls on the device fail with `code`; HR_OK: they succeed without an
// object (not for Map).
void fail_draw_calls(D3d11Device* device, DrawCall call, int count, HResult code);

Texture2dDesc describe(D3d11Texture* texture);
std::uint32_t row_pitch(D3d11Texture* texture);
std::int64_t reference_count(D3d11Texture* texture);
std::int64_t reference_count(D3d11Device* device);

// Writes / reads the texture's B8G8R8A8 pixels as tight rows of width x 4 bytes.
void write_pixels(D3d11Texture* texture, std::span<const std::uint8_t> bgra);
std::vector<std::uint8_t> read_pixels(D3d11Texture* texture);
// One plane of one array slice as tight rows: plane 0 of any format (width x texel bytes per
// row), or plane 1 of NV12 (height / 2 rows of width bytes, U and V pairs).
std::vector<std::uint8_t> read_plane(D3d11Texture* texture, std::uint32_t slice, std::uint32_t plane);

}  // namespace sv::platform::gpu_sim
