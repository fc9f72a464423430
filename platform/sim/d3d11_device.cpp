/*
 * Simulates creating a Direct3D 11 device and walking from it to its DXGI device, adapter and
 * WinRT device. d3d11_create_device checks its arguments, picks an adapter of the simulated
 * machine and has gpu_sim make the device. d3d11_dxgi_device then wraps that device in a counted
 * object, from which the adapter and the WinRT device are reached. The steps consult a shared
 * table of requested failures, which d3d11_device_sim fills, and creation calls are recorded for
 * later inspection.
 */
#include "sv-platform/d3d11_device.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "sv-platform/d3d11_device_sim.hpp"
#include "sv-platform/displays_sim.hpp"
#include "sv-platform/gpu_sim.hpp"
#include "sv-platform/graphics_capture_sim.hpp"
#include "sv-platform/machine_file_sim.hpp"

namespace sv::platform {

// From sim/desktop_duplication.cpp and sim/gpu.cpp.
DxgiAdapter* sim_new_dxgi_adapter(std::uint32_t index);
std::uint32_t sim_dxgi_adapter_index(const DxgiAdapter* adapter);
void sim_set_multithread_protected(D3d11Context* context, bool on);
bool sim_multithread_protected(D3d11Context* context);
// From sim/gpu.cpp.
void sim_remove_device(D3d11Device* device, HResult reason);
void sim_remove_devices_of_adapter(AdapterLuid luid, HResult reason);
HResult sim_device_removed_reason(D3d11Device* device);

// Starts with one reference, which belongs to whoever called d3d11_dxgi_device and is given back
// through dxgi_release.
struct DxgiDevice {
    std::atomic<std::int64_t> references{1};
    D3d11Device* device = nullptr;  // one reference
};

namespace {

using d3d11_device_sim::Call;

// count is how many more calls will get this code, not how many have had it.
struct Failure {
    int count = 0;
    HResult code = HR_OK;
};

struct State {
    std::mutex mutex;
    std::map<Call, Failure> failures;
    std::uint32_t refused_flags = 0;
    HResult refusal_code = HR_OK;
    std::vector<d3d11_device_sim::CreateDeviceCall> calls;
    // Changed without the mutex, hence atomic. reset() doesn't clear it, because wrappers still
    // held stay alive across a reset.
    std::atomic<std::int64_t> live_dxgi_devices{0};
};

State& state() {
    static State s;
    return s;
}

// The failure the test asked for on this call, if any (one is used up).
std::optional<HResult> failure(Call call) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.failures.find(call);
    // A used-up entry stays in the map with count 0 and reads as no failure. After fail(call,
    // code, 2), two calls get the code and the third goes through.
    if (it == s.failures.end() || it->second.count <= 0) return std::nullopt;
    --it->second.count;
    return it->second.code;
}

}  // namespace

HResult d3d11_create_device(DxgiAdapter* adapter, std::uint32_t driver_type, std::uint32_t flags,
                            std::span<const std::uint32_t> feature_levels, std::uint32_t sdk_version,
                            D3d11Device** device, D3d11Context** context) {
    machine_file_sim::load_from_environment_once();
    // Cleared before the first possible return, so the caller finds null in both outputs whenever
    // no device is made.
    if (device != nullptr) *device = nullptr;
    if (context != nullptr) *context = nullptr;
    // This failure returns before the call is recorded, so create_device_calls() doesn't list it.
    if (adapter != nullptr) {
        if (const auto code = failure(Call::AdapterInterface)) return *code;
    }
    State& s = state();
    {
        // Held for this block only: failure() below locks the same mutex, which is not recursive,
        // so keeping it would deadlock.
        std::lock_guard lock(s.mutex);
        d3d11_device_sim::CreateDeviceCall call;
        if (adapter != nullptr) call.adapter = sim_dxgi_adapter_index(adapter);
        call.driver_type = driver_type;
        call.flags = flags;
        call.feature_levels.assign(feature_levels.begin(), feature_levels.end());
        call.sdk_version = sdk_version;
        s.calls.push_back(std::move(call));
    }
    if (const auto code = failure(Call::CreateDevice)) {
        if (hresult_failed(*code)) return *code;
        return HR_OK;  // succeeded without an object
    }
    {
        std::lock_guard lock(s.mutex);
        // One shared bit is enough: with 0x20 refused, flags of 0x21 are turned down. With
        // refused_flags at 0 nothing is.
        if ((flags & s.refused_flags) != 0) return s.refusal_code;
    }
    if (sdk_version != D3D11_SDK_VERSION_VALUE) return HR_INVALID_ARG;
    // As in Direct3D, a given adapter goes with the unknown driver type and no adapter with a
    // named one. Any other pairing is invalid.
    if ((adapter != nullptr) != (driver_type == D3D_DRIVER_TYPE_UNKNOWN_VALUE)) return HR_INVALID_ARG;
    if (adapter == nullptr && driver_type != D3D_DRIVER_TYPE_HARDWARE_VALUE) return HR_INVALID_ARG;
    // An empty list means the default levels and passes. Otherwise one known level is enough, and
    // unknown ones beside it are ignored.
    bool level_known = feature_levels.empty();
    for (const std::uint32_t level : feature_levels) {
        level_known = level_known || level == D3D_FEATURE_LEVEL_11_0_VALUE || level == D3D_FEATURE_LEVEL_11_1_VALUE;
    }
    if (!level_known) return HR_INVALID_ARG;
    const auto machine = displays_sim::machine();
    // Without an adapter the machine's first one is used. The check below then catches a machine
    // with no adapters, or an adapter whose index is past the end of the current list.
    const std::uint32_t index = adapter != nullptr ? sim_dxgi_adapter_index(adapter) : 0;
    if (index >= machine.adapters.size()) {
        return adapter != nullptr ? DXGI_ERROR_DEVICE_REMOVED_CODE : DXGI_ERROR_UNSUPPORTED_CODE;
    }
    const auto sim = gpu_sim::create_device("", machine.adapters[index].luid);
    if (device != nullptr) {
        *device = sim.device;
    } else {
        // The new device comes with a reference. A caller that gave no place for it can't release
        // it, so that is done here, and likewise for the context.
        gpu_release(sim.device);
    }
    if (context != nullptr) {
        *context = sim.context;
    } else {
        gpu_release(sim.context);
    }
    return HR_OK;
}

HResult d3d11_set_multithread_protected(D3d11Context* context, bool on) {
    // Checked ahead of failure(), so a call with a null context doesn't use up a requested
    // failure.
    if (context == nullptr) return HR_POINTER;
    if (const auto code = failure(Call::Multithread)) return *code;
    sim_set_multithread_protected(context, on);
    return HR_OK;
}

HResult d3d11_dxgi_device(D3d11Device* device, DxgiDevice** out) {
    if (out == nullptr) return HR_POINTER;
    *out = nullptr;
    if (device == nullptr) return HR_POINTER;
    if (const auto code = failure(Call::DxgiDevice)) return *code;
    auto* dxgi = new DxgiDevice;
    dxgi->device = device;
    // The wrapper's own reference keeps the device alive even if the caller releases the device
    // first. dxgi_release gives it back.
    gpu_sim::add_ref(device);
    state().live_dxgi_devices.fetch_add(1);
    *out = dxgi;
    return HR_OK;
}

HResult dxgi_device_adapter(DxgiDevice* device, DxgiAdapter** out) {
    if (out == nullptr) return HR_POINTER;
    *out = nullptr;
    if (device == nullptr) return HR_POINTER;
    if (const auto code = failure(Call::DeviceAdapter)) return *code;
    // Matched by LUID and not by position, so an adapter that moved from index 0 to 1 in the
    // machine's list is still found.
    const AdapterLuid luid = gpu_sim::adapter_luid(device->device);
    const auto machine = displays_sim::machine();
    for (std::uint32_t i = 0; i < machine.adapters.size(); ++i) {
        if (machine.adapters[i].luid == luid) {
            *out = sim_new_dxgi_adapter(i);
            return HR_OK;
        }
    }
    return DXGI_ERROR_DEVICE_REMOVED_CODE;  // the adapter left the machine
}

HResult winrt_device_from_dxgi_device(DxgiDevice* device, WinrtDevice** out) {
    if (out == nullptr) return HR_POINTER;
    *out = nullptr;
    if (device == nullptr) return HR_POINTER;
    // A requested success code gives HR_OK with a null output, a case that callers have to check
    // for separately.
    if (const auto code = failure(Call::WinrtDevice)) {
        if (hresult_failed(*code)) return *code;
        return HR_OK;  // succeeded without an object
    }
    *out = graphics_capture_sim::create_winrt_device(device->device);
    return HR_OK;
}

HResult d3d11_device_removed_reason(D3d11Device* device) {
    if (device == nullptr) return HR_POINTER;
    return sim_device_removed_reason(device);
}

void dxgi_release(DxgiDevice* object) noexcept {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference,
    // while 2 leaves the object alive. The acquire-release order makes other threads' earlier
    // writes visible before the delete.
    if (object == nullptr || object->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    gpu_release(object->device);
    delete object;
    state().live_dxgi_devices.fetch_sub(1);
}

namespace d3d11_device_sim {

// Clears requests and records only. Devices and wrappers already made are untouched.
void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.failures.clear();
    s.refused_flags = 0;
    s.refusal_code = HR_OK;
    s.calls.clear();
}

void fail(Call call, HResult code, int count) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Replaces an earlier request for the same call and doesn't add to it: a count of 3 followed
    // by a count of 1 leaves one failure. A count of 0 cancels it.
    s.failures[call] = Failure{count, code};
}

void refuse_flags(std::uint32_t flags, HResult code) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.refused_flags = flags;
    s.refusal_code = code;
}

std::vector<CreateDeviceCall> create_device_calls() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Returns a copy made under the lock, so later device creations don't alter what the caller
    // holds.
    return s.calls;
}

void remove_device(D3d11Device* device, HResult reason) {
    if (device != nullptr) sim_remove_device(device, reason);
}

void remove_devices_of_adapter(AdapterLuid luid, HResult reason) { sim_remove_devices_of_adapter(luid, reason); }

bool multithread_protected(D3d11Context* context) { return sim_multithread_protected(context); }

std::int64_t live_dxgi_devices() { return state().live_dxgi_devices.load(); }

}  // namespace d3d11_device_sim
}  // namespace sv::platform
