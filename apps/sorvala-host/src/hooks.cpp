/*
 * Two sets of hooks run here. The synthetic cursor has detached threads that poll a shared flag
 * and are counted until they end. The screen's hooks keep a stop flag under the state's lock, and
 * both the client-cursor hook and a display change go through restart_cursor_capture, whose events
 * come back through forward_cursor_event. Cursor threads hold the server weakly and lock it only
 * to deliver.
 */
#include "hooks.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <type_traits>
#include <variant>

namespace sorvala {

sv::host::NetworkFacts synthetic_network_facts() {
    sv::host::NetworkFacts facts;
    facts.wake_macs.push_back({0x02, 0x53, 0x56, 0x00, 0x00, 0x01});
    facts.wake_on_lan_on = false;
    return facts;
}

std::pair<std::uint16_t, std::uint16_t> synthetic_cursor_position(float seconds) {
    const float a = 0.8f * seconds;
    const float x = 960.0f + 400.0f * std::cos(a);
    const float y = 540.0f + 300.0f * std::sin(a);
    // Converting a float outside the target's range is undefined, hence the clamp before the cast,
    // which drops the fraction. At 0 seconds the angle is 0 and the result is (1360, 540).
    auto to_u16 = [](float v) { return static_cast<std::uint16_t>(std::clamp(v, 0.0f, 65535.0f)); };
    return {to_u16(x), to_u16(y)};
}

void SyntheticCursor::set_active(bool on, const ServerHandle& server) {
    // The exchange lets only the call that turns false into true go on, so a repeated true starts
    // no second thread.
    const bool was = running_.exchange(on);
    if (!on || was) return;
    if (server) server->set_cursor_shape(SHAPE_ID, 0, 0, default_cursor_png());
    {
        // Counted before the thread exists, so a wait_until_stopped that follows at once cannot
        // see zero while the thread is still starting.
        std::lock_guard lock(mutex_);
        ++alive_;
    }
    // A thread that cannot be started is a fault the host does not survive.
    std::thread([self = shared_from_this(), weak = std::weak_ptr<sv::host::HostHandle>(server)] {
        self->thread_body(weak);
    }).detach();
}

void SyntheticCursor::thread_body(std::weak_ptr<sv::host::HostHandle> server) {
    const auto t0 = std::chrono::steady_clock::now();
    while (running_.load()) {
        ServerHandle strong = server.lock();
        if (!strong) break;
        const float t = std::chrono::duration<float>(std::chrono::steady_clock::now() - t0).count();
        const auto [x, y] = synthetic_cursor_position(t);
        strong->update_cursor_position(SHAPE_ID, x, y, true);
        // Released before the sleep: otherwise this thread would keep the server alive for a whole
        // period after its last owner let go.
        strong.reset();
        std::this_thread::sleep_for(PERIOD);
    }
    std::lock_guard lock(mutex_);
    --alive_;
    changed_.notify_all();
}

std::size_t SyntheticCursor::threads_alive() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

bool SyntheticCursor::wait_until_stopped(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return alive_ == 0; });
}

void restart_cursor_capture(CursorCaptureState& state, std::uint32_t display_id) {
    // The old thread is only told to stop, not waited for. Clearing the flag here means every
    // early return below leaves it null, which set_cursor_tracking reads as no thread running.
    if (state.thread_stop) {
        state.thread_stop->store(true);
        state.thread_stop.reset();
    }
    if (!state.active || !state.server || state.server->expired()) return;
    const std::vector<sv::capture::WindowsDisplay> displays = state.list_displays();
    if (displays.empty()) return;
    auto chosen = std::find_if(displays.begin(), displays.end(),
                               [&](const sv::capture::WindowsDisplay& d) { return d.id == display_id; });
    if (chosen == displays.end()) chosen = displays.begin();
    state.thread_stop = state.start_thread(
        sv::capture::DisplayRect{chosen->x, chosen->y, chosen->width, chosen->height},
        [server = *state.server](sv::capture::CursorEvent event) { forward_cursor_event(server, std::move(event)); });
}

void set_cursor_tracking(CursorCaptureState& state, const CapturedDisplay& captured, bool on,
                         const ServerHandle& server) {
    std::lock_guard lock(state.lock);
    // The second half lets a repeated true through when an earlier start found no displays: active
    // is then true but thread_stop is null, so the start is tried again. A repeated false returns
    // here.
    if (on == state.active && !(on && !state.thread_stop)) return;
    state.active = on;
    state.server = std::weak_ptr<sv::host::HostHandle>(server);
    restart_cursor_capture(state, captured.load());
}

// Takes the new id from the caller and leaves the active flag and the server as they are; with
// tracking off, nothing starts.
void on_display_changed(CursorCaptureState& state, std::uint32_t display_id) {
    std::lock_guard lock(state.lock);
    restart_cursor_capture(state, display_id);
}

void forward_cursor_event(const std::weak_ptr<sv::host::HostHandle>& server, sv::capture::CursorEvent event) {
    const ServerHandle handle = server.lock();
    if (!handle) return;
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            // The event is this function's own copy, so the shape branch can move the PNG bytes
            // out of it.
            if constexpr (std::is_same_v<E, sv::capture::CursorPosition>) {
                handle->update_cursor_position(e.shape_id, e.x, e.y, e.visible);
            } else {
                handle->set_cursor_shape(e.shape_id, e.hotspot_x, e.hotspot_y, std::move(e.png));
            }
        },
        event);
}

void set_keep_awake(KeepAwakeCell& cell, bool on) {
    std::optional<sv::capture::KeepAwakeSender> fresh;
    // Spawned before the lock is taken and before the old sender goes, so a repeated true has the
    // new thread started first. For false, fresh stays empty and clears the cell.
    if (on) fresh = cell.spawn();
    std::lock_guard lock(cell.lock);
    // The sender held before goes here, which ends its thread.
    cell.sender = std::move(fresh);
}

std::optional<sv::input::DisplayPlacement> locate_display_in(const std::vector<sv::capture::WindowsDisplay>& displays,
                                                             std::uint32_t display_id) {
    for (const sv::capture::WindowsDisplay& d : displays) {
        if (d.id == display_id) return sv::input::DisplayPlacement{d.x, d.y, d.width, d.height, d.scale};
    }
    // No fallback to the first display here, unlike restart_cursor_capture.
    return std::nullopt;
}

std::optional<sv::input::DisplayPlacement> locate_display(std::uint32_t display_id) {
    // Input is placed under the server lock: the list as the display cache holds it, never
    // an enumeration there.
    return locate_display_in(sv::capture::display_cache().stored(), display_id);
}

PipelineHooks d3d11_pipeline_hooks(std::shared_ptr<CursorCaptureState> cursor,
                                   std::shared_ptr<const CapturedDisplay> captured,
                                   std::shared_ptr<KeepAwakeCell> keep_awake,
                                   std::function<sv::host::NetworkFacts()> network_facts) {
    PipelineHooks hooks;
    // The hooks share ownership of the state they capture, so it lives as long as they do.
    hooks.client_cursor_hook = [cursor = std::move(cursor), captured = std::move(captured)](
                                   bool on, const ServerHandle& server) {
        set_cursor_tracking(*cursor, *captured, on, server);
    };
    hooks.stream_active_hook = [cell = std::move(keep_awake)](bool on) { set_keep_awake(*cell, on); };
    hooks.network_facts_source = std::move(network_facts);
    return hooks;
}

std::string encoder_label(std::uint8_t input_kind, sv::media::EncoderBackend backend) {
    if (input_kind == INPUT_KIND_NONE) return "no";
    std::string label(sv::media::backend_encoder_name(backend));
    // Any kind other than none and texture is labelled as memory.
    label += input_kind == INPUT_KIND_TEXTURE ? " (D3D11)" : " (memory)";
    return label;
}

}  // namespace sorvala
