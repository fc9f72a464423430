// The small callbacks a capture pipeline hands to the application, so that the server's
// events can switch pipeline behaviour on and off without the server knowing the pipeline:
// the client-cursor hook, the stream-active hook and the network-facts source. The
// synthetic pipeline's versions live here (its pretend cursor travels an ellipse on the
// 1920 x 1080 test display), with the label of one encoder plan in the pipeline text.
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
#include "sv-host/handle.hpp"
#include "sv-host/interfaces.hpp"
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

// The text of one encoder plan: "no" for input kind 2 (no encoder), else the encoder's name
// and its input, "kvazaar (memory)" or "hevc_nvenc (D3D11)".
inline constexpr std::uint8_t INPUT_KIND_MEMORY = 0;
inline constexpr std::uint8_t INPUT_KIND_TEXTURE = 1;
inline constexpr std::uint8_t INPUT_KIND_NONE = 2;
std::string encoder_label(std::uint8_t input_kind, sv::media::EncoderBackend backend);

}  // namespace sorvala
