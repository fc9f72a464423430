#include "sv-capture/bands.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sv-capture/yuv.hpp"
#include "sv-platform/thread_name.hpp"
#include "sv-platform/thread_placement.hpp"

namespace sv::capture {

using sv::media::Nv12Planes;
using sv::media::YuvImage;

namespace {

// One picture, into planes already prepared for it, and how it is cut.
struct Picture {
    std::span<const std::uint8_t> data;
    std::uint32_t width = 0, height = 0;
    std::size_t stride = 0;
    Nv12Planes* nv12 = nullptr;  // else i444
    YuvImage* i444 = nullptr;
    unsigned bands = 1;

    // Bands start on row pairs, so that an NV12 band owns whole chroma rows.
    std::uint32_t first_row(unsigned band) const {
        if (band >= bands) return height;
        const std::uint64_t chroma_rows = (std::uint64_t{height} + 1) / 2;
        return static_cast<std::uint32_t>(2 * (chroma_rows * band / bands));
    }

    bool convert(unsigned band) const {
        const std::uint32_t first = first_row(band), end = first_row(band + 1);
        return nv12 != nullptr ? bgra_to_nv12_rows_into(data, width, height, stride, first, end, *nv12)
                               : bgra_to_i444_rows_into(data, width, height, stride, first, end, *i444);
    }
};

}  // namespace

unsigned default_band_helpers() noexcept {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors >= 4 ? 2 : processors >= 2 ? 1 : 0;
}

// The bands of a picture are taken one at a time by whichever thread is free: the caller and
// each woken helper take the next band not yet taken until none is left, so a helper that the
// system starts late (its processor busy with another program) costs the picture no more than
// the band it may be in the middle of. A band is taken by moving `next` on from (picture, band)
// to (picture, band + 1): a helper still holding an older picture's description cannot take a
// band of the new one. The caller returns once `done` counts every band, and no thread touches
// a picture after its last band.
struct BandConverter::State {
    unsigned wanted = 0;
    BandHook before_bands;
    bool start_failed = false;
    std::vector<std::thread> threads;
    std::vector<sv::platform::HelperPlacement> placements;  // one per helper, set by the helper

    std::mutex mutex;
    std::condition_variable wake, finished;
    bool stop = false;
    std::uint32_t picture_number = 0;  // of the picture described by `picture`
    Picture picture;

    std::atomic<std::uint64_t> next{0};  // picture number << 32 | next band
    std::atomic<unsigned> done{0};       // bands of the current picture converted
    std::atomic<bool> failed{false};

    // Takes and converts bands of picture `number` while there are any left and it is still the
    // current picture.
    void take_bands(std::uint32_t number, const Picture& p) {
        std::uint64_t ticket = next.load(std::memory_order_acquire);
        for (;;) {
            if (static_cast<std::uint32_t>(ticket >> 32) != number) return;
            const auto band = static_cast<unsigned>(ticket & 0xFFFFFFFFu);
            if (band >= p.bands) return;
            if (!next.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                continue;
            }
            if (!p.convert(band)) failed.store(true, std::memory_order_relaxed);
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == p.bands) {
                { std::lock_guard lock(mutex); }
                finished.notify_one();
            }
            ticket = next.load(std::memory_order_acquire);
        }
    }

    void helper_body(unsigned index) {
        sv::platform::set_current_thread_name("sv-convert-" + std::to_string(index + 1));
        auto placement = sv::platform::HelperPlacement::for_current_thread();
        std::unique_lock lock(mutex);
        placements[index] = std::move(placement);
        std::uint32_t seen = picture_number;
        for (;;) {
            wake.wait(lock, [&] { return stop || picture_number != seen; });
            if (stop) {
                // The placement names this thread, so it goes before the thread does.
                placements[index] = {};
                return;
            }
            seen = picture_number;
            const Picture p = picture;
            lock.unlock();
            if (before_bands) before_bands(index);
            take_bands(seen, p);
            lock.lock();
        }
    }

    // Starts helpers until there are `count` (or the system refuses a thread); the number running.
    unsigned start_helpers(unsigned count) {
        while (threads.size() < count && !start_failed) {
            const auto index = static_cast<unsigned>(threads.size());
            try {
                threads.emplace_back([this, index] { helper_body(index); });
            } catch (const std::system_error&) {
                start_failed = true;  // convert with the helpers there are
            }
        }
        return static_cast<unsigned>(threads.size());
    }

    // The picture shared by `threads` threads, or converted whole on the caller where it is not
    // shared (or no helper could be started).
    bool share(const Picture& p, unsigned threads) {
        const unsigned helpers = threads < 2 ? 0 : start_helpers(threads - 1);
        if (helpers == 0) {
            return p.nv12 != nullptr ? sv::capture::bgra_to_nv12_into(p.data, p.width, p.height, p.stride, *p.nv12)
                                     : sv::capture::bgra_to_i444_into(p.data, p.width, p.height, p.stride, *p.i444);
        }
        const bool prepared = p.nv12 != nullptr ? prepare_nv12_planes(p.data, p.width, p.height, p.stride, *p.nv12)
                                                : prepare_i444_image(p.data, p.width, p.height, p.stride, *p.i444);
        return prepared && convert(p);
    }

    // Every running helper is woken for the picture and takes bands while there are any.
    bool convert(const Picture& p) {
        std::uint32_t number = 0;
        {
            std::lock_guard lock(mutex);
            number = ++picture_number;
            picture = p;
            done.store(0, std::memory_order_relaxed);
            failed.store(false, std::memory_order_relaxed);
            next.store(std::uint64_t{number} << 32, std::memory_order_release);
            // Before the wake: a scheduler that starts a woken thread on its waker's processor
            // would otherwise run the helpers one after the other on this one.
            for (unsigned k = 0; k < threads.size(); ++k) placements[k].keep_off_callers_processor(k);
        }
        wake.notify_all();
        take_bands(number, p);
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return done.load(std::memory_order_acquire) == p.bands; });
        return !failed.load(std::memory_order_relaxed);
    }

    ~State() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
        for (auto& t : threads) t.join();
    }
};

BandConverter::BandConverter(unsigned helpers, BandHook before_bands) : state_(std::make_unique<State>()) {
    state_->wanted = helpers;
    state_->before_bands = std::move(before_bands);
    // Room for every helper now, so that starting one never moves what a running one uses.
    state_->threads.reserve(helpers);
    state_->placements.resize(helpers);
}

BandConverter::~BandConverter() = default;

unsigned BandConverter::threads_for(std::uint32_t width, std::uint32_t height) const noexcept {
    const std::uint64_t parts = std::uint64_t{width} * height / MIN_PIXELS_PER_THREAD;
    const std::uint64_t threads = std::min(parts, std::uint64_t{state_->wanted} + 1);
    return threads < 2 || height < 4 ? 1u : static_cast<unsigned>(threads);
}

unsigned BandConverter::bands_for(std::uint32_t width, std::uint32_t height) const noexcept {
    const unsigned threads = threads_for(width, height);
    if (threads < 2) return 1;
    const std::uint64_t chroma_rows = (std::uint64_t{height} + 1) / 2;
    return static_cast<unsigned>(std::min<std::uint64_t>(std::uint64_t{threads} * BANDS_PER_THREAD, chroma_rows));
}

unsigned BandConverter::helpers_running() const noexcept { return static_cast<unsigned>(state_->threads.size()); }

bool BandConverter::bgra_to_nv12_into(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                                      std::size_t stride, Nv12Planes& out) {
    return state_->share(Picture{data, width, height, stride, &out, nullptr, bands_for(width, height)},
                         threads_for(width, height));
}

bool BandConverter::bgra_to_i444_into(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                                      std::size_t stride, YuvImage& out) {
    return state_->share(Picture{data, width, height, stride, nullptr, &out, bands_for(width, height)},
                         threads_for(width, height));
}

}  // namespace sv::capture
