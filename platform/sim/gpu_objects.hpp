// The simulated GPU's objects, shared by sim/gpu.cpp (devices, textures, copies) and
// sim/gpu_draw.cpp (shaders, views, draws, mapping).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "sv-platform/displays.hpp"
#include "sv-platform/gpu.hpp"
#include "sv-platform/gpu_draw.hpp"
#include "sv-platform/gpu_sim.hpp"

namespace sv::platform {

struct D3d11Device {
    std::atomic<std::int64_t> references{1};
    std::string adapter_name;
    AdapterLuid luid;
    std::mutex mutex;  // guards what follows
    int failing_adapter_queries = 0;
    HResult adapter_failure_code = HR_OK;
    int failing_creations = 0;
    HResult failure_code = HR_OK;
    bool copies_free = false;
    gpu_sim::Counters counters;
    // Failures asked for on the conversion's calls, by gpu_sim::DrawCall.
    int failing_draw_calls[8] = {};
    HResult draw_call_codes[8] = {};
    // HR_OK while the device works; the reason once Windows has removed it.
    HResult removed_reason = HR_OK;
};

// Whether Windows has removed the device (its creations and maps fail, its context calls do
// nothing).
bool sim_device_removed(D3d11Device* device);

// What the immediate context has bound; each bound object holds one reference.
struct SimPipeline {
    std::uint32_t topology = 0;
    D3d11VertexShader* vertex_shader = nullptr;
    D3d11PixelShader* pixel_shader = nullptr;
    D3d11Buffer* vs_constants = nullptr;
    D3d11Buffer* ps_constants = nullptr;
    D3d11ShaderResourceView* ps_resource = nullptr;
    D3d11SamplerState* ps_sampler = nullptr;
    D3d11RenderTargetView* render_target = nullptr;
    bool has_viewport = false;
    GpuViewport viewport;
};

struct D3d11Context {
    std::atomic<std::int64_t> references{1};
    D3d11Device* device = nullptr;
    std::atomic<bool> multithread_protected{false};
    SimPipeline pipeline;  // used under the context's lock
};

// Rows of `pitch` bytes: the texture's plane rows for each array slice in turn. NV12 keeps its
// chroma plane (height / 2 rows of width bytes) right after each slice's luma rows.
struct D3d11Texture {
    std::atomic<std::int64_t> references{1};
    D3d11Device* device = nullptr;
    Texture2dDesc desc;
    std::uint32_t pitch = 0;
    std::uint32_t texel_bytes = 4;  // of plane 0
    std::size_t slice_bytes = 0;
    std::vector<std::uint8_t> bytes;
    bool mapped = false;
};

// Whether every owner is the context's device. Like the runtime, a context call given an
// object of another device does nothing (the debug layer calls it corruption): the caller
// drops the call, and it is counted here (sim/gpu.cpp).
bool sim_same_device(GpuContext& context, std::initializer_list<const D3d11Device*> owners);

// Releases every object bound to the context (sim/gpu_draw.cpp).
void sim_clear_pipeline(D3d11Context* context) noexcept;

}  // namespace sv::platform
