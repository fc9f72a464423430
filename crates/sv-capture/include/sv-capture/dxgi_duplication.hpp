// The fallback capture back end: DXGI Desktop Duplication of the output that shows the
// display, read by the thread "sv-capture-dxgi", which hands every new desktop image to the
// capture's pool and pacer. It works only for an output of the capture device's own adapter.
// When the system withdraws the duplication (a mode change, a secure desktop) the thread lets
// it go, waits 100 ms and makes a new one; more than 20 failed rebuilds in a row end the
// capture. The duplicated image never holds the mouse pointer. A turned display's image comes
// in its output's own orientation: its frames carry the display's turn, which the conversion
// undoes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "sv-capture/active_capture.hpp"
#include "sv-capture/dxgi_ref.hpp"
#include "sv-capture/platform_error.hpp"
#include "sv-platform/desktop_duplication.hpp"
#include "sv-platform/expected.hpp"

namespace sv::capture {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr int DUPLICATION_REBUILD_LIMIT = 20;  // more failed rebuilds in a row end it
inline constexpr std::chrono::milliseconds DUPLICATION_WAIT{100};
// How long a new duplication thread waits for one of this process that was told to stop to let
// go of the same output (it does within DUPLICATION_WAIT of its stop on an idle machine).
inline constexpr std::chrono::milliseconds DUPLICATION_HANDOVER_WAIT{500};

// DuplicateOutput1 with B8G8R8A8 alone where the output answers IDXGIOutput5, else (or when
// that fails) DuplicateOutput.
sv::expected<DxgiRef<sv::platform::DxgiOutputDuplication>, PlatformError> duplicate_output(
    const GpuDevice& device, sv::platform::DxgiOutput1* output);

// A thread that starts without its duplication: the output was refused while ending threads of
// this process held it. It waits for the others to let go, then duplicates the output.
struct DuplicationHandover {
    sv::platform::MonitorHandle monitor = 0;
    std::uint64_t self = 0;  // its own entry among the process's duplication threads
};

// What the duplication thread owns.
struct DuplicationThreadState {
    std::shared_ptr<const GpuDevice> device;
    DxgiRef<sv::platform::DxgiOutputDuplication> duplication;
    DxgiRef<sv::platform::DxgiOutput1> output;
    std::shared_ptr<ActiveCapture> capture;
    StopFlag stop;
    // Waits between a withdrawn duplication and its rebuild (the default sleeps this thread).
    std::function<void(std::chrono::milliseconds)> sleep;
    std::optional<DuplicationHandover> handover;
};

// The thread's body: runs until the stop flag is set or the capture ends with
// "desktop duplication lost: {}" or "desktop duplication: {}" (also when a handed-over output
// is still refused after DUPLICATION_HANDOVER_WAIT).
void run_dxgi_duplication(DuplicationThreadState state);

// Finds the output showing `monitor` on the device's adapter, duplicates it and starts the
// thread; answers the thread's stop flag. When the output is refused because duplication
// threads of this process that are ending still hold it, the start does not wait: its thread
// waits for them to let go (at most DUPLICATION_HANDOVER_WAIT) and tries once more.
sv::expected<StopFlag, PlatformError> start_dxgi_duplication(std::shared_ptr<const GpuDevice> device,
                                                             sv::platform::MonitorHandle monitor,
                                                             std::shared_ptr<ActiveCapture> capture,
                                                             std::function<void(std::chrono::milliseconds)> sleep = {});

}  // namespace sv::capture
