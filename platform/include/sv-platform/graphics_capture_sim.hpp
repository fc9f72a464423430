// The controls of the simulated Windows.Graphics.Capture behind graphics_capture.hpp (Linux
// builds only). Items are made for the monitors of displays_sim.hpp. `present` is the
// compositor drawing a new image of a monitor: each started session of it that has a free
// pool buffer gets a frame of the monitor's current size (drawn into the buffer as far as it
// fits, so content can outgrow the buffers until the pool is recreated), and its FrameArrived
// handlers run on a new thread each, so handlers overlap. A session whose capture device
// Windows removed gets no frames any more and no event either. `unplug` raises Closed.
#pragma once

#include <cstdint>
#include <optional>

#include "sv-platform/graphics_capture.hpp"

namespace sv::platform::graphics_capture_sim {

enum class Call {
    IsSupported,
    CreateForMonitor,
    ItemSize,
    CreatePool,
    CreateSession,
    AddFrameArrived,
    AddClosed,
    StartCapture,
    Recreate,
    TryGetNextFrame,
    FrameTexture,
    RequestAccess,
    // The session's settings; HR_NO_INTERFACE stands for a system that lacks the property.
    SetCursorCapture,
    SetBorderRequired,
    SetMinUpdateInterval,
};

// Back to supported, no failures, no counters, no content sizes set, access answered at once
// (a request left open is dropped); live objects stay.
void reset();
void set_supported(bool supported);
// The next `count` calls of that kind fail with `code`.
void fail(Call call, int count, HResult code);
// A WinRT device over a simulated capture device; holds a reference to it.
WinrtDevice* create_winrt_device(D3d11Device* device);

// The ContentSize that the monitor's frames report from now on (none: the monitor's own size,
// as at first). The picture is drawn as far as both it and the buffer reach.
void set_content_size(MonitorHandle monitor, std::optional<WgcSize> size);

// How the borderless access request is answered from now on: with `outcome` on a thread of
// the simulation (at first: Completed, Allowed), or, with none, not until `answer_access`.
void set_access_answer(std::optional<WgcAccessOutcome> outcome);
// Finishes the request left open, on a thread of the simulation; false when none is open.
bool answer_access(WgcAccessOutcome outcome);

// A new image of the monitor for every started session of it. Answers the number of frames
// queued (sessions without a free buffer get none).
int present(MonitorHandle monitor);
// Raises Closed `times` times on every item of the monitor, each on a new thread.
void unplug(MonitorHandle monitor, int times = 1);
// Waits until no handler started by the simulation is still running.
void settle();

struct Counters {
    std::uint64_t pools_created = 0;
    std::uint64_t recreates = 0;       // pools recreated
    std::uint64_t recreate_calls = 0;  // Recreates asked for, refused ones too
    std::uint64_t frames_queued = 0;
    std::uint64_t frames_dropped = 0;  // no free buffer
    std::int64_t frame_handlers = 0;   // registered FrameArrived handlers
    std::int64_t closed_handlers = 0;  // registered Closed handlers
    std::int64_t live_sessions = 0;
    std::int64_t live_pools = 0;
    std::uint64_t sessions_closed = 0;
    std::uint64_t pools_closed = 0;
    std::uint64_t frames_closed = 0;
    int most_handlers_at_once = 0;
    std::uint64_t handler_failures = 0;         // FrameArrived invocations that answered a failure
    std::uint64_t closed_handler_failures = 0;  // Closed invocations that answered a failure
    std::uint64_t access_requests = 0;   // borderless access requests made
    bool last_cursor = false;
    bool last_border_required = true;
    std::int64_t last_min_update_interval = 0;  // 0: never set
};
Counters counters();

}  // namespace sv::platform::graphics_capture_sim
