/*
 * Keeps at most one display capture running and chooses which of two back ends feeds it. A start
 * publishes the requested settings, then either adjusts the running capture in place or stops it,
 * looks the display up and tries the back ends in order of preference. Settings, frame slot and
 * event slot are shared with each capture, so they outlast a change of display. Only the back
 * end's name has a lock; the current capture and its display id have none, so calls that touch
 * them must not overlap.
 */
#include "sv-capture/capture_manager.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "sv-platform/thread_name.hpp"

namespace sv::capture {
namespace {

// The two kinds of handle end differently: a WGC handle is closed and released here, while a stop
// flag is only raised, so the loop that polls it may still be running on return. Null pointers of
// both kinds are skipped.
void close_backend(BackendHandle& handle) {
    if (auto* wgc = std::get_if<std::shared_ptr<WgcCaptureHandle>>(&handle)) {
        if (*wgc) (*wgc)->close();
        wgc->reset();
    } else if (auto* stop = std::get_if<StopFlag>(&handle)) {
        if (*stop) (*stop)->store(true, std::memory_order_release);
    }
}

// Puts the separator only between texts, so a single failure reads without one and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) out += "; ";
        out += t;
    }
    return out;
}

}  // namespace

// The interval counts units of 100 ns, ten million to the second, and the division rounds down: 60
// frames a second gives 166666. Zero frames a second gives 0 instead of dividing by zero.
std::int64_t wgc_min_update_interval(std::uint32_t fps) noexcept {
    return fps == 0 ? 0 : 10'000'000 / static_cast<std::int64_t>(fps);
}

// Every value other than 1 and 2, 0 included, means trying both back ends, so an unknown setting
// still allows a capture.
BackendPreference backend_preference_from(std::uint8_t value) noexcept {
    switch (value) {
        case 1:
            return BackendPreference::WgcOnly;
        case 2:
            return BackendPreference::DxgiOnly;
        default:
            return BackendPreference::WgcThenDxgi;
    }
}

CaptureManager::CaptureManager(std::shared_ptr<const GpuDevice> device, BackendPreference preference,
                               std::shared_ptr<FrameSlot> frame_slot,
                               std::shared_ptr<CaptureEventSlot> capture_event_slot, HostClockNs clock,
                               CaptureBackends backends)
    : device_(std::move(device)),
      settings_(std::make_shared<CaptureSettings>()),
      frame_slot_(std::move(frame_slot)),
      capture_event_slot_(std::move(capture_event_slot)),
      clock_(std::move(clock)),
      preference_(preference),
      backends_(std::move(backends)) {}

// Closes on the destroying thread, where stop_capture hands the same work to a thread of its own.
CaptureManager::~CaptureManager() {
    if (!current_) return;
    current_->capture->running.store(false, std::memory_order_release);
    close_backend(current_->handle);
}

// An empty result means success. Once the running capture has been stopped, a failure leaves the
// manager with none: the old one is not brought back.
StartResult CaptureManager::start_capture(const CaptureRequest& request) {
    // The exchange comes first, so a running capture sees the new values through the shared
    // settings, and the old ones remain here to tell what changed.
    const CaptureSettingsValues old =
        settings_->exchange({request.width, request.height, request.fps, request.show_cursor});

    // The running flag is checked too, because a capture that has ended leaves current_ set;
    // asking for the same display again must then start afresh.
    if (current_ && display_id_ == request.display_id && current_->capture->running.load(std::memory_order_acquire)) {
        if (request.width != old.width || request.height != old.height) {
            current_->capture->resend_latest.store(true, std::memory_order_release);
        }
        // Only a WGC session has calls to adjust it while it runs; a stop flag offers nothing to
        // call.
        if (auto* wgc = std::get_if<std::shared_ptr<WgcCaptureHandle>>(&current_->handle); wgc && *wgc) {
            if (request.show_cursor != old.show_cursor) (*wgc)->set_cursor_capture_enabled(request.show_cursor);
            // A request with fps 0 leaves the session's interval as it was; passed on, it would
            // set an interval of 0.
            if (request.fps != 0 && request.fps != old.fps)
                (*wgc)->set_min_update_interval(wgc_min_update_interval(request.fps));
        }
        return {};
    }

    // Stopping comes before the lookup, so an unknown display id also ends the capture that was
    // running.
    stop_capture();
    const std::vector<WindowsDisplay> displays = backends_.list_displays();
    const auto display = std::find_if(displays.begin(), displays.end(),
                                      [&](const WindowsDisplay& d) { return d.id == request.display_id; });
    // An id the list does not hold says nothing of the displays (the server asks only for
    // ids it has just read), so the list is kept.
    if (display == displays.end()) return capture_failure("no display " + std::to_string(request.display_id));

    std::shared_ptr<ActiveCapture> capture =
        active_capture_new(device_, settings_, frame_slot_, capture_event_slot_, clock_);
    // A capture without its pacer thread still delivers frames as they arrive; only held
    // frames and re-deliveries wait for the next arrival.
    (void)spawn_frame_pacer(capture);

    std::vector<std::string> errors;
    std::optional<BackendHandle> handle;
    // Each back end that was tried and failed leaves one text in errors, so the final failure can
    // name both.
    if (preference_ != BackendPreference::DxgiOnly) {
        if (!backends_.wgc_supported()) {
            errors.emplace_back("Windows.Graphics.Capture not supported");
        } else if (auto started = backends_.start_wgc(device_, display->monitor, settings_, capture)) {
            handle = BackendHandle(std::move(*started));
            std::lock_guard lock(backend_name_mutex_);
            capture_backend_name_ = BACKEND_NAME_WGC;
        } else {
            errors.push_back("Windows.Graphics.Capture: " + platform_error_text(started.error()));
        }
    }
    // Reached without a handle either because WGC failed or because the preference skipped it.
    if (!handle && preference_ != BackendPreference::WgcOnly) {
        if (auto started = backends_.start_dxgi(device_, display->monitor, capture)) {
            handle = BackendHandle(std::move(*started));
            std::lock_guard lock(backend_name_mutex_);
            capture_backend_name_ = BACKEND_NAME_DXGI;
        } else {
            errors.push_back("DXGI Desktop Duplication: " + platform_error_text(started.error()));
        }
    }
    if (!handle) {
        // The pacer thread sees the capture gone, or no longer running, at its next pass.
        capture->running.store(false, std::memory_order_release);
        // A monitor that went and came back has a new handle: the next start lists afresh.
        if (backends_.forget_displays) backends_.forget_displays();
        return capture_failure(joined(errors));
    }
    current_ = Current{std::move(capture), std::move(*handle)};
    display_id_ = request.display_id;
    return {};
}

// Empties current_ before anything is closed, so the manager already reports no capture while the
// back end may still be shutting down.
void CaptureManager::stop_capture() {
    if (!current_) return;
    Current stopped = std::move(*current_);
    current_.reset();
    // Cleared before the handle is closed, so whoever checks the flag during the close already
    // finds the capture ended.
    stopped.capture->running.store(false, std::memory_order_release);
    // Shared so that the handle survives a thread that cannot be started; whichever side
    // closes it also lets go of the back end's objects there.
    auto handle = std::make_shared<BackendHandle>(std::move(stopped.handle));
    stopped.capture.reset();
    try {
        std::thread([handle] {
            sv::platform::set_current_thread_name("sv-capture-close");
            close_backend(*handle);
        }).detach();
    } catch (const std::system_error&) {
        close_backend(*handle);
    }
}

// Returns a copy made under the lock. Stopping does not clear the name, so it stays that of the
// last back end started.
std::string CaptureManager::capture_backend_name() const {
    std::lock_guard lock(backend_name_mutex_);
    return capture_backend_name_;
}

// Null without a capture, but one that has ended by itself is still returned until the next start
// or stop.
std::shared_ptr<ActiveCapture> CaptureManager::current_capture() const {
    return current_ ? current_->capture : nullptr;
}

// display_id_ keeps its old value after a stop, so current_ decides whether it means anything.
std::optional<std::uint32_t> CaptureManager::current_display_id() const {
    if (!current_) return std::nullopt;
    return display_id_;
}

// Takes the back ends from the caller; the other two overloads fill in the Windows ones and end up
// here.
std::unique_ptr<CaptureManager> capture_manager_new(std::shared_ptr<const GpuDevice> device,
                                                    BackendPreference preference, std::shared_ptr<FrameSlot> frame_slot,
                                                    std::shared_ptr<CaptureEventSlot> capture_event_slot,
                                                    HostClockNs clock, CaptureBackends backends) {
    return std::make_unique<CaptureManager>(std::move(device), preference, std::move(frame_slot),
                                            std::move(capture_event_slot), std::move(clock), std::move(backends));
}

std::unique_ptr<CaptureManager> capture_manager_new(std::shared_ptr<const GpuDevice> device,
                                                    BackendPreference preference, std::shared_ptr<FrameSlot> frame_slot,
                                                    std::shared_ptr<CaptureEventSlot> capture_event_slot,
                                                    HostClockNs clock) {
    return capture_manager_new(std::move(device), preference, std::move(frame_slot), std::move(capture_event_slot),
                               std::move(clock), windows_capture_backends());
}

std::unique_ptr<CaptureManager> capture_manager_new(std::shared_ptr<const GpuDevice> device,
                                                    BackendPreference preference, std::shared_ptr<FrameSlot> frame_slot,
                                                    std::shared_ptr<CaptureEventSlot> capture_event_slot,
                                                    HostClockNs clock, CaptureLog log) {
    return capture_manager_new(std::move(device), preference, std::move(frame_slot), std::move(capture_event_slot),
                               std::move(clock), windows_capture_backends(std::move(log)));
}

}  // namespace sv::capture
