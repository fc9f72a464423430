#include "sv-capture/dxgi_duplication.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sv-platform/gpu.hpp"
#include "sv-platform/thread_name.hpp"

namespace sv::capture {
namespace {

namespace platform = sv::platform;
using platform::HResult;

constexpr std::array<std::uint32_t, 1> DUPLICATION_FORMATS{platform::GPU_FORMAT_B8G8R8A8_UNORM};

sv::unexpected<PlatformError> failure(HResult hr) { return sv::unexpected(PlatformError::from_code(hr)); }

// The duplication threads of this process, by the monitor whose output each one duplicates.
// Windows refuses a second duplication of an output to a process that holds one
// (E_INVALIDARG), and a thread told to stop lets go of its duplication only when its wait for
// a frame is over, up to 100 ms later: a display stopped and started again at once (a client
// that reconnects) meets that refusal until then.
class DuplicationThreads {
public:
    std::uint64_t add(platform::MonitorHandle monitor, StopFlag stop, std::shared_ptr<ActiveCapture> capture) {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = ++last_id_;
        entries_.push_back({id, monitor, std::move(stop), std::move(capture)});
        return id;
    }

    // Once the thread has let go of its duplication.
    void remove(std::uint64_t id) {
        {
            std::lock_guard lock(mutex_);
            std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
        }
        ended_.notify_all();
    }

    // True when threads of ours duplicate `monitor` and every one of them is ending already
    // (stopped, or its capture no longer running): their duplication is about to go.
    bool all_ending(platform::MonitorHandle monitor) {
        std::lock_guard lock(mutex_);
        return all_ending_locked(monitor, 0);
    }

    // Waits until `deadline` for the other threads of `monitor` (all but `self`) to end, as long
    // as every one of them is ending; true when they are gone. A thread of the monitor that
    // still runs holds the output for good: false at once.
    bool wait_for_others(platform::MonitorHandle monitor, std::uint64_t self,
                         std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        const auto others_gone = [&] {
            return std::none_of(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return e.monitor == monitor && e.id != self; });
        };
        ended_.wait_until(lock, deadline, [&] { return others_gone() || !all_ending_locked(monitor, self); });
        return others_gone();
    }

private:
    bool all_ending_locked(platform::MonitorHandle monitor, std::uint64_t self) const {
        bool any = false;
        for (const Entry& e : entries_) {
            if (e.monitor != monitor || e.id == self) continue;
            any = true;
            if (!e.stop->load(std::memory_order_acquire) && e.capture->running.load(std::memory_order_acquire)) {
                return false;
            }
        }
        return any;
    }

    struct Entry {
        std::uint64_t id;
        platform::MonitorHandle monitor;
        StopFlag stop;
        std::shared_ptr<ActiveCapture> capture;
    };
    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<Entry> entries_;
    std::uint64_t last_id_ = 0;
};

DuplicationThreads& duplication_threads() {
    static DuplicationThreads* threads = new DuplicationThreads;  // outlives every thread
    return *threads;
}

// How the duplication's images lie relative to the display (a turned display's come in the
// output's own orientation, and a turn withdraws the duplication, so it holds for its life).
PictureRotation duplication_rotation(platform::DxgiOutputDuplication* duplication) {
    platform::DxgiDuplicationDesc desc;
    platform::dxgi_duplication_desc(duplication, &desc);
    switch (desc.rotation) {
        case platform::DXGI_ROTATION_ROTATE90:
            return PictureRotation::Clockwise90;
        case platform::DXGI_ROTATION_ROTATE180:
            return PictureRotation::Half;
        case platform::DXGI_ROTATION_ROTATE270:
            return PictureRotation::Clockwise270;
        default:
            return PictureRotation::None;
    }
}

// One desktop image: to the pool and pacer when it is new, then back to the system.
void hand_over(ActiveCapture& capture, platform::DxgiOutputDuplication* duplication,
               const platform::DxgiFrameInfo& info, platform::DxgiResource* resource, PictureRotation rotation) {
    if (info.last_present_time != 0 && resource != nullptr) {
        platform::D3d11Texture* texture = nullptr;
        if (!platform::hresult_failed(platform::dxgi_resource_texture(resource, &texture)) && texture != nullptr) {
            const platform::Texture2dDesc desc = platform::gpu_texture_desc(texture);
            on_captured_frame(capture, texture, nullptr, desc.width, desc.height, TIMESTAMP_QPC_TICKS,
                              info.last_present_time, rotation);
        }
        platform::gpu_release(texture);
    }
    platform::dxgi_release(resource);
    (void)platform::dxgi_release_frame(duplication);
}

}  // namespace

sv::expected<DxgiRef<platform::DxgiOutputDuplication>, PlatformError> duplicate_output(const GpuDevice& device,
                                                                                       platform::DxgiOutput1* output) {
    DxgiRef<platform::DxgiOutputDuplication> duplication;
    if (platform::dxgi_output_has_output5(output)) {
        const HResult hr =
            platform::dxgi_duplicate_output1(output, device.device, DUPLICATION_FORMATS, duplication.put());
        if (!platform::hresult_failed(hr) && duplication) return duplication;
    }
    const HResult hr = platform::dxgi_duplicate_output(output, device.device, duplication.put());
    if (platform::hresult_failed(hr)) return failure(hr);
    if (!duplication) return sv::unexpected(PlatformError::without_code("no duplication came back"));
    return duplication;
}

void run_dxgi_duplication(DuplicationThreadState state) {
    ActiveCapture& capture = *state.capture;
    const auto wait = [&state](std::chrono::milliseconds span) {
        if (state.sleep) {
            state.sleep(span);
        } else {
            std::this_thread::sleep_for(span);
        }
    };
    if (!state.duplication && state.handover) {
        // The output is still held by a duplication thread of ours that was told to stop: wait
        // here, on this thread and not under the caller's locks, for it to let go. The old thread
        // may itself be waiting for a lock that the starting caller held.
        (void)duplication_threads().wait_for_others(state.handover->monitor, state.handover->self,
                                                    std::chrono::steady_clock::now() + DUPLICATION_HANDOVER_WAIT);
        if (state.stop->load(std::memory_order_acquire)) return;
        auto taken = duplicate_output(*state.device, state.output.get());
        if (!taken) {
            end_capture(capture, "desktop duplication: " + platform_error_text(taken.error()));
            return;
        }
        state.duplication = std::move(*taken);
    }
    int failures = 0;
    PictureRotation rotation = PictureRotation::None;
    bool described = false;  // `rotation` is that of the duplication held
    while (!state.stop->load(std::memory_order_acquire)) {
        if (!state.duplication) {
            // Withdrawn: the old duplication is gone already, as Windows refuses a second one
            // of the same output while it lives.
            wait(DUPLICATION_WAIT);
            // A stopped thread takes no new duplication: a start may be waiting for the output.
            if (state.stop->load(std::memory_order_acquire)) return;
            auto rebuilt = duplicate_output(*state.device, state.output.get());
            if (rebuilt) {
                state.duplication = std::move(*rebuilt);
                described = false;
                continue;
            }
            if (++failures > DUPLICATION_REBUILD_LIMIT) {
                end_capture(capture, "desktop duplication lost: " + platform_error_text(rebuilt.error()));
                return;
            }
            continue;
        }
        if (!described) {
            rotation = duplication_rotation(state.duplication.get());
            described = true;
        }
        platform::DxgiFrameInfo info;
        platform::DxgiResource* resource = nullptr;
        const HResult hr = platform::dxgi_acquire_next_frame(
            state.duplication.get(), static_cast<std::uint32_t>(DUPLICATION_WAIT.count()), &info, &resource);
        if (!platform::hresult_failed(hr)) {
            hand_over(capture, state.duplication.get(), info, resource, rotation);
            failures = 0;
        } else if (hr == platform::DXGI_ERROR_WAIT_TIMEOUT_CODE) {
            continue;
        } else if (hr == platform::DXGI_ERROR_ACCESS_LOST_CODE) {
            state.duplication.reset();
        } else {
            end_capture(capture, "desktop duplication: " + platform_error_text(PlatformError::from_code(hr)));
            return;
        }
    }
}

sv::expected<StopFlag, PlatformError> start_dxgi_duplication(std::shared_ptr<const GpuDevice> device,
                                                             platform::MonitorHandle monitor,
                                                             std::shared_ptr<ActiveCapture> capture,
                                                             std::function<void(std::chrono::milliseconds)> sleep) {
    platform::AdapterLuid device_luid;
    if (const HResult hr = platform::dxgi_device_adapter_luid(device->device, &device_luid);
        platform::hresult_failed(hr)) {
        return failure(hr);
    }
    DxgiRef<platform::DxgiFactory> factory;
    if (const HResult hr = platform::dxgi_create_factory(factory.put()); platform::hresult_failed(hr)) {
        return failure(hr);
    }
    DxgiRef<platform::DxgiAdapter> adapter;
    DxgiRef<platform::DxgiOutput> output;
    for (std::uint32_t a = 0; !output; ++a) {
        DxgiRef<platform::DxgiAdapter> candidate;
        if (platform::hresult_failed(platform::dxgi_enum_adapters(factory.get(), a, candidate.put()))) break;
        for (std::uint32_t o = 0;; ++o) {
            DxgiRef<platform::DxgiOutput> out;
            if (platform::hresult_failed(platform::dxgi_enum_outputs(candidate.get(), o, out.put()))) break;
            platform::DxgiOutputDesc desc;
            if (const HResult hr = platform::dxgi_output_desc(out.get(), &desc); platform::hresult_failed(hr)) {
                return failure(hr);
            }
            if (desc.monitor == monitor) {
                output = std::move(out);
                adapter = std::move(candidate);
                break;
            }
        }
    }
    if (!output) {
        return sv::unexpected(PlatformError::with_message(platform::HR_INVALID_ARG, "display not found"));
    }
    platform::AdapterLuid output_luid;
    if (const HResult hr = platform::dxgi_adapter_desc(adapter.get(), nullptr, &output_luid);
        platform::hresult_failed(hr)) {
        return failure(hr);
    }
    if (device_luid != output_luid) {
        return sv::unexpected(
            PlatformError::with_message(platform::HR_NOT_IMPLEMENTED, "the display is on another graphics card"));
    }
    DxgiRef<platform::DxgiOutput1> output1;
    if (const HResult hr = platform::dxgi_output1(output.get(), output1.put()); platform::hresult_failed(hr)) {
        return failure(hr);
    }
    output.reset();
    adapter.reset();
    factory.reset();
    auto duplication = duplicate_output(*device, output1.get());
    // Refused while only ending threads of ours hold the output (a display stopped and started
    // again at once): the new thread takes it over once they let go.
    const bool handover = !duplication && duplication.error().code == platform::HR_INVALID_ARG &&
                          duplication_threads().all_ending(monitor);
    if (!duplication && !handover) return sv::unexpected(std::move(duplication.error()));

    auto stop = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t registered = duplication_threads().add(monitor, stop, capture);
    DuplicationThreadState state{std::move(device),
                                 duplication ? std::move(*duplication) : DxgiRef<platform::DxgiOutputDuplication>{},
                                 std::move(output1),
                                 std::move(capture),
                                 stop,
                                 std::move(sleep),
                                 handover ? std::optional(DuplicationHandover{monitor, registered}) : std::nullopt};
    try {
        std::thread([state = std::move(state), registered]() mutable {
            platform::set_current_thread_name("sv-capture-dxgi");
            run_dxgi_duplication(std::move(state));
            // The state, and with it the duplication, went with the call.
            duplication_threads().remove(registered);
        }).detach();
    } catch (const std::system_error& e) {
        duplication_threads().remove(registered);
        return sv::unexpected(PlatformError::without_code(std::string("capture thread: ") + e.what()));
    }
    return stop;
}

}  // namespace sv::capture
