// The engine of the host's real screen capture: the capture device, the settings of the last
// request, the frame and capture-event slots, and at most one running capture of one display.
// A start for the display already captured adjusts it in place (target size, cursor, update
// interval); any other start stops it and tries Windows.Graphics.Capture and then DXGI
// Desktop Duplication as the back-end preference says, collecting their errors into one text.
//
// Its operations are called on the capture's start thread (through the application's capture
// source and the starter, capture_start.hpp), never under the server's lock: a start waits for
// Windows.Graphics.Capture or DuplicateOutput. None waits for a capture thread: closing a
// stopped back end happens on the thread "sv-capture-close".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sv-capture/active_capture.hpp"
#include "sv-capture/capture.hpp"
#include "sv-capture/displays.hpp"
#include "sv-capture/dxgi_duplication.hpp"
#include "sv-capture/platform_error.hpp"
#include "sv-platform/expected.hpp"

namespace sv::capture {

enum class BackendPreference : std::uint8_t {
    WgcThenDxgi = 0,  // Windows.Graphics.Capture, then Desktop Duplication if it fails
    WgcOnly = 1,
    DxgiOnly = 2,
};
// The byte as the application passes it; values other than 1 and 2 behave as 0.
BackendPreference backend_preference_from(std::uint8_t value) noexcept;

// The session's MinUpdateInterval for a frame rate above 0: 10,000,000 / fps hundred-nanosecond
// units, rounded down (60 fps gives 166,666).
std::int64_t wgc_min_update_interval(std::uint32_t fps) noexcept;

// A running Windows.Graphics.Capture: what the manager changes in place and how it is closed.
class WgcCaptureHandle {
public:
    virtual ~WgcCaptureHandle() = default;
    // IsCursorCaptureEnabled and MinUpdateInterval (100-nanosecond units) of the session;
    // failures are the caller's to ignore.
    virtual void set_cursor_capture_enabled(bool enabled) = 0;
    virtual void set_min_update_interval(std::int64_t hundred_ns) = 0;
    // Unregisters the handlers, closes session and pool and lets go of pool, session and item.
    virtual void close() = 0;
};

// Where a back end writes a line for the host's log; called on any thread.
using CaptureLog = std::function<void(const std::string&)>;

// What keeps a started back end alive.
using BackendHandle = std::variant<std::shared_ptr<WgcCaptureHandle>, StopFlag>;

// The back ends and the display list as the manager reaches them.
struct CaptureBackends {
    // The list a start looks its display up in, made for it (on the PC an enumeration, on the
    // capture's start thread).
    std::function<std::vector<WindowsDisplay>()> list_displays;
    // Told when no back end starts on the listed monitor (a monitor that went, or came back
    // under a new handle), so that the next start finds the displays as they are; may be
    // empty.
    std::function<void()> forget_displays;
    // GraphicsCaptureSession.IsSupported; false also when the query fails.
    std::function<bool()> wgc_supported;
    std::function<sv::expected<std::shared_ptr<WgcCaptureHandle>, PlatformError>(
        const std::shared_ptr<const GpuDevice>&, sv::platform::MonitorHandle, const std::shared_ptr<CaptureSettings>&,
        const std::shared_ptr<ActiveCapture>&)>
        start_wgc;
    std::function<sv::expected<StopFlag, PlatformError>(
        const std::shared_ptr<const GpuDevice>&, sv::platform::MonitorHandle, const std::shared_ptr<ActiveCapture>&)>
        start_dxgi;
};

inline constexpr const char* BACKEND_NAME_NONE = "none";
inline constexpr const char* BACKEND_NAME_WGC = "Windows.Graphics.Capture";
inline constexpr const char* BACKEND_NAME_DXGI = "DXGI Desktop Duplication";

class CaptureManager {
public:
    CaptureManager(std::shared_ptr<const GpuDevice> device, BackendPreference preference,
                   std::shared_ptr<FrameSlot> frame_slot, std::shared_ptr<CaptureEventSlot> capture_event_slot,
                   HostClockNs clock, CaptureBackends backends);
    // Closes the back end of a present capture on this thread.
    ~CaptureManager();
    CaptureManager(const CaptureManager&) = delete;
    CaptureManager& operator=(const CaptureManager&) = delete;

    // The settings are stored first, also when the start then fails.
    StartResult start_capture(const CaptureRequest& request);
    // Nothing is delivered for the stopped capture once this returns; its back end is closed
    // on "sv-capture-close" (or here when no thread can be started).
    void stop_capture();

    // "none", then the back end of the last successful start; stops and failures keep it.
    std::string capture_backend_name() const;
    const std::shared_ptr<CaptureSettings>& settings() const noexcept { return settings_; }
    // The running capture (also one that ended by itself), or null.
    std::shared_ptr<ActiveCapture> current_capture() const;
    std::optional<std::uint32_t> current_display_id() const;
    // The monitors as its back ends see them.
    std::vector<WindowsDisplay> list_displays() const { return backends_.list_displays(); }

private:
    struct Current {
        std::shared_ptr<ActiveCapture> capture;
        BackendHandle handle;
    };

    std::shared_ptr<const GpuDevice> device_;
    std::shared_ptr<CaptureSettings> settings_;
    std::shared_ptr<FrameSlot> frame_slot_;
    std::shared_ptr<CaptureEventSlot> capture_event_slot_;
    HostClockNs clock_;
    mutable std::mutex backend_name_mutex_;
    std::string capture_backend_name_ = BACKEND_NAME_NONE;
    std::optional<Current> current_;
    std::uint32_t display_id_ = 0;
    BackendPreference preference_;
    CaptureBackends backends_;
};

// The back ends of the PC: the displays listed afresh through the display cache (which is
// filled here first for its other readers), Graphics
// Capture and Desktop Duplication, which write what they tell the user's log through `log`
// (none: nowhere). The set is meant to be made once per process, at start-up: what Graphics
// Capture tells once per process, it tells once per set.
CaptureBackends windows_capture_backends(CaptureLog log = {});

std::unique_ptr<CaptureManager> capture_manager_new(std::shared_ptr<const GpuDevice> device,
                                                    BackendPreference preference, std::shared_ptr<FrameSlot> frame_slot,
                                                    std::shared_ptr<CaptureEventSlot> capture_event_slot,
                                                    HostClockNs clock);
// The same with the PC's back ends writing to `log`.
std::unique_ptr<CaptureManager> capture_manager_new(std::shared_ptr<const GpuDevice> device,
                                                    BackendPreference preference, std::shared_ptr<FrameSlot> frame_slot,
                                                    std::shared_ptr<CaptureEventSlot> capture_event_slot,
                                                    HostClockNs clock, CaptureLog log);
// The same with the back ends handed in.
std::unique_ptr<CaptureManager> capture_manager_new(std::shared_ptr<const GpuDevice> device,
                                                    BackendPreference preference, std::shared_ptr<FrameSlot> frame_slot,
                                                    std::shared_ptr<CaptureEventSlot> capture_event_slot,
                                                    HostClockNs clock, CaptureBackends backends);

}  // namespace sv::capture
