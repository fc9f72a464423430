/*
 * Simulates DXGI desktop duplication over the machine that displays_sim describes. Callers walk
 * from factory to adapter to output to duplication; these objects hold just an index or a monitor
 * handle, so calls look the machine up again and can find that it has changed. Each monitor has a
 * frame count and a pointer count under one mutex, and a duplication remembers the counts it last
 * handed out. Acquiring compares the two and sleeps on a condition variable until a test hook
 * raises a count, scripts a failure or changes the machine. Each acquired frame must be released
 * before the next acquire.
 */
#include "sv-platform/desktop_duplication.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "sv-platform/desktop_duplication_sim.hpp"
#include "sv-platform/displays_sim.hpp"
#include "sv-platform/gpu.hpp"
#include "sv-platform/gpu_sim.hpp"
#include "sv-platform/machine_file_sim.hpp"
#include "sv-platform/perf_counter.hpp"
#include "sv-platform/process_setup_sim.hpp"

namespace sv::platform {

// The simulated GPU's answer to IDXGIDevice::GetAdapter + GetDesc (sim/gpu.cpp).
HResult sim_device_adapter_luid(D3d11Device* device, AdapterLuid* luid);

namespace {

// The answer to both halves of a broken acquire/release pairing: acquiring while a frame is held,
// and releasing when none is.
constexpr HResult DXGI_ERROR_INVALID_CALL_CODE = static_cast<HResult>(0x887A0001u);

// The count starts at 1, the reference of whoever receives the new object. There is no virtual
// destructor, so deletion has to go through the concrete type, as the dxgi_release overloads do.
struct Counted {
    std::atomic<std::int64_t> references{1};
};

}  // namespace

struct DxgiFactory : Counted {};
// Holds a position in the machine's adapter list and no copy of the adapter, so the position has
// to be checked against the current list before use.
struct DxgiAdapter : Counted {
    std::uint32_t index = 0;
};
struct DxgiOutput : Counted {
    MonitorHandle monitor = 0;
};
struct DxgiOutput1 : Counted {
    MonitorHandle monitor = 0;
};
// Size and rotation are fixed when the duplication is made. Acquiring compares them with the live
// monitor to notice that access is lost. The fields that change afterwards are guarded by the
// state's mutex while frames are acquired and released.
struct DxgiOutputDuplication : Counted {
    MonitorHandle monitor = 0;
    D3d11Device* device = nullptr;  // one reference
    std::uint32_t width = 0;        // the monitor's size when the duplication was made
    std::uint32_t height = 0;
    std::uint32_t rotation = DXGI_ROTATION_IDENTITY;  // and its turn
    // The MonitorState counts up to which this duplication has handed things out; a larger count
    // there means there is something new.
    std::uint64_t seen_frame = 0;
    std::uint64_t seen_pointer = 0;
    D3d11Texture* surface = nullptr;  // the desktop image handed out, one reference
    bool frame_held = false;
};
// Has its own texture reference, so the texture stays alive even if the duplication is released
// first.
struct DxgiResource : Counted {
    D3d11Texture* texture = nullptr;  // one reference
};

namespace {

// An entry appears the first time a handle is mentioned, whether or not the machine has such a
// monitor, so tests can script failures in advance.
struct MonitorState {
    std::uint64_t frame = 1;    // the desktop shows an image from the start
    std::uint64_t pointer = 0;  // pointer moves so far
    std::int64_t present_time = 0;
    // How many coming duplication attempts fail with duplication_code; each failed attempt takes
    // one off.
    int failing_duplications = 0;
    HResult duplication_code = HR_OK;
    // Used up by the first acquire that sees it.
    std::optional<HResult> acquire_failure;
    bool duplicated = false;  // a live duplication exists
    desktop_duplication_sim::Counters counters;
};

// One mutex and one condition variable serve all monitors, so a wake-up may concern another
// monitor and waiters must check their own again.
struct State {
    std::mutex mutex;
    std::condition_variable presented;
    std::map<MonitorHandle, MonitorState> monitors;
    HResult factory_code = HR_OK;
    std::uint64_t machine_generation = 0;  // machine changes seen, so that no wake-up is lost
};

// Never destroyed: a duplication thread (detached) may still wait for a frame in it when the
// process exits.
State& state() {
    static State* const s = new State;
    return *s;
}

// Never returns 0 or less, because a last_present_time of 0 tells the caller that only the pointer
// moved.
std::int64_t counter_now() {
    std::int64_t now = 0;
    if (!query_performance_counter(&now) || now <= 0) now = 1;
    return now;
}

// Under the state's lock.
MonitorState& monitor_state(State& s, MonitorHandle monitor) {
    // Map nodes do not move, so the returned reference survives the insertion of other monitors
    // and ends only when this entry is erased.
    auto [it, fresh] = s.monitors.try_emplace(monitor);
    if (fresh) it->second.present_time = counter_now();
    return it->second;
}

std::optional<displays_sim::SimMonitor> find_monitor(const displays_sim::SimMachine& machine, MonitorHandle monitor) {
    for (const auto& m : machine.monitors) {
        if (m.handle == monitor) return m;
    }
    return std::nullopt;
}

std::optional<displays_sim::SimMonitor> find_monitor(MonitorHandle monitor) {
    return find_monitor(displays_sim::machine(), monitor);
}

// Right and bottom are exclusive: left 1920 and right 3840 give a width of 1920.
std::pair<std::uint32_t, std::uint32_t> size_of(const displays_sim::SimMonitor& m) {
    return {static_cast<std::uint32_t>(m.rect.right - m.rect.left),
            static_cast<std::uint32_t>(m.rect.bottom - m.rect.top)};
}

bool turned_sideways(std::uint32_t rotation) {
    return rotation == DXGI_ROTATION_ROTATE90 || rotation == DXGI_ROTATION_ROTATE270;
}

// The desktop image's size in the output's own orientation.
std::pair<std::uint32_t, std::uint32_t> image_size(const DxgiOutputDuplication& d) {
    // The stored size is the one shown on the desktop. A monitor shown as 1080 x 1920 with
    // ROTATE90 therefore has an image of 1920 x 1080.
    if (turned_sideways(d.rotation)) return {d.height, d.width};
    return {d.width, d.height};
}

// The desktop picture (as the monitor shows it, `width` x `height`) in the output's own
// orientation: the display shows image pixel (x, y) at the place Microsoft's Desktop
// Duplication sample puts it for each rotation (ROTATE90: column width - 1 - y, row x).
std::vector<std::uint8_t> unturned(const std::vector<std::uint8_t>& shown, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t rotation) {
    // Identity, and a value that is none of the three turns, needs no rearranging.
    if (rotation != DXGI_ROTATION_ROTATE90 && rotation != DXGI_ROTATION_ROTATE180 &&
        rotation != DXGI_ROTATION_ROTATE270) {
        return shown;
    }
    const bool sideways = turned_sideways(rotation);
    const std::uint32_t iw = sideways ? height : width;
    const std::uint32_t ih = sideways ? width : height;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(iw) * ih * 4);
    for (std::uint32_t y = 0; y < ih; ++y) {
        for (std::uint32_t x = 0; x < iw; ++x) {
            std::uint32_t sx = x;
            std::uint32_t sy = y;
            // For a shown picture 2 wide and 3 high, the ROTATE90 image is 3 wide and 2 high. Its
            // pixel (0, 0) comes from shown (1, 0), and its pixel (2, 1) from shown (0, 2).
            if (rotation == DXGI_ROTATION_ROTATE90) {
                sx = width - 1 - y;
                sy = x;
            } else if (rotation == DXGI_ROTATION_ROTATE180) {
                sx = width - 1 - x;
                sy = height - 1 - y;
            } else {
                // ROTATE270 with the same 2 x 3 picture: image pixel (0, 0) comes from shown (0,
                // 2), and image pixel (2, 1) from shown (1, 0).
                sx = y;
                sy = height - 1 - x;
            }
            // The two buffers have different row lengths when turned sideways: the source steps by
            // width, the target by iw. Both offsets are widened before multiplying so that they
            // are not computed in 32 bits.
            const std::size_t from = (static_cast<std::size_t>(sy) * width + sx) * 4;
            const std::size_t to = (static_cast<std::size_t>(y) * iw + x) * 4;
            std::copy_n(shown.begin() + static_cast<std::ptrdiff_t>(from), 4,
                        image.begin() + static_cast<std::ptrdiff_t>(to));
        }
    }
    return image;
}

// For objects that own nothing else. fetch_sub returns the count before the decrement, so 1 means
// this was the last reference; acquire-release ordering makes other threads' earlier writes
// visible before the delete.
template <class T>
void release_counted(T* object) noexcept {
    if (object != nullptr && object->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

// Shared by both duplicate calls; output1 adds the DPI check and a second counter. The order of
// the checks decides which code a caller sees when several apply, and nothing is allocated until
// all have passed.
HResult make_duplication(MonitorHandle monitor, D3d11Device* device, bool output1, DxgiOutputDuplication** out) {
    if (out == nullptr) return HR_POINTER;
    *out = nullptr;
    if (device == nullptr) return HR_INVALID_ARG;
    // Runs before the state's lock is taken, so time spent here does not block acquires or
    // presents on other threads.
    machine_file_sim::hold_capture_start();
    // The monitor and the adapter list must come from the same snapshot, since the monitor names
    // its adapter by index.
    const auto machine = displays_sim::machine();
    const auto m = find_monitor(machine, monitor);
    State& s = state();
    std::lock_guard lock(s.mutex);
    MonitorState& ms = monitor_state(s, monitor);
    // Counted before the checks below, so refused attempts are included; calls with a null out or
    // device are not.
    ++ms.counters.duplicate_calls;
    if (output1) ++ms.counters.duplicate_output1_calls;
    // Scripted failures come before the look at the monitor, so they apply even to one that is
    // absent. With a count of 2, two calls return the code and the third goes on to the real
    // checks.
    if (ms.failing_duplications > 0) {
        --ms.failing_duplications;
        return ms.duplication_code;
    }
    // The output object outlives the monitor it stood for, but nothing is there to duplicate.
    if (!m) return DXGI_ERROR_NOT_FOUND_CODE;
    // Only a device of the adapter that drives the output can duplicate it.
    const AdapterLuid luid = gpu_sim::adapter_luid(device);
    const auto& adapters = machine.adapters;
    // The bounds test must come first, as it guards the indexing beside it.
    if (m->adapter >= adapters.size() || adapters[m->adapter].luid != luid) return HR_INVALID_ARG;
    // DuplicateOutput1 hands out images at the monitor's own resolution, which only a process
    // that is per-monitor DPI-aware may ask for.
    if (output1 && process_setup_sim::dpi_awareness() != process_setup_sim::DpiAwareness::PerMonitorV2) {
        return DXGI_ERROR_UNSUPPORTED_CODE;
    }
    // This process duplicates the output already.
    if (ms.duplicated) return HR_INVALID_ARG;
    auto* duplication = new DxgiOutputDuplication;
    duplication->monitor = monitor;
    duplication->device = device;
    // Balanced by the gpu_release of the device in dxgi_release.
    gpu_sim::add_ref(device);
    std::tie(duplication->width, duplication->height) = size_of(*m);
    duplication->rotation = m->rotation;
    // With the monitor at frame 5 this stores 4, so the first acquire finds 5 > 4 and does not
    // wait.
    duplication->seen_frame = ms.frame - 1;  // the current image is handed out at once
    // Starts level with the monitor, so pointer moves made before the duplication are not
    // reported.
    duplication->seen_pointer = ms.pointer;
    // Blocks a second duplication of this monitor until dxgi_release clears it.
    ms.duplicated = true;
    ++ms.counters.duplications_made;
    ++ms.counters.live_duplications;
    *out = duplication;
    return HR_OK;
}

}  // namespace

// Does the same loading as dxgi_create_factory, so a device can be asked for its adapter before
// any factory is made.
HResult dxgi_device_adapter_luid(D3d11Device* device, AdapterLuid* luid) {
    machine_file_sim::load_from_environment_once();
    return sim_device_adapter_luid(device, luid);
}

// The adapters of the device creation (d3d11_device.cpp): the machine's adapter at `index`.
DxgiAdapter* sim_new_dxgi_adapter(std::uint32_t index) {
    auto* adapter = new DxgiAdapter;
    adapter->index = index;
    return adapter;
}
std::uint32_t sim_dxgi_adapter_index(const DxgiAdapter* adapter) { return adapter->index; }

HResult dxgi_create_factory(DxgiFactory** out) {
    machine_file_sim::load_from_environment_once();
    if (out == nullptr) return HR_POINTER;
    *out = nullptr;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        // Not used up by the call: each later factory fails too, until fail_factory sets a success
        // code or reset runs.
        if (hresult_failed(s.factory_code)) return s.factory_code;
    }
    *out = new DxgiFactory;
    return HR_OK;
}

HResult dxgi_enum_adapters(DxgiFactory* factory, std::uint32_t index, DxgiAdapter** out) {
    if (factory == nullptr || out == nullptr) return HR_POINTER;
    *out = nullptr;
    // The not-found code is how a caller counting up from 0 learns that the list has ended.
    if (index >= displays_sim::machine().adapters.size()) return DXGI_ERROR_NOT_FOUND_CODE;
    auto* adapter = new DxgiAdapter;
    adapter->index = index;
    *out = adapter;
    return HR_OK;
}

HResult dxgi_adapter_desc(DxgiAdapter* adapter, std::u16string* description, AdapterLuid* luid) {
    if (adapter == nullptr) return HR_POINTER;
    const auto machine = displays_sim::machine();
    // The machine may have lost adapters since this object was made.
    if (adapter->index >= machine.adapters.size()) return DXGI_ERROR_DEVICE_REMOVED_CODE;
    const auto& a = machine.adapters[adapter->index];
    if (a.desc_fails) return HR_FAIL;
    // DXGI's description field has room for 128 units, so a longer name is cut.
    if (description != nullptr) *description = a.description.substr(0, 128);
    if (luid != nullptr) *luid = a.luid;
    return HR_OK;
}

HResult dxgi_enum_outputs(DxgiAdapter* adapter, std::uint32_t index, DxgiOutput** out) {
    if (adapter == nullptr || out == nullptr) return HR_POINTER;
    *out = nullptr;
    std::uint32_t seen = 0;
    for (const auto& m : displays_sim::machine().monitors) {
        if (m.adapter != adapter->index) continue;
        // Only monitors of this adapter advance the count. With monitors on adapters 0, 1, 0,
        // index 1 on adapter 0 gives the third monitor.
        if (seen++ == index) {
            auto* output = new DxgiOutput;
            output->monitor = m.handle;
            *out = output;
            return HR_OK;
        }
    }
    return DXGI_ERROR_NOT_FOUND_CODE;
}

HResult dxgi_output_desc(DxgiOutput* output, DxgiOutputDesc* desc) {
    if (output == nullptr || desc == nullptr) return HR_POINTER;
    desc->monitor = output->monitor;
    return HR_OK;
}

HResult dxgi_output1(DxgiOutput* output, DxgiOutput1** out) {
    if (output == nullptr || out == nullptr) return HR_POINTER;
    // A separate object with its own count, so the output and this one are released independently,
    // in either order.
    auto* output1 = new DxgiOutput1;
    output1->monitor = output->monitor;
    *out = output1;
    return HR_OK;
}

// Asks the current machine, so an output whose monitor has gone answers false and
// dxgi_duplicate_output1 then reports not implemented.
bool dxgi_output_has_output5(DxgiOutput1* output) {
    if (output == nullptr) return false;
    const auto m = find_monitor(output->monitor);
    return m && m->output5;
}

HResult dxgi_duplicate_output1(DxgiOutput1* output, D3d11Device* device, std::span<const std::uint32_t> formats,
                               DxgiOutputDuplication** out) {
    if (output == nullptr) return HR_POINTER;
    if (!dxgi_output_has_output5(output)) return HR_NOT_IMPLEMENTED;
    // Surfaces are always created as BGRA, so the caller's list must contain that format; an empty
    // list is refused as well.
    bool bgra = false;
    for (const std::uint32_t f : formats) bgra = bgra || f == GPU_FORMAT_B8G8R8A8_UNORM;
    if (!bgra) return HR_INVALID_ARG;
    return make_duplication(output->monitor, device, true, out);
}

// Unlike dxgi_duplicate_output1, this route has no demands on output5, formats or DPI awareness.
HResult dxgi_duplicate_output(DxgiOutput1* output, D3d11Device* device, DxgiOutputDuplication** out) {
    if (output == nullptr) return HR_POINTER;
    return make_duplication(output->monitor, device, false, out);
}

// A null duplication leaves a cleared description. Otherwise the size is that of the unturned
// image, matching the texture an acquire hands out, not the size on the desktop.
void dxgi_duplication_desc(DxgiOutputDuplication* duplication, DxgiDuplicationDesc* desc) {
    if (desc == nullptr) return;
    *desc = DxgiDuplicationDesc{};
    if (duplication == nullptr) return;
    desc->rotation = duplication->rotation;
    std::tie(desc->width, desc->height) = image_size(*duplication);
}

HResult dxgi_acquire_next_frame(DxgiOutputDuplication* duplication, std::uint32_t timeout_ms, DxgiFrameInfo* info,
                                DxgiResource** resource) {
    if (duplication == nullptr || info == nullptr || resource == nullptr) return HR_POINTER;
    *resource = nullptr;
    *info = DxgiFrameInfo{};
    // Fixed once, so wake-ups for other monitors do not lengthen the wait. INFINITE has no special
    // case: 0xFFFFFFFF ms is a deadline about 49.7 days away.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    State& s = state();
    std::unique_lock lock(s.mutex);
    for (;;) {
        // Checked on each pass, because another thread may have acquired a frame while the lock
        // was released.
        if (duplication->frame_held) return DXGI_ERROR_INVALID_CALL_CODE;
        MonitorState& ms = monitor_state(s, duplication->monitor);
        // Clears the scripted failure as it is read, so the next acquire works normally.
        if (ms.acquire_failure) return *std::exchange(ms.acquire_failure, std::nullopt);
        // Taken before the lock is dropped for the machine lookup; a different value afterwards
        // shows that the lookup may be out of date.
        const std::uint64_t generation = s.machine_generation;
        // ms stays valid across the gap: the live duplication keeps its monitor marked as
        // duplicated, and reset erases only entries without that mark.
        lock.unlock();
        const auto m = find_monitor(duplication->monitor);
        lock.lock();
        // A missing, resized or turned monitor ends this duplication for good unless the old shape
        // returns; the caller has to make a new one. This comes before the frame check, so no
        // image is delivered in an outdated shape.
        if (!m || size_of(*m) != std::make_pair(duplication->width, duplication->height) ||
            m->rotation != duplication->rotation) {
            return DXGI_ERROR_ACCESS_LOST_CODE;
        }
        // Frames are not queued. If the monitor went from 5 to 8 since the last acquire, one call
        // delivers image 8 and the ones between are skipped.
        const bool new_image = ms.frame > duplication->seen_frame;
        if (new_image || ms.pointer > duplication->seen_pointer) {
            // Made on first need and kept for the life of the duplication, whose size never
            // changes.
            if (duplication->surface == nullptr) {
                Texture2dDesc desc;
                std::tie(desc.width, desc.height) = image_size(*duplication);
                desc.format = GPU_FORMAT_B8G8R8A8_UNORM;
                desc.bind_flags = GPU_BIND_SHADER_RESOURCE;
                const HResult hr = gpu_create_texture_2d(duplication->device, desc, &duplication->surface);
                // The seen counts have not moved yet, so the frame stays pending and a later
                // acquire can try again.
                if (hresult_failed(hr)) return hr;
            }
            // Pointer moves are merged into whatever is handed out now, so a new image together
            // with moves gives one frame, not two.
            duplication->seen_pointer = ms.pointer;
            if (new_image) {
                duplication->seen_frame = ms.frame;
                // Overwrites the one shared surface, so a texture kept from an earlier frame shows
                // the new image too.
                gpu_sim::write_pixels(duplication->surface,
                                      unturned(displays_sim::picture(duplication->monitor, duplication->width,
                                                                     duplication->height, ms.frame),
                                               duplication->width, duplication->height, duplication->rotation));
                info->last_present_time = ms.present_time;
                ++ms.counters.frames_acquired;
            } else {
                // The pointer alone moved: the image handed out is the one seen last.
                info->last_present_time = 0;
                ++ms.counters.pointer_frames;
            }
            auto* r = new DxgiResource;
            r->texture = duplication->surface;
            gpu_add_ref(r->texture);
            *resource = r;
            duplication->frame_held = true;
            return HR_OK;
        }
        // The machine changed while it was being looked at: look again before waiting.
        if (s.machine_generation != generation) continue;
        // The lock is free while waiting, and a wake-up just leads to another full pass. With a
        // timeout of 0 the state is still examined once before timing out.
        if (s.presented.wait_until(lock, deadline) == std::cv_status::timeout) {
            ++monitor_state(s, duplication->monitor).counters.timeouts;
            return DXGI_ERROR_WAIT_TIMEOUT_CODE;
        }
    }
}

// Only ends the hold. The surface and any resource or texture references stay as they are, ready
// for the next acquire.
HResult dxgi_release_frame(DxgiOutputDuplication* duplication) {
    if (duplication == nullptr) return HR_POINTER;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!duplication->frame_held) return DXGI_ERROR_INVALID_CALL_CODE;
    duplication->frame_held = false;
    ++monitor_state(s, duplication->monitor).counters.frames_released;
    return HR_OK;
}

HResult dxgi_resource_texture(DxgiResource* resource, D3d11Texture** out) {
    if (resource == nullptr || out == nullptr) return HR_POINTER;
    // This reference belongs to the caller and is released separately from the resource.
    gpu_add_ref(resource->texture);
    *out = resource->texture;
    return HR_OK;
}

void dxgi_release(DxgiFactory* object) noexcept { release_counted(object); }
void dxgi_release(DxgiAdapter* object) noexcept { release_counted(object); }
void dxgi_release(DxgiOutput* object) noexcept { release_counted(object); }
void dxgi_release(DxgiOutput1* object) noexcept { release_counted(object); }

// The last release frees the monitor for a new duplication under the lock, then drops the GPU
// references outside it.
void dxgi_release(DxgiOutputDuplication* object) noexcept {
    if (object == nullptr || object->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        MonitorState& ms = monitor_state(s, object->monitor);
        ms.duplicated = false;
        --ms.counters.live_duplications;
    }
    gpu_release(object->surface);
    gpu_release(object->device);
    delete object;
}

// Gives up the texture reference only; the frame itself stays held until dxgi_release_frame.
void dxgi_release(DxgiResource* object) noexcept {
    if (object == nullptr || object->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    gpu_release(object->texture);
    delete object;
}

// Raising the generation under the lock covers an acquire that is between its machine lookup and
// its wait; the notification covers those already asleep.
void sim_duplication_machine_changed() {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        ++s.machine_generation;
    }
    s.presented.notify_all();
}

namespace desktop_duplication_sim {

void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Duplications still alive keep their monitor marked as duplicated.
    for (auto it = s.monitors.begin(); it != s.monitors.end();) {
        if (it->second.duplicated) {
            const std::int64_t live = it->second.counters.live_duplications;
            // Scripted failures, counts and counters start afresh; the mark and the live count are
            // put back so that the later dxgi_release still balances.
            it->second = MonitorState{};
            it->second.duplicated = true;
            it->second.counters.live_duplications = live;
            it->second.present_time = counter_now();
            ++it;
        } else {
            it = s.monitors.erase(it);
        }
    }
    s.factory_code = HR_OK;
}

// Wakes the waiters of all monitors, as they share one condition variable; the others find nothing
// new and sleep on.
void present(MonitorHandle monitor) {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        MonitorState& ms = monitor_state(s, monitor);
        ++ms.frame;
        ms.present_time = counter_now();
    }
    s.presented.notify_all();
}

// Leaves frame and present_time alone, so an acquire reports this with a last_present_time of 0.
void move_pointer(MonitorHandle monitor) {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        ++monitor_state(s, monitor).pointer;
    }
    s.presented.notify_all();
}

// Replaces an earlier script rather than adding to it; a count of 0 cancels it.
void fail_duplications(MonitorHandle monitor, int count, HResult code) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    MonitorState& ms = monitor_state(s, monitor);
    ms.failing_duplications = count;
    ms.duplication_code = code;
}

void fail_next_acquire(MonitorHandle monitor, HResult code) {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        monitor_state(s, monitor).acquire_failure = code;
    }
    // An acquire that is already waiting returns the code at once instead of at its deadline.
    s.presented.notify_all();
}

void fail_factory(HResult code) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.factory_code = code;
}

// Returns a copy taken under the lock. Asking about a monitor not mentioned before creates its
// entry.
Counters counters(MonitorHandle monitor) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return monitor_state(s, monitor).counters;
}

}  // namespace desktop_duplication_sim
}  // namespace sv::platform
