// The small callbacks a capture pipeline hands to the application, so that the server's
// events can switch pipeline behaviour on and off without the server knowing the pipeline:
// the client-cursor hook, the stream-active hook and the network-facts source. Both
// pipelines' versions live here: the synthetic one's pretend cursor travels an ellipse on the
// 1920 x 1080 test display; the screen's pipeline follows the real cursor on the captured
// display and keeps the PC awake while a client is connected. With them, the display lookup
// of the input injector and the label of one encoder plan in the pipeline text.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sv-capture/cursor.hpp"
#include "sv-capture/displays.hpp"
#include "sv-capture/keep_awake.hpp"
#include "sv-host/handle.hpp"
#include "sv-host/interfaces.hpp"
#include "sv-input/injector.hpp"
#include "sv-media/encoder.hpp"

namespace sorvala {

using ServerHandle = std::shared_ptr<sv::host::HostHandle>;

// The three hooks of the application; called under its hooks lock.
struct PipelineHooks {
    // Called with the StreamStarted flag, and with false on Disconnected.
    std::function<void(bool on, const ServerHandle& server)> client_cursor_hook;
    // Called with true on Connected, false on Disconnected and at shutdown.
    std::function<void(bool on)> stream_active_hook;
    // Called once at start-up and then by the adapter watcher.
    std::function<sv::host::NetworkFacts()> network_facts_source;
};

// The one adapter of the synthetic pipeline: 02:53:56:00:00:01, Wake-on-LAN off.
sv::host::NetworkFacts synthetic_network_facts();

// The built-in arrow cursor of the capture side (24 x 24, tip at the top-left), as RGBA
// pixels and as PNG bytes.
using sv::capture::default_cursor_png;
using sv::capture::default_cursor_rgba;

// The pretend cursor's position `seconds` after it started: on the ellipse centred at
// (960, 540) with radii 400 and 300, 0.8 radians per second.
std::pair<std::uint16_t, std::uint16_t> synthetic_cursor_position(float seconds);

// The shared state of the synthetic cursor: whether it should run, and how many of its
// threads are still alive (so that a test can wait for them to end). Made with
// std::make_shared: each cursor thread keeps the state alive until it ends.
class SyntheticCursor : public std::enable_shared_from_this<SyntheticCursor> {
public:
    static constexpr std::chrono::milliseconds PERIOD{33};
    static constexpr std::uint32_t SHAPE_ID = 1;

    // The client-cursor hook of the synthetic pipeline. On true, when not running yet:
    // sends the arrow as shape 1 with hotspot (0, 0) and starts one thread that reports a
    // position every 33 ms until the flag goes false or the server is gone. False only
    // lowers the flag; the thread ends by itself at its next pass.
    void set_active(bool on, const ServerHandle& server);

    bool running() const noexcept { return running_.load(); }
    std::size_t threads_alive() const;
    // True once no cursor thread is alive any more, false after the timeout.
    bool wait_until_stopped(std::chrono::milliseconds timeout) const;

private:
    void thread_body(std::weak_ptr<sv::host::HostHandle> server);

    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t alive_ = 0;
};

// The hook that takes anything and does nothing.
struct DoNothing {
    template <class... Args>
    void operator()(Args&&...) const noexcept {}
};

// --- The screen's pipeline ------------------------------------------------------------------

// The cursor thread as the hooks start it, and the display list they start it on: the real
// ones in the program; tests hand in their own to watch them.
using CursorThreadStarter = std::function<sv::capture::StopFlag(sv::capture::DisplayRect, sv::capture::CursorCallback)>;
using DisplayLister = std::function<std::vector<sv::capture::WindowsDisplay>()>;

// Cursor tracking for a client that draws the cursor itself: the stop flag of the running
// cursor thread, the server the events go to (held weakly) and whether tracking is on, all
// under `lock`. The client-cursor hook and the capture source's display change share it.
struct CursorCaptureState {
    std::mutex lock;
    sv::capture::StopFlag thread_stop;  // null: no cursor thread runs
    std::optional<std::weak_ptr<sv::host::HostHandle>> server;
    bool active = false;
    // The display cache's stored list: a display change restarts the thread under the
    // server lock, where nothing may wait for the window manager.
    DisplayLister list_displays = [] { return sv::capture::display_cache().stored(); };
    CursorThreadStarter start_thread = &sv::capture::spawn_cursor_thread;
};

// The id of the display the capture source last started, 0 before any start.
using CapturedDisplay = std::atomic<std::uint32_t>;

// With `state.lock` held: stops the running cursor thread, if any; then, when tracking is on
// and the server still lives, starts one on the display with that id (the first listed when
// none has it; none without displays) whose events reach the server through
// forward_cursor_event.
void restart_cursor_capture(CursorCaptureState& state, std::uint32_t display_id);

// The client-cursor hook. A change of the flag, or true while no cursor thread runs, takes
// the server afresh and restarts the thread for the captured display; anything else changes
// nothing. So false stops tracking, and true starts it once.
void set_cursor_tracking(CursorCaptureState& state, const CapturedDisplay& captured, bool on,
                         const ServerHandle& server);

// The capture source's display-changed callback: an active cursor thread follows the capture
// to the display with that id.
void on_display_changed(CursorCaptureState& state, std::uint32_t display_id);

// The cursor thread's callback: a position or a shape to the server, with its tick and flush;
// dropped once the server is gone (the thread holds the server only weakly).
void forward_cursor_event(const std::weak_ptr<sv::host::HostHandle>& server, sv::capture::CursorEvent event);

// Keeping the PC awake while a client is connected: the sender of the running keep-awake
// thread under `lock`. `spawn` starts one (the real thread in the program).
struct KeepAwakeCell {
    std::mutex lock;
    std::optional<sv::capture::KeepAwakeSender> sender;
    std::function<sv::capture::KeepAwakeSender()> spawn = &sv::capture::spawn_keep_awake;
};

// The stream-active hook: true starts a new keep-awake thread in place of the one before,
// whose thread then ends; false ends the running one.
void set_keep_awake(KeepAwakeCell& cell, bool on);

// The position, size and scale of the display with that id in the list, none when no display
// has it; locate_display reads the one-second display cache (the input injector's lookup).
std::optional<sv::input::DisplayPlacement> locate_display_in(const std::vector<sv::capture::WindowsDisplay>& displays,
                                                             std::uint32_t display_id);
std::optional<sv::input::DisplayPlacement> locate_display(std::uint32_t display_id);

// The hooks of the screen's pipeline over its cursor state and keep-awake cell;
// `network_facts` is the adapters' lister (collect_network_facts in the program).
PipelineHooks d3d11_pipeline_hooks(std::shared_ptr<CursorCaptureState> cursor,
                                   std::shared_ptr<const CapturedDisplay> captured,
                                   std::shared_ptr<KeepAwakeCell> keep_awake,
                                   std::function<sv::host::NetworkFacts()> network_facts);

// The text of one encoder plan: "no" for input kind 2 (no encoder), else the encoder's name
// and its input, "kvazaar (memory)" or "hevc_nvenc (D3D11)".
inline constexpr std::uint8_t INPUT_KIND_MEMORY = 0;
inline constexpr std::uint8_t INPUT_KIND_TEXTURE = 1;
inline constexpr std::uint8_t INPUT_KIND_NONE = 2;
std::string encoder_label(std::uint8_t input_kind, sv::media::EncoderBackend backend);

}  // namespace sorvala
