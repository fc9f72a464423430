/*
 * Creates a Direct3D 11 device with its immediate context and joins them with a WinRT device made
 * from the same DXGI device in one shared, read-only GpuDevice. create_d3d11_device calls attempt
 * with one flag set and, if that fails, with a smaller one. attempt holds the raw pointers until
 * gpu_device_bundle takes them over, and the bundle's deleter gives them back.
 * default_dxgi_adapter stands apart: it yields an adapter that a caller may pass in, or an empty
 * reference.
 */
#include "sv-capture/gpu_device.hpp"

#include <array>
#include <utility>

#include "sv-platform/d3d11_device.hpp"
#include "utf16.hpp"

namespace sv::capture {
namespace {

namespace platform = sv::platform;

constexpr std::uint32_t FLAGS_WITH_VIDEO =
    platform::D3D11_CREATE_DEVICE_BGRA_SUPPORT_FLAG | platform::D3D11_CREATE_DEVICE_VIDEO_SUPPORT_FLAG;
constexpr std::uint32_t FLAGS_WITHOUT_VIDEO = platform::D3D11_CREATE_DEVICE_BGRA_SUPPORT_FLAG;
// Direct3D tries the levels in this order, so 11.1 is taken where it is offered, and a device
// below 11.0 is not accepted.
constexpr std::array<std::uint32_t, 2> FEATURE_LEVELS = {platform::D3D_FEATURE_LEVEL_11_1_VALUE,
                                                         platform::D3D_FEATURE_LEVEL_11_0_VALUE};

// The adapter's description as people read it; empty when any step fails.
std::string adapter_name_of(platform::DxgiDevice* dxgi_device) {
    DxgiRef<platform::DxgiAdapter> adapter;
    if (platform::hresult_failed(platform::dxgi_device_adapter(dxgi_device, adapter.put())) || !adapter) return {};
    std::u16string description;
    if (platform::hresult_failed(platform::dxgi_adapter_desc(adapter.get(), &description, nullptr))) return {};
    return utf16_to_utf8(description, true).value_or(std::string());
}

sv::expected<std::shared_ptr<const GpuDevice>, PlatformError> attempt(platform::DxgiAdapter* adapter,
                                                                      std::uint32_t flags) {
    platform::D3d11Device* device = nullptr;
    platform::D3d11Context* context = nullptr;
    // Direct3D refuses an explicit adapter combined with the HARDWARE driver type, so a given
    // adapter needs UNKNOWN; with a null adapter, HARDWARE picks the default one.
    const platform::HResult hr = platform::d3d11_create_device(
        adapter,
        adapter != nullptr ? platform::D3D_DRIVER_TYPE_UNKNOWN_VALUE : platform::D3D_DRIVER_TYPE_HARDWARE_VALUE, flags,
        FEATURE_LEVELS, platform::D3D11_SDK_VERSION_VALUE, &device, &context);
    // Whatever came back is released on every path that does not hand it to the bundle.
    auto release = [&] {
        platform::gpu_release(std::exchange(context, nullptr));
        platform::gpu_release(std::exchange(device, nullptr));
    };
    if (platform::hresult_failed(hr)) {
        release();
        return sv::unexpected(PlatformError::from_code(hr));
    }
    // The call succeeded here, so hr would read as a success; the missing object gets an error of
    // its own.
    if (device == nullptr || context == nullptr) {
        release();
        return sv::unexpected(PlatformError::no_object());
    }
    // Without protection the driver does not serialise single calls from several threads; the
    // program's own context lock still guards every sequence, so this failure is not fatal.
    (void)platform::d3d11_set_multithread_protected(context, true);

    DxgiRef<platform::DxgiDevice> dxgi_device;
    if (const auto q = platform::d3d11_dxgi_device(device, dxgi_device.put()); platform::hresult_failed(q)) {
        release();
        return sv::unexpected(PlatformError::from_code(q));
    }
    // An empty name is no failure: the device is still built, just without its description.
    std::string name = adapter_name_of(dxgi_device.get());
    platform::WinrtDevice* winrt = nullptr;
    if (const auto w = platform::winrt_device_from_dxgi_device(dxgi_device.get(), &winrt);
        platform::hresult_failed(w)) {
        release();
        return sv::unexpected(PlatformError::from_code(w));
    }
    if (winrt == nullptr) {
        release();
        return sv::unexpected(PlatformError::no_object());
    }
    return gpu_device_bundle(std::move(name), std::exchange(device, nullptr), std::exchange(context, nullptr), winrt);
}

}  // namespace

// Takes over the caller's reference to each of the three pointers. No reference is added here, so
// the caller must not release them afterwards.
std::shared_ptr<const GpuDevice> gpu_device_bundle(std::string adapter_name, platform::D3d11Device* device,
                                                   platform::D3d11Context* context,
                                                   platform::WinrtDevice* winrt_device) {
    auto bundle = std::make_unique<GpuDevice>();
    bundle->adapter_name = std::move(adapter_name);
    bundle->device = device;
    bundle->context = std::make_shared<platform::GpuContext>(context);
    bundle->winrt_device = winrt_device;
    // If allocating the control block throws, shared_ptr runs this deleter on the pointer, so the
    // handles are given back even then.
    return std::shared_ptr<const GpuDevice>(bundle.release(), [](const GpuDevice* shared) {
        // Casting const away is allowed because make_unique created the object non-const.
        auto* owned = const_cast<GpuDevice*>(shared);
        platform::gpu_release(std::exchange(owned->device, nullptr));
        owned->context.reset();  // the context goes with its last holder (FFmpeg may share it)
        platform::wgc_release(std::exchange(owned->winrt_device, nullptr));
        delete owned;
    });
}

DxgiRef<platform::DxgiAdapter> default_dxgi_adapter() {
    DxgiRef<platform::DxgiFactory> factory;
    if (platform::hresult_failed(platform::dxgi_create_factory(factory.put())) || !factory) return {};
    DxgiRef<platform::DxgiAdapter> adapter;
    // Index 0 is the first adapter DXGI lists; with no adapter at all the call reports a failure,
    // which ends in an empty reference as well.
    if (platform::hresult_failed(platform::dxgi_enum_adapters(factory.get(), 0, adapter.put()))) return {};
    return adapter;
}

sv::expected<std::shared_ptr<const GpuDevice>, PlatformError> create_d3d11_device(platform::DxgiAdapter* adapter) {
    // Any failure leads to the second try, a failed WinRT step included, and the error a caller
    // sees is the second one's.
    if (auto first = attempt(adapter, FLAGS_WITH_VIDEO)) return first;
    return attempt(adapter, FLAGS_WITHOUT_VIDEO);
}

}  // namespace sv::capture
