/*
 * Limits how often captured pictures reach the consumer. A back end hands each picture to
 * on_captured_frame, which copies it into a pooled texture, stamps it with host time and offers it
 * to the pacer; it is then delivered at once or held as the latest. A held frame leaves through
 * the loop in run_frame_pacer, which also serves resend requests and looks for a lost device when
 * no frames come. Both sides share the FramePacer under pacer_mutex and deliver only after letting
 * it go. Clearing the running flag stops both.
 */
#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "sv-capture/active_capture.hpp"
#include "sv-capture/platform_error.hpp"
#include "sv-platform/d3d11_device.hpp"
#include "sv-platform/perf_counter.hpp"
#include "sv-platform/thread_name.hpp"

namespace sv::capture {
namespace {

using sv::platform::D3d11Texture;

constexpr std::uint64_t NANOS_PER_SECOND = 1'000'000'000;
// The bounds of one pacer sleep: the lower keeps the loop from spinning, the upper lets it notice
// a resend request or the end of the capture soon.
constexpr std::uint64_t MIN_SLEEP_NS = 2'000'000;
constexpr std::uint64_t MAX_SLEEP_NS = 10'000'000;

// The first texture of the frame's size that no frame holds, or a new one in the pool. The
// frame's reference is taken before the pool lock is let go, so that a second back-end thread
// cannot find the same texture free meanwhile.
std::shared_ptr<PoolTexture> take_pool_texture(ActiveCapture& capture, std::uint32_t width, std::uint32_t height) {
    std::lock_guard lock(capture.texture_pool_mutex);
    TexturePool& pool = capture.texture_pool;
    const auto size = std::make_pair(width, height);
    for (std::size_t i = 0; i < pool.textures.size(); ++i) {
        // A count of 1 means that only the pool holds the texture. It cannot rise meanwhile, as
        // new references to such a texture are taken from the pool under this lock. The pacer's
        // latest frame counts as a holder too, so its picture is not overwritten while it may
        // still be resent.
        if (pool.sizes[i] == size && pool.textures[i].use_count() == 1) return pool.textures[i];
    }
    sv::platform::Texture2dDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = sv::platform::GPU_FORMAT_B8G8R8A8_UNORM;
    desc.bind_flags = sv::platform::GPU_BIND_SHADER_RESOURCE;
    D3d11Texture* raw = nullptr;
    const auto hr = sv::platform::gpu_create_texture_2d(capture.device->device, desc, &raw);
    if (sv::platform::hresult_failed(hr) || raw == nullptr) return nullptr;
    auto fresh = std::make_shared<PoolTexture>(raw);
    if (pool.textures.size() < TEXTURE_POOL_CAPACITY) {
        pool.textures.push_back(fresh);
        pool.sizes.push_back(size);
        return fresh;
    }
    // A full pool gives up an unheld texture for the new one, so that after a change of size the
    // old textures are replaced step by step. The textures and sizes lists must change together,
    // as they are matched by index.
    for (std::size_t i = 0; i < pool.textures.size(); ++i) {
        if (pool.textures[i].use_count() == 1) {
            pool.textures[i] = fresh;
            pool.sizes[i] = size;
            return fresh;
        }
    }
    return nullptr;  // all held: the new texture goes again
}

std::uint32_t pacing_fps(const ActiveCapture& capture) {
    return std::max<std::uint32_t>(capture.settings->read().fps, 1);
}

}  // namespace

// Nine tenths of the frame time, so that a frame arriving slightly early is not held back. 60 fps
// gives 15,000,000 ns instead of 16,666,667; 0 fps counts as 1 and gives 900,000,000.
std::uint64_t pacer_min_interval_ns(std::uint32_t fps) noexcept {
    const std::uint64_t f = std::max<std::uint32_t>(fps, 1);
    // 0.9e9 / f rounded to the nearest nanosecond.
    return (900'000'000ull * 2 + f) / (2 * f);
}

std::shared_ptr<ActiveCapture> active_capture_new(std::shared_ptr<const GpuDevice> device,
                                                  std::shared_ptr<CaptureSettings> settings,
                                                  std::shared_ptr<FrameSlot> frame_slot,
                                                  std::shared_ptr<CaptureEventSlot> capture_event_slot,
                                                  HostClockNs clock) {
    auto capture = std::make_shared<ActiveCapture>();
    capture->device = std::move(device);
    capture->settings = std::move(settings);
    capture->frame_slot = std::move(frame_slot);
    capture->capture_event_slot = std::move(capture_event_slot);
    capture->clock = std::move(clock);
    std::int64_t frequency = 0;
    // A frequency of 0 makes capture_timestamp_ns fall back to the host clock.
    if (!sv::platform::query_performance_frequency(&frequency)) frequency = 0;
    capture->qpc_frequency = frequency;
    capture->pacer.min_interval_ns = pacer_min_interval_ns(capture->settings->read().fps);
    capture->started_ns = capture->clock ? capture->clock() : 0;
    return capture;
}

void end_capture(ActiveCapture& capture, std::string reason) {
    // The exchange lets one caller through, so the reason is reported once even if a back end and
    // the pacer thread both end the capture. The flag is already down when the callback runs.
    if (!capture.running.exchange(false, std::memory_order_acq_rel)) return;
    if (capture.capture_event_slot) capture.capture_event_slot->call(std::move(reason));
}

std::string device_lost_text(sv::platform::HResult reason) {
    return "the graphics device was lost: " + platform_error_text(PlatformError::from_code(reason));
}

// Returns true only if the device is gone, after ending the capture. The quiet time counts from
// the latest of the last arrival, the start and the previous check, so a still screen costs one
// query per QUIET_DEVICE_CHECK_NS.
bool check_quiet_device(ActiveCapture& capture, std::uint64_t now_ns, std::uint64_t& checked_ns) {
    if (!capture.device || capture.device->device == nullptr) return false;
    const std::uint64_t arrival = capture.last_arrival_ns.load(std::memory_order_acquire);
    const std::uint64_t quiet_since = std::max({arrival, capture.started_ns, checked_ns});
    // A frame may arrive after now_ns was read; the first test keeps the unsigned subtraction from
    // wrapping.
    if (now_ns < quiet_since || now_ns - quiet_since < QUIET_DEVICE_CHECK_NS) return false;
    checked_ns = now_ns;
    const sv::platform::HResult reason = sv::platform::d3d11_device_removed_reason(capture.device->device);
    if (!sv::platform::hresult_failed(reason)) return false;
    end_capture(capture, device_lost_text(reason));
    return true;
}

// Moves a capture time onto the host clock by its age: with a frequency of 10,000,000, a raw time
// 30,000 ticks before qpc_now is 3,000,000 ns old, and host time 1,000,000,000 becomes
// 997,000,000. Without a usable frequency or raw time the host time is returned as it is.
std::uint64_t capture_timestamp_ns(int kind, std::int64_t raw, std::int64_t qpc_frequency, std::int64_t qpc_now,
                                   std::uint64_t host_now_ns) noexcept {
    if (qpc_frequency <= 0) return host_now_ns;
    __int128 raw_ticks = raw;
    // The other kind counts in units of 100 ns, 10,000,000 to the second, and is turned into
    // counter ticks. The products here and below can exceed 64 bits, hence the 128-bit arithmetic.
    if (kind != TIMESTAMP_QPC_TICKS) raw_ticks = static_cast<__int128>(raw) * qpc_frequency / 10'000'000;
    if (raw_ticks <= 0) return host_now_ns;
    __int128 age = static_cast<__int128>(qpc_now) - raw_ticks;
    // A time stamped after qpc_now counts as age 0, so no frame is dated in the future.
    if (age < 0) age = 0;
    const unsigned __int128 age_ns_wide =
        static_cast<unsigned __int128>(age) * NANOS_PER_SECOND / static_cast<unsigned __int128>(qpc_frequency);
    const std::uint64_t age_ns = age_ns_wide > std::numeric_limits<std::uint64_t>::max()
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : static_cast<std::uint64_t>(age_ns_wide);
    const std::uint64_t stamped = age_ns >= host_now_ns ? 0 : host_now_ns - age_ns;
    // An age that reaches back past the clock's zero gives 1, never 0.
    return stamped == 0 ? 1 : stamped;
}

void on_captured_frame(ActiveCapture& capture, D3d11Texture* source, const sv::platform::GpuBox* box,
                       std::uint32_t width, std::uint32_t height, int timestamp_kind, std::int64_t raw_timestamp,
                       PictureRotation rotation) {
    if (!capture.running.load(std::memory_order_acquire)) return;
    std::shared_ptr<PoolTexture> texture = take_pool_texture(capture, width, height);
    // With no texture to be had the frame is dropped, and the arrival time is not updated either.
    if (!texture) return;
    {
        sv::platform::GpuContext& context = *capture.device->context;
        // The context is shared with the conversion passes, so the copy is issued under its lock.
        std::lock_guard lock(context.lock);
        sv::platform::gpu_copy_subresource_region(context, texture->native(), 0, 0, 0, 0, source, 0, box);
    }
    std::int64_t qpc_now = 0;
    // A counter of 0 makes the age negative, which is clamped, so the frame gets the host time.
    if (!sv::platform::query_performance_counter(&qpc_now)) qpc_now = 0;
    const std::uint64_t host_now = capture.clock();
    capture.last_arrival_ns.store(host_now, std::memory_order_release);
    PooledFrame frame{std::move(texture), width, height,
                      capture_timestamp_ns(timestamp_kind, raw_timestamp, capture.qpc_frequency, qpc_now, host_now),
                      rotation};
    const std::uint32_t fps = pacing_fps(capture);
    const std::uint64_t now = capture.clock();
    std::optional<PooledFrame> due;
    {
        std::lock_guard lock(capture.pacer_mutex);
        // Set again for each frame, so a changed fps setting takes effect with the next arrival.
        capture.pacer.min_interval_ns = pacer_min_interval_ns(fps);
        due = pacer_offer_frame(capture.pacer, std::move(frame), now);
    }
    if (due) deliver_frame(capture, std::move(*due));
}

// The newest frame always replaces the one before, sent or not. With an interval of 15 ms, a frame
// 10 ms after the last send is held and one at 16 ms goes out. The first frame goes at once. The
// caller holds pacer_mutex.
std::optional<PooledFrame> pacer_offer_frame(FramePacer& pacer, PooledFrame frame, std::uint64_t now_ns) {
    pacer.latest = std::move(frame);
    if (pacer.last_sent_ns) {
        const std::uint64_t elapsed = now_ns > *pacer.last_sent_ns ? now_ns - *pacer.last_sent_ns : 0;
        if (elapsed < pacer.min_interval_ns) {
            pacer.pending = true;
            return std::nullopt;
        }
    }
    pacer.pending = false;
    pacer.last_sent_ns = now_ns;
    // A copy goes out and the original stays, for a later resend.
    return pacer.latest;
}

void deliver_frame(ActiveCapture& capture, PooledFrame frame) {
    if (!capture.running.load(std::memory_order_acquire)) return;
    const CaptureSettingsValues settings = capture.settings->read();
    if (settings.width == 0 || settings.height == 0) return;
    TextureFrame delivered{std::move(frame.texture), frame.width,        frame.height,  settings.width,
                           settings.height,          frame.timestamp_ns, frame.rotation};
    if (capture.frame_slot) capture.frame_slot->call(CaptureFrame(std::move(delivered)));
}

// One step of the pacer loop: picks a frame to send, if one is due, and works out how long to
// sleep. The caller delivers the frame, after the lock is released.
PacerPass frame_pacer_pass(ActiveCapture& capture, std::uint64_t now_ns) {
    PacerPass pass;
    std::lock_guard lock(capture.pacer_mutex);
    FramePacer& pacer = capture.pacer;
    if (capture.resend_latest.exchange(false, std::memory_order_acq_rel)) {
        if (pacer.latest) {
            pacer.pending = false;
            pacer.last_sent_ns = now_ns;
            pass.frame = pacer.latest;
            // A resent picture gets the current time, as its old stamp has been sent already; a
            // held frame below keeps its capture time.
            pass.frame->timestamp_ns = now_ns;
        }
    } else if (pacer.pending) {
        // The min keeps the difference at 0 if the clock reads earlier than the last send.
        if (!pacer.last_sent_ns || now_ns - std::min(now_ns, *pacer.last_sent_ns) >= pacer.min_interval_ns) {
            pacer.pending = false;
            pacer.last_sent_ns = now_ns;
            pass.frame = pacer.latest;
        }
    }
    std::uint64_t sleep = 0;
    if (pacer.pending) {
        if (pacer.last_sent_ns) {
            const std::uint64_t due = *pacer.last_sent_ns + pacer.min_interval_ns;
            sleep = due > now_ns ? due - now_ns : 0;
        }
    } else if (pacer.last_sent_ns && *pacer.last_sent_ns + pacer.min_interval_ns > now_ns) {
        // Nothing held, but a frame that arrives before the interval ends will be: wake when it
        // ends, so that such a frame leaves on time.
        sleep = *pacer.last_sent_ns + pacer.min_interval_ns - now_ns;
    } else {
        // Nothing held and the interval over: frames go at once on arrival. Still wake within
        // one interval, since a back end may deliver meanwhile and open a new one (above 90 fps
        // a 10 ms sleep would outlast it).
        sleep = std::min(MAX_SLEEP_NS, pacer.min_interval_ns);
    }
    // Last sent at 100 ms with a 15 ms interval, seen at 110 ms, gives 5 ms. A rest of 0.5 ms is
    // stretched to 2 ms, and 30 ms is slept in several passes.
    pass.sleep_ns = std::clamp(sleep, MIN_SLEEP_NS, MAX_SLEEP_NS);
    return pass;
}

PacerSleeper::PacerSleeper() noexcept : timer_(sv::platform::create_high_resolution_timer()) {
    // Ordinary sleeps are too coarse for pacing, so without the timer the system's tick is raised
    // to a millisecond. The destructor ends the period only if it was begun here.
    if (timer_ == nullptr) period_raised_ = sv::platform::begin_millisecond_timer_period();
}

PacerSleeper::~PacerSleeper() {
    sv::platform::close_wait_timer(timer_);
    if (period_raised_) sv::platform::end_millisecond_timer_period();
}

void PacerSleeper::sleep(std::uint64_t nanoseconds) noexcept {
    if (timer_ != nullptr && sv::platform::wait_timer_sleep(timer_, nanoseconds)) return;
    // Rounds up so as not to wake before the interval ends: 2,500,000 ns becomes 3 ms. This path
    // also serves when a wait on the timer fails.
    const std::uint64_t milliseconds = (nanoseconds + 999'999) / 1'000'000;
    sv::platform::sleep_milliseconds(static_cast<std::uint32_t>(std::min<std::uint64_t>(milliseconds, UINT32_MAX)));
}

PacerSleeper::Way PacerSleeper::way() const noexcept {
    if (timer_ != nullptr) return Way::HighResolutionTimer;
    return period_raised_ ? Way::MillisecondTicks : Way::SystemTicks;
}

// Runs until the capture is gone, has stopped or has lost its device. A sleep function passed in
// replaces the built-in sleeper, which is then not created.
void run_frame_pacer(std::weak_ptr<ActiveCapture> weak, const PacerSleep& sleep) {
    std::optional<PacerSleeper> own;
    if (!sleep) own.emplace();
    std::uint64_t checked_ns = 0;
    for (;;) {
        std::uint64_t sleep_ns = 0;
        {
            // The strong reference lasts only for this block, so a sleeping pacer does not keep
            // the capture alive.
            std::shared_ptr<ActiveCapture> capture = weak.lock();
            if (!capture || !capture->running.load(std::memory_order_acquire)) return;
            const std::uint64_t now = capture->clock();
            PacerPass pass = frame_pacer_pass(*capture, now);
            if (pass.frame) deliver_frame(*capture, std::move(*pass.frame));
            if (check_quiet_device(*capture, now, checked_ns)) return;
            sleep_ns = pass.sleep_ns;
        }
        if (sleep) {
            sleep(sleep_ns);
        } else {
            own->sleep(sleep_ns);
        }
    }
}

bool spawn_frame_pacer(std::weak_ptr<ActiveCapture> capture) {
    try {
        // The detached thread needs no join: it holds a weak reference and returns by itself. If
        // no thread can be started the result is false, and held frames then have nobody to send
        // them.
        std::thread([capture = std::move(capture)]() mutable {
            sv::platform::set_current_thread_name("sv-capture-pacer");
            run_frame_pacer(std::move(capture));
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace sv::capture
