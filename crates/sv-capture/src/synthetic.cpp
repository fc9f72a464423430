/*
 * Draws a moving test picture on a worker thread and hands it to a frame slot as if it had been
 * captured. A start stores its request in a control block shared with the worker, launches the
 * worker if there is none, and wakes it. A stop clears the request and raises the generation,
 * which makes the worker discard a picture it was still drawing. The worker is detached and holds
 * shared ownership of what it uses, so it can finish after the source is destroyed.
 */
#include "sv-capture/synthetic.hpp"

#include "sv-platform/thread_name.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace sv::capture {

// Shared by the source and its worker.
struct SyntheticControl {
    // Guards `pending_request` and `generation`; marked poisoned when an exception escapes
    // while it is held, after which nothing is rendered any more.
    std::mutex lock;
    bool poisoned = false;
    std::optional<CaptureRequest> pending_request;
    // Raised by every stop (and by destruction): a frame rendered for an earlier generation
    // is not handed to the slot.
    std::atomic<std::uint64_t> generation{0};

    // Set by the source's destructor and not cleared again; it ends the worker's loop.
    std::atomic<bool> closing{false};
    // Set by start() before the launch; cleared by the worker as its last act, or by start() when
    // the launch throws.
    std::atomic<bool> worker_alive{false};

    // Wakes the worker early: on closing, and out of its idle sleep when a start arrives.
    std::mutex wake_mutex;
    std::condition_variable wake;
    // A count, not a flag: a start that arrives between the worker's look at the request and its
    // sleep still differs from the number the worker last saw, so the sleep ends at once.
    std::uint64_t starts = 0;  // under wake_mutex
};

namespace {

constexpr std::size_t POOL_SIZE = 8;
constexpr auto IDLE_SLEEP = std::chrono::milliseconds(20);
constexpr std::uint32_t MAX_FPS = 240;

// Holds the control lock; marks it poisoned when left by an exception.
class ControlGuard {
public:
    explicit ControlGuard(SyntheticControl& control)
        : control_(control), lock_(control.lock), exceptions_(std::uncaught_exceptions()) {}
    // The body runs before lock_ is destroyed, so the mark is written under the lock. Comparing
    // counts, not testing for any exception, keeps a guard made during unwinding from marking the
    // control by mistake.
    ~ControlGuard() {
        if (std::uncaught_exceptions() > exceptions_) control_.poisoned = true;
    }
    ControlGuard(const ControlGuard&) = delete;
    ControlGuard& operator=(const ControlGuard&) = delete;

private:
    SyntheticControl& control_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
};

// The mutex is taken even when no start is counted. `closing` is set outside it, and passing
// through the lock ensures that the worker either sees the flag in its check or is already waiting
// when the notification comes.
void notify_worker(SyntheticControl& control, bool is_start) {
    {
        std::lock_guard<std::mutex> lk(control.wake_mutex);
        if (is_start) ++control.starts;
    }
    control.wake.notify_all();
}

// Blue sits in the lowest byte because put_pixel writes that one first: bgra(191, 0, 0) is
// 0xFFBF0000 and lands in memory as 00 00 BF FF.
constexpr std::uint32_t bgra(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return std::uint32_t{b} | (std::uint32_t{g} << 8) | (std::uint32_t{r} << 16) | 0xFF000000u;
}

constexpr std::uint32_t grey(std::uint8_t v) { return bgra(v, v, v); }

// Shifts fix the byte order whatever the machine's own is. Nothing is checked here: the row must
// hold at least 4 * (x + 1) bytes.
inline void put_pixel(std::uint8_t* row, std::size_t x, std::uint32_t colour) {
    const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(colour >> 8),
                                            static_cast<std::uint8_t>(colour >> 16),
                                            static_cast<std::uint8_t>(colour >> 24)};
    std::memcpy(row + 4 * x, bytes.data(), 4);
}

// Fills `count` pixels from `x` with one colour.
void fill_pixels(std::uint8_t* row, std::size_t x, std::size_t count, std::uint32_t colour) {
    for (std::size_t i = 0; i < count; ++i) put_pixel(row, x + i, colour);
}

constexpr std::array<std::uint32_t, 8> BARS{
    bgra(191, 191, 191), bgra(191, 191, 0), bgra(0, 191, 191), bgra(0, 191, 0),
    bgra(191, 0, 191),   bgra(191, 0, 0),   bgra(0, 0, 191),   bgra(16, 16, 16),
};

enum class RowKind { Bars, Separator, Grid, Ramp };

// Draws the counter near the lower left corner from square cells of side s, at least 2 pixels. At
// a height of 1080 s is 18, so the digits start at row 936 and take 5 cells, up to row 1026.
// Pictures too small for them get the part that fits.
void draw_counter(std::uint8_t* pixels, std::uint64_t w, std::uint64_t h, std::uint64_t counter) {
    const std::uint64_t s = h / 60 >= 3 ? h / 60 : 2;
    const std::uint64_t y0 = h < 8 * s ? 0 : h - 8 * s;

    // Decimal digits, at least six, most significant first.
    std::array<std::uint8_t, 20> digits{};
    // The largest 64-bit value has 20 decimal digits, so the array cannot overflow.
    std::size_t count = 0;
    // The loop body runs before the test so that a counter of 0 still yields a digit.
    do {
        digits[count++] = static_cast<std::uint8_t>(counter % 10);
        counter /= 10;
    } while (counter != 0);
    while (count < 6) digits[count++] = 0;
    // The digits were gathered from the lowest up: 42 gives 2, 4, 0, 0, 0, 0 and reads 000042 once
    // turned round.
    std::reverse(digits.begin(), digits.begin() + static_cast<std::ptrdiff_t>(count));

    const std::uint32_t white = grey(255);
    const std::size_t stride = static_cast<std::size_t>(w) * 4;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& glyph = SYNTHETIC_DIGIT_GLYPHS[digits[i]];
        for (std::uint64_t r = 0; r < 5; ++r) {
            const std::uint64_t row_start = y0 + r * s;
            if (row_start >= h) break;
            const std::uint64_t row_end = std::min(row_start + s, h);
            for (std::uint64_t c = 0; c < 3; ++c) {
                // Bit 2 of a glyph row is its left column and bit 0 its right one, so 5 lights the
                // two outer cells.
                if ((glyph[r] & (4u >> c)) == 0) continue;
                // A digit takes 3 cells and a gap of 1, after a margin of 2. With s at 18 the
                // first digit starts at x = 36 and the second at x = 108.
                const std::uint64_t col_start = (4 * i + 2 + c) * s;
                if (col_start >= w) continue;
                const std::uint64_t col_end = std::min(col_start + s, w);
                for (std::uint64_t y = row_start; y < row_end; ++y) {
                    fill_pixels(pixels + y * stride, col_start, col_end - col_start, white);
                }
            }
        }
    }
}

}  // namespace

// start() accepts just the ids listed here. The size drawn comes from the request, not from this
// list.
std::vector<DisplayInfo> synthetic_displays() {
    return {
        DisplayInfo{"Synthetic 1920\u00D71080", 1, 1920, 1080},
        DisplayInfo{"Synthetic 1280\u00D7800", 2, 1280, 800},
    };
}

// Writes every pixel, so a recycled buffer needs no clearing. The picture depends on nothing but
// the size and the counter.
void render_test_pattern(std::uint32_t width, std::uint32_t height, std::uint64_t frame_counter, PixelBuffer& buffer) {
    const std::uint64_t w = width;
    const std::uint64_t h = height;
    buffer.resize(static_cast<std::size_t>(w * h * 4));
    if (w == 0 || h == 0) return;

    // The bar moves 7 pixels a frame and starts over at the left: at a width of 1920, frame 275
    // gives 1925 and so x0 = 5. It is cut at the right edge, not wrapped round.
    const std::uint64_t x0 = (7 * frame_counter) % w;  // 7 x counter wraps modulo 2^64
    const std::uint64_t bw = w / 64 >= 3 ? w / 64 : 2;
    const std::uint64_t bar_end = std::min(x0 + bw, w);
    const std::uint64_t top = h / 3;
    // Grid spacing in pixels, at least 8, so the remainders below never divide by zero. A height
    // of 1080 gives 60.
    const std::uint64_t g = h / 18 >= 9 ? h / 18 : 8;
    const std::size_t stride = static_cast<std::size_t>(w) * 4;
    std::uint8_t* const pixels = buffer.data();

    // Rows of one kind are identical: each kind is drawn once, in its first row, and copied.
    std::array<const std::uint8_t*, 4> first{nullptr, nullptr, nullptr, nullptr};
    for (std::uint64_t y = 0; y < h; ++y) {
        RowKind kind;
        // The order of the tests matters. At a height of 1080 rows 0 to 359 are bars, 360 is a
        // grid line, 361 and 362 are the separator, and the next grid line is 420.
        if (y < top) {
            kind = RowKind::Bars;
        } else if (y == top + 1 || y == top + 2) {
            kind = RowKind::Separator;
        } else if ((y - top) % g == 0) {
            kind = RowKind::Grid;
        } else {
            kind = RowKind::Ramp;
        }
        std::uint8_t* row = pixels + y * stride;
        const auto k = static_cast<std::size_t>(kind);
        if (first[k] != nullptr) {
            std::memcpy(row, first[k], stride);
            continue;
        }
        // The pointer stays valid because the buffer was resized before the loop. Later rows copy
        // this one after it has been completed below.
        first[k] = row;
        switch (kind) {
            case RowKind::Bars:
                for (std::uint64_t x = 0; x < w; ++x) {
                    // At a width of 1920 a bar is 240 pixels wide: x = 239 gives index 0 and x =
                    // 240 gives 1.
                    put_pixel(row, x, BARS[std::min<std::uint64_t>(8 * x / w, 7)]);
                }
                break;
            case RowKind::Separator:
                fill_pixels(row, 0, w, grey(235));
                break;
            case RowKind::Grid:
                fill_pixels(row, 0, w, grey(64));
                break;
            case RowKind::Ramp:
                for (std::uint64_t x = 0; x < w; ++x) {
                    // Runs from 16 at the left up to 65: at a width of 1920, x = 960 gives 100 / 4
                    // + 16 = 41. Dividing by 4 last yields whole steps of grey.
                    const auto v = static_cast<std::uint8_t>((200 * x / w) / 4 + 16);
                    put_pixel(row, x, x % g == 0 ? grey(64) : grey(v));
                }
                break;
        }
        // Drawn into the first row of the kind, so the copies carry the bar too. Colour bars and
        // separator are left without it.
        if (kind == RowKind::Grid || kind == RowKind::Ramp) {
            fill_pixels(row, x0, bar_end - x0, grey(235));
        }
    }

    // Comes last: the digits differ from row to row, and drawn earlier they would be overwritten
    // or copied down with a pattern row.
    draw_counter(pixels, w, h, frame_counter);
}

namespace {

// The worker body: renders while a request is pending, idles in 20 ms sleeps otherwise, and
// ends when the source is destroyed.
void run_synthetic_source(const std::shared_ptr<SyntheticControl>& control,
                          const std::shared_ptr<FrameSlot>& frame_slot, const HostClockNs& clock) {
    using Clock = std::chrono::steady_clock;
    sv::platform::set_current_thread_name("sv-synthetic");

    std::vector<std::shared_ptr<PixelBuffer>> pool;  // oldest first
    pool.reserve(POOL_SIZE + 1);
    // Counts pictures drawn, including those not delivered, and runs on across stops and starts.
    std::uint64_t frame_counter = 0;
    std::uint64_t starts_seen = 0;
    Clock::time_point next_deadline = Clock::now();

    while (!control->closing.load(std::memory_order_acquire)) {
        std::optional<CaptureRequest> request;
        std::uint64_t generation = 0;
        {
            // stop() changes request and generation under this same lock, so the two copies belong
            // together. A poisoned control leaves the request empty and the worker idle.
            std::lock_guard<std::mutex> lk(control->lock);
            if (!control->poisoned) {
                request = control->pending_request;
                generation = control->generation.load(std::memory_order_relaxed);
            }
        }

        if (!request) {
            std::unique_lock<std::mutex> lk(control->wake_mutex);
            control->wake.wait_for(lk, IDLE_SLEEP, [&] {
                return control->closing.load(std::memory_order_acquire) || control->starts != starts_seen;
            });
            starts_seen = control->starts;
            lk.unlock();
            // Without this, the first frame after an idle stretch would count as late and be
            // followed by the next with no wait.
            next_deadline = Clock::now();
            continue;
        }

        std::uint32_t fps = request->fps;
        // Keeps the division below away from zero.
        if (fps == 0) fps = 1;
        if (fps > MAX_FPS) fps = MAX_FPS;
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / static_cast<double>(fps)));
        // Counted from the previous deadline, not from now, so drawing time does not add to the
        // period: at 60 fps deadlines stay about 16.67 ms apart.
        const Clock::time_point deadline = next_deadline + period;

        // The first buffer that no frame holds any more, else a new one.
        std::shared_ptr<PixelBuffer> buffer;
        for (std::size_t i = 0; i < pool.size(); ++i) {
            // The pool belongs to this thread. With a count of one, no frame has a reference left
            // from which another could be copied.
            if (pool[i].use_count() == 1) {
                // The last holder released it with a release decrement; see its writes.
                std::atomic_thread_fence(std::memory_order_acquire);
                buffer = std::move(pool[i]);
                pool[i] = std::move(pool.back());
                pool.pop_back();
                break;
            }
        }
        if (!buffer) buffer = std::make_shared<PixelBuffer>();

        render_test_pattern(request->width, request->height, frame_counter, *buffer);

        pool.push_back(buffer);
        // Reached when eight buffers were all still held. Only the pool's reference goes; a frame
        // that holds the buffer keeps it alive.
        if (pool.size() > POOL_SIZE) pool.erase(pool.begin());

        CpuFrame frame;
        frame.pixels = std::move(buffer);
        frame.frame_index = frame_counter;
        frame.width = request->width;
        frame.height = request->height;
        frame.timestamp_ns = clock();
        // Generations just go up, so a picture begun at generation 3 is dropped after a stop made
        // it 4, even if a new start has followed meanwhile.
        if (!control->closing.load(std::memory_order_acquire) &&
            control->generation.load(std::memory_order_acquire) == generation) {
            frame_slot->call(CaptureFrame(std::move(frame)));
        }

        const Clock::time_point now = Clock::now();
        if (now < deadline) {
            std::unique_lock<std::mutex> lk(control->wake_mutex);
            // Only closing cuts this wait short. A stop or a changed request takes effect once the
            // current period is over, which at 1 fps can take about a second.
            control->wake.wait_until(lk, deadline, [&] { return control->closing.load(std::memory_order_acquire); });
            next_deadline = deadline;
        } else {
            // A late frame is followed at once by the next, without catching up.
            next_deadline = now;
        }
        ++frame_counter;
    }

    pool.clear();
    // Comes after the worker's last use of the pool; the release pairs with the acquire in
    // start().
    control->worker_alive.store(false, std::memory_order_release);
}

// Detached, so nobody joins it: the body must own whatever it touches.
void launch_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace

SyntheticSource::SyntheticSource(std::shared_ptr<FrameSlot> frame_slot, HostClockNs clock, WorkerLauncher launcher)
    : displays_(synthetic_displays()),
      control_(std::make_shared<SyntheticControl>()),
      frame_slot_(std::move(frame_slot)),
      clock_(std::move(clock)),
      launcher_(launcher ? std::move(launcher) : WorkerLauncher(launch_thread)) {
    if (!frame_slot_) frame_slot_ = std::make_shared<FrameSlot>();
    if (!clock_) {
        // Without a host clock, stamp frames with the monotonic clock rather than fail later
        // on the worker thread.
        clock_ = [] {
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                  .count());
        };
    }
}

// Does not wait for the worker. The generation is raised and `closing` set before the wake-up, so
// the woken worker sees both and delivers nothing it was still drawing.
SyntheticSource::~SyntheticSource() {
    control_->generation.fetch_add(1, std::memory_order_acq_rel);
    control_->closing.store(true, std::memory_order_release);
    notify_worker(*control_, false);
}

std::vector<DisplayInfo> SyntheticSource::displays() { return displays_; }

// Also serves to change a running capture: the new request replaces the old one, and the worker
// reads it for its next frame. The generation stays as it is, so a picture being drawn at the old
// size is still delivered.
StartResult SyntheticSource::start(const CaptureRequest& request) {
    const bool known = std::any_of(displays_.begin(), displays_.end(),
                                   [&](const DisplayInfo& d) { return d.id == request.display_id; });
    if (!known) return capture_failure("no display " + std::to_string(request.display_id));

    {
        // This scope ends before the launch because the failure path below locks again, and the
        // mutex is not recursive.
        ControlGuard guard(*control_);
        if (control_->poisoned) return capture_failure("poisoned");
        control_->pending_request = request;
    }

    // The worker outlives stops: it idles until the next request, so a restart normally launches
    // nothing.
    if (!has_worker_ || !control_->worker_alive.load(std::memory_order_acquire)) {
        has_worker_ = false;
        // Set before the launch; set afterwards, it could overwrite the false of a worker that has
        // already ended.
        control_->worker_alive.store(true, std::memory_order_release);
        try {
            // Captures copies, not `this`, since the worker may outlive the source.
            launcher_([control = control_, slot = frame_slot_, clock = clock_] {
                run_synthetic_source(control, slot, clock);
            });
        } catch (const std::exception& e) {
            // A start that delivers nothing must not be reported as success.
            control_->worker_alive.store(false, std::memory_order_release);
            {
                ControlGuard guard(*control_);
                control_->pending_request.reset();
            }
            return capture_failure(std::string("synthetic thread: ") + e.what());
        }
        has_worker_ = true;
    }
    notify_worker(*control_, true);
    return {};
}

// Returns without waiting for the worker, which goes idle when it next looks for a request. Both
// changes are made under one lock so that the worker cannot pair the old request with the new
// generation.
void SyntheticSource::stop() {
    ControlGuard guard(*control_);
    if (control_->poisoned) return;
    control_->pending_request.reset();
    control_->generation.fetch_add(1, std::memory_order_acq_rel);
}

std::unique_ptr<SyntheticSource> synthetic_source_new(std::shared_ptr<FrameSlot> frame_slot, HostClockNs clock) {
    return std::make_unique<SyntheticSource>(std::move(frame_slot), std::move(clock));
}

}  // namespace sv::capture
