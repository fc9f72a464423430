/*
 * Captures one monitor through Windows.Graphics.Capture and passes its frames on as D3D11
 * textures. start_wgc_capture builds item, pool and session, registers two handlers and starts the
 * session; from then on the system's calls drive the work. A frame goes through on_frame_arrived
 * to on_captured_frame, while a closed item or an escaping exception leads to end_capture. The
 * registered handlers share ownership of the capture, so they have to be removed again for it to
 * be let go. windows_capture_backends bundles these entry points with the DXGI ones for the
 * caller.
 */
#include "sv-capture/wgc_capture.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "sv-capture/displays.hpp"
#include "sv-capture/dxgi_duplication.hpp"
#include "sv-capture/gpu_convert.hpp"
#include "sv-platform/gpu.hpp"

namespace sv::capture {
namespace {

namespace platform = sv::platform;
using platform::HResult;

// What an exception that reached a handler leaves behind: the capture ends as a lost one, so
// that the server starts it again, and the system hears a failure. Called inside the catch.
HResult handler_failed(ActiveCapture& capture, const char* handler) noexcept {
    const HResult code = platform::hresult_of_current_exception();
    std::string reason;
    try {
        std::string what;
        // Throws the exception in flight once more to sort it by type. This works just because the
        // caller is inside a catch block; with no exception in flight a bare throw ends the
        // process.
        try {
            throw;
        } catch (const std::bad_alloc&) {
            what = "out of memory";
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "an unknown exception";
        }
        reason = std::string("Windows.Graphics.Capture ") + handler + " handler failed: " + what;
    } catch (...) {
        // Short enough for the string's own storage: no allocation is needed for it.
        reason = "out of memory";
    }
    try {
        end_capture(capture, std::move(reason));
    } catch (...) {
        // The capture-event callback itself failed; `running` is cleared already, so nothing
        // more is delivered.
    }
    return code;
}

// Bridges the system's frame event to on_frame_arrived. Invoke is noexcept, so an exception let
// through would end the process; each one is turned into an ended capture and a failure code
// instead.
class FrameHandler final : public platform::WgcFrameArrivedHandler {
public:
    explicit FrameHandler(std::shared_ptr<WgcFrameHandlerState> state) : state_(std::move(state)) {}
    HResult invoke(platform::WgcFramePool* sender) noexcept override {
        try {
            return on_frame_arrived(*state_, sender);
        } catch (...) {
            return handler_failed(*state_->capture, "frame");
        }
    }

private:
    std::shared_ptr<WgcFrameHandlerState> state_;
};

// Does the same for the item's closed event. The flag lives in the handler, so repeated events of
// one registration end the capture once.
class ClosedHandler final : public platform::WgcClosedHandler {
public:
    explicit ClosedHandler(std::shared_ptr<ActiveCapture> capture) : capture_(std::move(capture)) {}
    HResult invoke() noexcept override {
        try {
            return on_capture_item_closed(closed_once_, *capture_);
        } catch (...) {
            return handler_failed(*capture_, "closed");
        }
    }

private:
    std::atomic<bool> closed_once_{false};
    std::shared_ptr<ActiveCapture> capture_;
};

// A frame taken out of the pool: closed and let go of, whatever its close answers.
void finish_frame(platform::WgcFrame* frame) noexcept {
    if (frame == nullptr) return;
    (void)platform::wgc_close(frame);
    platform::wgc_release(frame);
}
// Held so that every way out of the handler, an exception's too, gives it back.
using HeldFrame = PortRef<platform::WgcFrame, &finish_frame>;

std::string size_text(platform::WgcSize size) {
    return std::to_string(size.width) + " x " + std::to_string(size.height);
}

// Makes the pool's buffers fit the frame's content when they do not, unless the system
// refused that very size less than a retry interval ago. Under the state's lock.
void fit_pool_to_content(WgcFrameHandlerState& state, platform::WgcFramePool* pool, platform::WgcSize content) {
    if (content == state.pool_size) {
        state.refused_size.reset();
        return;
    }
    // With no clock the time stays 0, so a refused size is not asked for again until a different
    // content size has come between.
    const std::uint64_t now = state.capture->clock ? state.capture->clock() : 0;
    // An empty refused_size equals no content size, so the first attempt goes through. The test
    // that now is not before refused_at_ns keeps the unsigned difference from wrapping if the
    // clock steps back.
    if (state.refused_size == content && now >= state.refused_at_ns &&
        now - state.refused_at_ns < WGC_RECREATE_RETRY_NS) {
        return;
    }
    const HResult hr = platform::wgc_pool_recreate(pool, state.device->winrt_device,
                                                   platform::WGC_PIXEL_FORMAT_B8G8R8A8, WGC_POOL_BUFFERS, content);
    if (!platform::hresult_failed(hr)) {
        // Updated on success alone, so pool_size keeps telling the size the buffers really have.
        state.pool_size = content;
        state.refused_size.reset();
        return;
    }
    state.refused_size = content;
    state.refused_at_ns = now;
    // Told once per handler state, though the attempts go on; otherwise a lasting refusal would
    // fill the log.
    if (!state.refusal_told && state.notes) {
        state.refusal_told = true;
        state.notes->log("Windows.Graphics.Capture could not make its buffers " + size_text(content) + " (" +
                         platform_error_text(PlatformError::from_code(hr)) + "): the picture stays cut to " +
                         size_text(state.pool_size) + " and the buffers are asked for again once a second");
    }
}

sv::unexpected<PlatformError> failure(HResult hr) { return sv::unexpected(PlatformError::from_code(hr)); }

// Two characters of prefix, eight hex digits and the terminator make 11 bytes, which fit the 16.
// The cast prints a negative code as its bit pattern, such as 0x80070005.
std::string code_text(HResult hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

std::string error_text(HResult hr) { return platform_error_text(PlatformError::from_code(hr)); }

const char* access_status_text(platform::WgcAccessStatus access) {
    switch (access) {
        case platform::WgcAccessStatus::DeniedBySystem:
            return "denied by the system";
        case platform::WgcAccessStatus::NotDeclaredByApp:
            return "not declared by the app";
        case platform::WgcAccessStatus::DeniedByUser:
            return "denied by the user";
        case platform::WgcAccessStatus::UserPromptRequired:
            return "user prompt required";
        case platform::WgcAccessStatus::Allowed:
            return "allowed";
    }
    // Reached for a value outside the enumeration, which the system could hand back.
    return "unknown";
}

// GraphicsCaptureAccess.RequestAccessAsync(Borderless): the start goes on at once, and the
// answer reaches the log whenever the system gives it.
void request_borderless_access(const std::shared_ptr<WgcNotes>& notes) {
    // The callback holds its own share of the notes, because the answer can come after this
    // function and its caller have returned.
    const HResult hr = platform::wgc_request_borderless_access(
        [notes](const platform::WgcAccessOutcome& outcome) { notes->log(wgc_access_outcome_line(outcome)); });
    if (platform::hresult_failed(hr)) {
        notes->log("Windows.Graphics.Capture borderless access not requested: " + error_text(hr));
    }
}

}  // namespace

void WgcNotes::update_interval_failed(HResult code) {
    // The exchange hands back the old value, so of several callers, even on different threads,
    // just the first writes the line.
    if (interval_failure_told_.exchange(true, std::memory_order_acq_rel)) return;
    log("Windows.Graphics.Capture cannot set a minimum update interval here (" + error_text(code) +
        "): the frame pacer alone limits the frame rate");
}

// Applies what it can and records the result of each call instead of failing: a refused setting
// does not stop the capture. An fps of 0 asks for no interval, which also avoids deriving one from
// zero.
WgcSessionSettings apply_wgc_session_settings(platform::WgcSession* session, const CaptureSettingsValues& values) {
    WgcSessionSettings applied;
    applied.cursor = values.show_cursor;
    applied.cursor_result = platform::wgc_session_set_cursor_capture_enabled(session, values.show_cursor);
    applied.border_result = platform::wgc_session_set_border_required(session, false);
    if (values.fps != 0) {
        applied.update_interval = wgc_min_update_interval(values.fps);
        applied.update_interval_result =
            platform::wgc_session_set_min_update_interval(session, applied.update_interval);
    }
    return applied;
}

std::string wgc_session_settings_line(const WgcSessionSettings& settings) {
    std::string line = "Windows.Graphics.Capture session: cursor capture ";
    line += settings.cursor ? "on (" : "off (";
    line += code_text(settings.cursor_result) + "), border required off (" + code_text(settings.border_result) +
            "), minimum update interval ";
    if (settings.update_interval == 0) return line + "not set";
    char interval[48];
    // The interval is in units of 100 ns, 10,000 to the millisecond: 166,666 prints as 16.6666 ms.
    // The padding to four digits keeps 10,005 from reading as 1.5 instead of 1.0005.
    std::snprintf(interval, sizeof interval, "%lld.%04lld ms (",
                  static_cast<long long>(settings.update_interval / 10'000),
                  static_cast<long long>(settings.update_interval % 10'000));
    return line + interval + code_text(settings.update_interval_result) + ")";
}

std::string wgc_access_outcome_line(const platform::WgcAccessOutcome& outcome) {
    std::string line = "Windows.Graphics.Capture borderless access: ";
    switch (outcome.status) {
        case platform::WgcAsyncStatus::Completed:
            // The request can complete and still carry a failing code; the access value is then
            // not read.
            if (platform::hresult_failed(outcome.code)) return line + "no answer (" + error_text(outcome.code) + ")";
            return line + access_status_text(outcome.access);
        case platform::WgcAsyncStatus::Canceled:
            return line + "canceled";
        case platform::WgcAsyncStatus::Error:
            return line + "failed (" + error_text(outcome.code) + ")";
        case platform::WgcAsyncStatus::Started:
            break;
    }
    // Reached for Started, or for a status outside the enumeration.
    return line + "unfinished";
}

// Takes one frame from the pool and passes its texture on. A missing sender or an empty pool is no
// error. A failing call returns its code to the system without ending the capture; an exception,
// by contrast, is left to the handler that called.
HResult on_frame_arrived(WgcFrameHandlerState& state, platform::WgcFramePool* sender) {
    if (sender == nullptr) return platform::HR_OK;
    // Declared before the texture, so it is destroyed after it: the texture reference goes first,
    // then the frame is closed, on each way out.
    HeldFrame frame;
    if (const HResult hr = platform::wgc_pool_try_get_next_frame(sender, frame.put()); platform::hresult_failed(hr)) {
        return hr;
    }
    if (!frame) return platform::HR_OK;
    std::int64_t time = 0;
    platform::WgcSize content;
    if (const HResult hr = platform::wgc_frame_info(frame.get(), &time, &content); platform::hresult_failed(hr)) {
        return hr;
    }
    {
        // Guards the pool size and the record of refusals. The lock is let go before the frame is
        // delivered, so the receiver does not run under it.
        std::lock_guard lock(state.mutex);
        fit_pool_to_content(state, sender, content);
    }
    GpuRef<platform::D3d11Texture> texture;
    if (const HResult hr = platform::wgc_frame_texture(frame.get(), texture.put()); platform::hresult_failed(hr)) {
        return hr;
    }
    if (texture) {
        // A frame whose buffer is not of its content's size (the one that reveals a new size,
        // or every frame while the system refuses the new buffers) has its box cut to the
        // texture, and that is the picture's size.
        const platform::Texture2dDesc desc = platform::gpu_texture_desc(texture.get());
        // Anything below 2, negative sizes included, becomes 1, so the cast to unsigned cannot
        // yield a huge width. The texture then sets the upper limit: content 2560 wide in a
        // texture of 1920 gives 1920.
        const std::uint32_t w =
            std::min<std::uint32_t>(content.width >= 2 ? static_cast<std::uint32_t>(content.width) : 1, desc.width);
        const std::uint32_t h =
            std::min<std::uint32_t>(content.height >= 2 ? static_cast<std::uint32_t>(content.height) : 1, desc.height);
        const platform::GpuBox box{0, 0, 0, w, h, 1};
        // Runs while the frame is still held; the frame is closed when this function returns.
        on_captured_frame(*state.capture, texture.get(), &box, w, h, TIMESTAMP_SYSTEM_RELATIVE, time);
    }
    return platform::HR_OK;
}

// The first call ends the capture; later ones answer success without doing anything, so a second
// event cannot report the loss again.
HResult on_capture_item_closed(std::atomic<bool>& closed_once, ActiveCapture& capture) {
    if (closed_once.exchange(true, std::memory_order_acq_rel)) return platform::HR_OK;
    end_capture(capture, "the display was disconnected");
    return platform::HR_OK;
}

std::shared_ptr<platform::WgcFrameArrivedHandler> wgc_frame_handler(std::shared_ptr<WgcFrameHandlerState> state) {
    return std::make_shared<FrameHandler>(std::move(state));
}

std::shared_ptr<platform::WgcClosedHandler> wgc_closed_handler(std::shared_ptr<ActiveCapture> capture) {
    return std::make_shared<ClosedHandler>(std::move(capture));
}

// Drops the references alone. Taking the handlers back and closing session and pool is the work of
// close().
WgcCapture::~WgcCapture() { release(); }

void WgcCapture::set_cursor_capture_enabled(bool enabled) {
    (void)platform::wgc_session_set_cursor_capture_enabled(session_, enabled);
}

// Takes units of 100 ns. A refusal is not returned to the caller but goes to the log, once for all
// captures that share these notes.
void WgcCapture::set_min_update_interval(std::int64_t hundred_ns) {
    const HResult hr = platform::wgc_session_set_min_update_interval(session_, hundred_ns);
    if (platform::hresult_failed(hr) && notes_) notes_->update_interval_failed(hr);
}

// The order matters: closing needs the pointers and tokens that release() gives up.
void WgcCapture::close() {
    close_wgc_capture(*this);
    release();
}

void WgcCapture::release() noexcept {
    // Each member is null before its reference is released, so a later release(), such as the
    // destructor's after close(), does not give the same reference back twice.
    platform::wgc_release(std::exchange(pool_, nullptr));
    platform::wgc_release(std::exchange(session_, nullptr));
    platform::wgc_release(std::exchange(item_, nullptr));
}

// The handlers come off first, so that closing starts with no frame or closed event still
// registered. Then the session is closed, and after it the pool that it fills. The results are
// ignored so that a failing step does not keep the later ones from running.
void close_wgc_capture(WgcCapture& capture) {
    if (capture.pool() != nullptr) (void)platform::wgc_pool_remove_frame_arrived(capture.pool(), capture.frame_token());
    if (capture.item() != nullptr) (void)platform::wgc_item_remove_closed(capture.item(), capture.closed_token());
    if (capture.session() != nullptr) (void)platform::wgc_close(capture.session());
    if (capture.pool() != nullptr) (void)platform::wgc_close(capture.pool());
}

// Each early return gives back what was made up to that point, in reverse order. On success the
// three raw references pass to the WgcCapture, which releases them later.
sv::expected<std::shared_ptr<WgcCapture>, PlatformError> start_wgc_capture(
    std::shared_ptr<const GpuDevice> device, platform::MonitorHandle monitor,
    const std::shared_ptr<CaptureSettings>& settings, std::shared_ptr<ActiveCapture> capture,
    const std::shared_ptr<WgcNotes>& notes) {
    platform::WgcItem* item = nullptr;
    if (const HResult hr = platform::wgc_create_item_for_monitor(monitor, &item); platform::hresult_failed(hr)) {
        return failure(hr);
    }
    if (item == nullptr) return sv::unexpected(PlatformError::without_code("no capture item came back"));
    platform::WgcSize size;
    if (const HResult hr = platform::wgc_item_size(item, &size); platform::hresult_failed(hr)) {
        platform::wgc_release(item);
        return failure(hr);
    }
    if (notes->first_access_request()) request_borderless_access(notes);
    platform::WgcFramePool* pool = nullptr;
    // A call that reports success but leaves no pool is treated as a failure too; the session
    // below is handled the same way.
    if (const HResult hr = platform::wgc_create_free_threaded_pool(
            device->winrt_device, platform::WGC_PIXEL_FORMAT_B8G8R8A8, WGC_POOL_BUFFERS, size, &pool);
        platform::hresult_failed(hr) || pool == nullptr) {
        platform::wgc_release(item);
        return sv::unexpected(platform::hresult_failed(hr) ? PlatformError::from_code(hr) : PlatformError::no_object());
    }
    platform::WgcSession* session = nullptr;
    if (const HResult hr = platform::wgc_pool_create_session(pool, item, &session);
        platform::hresult_failed(hr) || session == nullptr) {
        (void)platform::wgc_close(pool);
        platform::wgc_release(pool);
        platform::wgc_release(item);
        return sv::unexpected(platform::hresult_failed(hr) ? PlatformError::from_code(hr) : PlatformError::no_object());
    }
    // Optional, so that abandon can tell a registered handler from one not yet added without
    // giving any token value a special meaning.
    std::optional<platform::WgcEventToken> frame_token;
    std::optional<platform::WgcEventToken> closed_token;
    // A failure from here on takes back every handler registered so far, so that none keeps
    // the capture alive, and closes session and pool.
    const auto abandon = [&](HResult hr) {
        if (frame_token) (void)platform::wgc_pool_remove_frame_arrived(pool, *frame_token);
        if (closed_token) (void)platform::wgc_item_remove_closed(item, *closed_token);
        (void)platform::wgc_close(session);
        (void)platform::wgc_close(pool);
        platform::wgc_release(pool);
        platform::wgc_release(session);
        platform::wgc_release(item);
        return failure(hr);
    };

    // Done before the session starts, so that the first frames already follow these settings.
    const WgcSessionSettings applied = apply_wgc_session_settings(session, settings->read());
    notes->log(wgc_session_settings_line(applied));
    // Not fatal: the capture goes on without the interval, and the notes say so once.
    if (applied.update_interval != 0 && platform::hresult_failed(applied.update_interval_result)) {
        notes->update_interval_failed(applied.update_interval_result);
    }

    auto frame_state = std::make_shared<WgcFrameHandlerState>();
    // Must be the size the pool was created with; any other value would make the first frame ask
    // for new buffers without need.
    frame_state->pool_size = size;
    frame_state->device = std::move(device);
    // Copied, not moved, because the closed handler below takes this function's own reference.
    frame_state->capture = capture;
    frame_state->notes = notes;
    platform::WgcEventToken token = 0;
    if (const HResult hr =
            platform::wgc_pool_add_frame_arrived(pool, wgc_frame_handler(std::move(frame_state)), &token);
        platform::hresult_failed(hr)) {
        return abandon(hr);
    }
    // Stored after the registration succeeded, since abandon removes whatever has a token. The
    // plain variable is then free for the second registration.
    frame_token = token;
    if (const HResult hr = platform::wgc_item_add_closed(item, wgc_closed_handler(std::move(capture)), &token);
        platform::hresult_failed(hr)) {
        return abandon(hr);
    }
    closed_token = token;
    // Comes last, so that both handlers are in place before the first frame or a lost display can
    // be reported.
    if (const HResult hr = platform::wgc_session_start(session); platform::hresult_failed(hr)) return abandon(hr);
    return std::make_shared<WgcCapture>(pool, session, item, *frame_token, *closed_token, notes);
}

// A failed query counts as unsupported, whatever it left in the flag.
bool wgc_capture_supported() {
    bool supported = false;
    return !platform::hresult_failed(platform::wgc_is_supported(&supported)) && supported;
}

CaptureBackends windows_capture_backends(CaptureLog log) {
    CaptureBackends backends;
    // The stored list is made now, before a client asks for a stream, for those who read it
    // under the server lock (the input's display lookup). A start runs on the capture's start
    // thread and finds its display in a list made for it, which it stores in passing.
    display_cache().refill();
    backends.list_displays = [] { return display_cache().list(); };
    backends.forget_displays = [] { display_cache().forget(); };
    backends.wgc_supported = wgc_capture_supported;
    // One notes object is shared by all starts made through these backends, so its once-only
    // messages appear once across them, not once per capture.
    backends.start_wgc = [notes = std::make_shared<WgcNotes>(std::move(log))](
                             const std::shared_ptr<const GpuDevice>& device, platform::MonitorHandle monitor,
                             const std::shared_ptr<CaptureSettings>& settings,
                             const std::shared_ptr<ActiveCapture>& capture)
        -> sv::expected<std::shared_ptr<WgcCaptureHandle>, PlatformError> {
        auto started = start_wgc_capture(device, monitor, settings, capture, notes);
        if (!started) return sv::unexpected(std::move(started.error()));
        // Widens the pointer to the handle type the backends expose; ownership stays shared with
        // the capture started above.
        return std::shared_ptr<WgcCaptureHandle>(std::move(*started));
    };
    backends.start_dxgi = [](const std::shared_ptr<const GpuDevice>& device, platform::MonitorHandle monitor,
                             const std::shared_ptr<ActiveCapture>& capture) {
        return start_dxgi_duplication(device, monitor, capture);
    };
    return backends;
}

}  // namespace sv::capture
