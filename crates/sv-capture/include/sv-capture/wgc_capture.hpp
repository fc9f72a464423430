// The preferred capture back end: Windows.Graphics.Capture of one monitor. The system raises
// FrameArrived on threads of its own (several may overlap); each frame's texture goes to the
// capture's pool and pacer. The item's Closed event (the monitor went away) ends the capture
// with "the display was disconnected".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "sv-capture/active_capture.hpp"
#include "sv-capture/capture_manager.hpp"
#include "sv-capture/platform_error.hpp"
#include "sv-platform/expected.hpp"
#include "sv-platform/graphics_capture.hpp"

namespace sv::capture {

inline constexpr std::int32_t WGC_POOL_BUFFERS = 2;

// The state of the frame handler: the content size the pool was last asked to be made for
// (also when that Recreate failed, so that a size the system refuses is not asked for again
// with every frame).
struct WgcFrameHandlerState {
    std::mutex mutex;
    sv::platform::WgcSize last_content_size;
    std::shared_ptr<const GpuDevice> device;
    std::shared_ptr<ActiveCapture> capture;
};

// One frame out of the pool into the capture's pool and pacer.
sv::platform::HResult on_frame_arrived(WgcFrameHandlerState& state, sv::platform::WgcFramePool* sender);

// Sends "the display was disconnected" once, and only while the capture runs.
sv::platform::HResult on_capture_item_closed(std::atomic<bool>& closed_once, ActiveCapture& capture);

class WgcCapture final : public WgcCaptureHandle {
public:
    WgcCapture(sv::platform::WgcFramePool* pool, sv::platform::WgcSession* session, sv::platform::WgcItem* item,
               sv::platform::WgcEventToken frame_token, sv::platform::WgcEventToken closed_token) noexcept
        : pool_(pool), session_(session), item_(item), frame_token_(frame_token), closed_token_(closed_token) {}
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
};

// Unregisters both handlers, closes the session and the pool; failures are ignored.
void close_wgc_capture(WgcCapture& capture);

// Starts the capture of the monitor for `capture`. A failure leaves no handler registered.
sv::expected<std::shared_ptr<WgcCapture>, PlatformError> start_wgc_capture(
    std::shared_ptr<const GpuDevice> device, sv::platform::MonitorHandle monitor,
    const std::shared_ptr<CaptureSettings>& settings, std::shared_ptr<ActiveCapture> capture);

// IsSupported, false also when the query fails.
bool wgc_capture_supported();

}  // namespace sv::capture
