// The preferred capture back end: Windows.Graphics.Capture of one monitor. The system raises
// FrameArrived on threads of its own (several may overlap); each frame's texture goes to the
// capture's pool and pacer. The item's Closed event (the monitor went away) ends the capture
// with "the display was disconnected".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sv-capture/active_capture.hpp"
#include "sv-capture/capture_manager.hpp"
#include "sv-capture/platform_error.hpp"
#include "sv-platform/expected.hpp"
#include "sv-platform/graphics_capture.hpp"

namespace sv::capture {

inline constexpr std::int32_t WGC_POOL_BUFFERS = 2;

class WgcNotes;

// How long after the system refused to make the pool's buffers for a content size the frame
// handler asks again for that same size.
inline constexpr std::uint64_t WGC_RECREATE_RETRY_NS = 1'000'000'000;

// The state of the frame handler. The pool's buffers are made for `pool_size`; while a frame's
// content differs from it, the pool is recreated for the content, and a size the system refused
// (memory, a busy GPU, or never, as for 0 x 0) is asked for again at most once a
// WGC_RECREATE_RETRY_NS, the frames meanwhile going on in the buffers there are.
struct WgcFrameHandlerState {
    std::mutex mutex;
    sv::platform::WgcSize pool_size;
    std::optional<sv::platform::WgcSize> refused_size;  // the size of the last refused Recreate
    std::uint64_t refused_at_ns = 0;                    // its host time
    bool refusal_told = false;                          // the first refusal went to the log
    std::shared_ptr<const GpuDevice> device;
    std::shared_ptr<ActiveCapture> capture;
    std::shared_ptr<WgcNotes> notes;  // may be empty
};

// What the back end tells the log, and what it does and tells only once for all its captures:
// the borderless access request (made before the first session, its outcome logged when the
// system answers) and the news that the system cannot set a minimum update interval.
class WgcNotes {
public:
    explicit WgcNotes(CaptureLog log) : log_(std::move(log)) {}
    void log(const std::string& line) const {
        if (log_) log_(line);
    }
    // True for the first caller only.
    bool first_access_request() noexcept { return !access_requested_.exchange(true, std::memory_order_acq_rel); }
    // Logs the first failure to set the update interval; later ones are not told again.
    void update_interval_failed(sv::platform::HResult code);

private:
    CaptureLog log_;
    std::atomic<bool> access_requested_{false};
    std::atomic<bool> interval_failure_told_{false};
};

// The session's settings as a start sets them, in this order: IsCursorCaptureEnabled to
// `show_cursor`, IsBorderRequired to false and, when `fps` is not 0, MinUpdateInterval to
// 10,000,000 / fps hundred-nanosecond units. Each answer is kept; none stops the start.
struct WgcSessionSettings {
    bool cursor = false;
    sv::platform::HResult cursor_result = sv::platform::HR_OK;
    sv::platform::HResult border_result = sv::platform::HR_OK;
    std::int64_t update_interval = 0;  // 0: not set, the system's own interval stays
    sv::platform::HResult update_interval_result = sv::platform::HR_OK;
};
WgcSessionSettings apply_wgc_session_settings(sv::platform::WgcSession* session, const CaptureSettingsValues& values);
// "Windows.Graphics.Capture session: cursor capture on (0x00000000), border required off
// (0x00000000), minimum update interval 16.6666 ms (0x00000000)"; "not set" for fps 0.
std::string wgc_session_settings_line(const WgcSessionSettings& settings);
// The line of the borderless access request's outcome.
std::string wgc_access_outcome_line(const sv::platform::WgcAccessOutcome& outcome);

// One frame out of the pool into the capture's pool and pacer. The frame is closed and let go
// of on every way out, an exception's too, so that the pool's two buffers never stay taken.
sv::platform::HResult on_frame_arrived(WgcFrameHandlerState& state, sv::platform::WgcFramePool* sender);

// Sends "the display was disconnected" once, and only while the capture runs.
sv::platform::HResult on_capture_item_closed(std::atomic<bool>& closed_once, ActiveCapture& capture);

// The handlers that a start registers. An exception that reaches one of them (the pool
// texture, the pooled frame, a text or the application's frame callback allocates) ends the
// capture once, as a lost capture that the server starts again, with the text
// "Windows.Graphics.Capture frame handler failed: {}" (or "closed handler"), and the system is
// answered with a failure: E_OUTOFMEMORY for std::bad_alloc, E_FAIL for any other.
std::shared_ptr<sv::platform::WgcFrameArrivedHandler> wgc_frame_handler(std::shared_ptr<WgcFrameHandlerState> state);
std::shared_ptr<sv::platform::WgcClosedHandler> wgc_closed_handler(std::shared_ptr<ActiveCapture> capture);

class WgcCapture final : public WgcCaptureHandle {
public:
    WgcCapture(sv::platform::WgcFramePool* pool, sv::platform::WgcSession* session, sv::platform::WgcItem* item,
               sv::platform::WgcEventToken frame_token, sv::platform::WgcEventToken closed_token,
               std::shared_ptr<WgcNotes> notes) noexcept
        : pool_(pool),
          session_(session),
          item_(item),
          frame_token_(frame_token),
          closed_token_(closed_token),
          notes_(std::move(notes)) {}
    // Lets go of pool, session and item, in that order.
    ~WgcCapture() override;
    WgcCapture(const WgcCapture&) = delete;
    WgcCapture& operator=(const WgcCapture&) = delete;

    void set_cursor_capture_enabled(bool enabled) override;
    void set_min_update_interval(std::int64_t hundred_ns) override;
    void close() override;

    sv::platform::WgcFramePool* pool() const noexcept { return pool_; }
    sv::platform::WgcSession* session() const noexcept { return session_; }
    sv::platform::WgcItem* item() const noexcept { return item_; }
    sv::platform::WgcEventToken frame_token() const noexcept { return frame_token_; }
    sv::platform::WgcEventToken closed_token() const noexcept { return closed_token_; }

private:
    void release() noexcept;

    sv::platform::WgcFramePool* pool_;
    sv::platform::WgcSession* session_;
    sv::platform::WgcItem* item_;
    sv::platform::WgcEventToken frame_token_;
    sv::platform::WgcEventToken closed_token_;
    std::shared_ptr<WgcNotes> notes_;
};

// Unregisters both handlers, closes the session and the pool; failures are ignored.
void close_wgc_capture(WgcCapture& capture);

// Starts the capture of the monitor for `capture`. A failure leaves no handler registered.
// The first start of `notes` requests borderless access without waiting for the answer; each
// start that reaches the settings logs which of them took effect.
sv::expected<std::shared_ptr<WgcCapture>, PlatformError> start_wgc_capture(
    std::shared_ptr<const GpuDevice> device, sv::platform::MonitorHandle monitor,
    const std::shared_ptr<CaptureSettings>& settings, std::shared_ptr<ActiveCapture> capture,
    const std::shared_ptr<WgcNotes>& notes);

// IsSupported, false also when the query fails.
bool wgc_capture_supported();

}  // namespace sv::capture
