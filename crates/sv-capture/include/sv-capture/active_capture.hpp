// One running Windows screen capture and the delivery of its frames: the settings of the last
// request, the pool of textures captured pictures are copied into, and the pacer that hands
// the newest picture to the frame slot at most once per 0.9 / fps seconds.
//
// Both back ends call `on_captured_frame` for every picture; a pacer thread delivers a held
// picture when its time has come, or re-delivers the newest one at once when the target size
// changed. No lock of this file is held while another is, nor while the frame slot is called.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sv-capture/capture.hpp"
#include "sv-capture/gpu_device.hpp"
#include "sv-platform/gpu.hpp"
#include "sv-platform/wait_timer.hpp"

namespace sv::capture {

struct CaptureSettingsValues {
    std::uint32_t width = 0;  // the size the encoder is to produce, copied into each frame
    std::uint32_t height = 0;
    std::uint32_t fps = 0;     // sets the pacing interval
    bool show_cursor = false;  // draw the cursor into the picture (Graphics Capture only)

    friend bool operator==(const CaptureSettingsValues&, const CaptureSettingsValues&) = default;
};

// The values of the last capture request, shared by the manager and every capture it started.
// Holders only copy the four values under the lock, so no holder can fail while holding it.
class CaptureSettings {
public:
    CaptureSettingsValues read() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    // Stores `values` and answers the ones they replace.
    CaptureSettingsValues exchange(const CaptureSettingsValues& values) {
        std::lock_guard lock(mutex_);
        return std::exchange(values_, values);
    }

private:
    mutable std::mutex mutex_;
    CaptureSettingsValues values_;
};

// A B8G8R8A8 texture of a capture's pool. Frames hold it through shared references; the pool
// hands it out again only while it holds the sole reference.
class PoolTexture final : public TextureRef {
public:
    explicit PoolTexture(sv::platform::D3d11Texture* texture) noexcept : texture_(texture) {}
    ~PoolTexture() override { sv::platform::gpu_release(texture_); }
    PoolTexture(const PoolTexture&) = delete;
    PoolTexture& operator=(const PoolTexture&) = delete;

    sv::platform::D3d11Texture* native() const noexcept { return texture_; }

private:
    sv::platform::D3d11Texture* texture_;
};

inline constexpr std::size_t TEXTURE_POOL_CAPACITY = 6;

// Two lists of equal length and order: the textures and the size each was made for.
struct TexturePool {
    std::vector<std::shared_ptr<PoolTexture>> textures;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
};

// A captured picture in a pool texture, as the pacer keeps it.
struct PooledFrame {
    std::shared_ptr<PoolTexture> texture;
    std::uint32_t width = 0;  // the captured picture's size, in the texture's axes
    std::uint32_t height = 0;
    std::uint64_t timestamp_ns = 0;
    PictureRotation rotation = PictureRotation::None;
};

struct FramePacer {
    std::uint64_t min_interval_ns = 0;
    std::optional<std::uint64_t> last_sent_ns;  // host time of the last delivery
    std::optional<PooledFrame> latest;          // the newest frame, kept while the capture lives
    bool pending = false;                       // `latest` waits for its interval
};

// 0.9 / fps seconds, fps raised to at least 1, rounded to the nanosecond.
std::uint64_t pacer_min_interval_ns(std::uint32_t fps) noexcept;

struct ActiveCapture {
    std::shared_ptr<const GpuDevice> device;
    std::shared_ptr<CaptureSettings> settings;  // the manager's own object, not a copy
    std::shared_ptr<FrameSlot> frame_slot;
    std::shared_ptr<CaptureEventSlot> capture_event_slot;
    HostClockNs clock;
    std::mutex texture_pool_mutex;
    TexturePool texture_pool;
    std::mutex pacer_mutex;
    FramePacer pacer;
    std::int64_t qpc_frequency = 0;          // performance-counter ticks per second; 0 when unknown
    std::atomic<bool> resend_latest{false};  // the target size changed: re-deliver the newest
    std::atomic<bool> running{true};         // nothing is delivered once it is false
    std::uint64_t started_ns = 0;            // host time at its creation
    std::atomic<std::uint64_t> last_arrival_ns{0};  // host time of the back end's newest frame; 0: none yet
};

// A new capture: frequency read from the performance counter, the pacer's interval from the
// settings' fps, running, nothing held.
std::shared_ptr<ActiveCapture> active_capture_new(std::shared_ptr<const GpuDevice> device,
                                                  std::shared_ptr<CaptureSettings> settings,
                                                  std::shared_ptr<FrameSlot> frame_slot,
                                                  std::shared_ptr<CaptureEventSlot> capture_event_slot,
                                                  HostClockNs clock);

// A capture that ends by itself (display gone, duplication lost): clears `running` and, only
// when it was still set, sends the reason through the capture-event slot. A stop that came
// first therefore silences it.
void end_capture(ActiveCapture& capture, std::string reason);

// "the graphics device was lost: {reason}" with GetDeviceRemovedReason's code in its text form.
std::string device_lost_text(sv::platform::HResult reason);

// Graphics Capture delivers nothing from a device Windows removed, and tells nothing. So once a
// running capture has had no frame for this long (none since it started, or none since the
// last), the pacer thread asks the device whether it was removed, and again each time this
// span passes while none comes (a still desktop sends no frames either).
inline constexpr std::uint64_t QUIET_DEVICE_CHECK_NS = 3'000'000'000;

// One look of that check at host time `now_ns`: when it is due, asks GetDeviceRemovedReason,
// and a removed device ends the capture with device_lost_text (true). `checked_ns` is the time
// of the last look, the pacer thread's own.
bool check_quiet_device(ActiveCapture& capture, std::uint64_t now_ns, std::uint64_t& checked_ns);

// How a back end's raw frame time is counted.
inline constexpr int TIMESTAMP_SYSTEM_RELATIVE = 0;  // 100-nanosecond units (Graphics Capture)
inline constexpr int TIMESTAMP_QPC_TICKS = 1;        // performance-counter ticks (Duplication)

// The host time at which a picture was made: the host time now less the picture's age by the
// performance counter; the host time now when the frequency or the raw time is unusable, and
// never 0.
std::uint64_t capture_timestamp_ns(int kind, std::int64_t raw, std::int64_t qpc_frequency, std::int64_t qpc_now,
                                   std::uint64_t host_now_ns) noexcept;

// Copies the back end's picture into a pool texture (the whole source, or `box` of it, to
// (0, 0)), stamps it and offers it to the pacer; delivers it on this thread when its interval
// has passed. Nothing happens once the capture stopped running; a picture that finds no
// texture is dropped without a report. `rotation` goes with the frame to the conversion,
// which turns the picture upright.
void on_captured_frame(ActiveCapture& capture, sv::platform::D3d11Texture* source, const sv::platform::GpuBox* box,
                       std::uint32_t width, std::uint32_t height, int timestamp_kind, std::int64_t raw_timestamp,
                       PictureRotation rotation = PictureRotation::None);

// The newest frame replaces the held one; answers a frame to deliver now when the interval
// since the last delivery has passed (or nothing was delivered yet).
std::optional<PooledFrame> pacer_offer_frame(FramePacer& pacer, PooledFrame frame, std::uint64_t now_ns);

// Hands the frame with the settings' target size to the frame slot, unless the capture
// stopped running or the target size is 0.
void deliver_frame(ActiveCapture& capture, PooledFrame frame);

// One pass of the pacer thread: what to deliver now and how long to sleep afterwards.
struct PacerPass {
    std::optional<PooledFrame> frame;
    std::uint64_t sleep_ns = 0;
};
PacerPass frame_pacer_pass(ActiveCapture& capture, std::uint64_t now_ns);

// How the pacer thread sleeps between its passes. A held frame is due within a few
// milliseconds, and Windows ends a plain sleep only at a tick of its system timer (15.6 ms
// apart by default), which would send the frame up to a tick late. So the thread sleeps on a
// high-resolution waitable timer; where the system has none, it asks for 1 ms ticks for as long
// as the sleeper lives (the pacer thread's life: while a display is captured) and sleeps in
// whole milliseconds, rounded up so that a frame never wakes the pacer before it is due.
class PacerSleeper {
public:
    enum class Way : std::uint8_t { HighResolutionTimer, MillisecondTicks, SystemTicks };

    PacerSleeper() noexcept;
    ~PacerSleeper();
    PacerSleeper(const PacerSleeper&) = delete;
    PacerSleeper& operator=(const PacerSleeper&) = delete;

    void sleep(std::uint64_t nanoseconds) noexcept;
    // SystemTicks when the system refused both the timer and the finer ticks.
    Way way() const noexcept;

private:
    sv::platform::WaitTimer* timer_ = nullptr;
    bool period_raised_ = false;
};

// The pacer thread's body: passes (each followed by the quiet device's check) until the
// capture is gone or stops running. `sleep` waits the given nanoseconds (the default is a
// PacerSleeper of the thread's own).
using PacerSleep = std::function<void(std::uint64_t)>;
void run_frame_pacer(std::weak_ptr<ActiveCapture> capture, const PacerSleep& sleep = {});

// Starts the detached thread "sv-capture-pacer" running `run_frame_pacer`; false when no
// thread can be started.
bool spawn_frame_pacer(std::weak_ptr<ActiveCapture> capture);

}  // namespace sv::capture
