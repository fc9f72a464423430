// DXGI Desktop Duplication: the factory's adapters and their outputs, the output that shows a
// monitor, the duplication of that output and the frames it hands out.
//
// Every object comes back with one reference that the caller releases with `dxgi_release`.
// Here the calls act on the simulated machine of displays_sim.hpp: its adapters, the monitors
// each drives (one output per monitor, turned as the monitor is), one live duplication per
// output, desktop images that the simulation presents, mode changes that withdraw a
// duplication, failing calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sv-platform/d3d11_frames.hpp"
#include "sv-platform/displays.hpp"
#include "sv-platform/hresult.hpp"

namespace sv::platform {

struct DxgiFactory;            // IDXGIFactory1
struct DxgiAdapter;            // IDXGIAdapter1
struct DxgiOutput;             // IDXGIOutput
struct DxgiOutput1;            // IDXGIOutput1 (IDXGIOutput5 where the output answers it)
struct DxgiOutputDuplication;  // IDXGIOutputDuplication
struct DxgiResource;           // IDXGIResource of one acquired desktop image

inline constexpr HResult DXGI_ERROR_NOT_FOUND_CODE = static_cast<HResult>(0x887A0002u);
inline constexpr HResult DXGI_ERROR_UNSUPPORTED_CODE = static_cast<HResult>(0x887A0004u);
inline constexpr HResult DXGI_ERROR_DEVICE_REMOVED_CODE = static_cast<HResult>(0x887A0005u);
inline constexpr HResult DXGI_ERROR_NOT_CURRENTLY_AVAILABLE_CODE = static_cast<HResult>(0x887A0022u);
inline constexpr HResult DXGI_ERROR_ACCESS_LOST_CODE = static_cast<HResult>(0x887A0026u);
inline constexpr HResult DXGI_ERROR_WAIT_TIMEOUT_CODE = static_cast<HResult>(0x887A0027u);

// The parts of DXGI_OUTPUT_DESC the capture reads.
struct DxgiOutputDesc {
    MonitorHandle monitor = 0;
};

// DXGI_MODE_ROTATION: how the desktop image of a duplication lies relative to the display.
// The image comes in the output's own orientation; a display turned 90 degrees (ROTATE90)
// shows it turned 90 degrees clockwise, so that the image's top-left corner is the display's
// top-right.
inline constexpr std::uint32_t DXGI_ROTATION_UNSPECIFIED = 0;
inline constexpr std::uint32_t DXGI_ROTATION_IDENTITY = 1;
inline constexpr std::uint32_t DXGI_ROTATION_ROTATE90 = 2;
inline constexpr std::uint32_t DXGI_ROTATION_ROTATE180 = 3;
inline constexpr std::uint32_t DXGI_ROTATION_ROTATE270 = 4;

// The parts of DXGI_OUTDUPL_DESC the capture reads.
struct DxgiDuplicationDesc {
    std::uint32_t rotation = DXGI_ROTATION_UNSPECIFIED;
    std::uint32_t width = 0;  // ModeDesc: the desktop image's size, in the output's orientation
    std::uint32_t height = 0;
};

// The parts of DXGI_OUTDUPL_FRAME_INFO the capture reads.
struct DxgiFrameInfo {
    std::int64_t last_present_time = 0;  // performance-counter ticks; 0: no new image
};

// The device's own adapter: IDXGIDevice from the device, GetAdapter, GetDesc's AdapterLuid.
HResult dxgi_device_adapter_luid(D3d11Device* device, AdapterLuid* luid);

// CreateDXGIFactory1.
HResult dxgi_create_factory(DxgiFactory** out);
// IDXGIFactory1::EnumAdapters1; DXGI_ERROR_NOT_FOUND past the last.
HResult dxgi_enum_adapters(DxgiFactory* factory, std::uint32_t index, DxgiAdapter** out);
// IDXGIAdapter1::GetDesc1: the Description (UTF-16, up to 128 units) and the AdapterLuid.
HResult dxgi_adapter_desc(DxgiAdapter* adapter, std::u16string* description, AdapterLuid* luid);
// IDXGIAdapter::EnumOutputs; DXGI_ERROR_NOT_FOUND past the last.
HResult dxgi_enum_outputs(DxgiAdapter* adapter, std::uint32_t index, DxgiOutput** out);
// IDXGIOutput::GetDesc.
HResult dxgi_output_desc(DxgiOutput* output, DxgiOutputDesc* desc);
// QueryInterface for IDXGIOutput1.
HResult dxgi_output1(DxgiOutput* output, DxgiOutput1** out);
// Whether the output answers IDXGIOutput5.
bool dxgi_output_has_output5(DxgiOutput1* output);
// IDXGIOutput5::DuplicateOutput1(device, 0, formats); the output must answer IDXGIOutput5.
// Besides DuplicateOutput's refusals, DXGI_ERROR_UNSUPPORTED in a process that is not
// per-monitor DPI-aware.
HResult dxgi_duplicate_output1(DxgiOutput1* output, D3d11Device* device, std::span<const std::uint32_t> formats,
                               DxgiOutputDuplication** out);
// IDXGIOutput1::DuplicateOutput(device): E_INVALIDARG for a device of another adapter than the
// output's, and while this process holds a duplication of the output already.
HResult dxgi_duplicate_output(DxgiOutput1* output, D3d11Device* device, DxgiOutputDuplication** out);
// IDXGIOutputDuplication::GetDesc.
void dxgi_duplication_desc(DxgiOutputDuplication* duplication, DxgiDuplicationDesc* desc);
// IDXGIOutputDuplication::AcquireNextFrame: waits up to `timeout_ms` for a new desktop image or
// a move of the mouse pointer. A frame of the pointer alone has LastPresentTime 0 and still
// hands out the desktop image (unchanged) and must be released like any other.
HResult dxgi_acquire_next_frame(DxgiOutputDuplication* duplication, std::uint32_t timeout_ms, DxgiFrameInfo* info,
                                DxgiResource** resource);
// IDXGIOutputDuplication::ReleaseFrame.
HResult dxgi_release_frame(DxgiOutputDuplication* duplication);
// QueryInterface for ID3D11Texture2D on an acquired image; one reference, released with
// gpu_release.
HResult dxgi_resource_texture(DxgiResource* resource, D3d11Texture** out);

void dxgi_release(DxgiFactory* object) noexcept;
void dxgi_release(DxgiAdapter* object) noexcept;
void dxgi_release(DxgiOutput* object) noexcept;
void dxgi_release(DxgiOutput1* object) noexcept;
void dxgi_release(DxgiOutputDuplication* object) noexcept;
void dxgi_release(DxgiResource* object) noexcept;

}  // namespace sv::platform
