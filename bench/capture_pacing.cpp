// The Windows capture's delivery path over the simulated GPU.
//
// 1. Cost: `on_captured_frame` through the pool, pacing and delivery to a frame slot, with the
//    simulated copy moving no pixels, against `bgra_to_nv12` of a 1920 x 1080 picture in the
//    same run (medians of alternating batches), and the heap allocations per frame once warm.
// 2. Pacing: the real pacer thread at 60, 120 and 240 fps with a source thread at 1x and 2x
//    the rate for a number of seconds each (5 unless given as the first argument): p50, p99
//    and max of the intervals between deliveries and of each delivery's lateness against its
//    due time, deliveries sooner than 0.9 / fps after the one before, and the rate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "sv-capture/active_capture.hpp"
#include "sv-capture/yuv.hpp"
#include "sv-platform/gpu_sim.hpp"

namespace {
// Counts allocations from the whole process, on any thread. Relaxed order is enough because the
// count guards no other data.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Replaces the global operator, so library code that allocates through it is counted too.
// malloc(0) may return null, which would be taken for a failure here, so an empty request asks for
// one byte.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace sv::capture;
namespace gpu_sim = sv::platform::gpu_sim;
using Clock = std::chrono::steady_clock;

// One clock stamps arrivals and deliveries and also drives the capture in pacing(), so the three
// can be compared directly.
std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

struct Gpu {
    Gpu() {
        const auto sim = gpu_sim::create_device();
        raw = sim.device;
        auto d = std::make_shared<GpuDevice>();
        d->adapter_name = "Simulated GPU";
        d->device = sim.device;
        d->context = std::make_shared<sv::platform::GpuContext>(sim.context);
        device = d;
    }
    // Drops this object's share of the device before releasing the raw pointer. Callers reset
    // their capture, which was given the same shared device, before the Gpu goes out of scope.
    ~Gpu() {
        device.reset();
        sv::platform::gpu_release(raw);
    }
    sv::platform::D3d11Device* raw = nullptr;
    std::shared_ptr<const GpuDevice> device;
};

// The caller owns the texture and gives it back with gpu_release.
sv::platform::D3d11Texture* make_source(sv::platform::D3d11Device* device, std::uint32_t w, std::uint32_t h) {
    sv::platform::Texture2dDesc desc;
    desc.width = w;
    desc.height = h;
    desc.format = sv::platform::GPU_FORMAT_B8G8R8A8_UNORM;
    sv::platform::D3d11Texture* texture = nullptr;
    if (sv::platform::gpu_create_texture_2d(device, desc, &texture) != sv::platform::HR_OK) std::abort();
    return texture;
}

// Needs at least one value. The 31 batches of cost() make index 15 the exact middle.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Picks the nearest rank without interpolating, and needs at least one value. With 300 values and
// p = 0.99, 0.99 * 299 + 0.5 = 296.51, so index 296 is returned.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void cost() {
    constexpr std::uint32_t FRAME_WIDTH = 1920, FRAME_HEIGHT = 1080;
    Gpu gpu;
    gpu_sim::set_copies_free(gpu.raw, true);
    auto settings = std::make_shared<CaptureSettings>();
    settings->exchange({FRAME_WIDTH, FRAME_HEIGHT, 60, false});
    auto slot = std::make_shared<FrameSlot>();
    std::uint64_t delivered = 0;
    (void)slot->set([&](CaptureFrame frame) { delivered += frame.width() != 0; });
    // A clock that moves one interval per call pair keeps every frame due, so each one goes the
    // whole way to the slot.
    std::uint64_t fake_now = 1'000'000'000;
    // Each clock reading adds 8 ms, so the two readings of a frame make 16 ms, more than the 0.9 /
    // 60 s = 15 ms that must pass between deliveries.
    auto capture = active_capture_new(gpu.device, settings, slot, std::make_shared<CaptureEventSlot>(),
                                      [&] { return fake_now += 8'000'000; });
    sv::platform::D3d11Texture* source = make_source(gpu.raw, FRAME_WIDTH, FRAME_HEIGHT);
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(FRAME_WIDTH) * FRAME_HEIGHT * 4);
    // i * 7 alone would repeat every 256 bytes; the second term shifts the pattern by one every
    // 4099 bytes.
    for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>(i * 7 + i / 4099);
    sv::media::Nv12Planes planes;
    bgra_to_nv12_into(bgra, FRAME_WIDTH, FRAME_HEIGHT, FRAME_WIDTH * 4, planes);
    // Lets first-use allocations happen before the count starts. These 100 frames still show in
    // the delivered total, which is 62,100 if every frame gets through.
    for (int i = 0; i < 100; ++i)
        on_captured_frame(*capture, source, nullptr, FRAME_WIDTH, FRAME_HEIGHT, TIMESTAMP_QPC_TICKS, 0);

    constexpr int BATCHES = 31;
    constexpr int FRAMES_PER_BATCH = 2000;
    constexpr int CONVERSIONS_PER_BATCH = 20;
    std::vector<double> frame_ns, convert_ns;
    std::uint64_t warm_allocations = 0;
    for (int b = 0; b < BATCHES; ++b) {
        // The counter is read just before and just after the frame loop, so the conversions and
        // the growth of the result vectors stay out of the count.
        const std::uint64_t allocations_before = g_allocations.load();
        auto t0 = Clock::now();
        for (int i = 0; i < FRAMES_PER_BATCH; ++i) {
            on_captured_frame(*capture, source, nullptr, FRAME_WIDTH, FRAME_HEIGHT, TIMESTAMP_QPC_TICKS, 0);
        }
        auto t1 = Clock::now();
        warm_allocations += g_allocations.load() - allocations_before;
        frame_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / FRAMES_PER_BATCH);
        // Conversions run right after the frames of the same batch, so a change in machine load
        // touches both sides of the ratio.
        t0 = Clock::now();
        for (int i = 0; i < CONVERSIONS_PER_BATCH; ++i)
            bgra_to_nv12_into(bgra, FRAME_WIDTH, FRAME_HEIGHT, FRAME_WIDTH * 4, planes);
        t1 = Clock::now();
        convert_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / CONVERSIONS_PER_BATCH);
    }
    const double f = median(frame_ns), c = median(convert_ns);
    std::printf("on_captured_frame to the slot: %.0f ns; bgra_to_nv12 1920x1080: %.0f ns; ratio %.4f (%.2f%%)\n", f, c,
                f / c, 100.0 * f / c);
    std::printf("allocations once warm: %llu in %d frames; delivered %llu\n",
                static_cast<unsigned long long>(warm_allocations), BATCHES * FRAMES_PER_BATCH,
                static_cast<unsigned long long>(delivered));
    capture->running = false;
    capture.reset();
    sv::platform::gpu_release(source);
}

void pacing(std::uint32_t fps, double factor, double seconds) {
    Gpu gpu;
    gpu_sim::set_copies_free(gpu.raw, true);
    auto settings = std::make_shared<CaptureSettings>();
    settings->exchange({1920, 1080, fps, false});
    auto slot = std::make_shared<FrameSlot>();
    // Guards both vectors: the callback can run on the pacer thread while this thread adds
    // arrivals.
    std::mutex mutex;
    std::vector<std::uint64_t> deliveries, arrivals;
    // Reserved up front so that growing a vector does not disturb the timing. At 240 fps, 5 s
    // brings at most about 1333 deliveries and, at 2x, about 2400 arrivals.
    deliveries.reserve(4096);
    arrivals.reserve(8192);
    (void)slot->set([&](CaptureFrame) {
        // Stamped before taking the lock, so waiting for the mutex does not count as lateness.
        const std::uint64_t t = steady_ns();
        std::lock_guard lock(mutex);
        deliveries.push_back(t);
    });
    auto capture = active_capture_new(gpu.device, settings, slot, std::make_shared<CaptureEventSlot>(), steady_ns);
    // The thread is handed only a weak pointer, so its closure does not keep the capture alive.
    std::thread pacer([weak = std::weak_ptr<ActiveCapture>(capture)] { run_frame_pacer(weak); });
    sv::platform::D3d11Texture* source = make_source(gpu.raw, 64, 64);
    // At 240 fps and factor 2 this is 1e9 / 480, cut to 2,083,333 ns.
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / (fps * factor)));
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next = Clock::now();
    while (Clock::now() < end) {
        // Sleeps to an absolute time, so one late wake-up does not shift the later frames; a
        // source that fell behind sends frames back to back until it has caught up.
        std::this_thread::sleep_until(next);
        {
            // The lock must end before on_captured_frame: a delivery made inside that call takes
            // the same mutex in the callback and would deadlock.
            std::lock_guard lock(mutex);
            arrivals.push_back(steady_ns());
        }
        on_captured_frame(*capture, source, nullptr, 64, 64, TIMESTAMP_QPC_TICKS, 0);
        next += period;
    }
    // The pacer is told to stop and joined before the capture and texture go. After the join no
    // other thread adds deliveries, so the vectors are read below without the lock.
    capture->running = false;
    pacer.join();
    capture.reset();
    sv::platform::gpu_release(source);

    const double interval_ns = static_cast<double>(pacer_min_interval_ns(fps));
    std::vector<double> intervals, lateness;
    int too_soon = 0;
    for (std::size_t i = 1; i < deliveries.size(); ++i) {
        const double gap = static_cast<double>(deliveries[i] - deliveries[i - 1]);
        intervals.push_back(gap / 1e6);
        if (gap < interval_ns) ++too_soon;
        // Due: one interval after the last delivery, or the first arrival after it.
        const auto first_after = std::upper_bound(arrivals.begin(), arrivals.end(), deliveries[i - 1]);
        // The binary search relies on arrivals being in time order, which holds because one thread
        // appends them. With no later arrival there is no due time, so the gap counts as an
        // interval but not towards lateness.
        if (first_after == arrivals.end()) continue;
        // At 60 fps with the last delivery at 100 ms, an arrival at 108 ms is due at 115 ms, while
        // one at 120 ms is due at once.
        const double due =
            std::max(static_cast<double>(*first_after), static_cast<double>(deliveries[i - 1]) + interval_ns);
        lateness.push_back(std::max(0.0, static_cast<double>(deliveries[i]) - due) / 1e6);
    }
    // N deliveries span N - 1 intervals: 301 over 5 s make 60 per second. At least two deliveries
    // are needed.
    const double rate = static_cast<double>(deliveries.size() - 1) /
                        (static_cast<double>(deliveries.back() - deliveries.front()) / 1e9);
    // The upper bound is the rate when deliveries keep exactly the minimum interval, 66.7 per
    // second at 60 fps.
    std::printf(
        "%4u fps, source %.0fx: intervals ms p50 %.3f p99 %.3f max %.3f | lateness ms p50 %.3f p99 %.3f "
        "max %.3f | below 0.9/fps %d | rate %.1f/s (bounds %u..%.1f)\n",
        fps, factor, percentile(intervals, 0.5), percentile(intervals, 0.99),
        *std::max_element(intervals.begin(), intervals.end()), percentile(lateness, 0.5), percentile(lateness, 0.99),
        *std::max_element(lateness.begin(), lateness.end()), too_soon, rate, fps, fps / 0.9);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    // Runs before any pacer thread exists, so no such thread adds to the allocation count.
    cost();
    for (const std::uint32_t fps : {60u, 120u, 240u}) {
        // Each run builds its own device, capture and pacer, so nothing queued in one reaches the
        // next. Six runs of 5 s take about 30 s.
        for (const double factor : {1.0, 2.0}) pacing(fps, factor, seconds);
    }
    return 0;
}
