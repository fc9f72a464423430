#include "sv-capture/synthetic.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace sv::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- the pattern, written out pixel by pixel as the picture is defined -------------------

struct Rgb {
    std::uint8_t r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

constexpr std::array<Rgb, 8> BAR_COLOURS{{{191, 191, 191},
                                          {191, 191, 0},
                                          {0, 191, 191},
                                          {0, 191, 0},
                                          {191, 0, 191},
                                          {191, 0, 0},
                                          {0, 0, 191},
                                          {16, 16, 16}}};

std::string counter_text(std::uint64_t counter) {
    std::string text = std::to_string(counter);
    if (text.size() < 6) text.insert(0, 6 - text.size(), '0');
    return text;
}

Rgb reference_pixel(std::uint64_t w, std::uint64_t h, std::uint64_t counter, const std::string& text, std::uint64_t x,
                    std::uint64_t y) {
    // Digits are drawn over everything else: digit i, glyph column c covers the s-wide cell
    // column 4i + 2 + c, glyph row r the s-high cell row r from y0.
    const std::uint64_t s = h / 60 >= 3 ? h / 60 : 2;
    const std::uint64_t y0 = h < 8 * s ? 0 : h - 8 * s;
    const std::uint64_t cell_x = x / s;
    if (y >= y0 && (y - y0) / s < 5 && cell_x >= 2 && (cell_x - 2) % 4 < 3 && (cell_x - 2) / 4 < text.size()) {
        const std::uint64_t i = (cell_x - 2) / 4, c = (cell_x - 2) % 4, r = (y - y0) / s;
        const int mask = SYNTHETIC_DIGIT_GLYPHS[static_cast<std::size_t>(text[i] - '0')][r];
        const int bit = c == 0 ? 4 : c == 1 ? 2 : 1;
        if ((mask & bit) != 0) return {255, 255, 255};
    }
    const std::uint64_t x0 = (7 * counter) % w;
    const std::uint64_t bw = w / 64 >= 3 ? w / 64 : 2;
    const std::uint64_t top = h / 3;
    const std::uint64_t g = h / 18 >= 9 ? h / 18 : 8;
    if (y < top) return BAR_COLOURS[std::min<std::uint64_t>(8 * x / w, 7)];
    if (y == top + 1 || y == top + 2) return {235, 235, 235};
    if (x0 <= x && x < x0 + bw) return {235, 235, 235};
    if (x % g == 0 || (y - top) % g == 0) return {64, 64, 64};
    const auto v = static_cast<std::uint8_t>((200 * x / w) / 4 + 16);
    return {v, v, v};
}

Rgb pixel_at(const PixelBuffer& buf, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * w + x) * 4;
    return {buf[i + 2], buf[i + 1], buf[i]};
}

struct PatternCase {
    std::uint32_t w, h;
    std::uint64_t counter;
};

TEST(TestPattern, MatchesThePixelDefinitionEverywhere) {
    const PatternCase cases[] = {
        {1920, 1080, 0},    {640, 360, 100}, {1280, 800, 123456}, {1, 1, 0},
        {1, 7, 3},          {2, 1, 5},       {3, 2, 1},           {17, 9, 999999},
        {100, 30, 1000000}, {130, 61, 9},    {64, 64, ~0ull},     {333, 200, 18446744073709551ull},
        {7, 500, 77},       {500, 7, 4242},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " frame " << c.counter);
        PixelBuffer buf;
        render_test_pattern(c.w, c.h, c.counter, buf);
        ASSERT_EQ(buf.size(), std::size_t{c.w} * c.h * 4);
        std::size_t wrong = 0;
        const std::string text = counter_text(c.counter);
        for (std::uint32_t y = 0; y < c.h; ++y) {
            for (std::uint32_t x = 0; x < c.w; ++x) {
                const Rgb want = reference_pixel(c.w, c.h, c.counter, text, x, y);
                const Rgb got = pixel_at(buf, c.w, x, y);
                const std::uint8_t alpha = buf[(std::size_t{y} * c.w + x) * 4 + 3];
                if (got != want || alpha != 255) {
                    if (wrong++ < 5) {
                        ADD_FAILURE() << "pixel (" << x << ", " << y << "): got " << int(got.r) << "," << int(got.g)
                                      << "," << int(got.b) << " a " << int(alpha) << ", want " << int(want.r) << ","
                                      << int(want.g) << "," << int(want.b);
                    }
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// Golden frames: digests of whole pictures, taken once from the pattern as the model above
// checks it, so that a change to any part of the pattern (the digit glyphs included, which the
// model reads from the same table the pattern draws with) shows here. FNV-1a over the BGRA bytes.
TEST(TestPattern, GoldenFrames) {
    struct Golden {
        std::uint32_t w, h;
        std::uint64_t counter;
        std::uint64_t digest;
    };
    const Golden cases[] = {
        {320, 180, 1234567890, 0x1abd8032c51bb18aull},
        {96, 54, 908172, 0x32818a26087a5116ull},
    };
    for (const auto& c : cases) {
        PixelBuffer buf;
        render_test_pattern(c.w, c.h, c.counter, buf);
        std::uint64_t digest = 14695981039346656037ull;
        for (const std::uint8_t b : buf) digest = (digest ^ b) * 1099511628211ull;
        EXPECT_EQ(digest, c.digest) << c.w << "x" << c.h << " frame " << c.counter << ": 0x" << std::hex << digest;
    }
}

struct SpotCheck {
    std::uint32_t x, y;
    Rgb want;
};

TEST(TestPattern, FullHdLandmarks) {
    PixelBuffer buf;
    render_test_pattern(1920, 1080, 0, buf);
    const SpotCheck checks[] = {
        {0, 0, {191, 191, 191}},      // first bar
        {240, 0, {191, 191, 0}},      // second bar starts at 1920 / 8
        {239, 359, {191, 191, 191}},  // last bar row
        {1919, 359, {16, 16, 16}},    // last bar
        {500, 360, {64, 64, 64}},     // row top is a grid line
        {500, 361, {235, 235, 235}},  // separator
        {500, 362, {235, 235, 235}},  // separator
        {500, 363, {29, 29, 29}},     // ramp: (200 * 500 / 1920) / 4 + 16
        {1919, 400, {65, 65, 65}},    // ramp ends at 65
        {60, 400, {64, 64, 64}},      // grid column 60
        {500, 420, {64, 64, 64}},     // grid row 420
        {29, 400, {235, 235, 235}},   // moving bar 0..29 at frame 0
        {30, 400, {16, 16, 16}},      // just past it: (200 * 30 / 1920) / 4 + 16
        {36, 936, {255, 255, 255}},   // first digit, top left cell
        {35, 936, {16, 16, 16}},      // left of the text
        {54, 954, {17, 17, 17}},      // the hole in the middle of a 0
        {89, 1025, {255, 255, 255}},  // bottom row of the first 0
        {36, 1026, {16, 16, 16}},     // below the text
        {449, 936, {255, 255, 255}},  // sixth digit's right column ends at 25 * 18 - 1
        {450, 936, {27, 27, 27}},     // the gap before where a seventh digit would be
        {468, 936, {28, 28, 28}},     // no seventh digit below one million
    };
    for (const auto& c : checks) {
        EXPECT_EQ(pixel_at(buf, 1920, c.x, c.y), c.want) << "(" << c.x << ", " << c.y << ")";
    }

    render_test_pattern(1920, 1080, 1'000'000, buf);
    EXPECT_EQ(pixel_at(buf, 1920, 468, 936), (Rgb{255, 255, 255})) << "seventh digit";
}

TEST(TestPattern, MovingBarAtFrameHundredOnSmallPicture) {
    PixelBuffer buf;
    render_test_pattern(640, 360, 100, buf);
    // Bar start 700 mod 640 = 60, width 10; ramp row 125 (top 120, grid step 20).
    EXPECT_EQ(pixel_at(buf, 640, 59, 125), (Rgb{20, 20, 20}));
    EXPECT_EQ(pixel_at(buf, 640, 60, 125), (Rgb{235, 235, 235}));
    EXPECT_EQ(pixel_at(buf, 640, 69, 125), (Rgb{235, 235, 235}));
    EXPECT_EQ(pixel_at(buf, 640, 70, 125), (Rgb{21, 21, 21}));
    // Digit cell 6: the text starts at row 312 and column 12.
    EXPECT_EQ(pixel_at(buf, 640, 12, 312), (Rgb{255, 255, 255}));
    EXPECT_NE(pixel_at(buf, 640, 12, 311), (Rgb{255, 255, 255}));
}

TEST(TestPattern, SingleColumnAndEmptyPictures) {
    PixelBuffer buf;
    render_test_pattern(1, 30, 0, buf);
    for (std::uint32_t y = 0; y < 10; ++y) EXPECT_EQ(pixel_at(buf, 1, 0, y), BAR_COLOURS[0]);
    EXPECT_EQ(pixel_at(buf, 1, 0, 11), (Rgb{235, 235, 235}));
    EXPECT_EQ(pixel_at(buf, 1, 0, 12), (Rgb{235, 235, 235}));

    buf.assign(100, 0xAB);
    render_test_pattern(0, 10, 0, buf);
    EXPECT_TRUE(buf.empty());
    buf.assign(100, 0xAB);
    render_test_pattern(10, 0, 0, buf);
    EXPECT_TRUE(buf.empty());
}

TEST(TestPattern, ReusedBufferIsResizedAndFullyRedrawn) {
    PixelBuffer fresh;
    render_test_pattern(48, 30, 5, fresh);
    PixelBuffer reused(1920 * 1080 * 4, 0x5A);
    render_test_pattern(48, 30, 5, reused);
    EXPECT_EQ(reused, fresh);
    PixelBuffer small(10, 0x5A);
    render_test_pattern(48, 30, 5, small);
    EXPECT_EQ(small, fresh);
}

TEST(SyntheticDisplays, TwoFixedDisplays) {
    const auto displays = synthetic_displays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0], (DisplayInfo{"Synthetic 1920\xC3\x97"
                                        "1080",
                                        1, 1920, 1080}));
    EXPECT_EQ(displays[1], (DisplayInfo{"Synthetic 1280\xC3\x97"
                                        "800",
                                        2, 1280, 800}));
    auto source = synthetic_source_new(std::make_shared<FrameSlot>(), [] { return 1u; });
    EXPECT_EQ(source->displays(), displays);
}

// ---- the source --------------------------------------------------------------------------

struct Arrival {
    CpuFrame frame;
    Clock::time_point at;
    std::string thread_name;
    Clock::time_point returned;  // when the callback handed control back to the worker
};

// Records every frame handed to the slot. The callback takes `gate` as the server's own lock
// would, so a test can hold it around stop() like the server does.
struct Recorder {
    std::mutex gate;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Arrival> arrivals;
    bool keep_pixels = false;
    std::size_t keep_limit = 0;
    std::vector<CaptureFrame> kept;
    std::chrono::milliseconds slow_for{0};
    std::size_t slow_frames = 0;
    std::uint32_t keep_only_width = 0;  // 0: frames of any size are kept

    // The callback keeps the recorder alive for as long as a worker may still call it.
    static std::shared_ptr<Recorder> on(FrameSlot& slot) {
        auto rec = std::make_shared<Recorder>();
        EXPECT_TRUE(slot.set([rec](CaptureFrame f) { rec->on_frame(std::move(f)); }));
        return rec;
    }

    void on_frame(CaptureFrame f) {
        std::lock_guard<std::mutex> g(gate);
        std::array<char, 32> name{};
        pthread_getname_np(pthread_self(), name.data(), name.size());
        std::size_t n;
        {
            std::lock_guard<std::mutex> lk(m);
            CpuFrame meta = *f.cpu();
            if (!keep_pixels) meta.pixels.reset();
            const bool keep = kept.size() < keep_limit && (keep_only_width == 0 || meta.width == keep_only_width);
            arrivals.push_back({std::move(meta), Clock::now(), name.data(), {}});
            n = arrivals.size();
            if (keep) kept.push_back(std::move(f));
        }
        cv.notify_all();
        if (n <= slow_frames) std::this_thread::sleep_for(slow_for);
        std::lock_guard<std::mutex> lk(m);
        arrivals[n - 1].returned = Clock::now();
    }

    bool wait_for(std::size_t count, std::chrono::milliseconds limit = 10000ms) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, limit, [&] { return arrivals.size() >= count; });
    }

    // Waits for a frame of this width; the frames of an earlier request that were on their
    // way have all arrived by then, since one worker hands them over in order.
    bool wait_for_width(std::uint32_t width, std::chrono::milliseconds limit = 10000ms) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, limit, [&] {
            for (const auto& a : arrivals)
                if (a.frame.width == width) return true;
            return false;
        });
    }

    std::size_t count_of_width(std::uint32_t width) {
        std::lock_guard<std::mutex> lk(m);
        std::size_t n = 0;
        for (const auto& a : arrivals) n += a.frame.width == width ? 1 : 0;
        return n;
    }

    std::size_t count() {
        std::lock_guard<std::mutex> lk(m);
        return arrivals.size();
    }

    std::vector<Arrival> snapshot() {
        std::lock_guard<std::mutex> lk(m);
        return arrivals;
    }
};

std::uint64_t test_clock() {
    return 7'000'000'000ull +
           static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The source reads its clock once per frame built, whether or not the slot takes it: the
// number of reads tells how many frames the worker has made.
struct CountingClock {
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
    std::function<std::uint64_t()> clock() const {
        return [reads = reads] {
            reads->fetch_add(1);
            return test_clock();
        };
    }
};

CaptureRequest request(std::uint32_t display, std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
    CaptureRequest r;
    r.display_id = display;
    r.width = w;
    r.height = h;
    r.fps = fps;
    return r;
}

// Starts worker bodies on real threads and counts the starts.
struct CountingLauncher {
    std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> failures_left = std::make_shared<std::atomic<int>>(0);
    WorkerLauncher launcher() const {
        return [starts = starts, failures = failures_left](std::function<void()> body) {
            if (failures->load() > 0) {
                failures->fetch_sub(1);
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            starts->fetch_add(1);
            std::thread(std::move(body)).detach();
        };
    }
};

// Waits until the worker has let go of the slot (it holds a reference while it runs).
bool worker_ended(std::weak_ptr<FrameSlot>& watch, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (watch.expired()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return watch.expired();
}

TEST(SyntheticSource, UnknownDisplayFailsAndStartsNothing) {
    auto slot = std::make_shared<FrameSlot>();
    auto rec = Recorder::on(*slot);

    CountingLauncher launch;
    SyntheticSource source(slot, test_clock, launch.launcher());
    const StartResult r = source.start(request(3, 64, 32, 60));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "no display 3");
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(launch.starts->load(), 0);
    EXPECT_EQ(rec->count(), 0u);
}

TEST(SyntheticSource, DeliversFramesOfTheRequestedSizeWithRisingTimes) {
    auto slot = std::make_shared<FrameSlot>();
    auto rec = Recorder::on(*slot);
    rec->keep_pixels = true;
    SyntheticSource source(slot, test_clock);
    // Display 2 at a size of its own: the pattern follows the request, not the display.
    ASSERT_TRUE(source.start(request(2, 66, 40, 120)).has_value());
    ASSERT_TRUE(rec->wait_for(6));
    source.stop();
    const auto got = rec->snapshot();
    for (std::size_t i = 0; i < got.size(); ++i) {
        const CpuFrame& f = got[i].frame;
        EXPECT_EQ(f.width, 66u);
        EXPECT_EQ(f.height, 40u);
        ASSERT_NE(f.pixels, nullptr);
        PixelBuffer want;
        render_test_pattern(66, 40, f.frame_index, want);
        EXPECT_EQ(*f.pixels, want) << "frame " << f.frame_index;
        EXPECT_EQ(got[i].thread_name, "sv-synthetic");
        EXPECT_GE(f.timestamp_ns, 7'000'000'000ull) << "timestamps come from the given clock";
        if (i > 0) {
            EXPECT_EQ(f.frame_index, got[i - 1].frame.frame_index + 1);
            EXPECT_GT(f.timestamp_ns, got[i - 1].frame.timestamp_ns);
        }
    }
    EXPECT_EQ(got.front().frame.frame_index, 0u);
}

// The kilobytes of AnonHugePages of the mapping that holds `address`, from /proc/self/smaps.
long huge_page_kilobytes_at(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> start >> dash >> end && dash == '-') {
            inside = start <= at && at < end;
            continue;
        }
        if (inside && line.rfind("AnonHugePages:", 0) == 0) return std::stol(line.substr(14));
    }
    return -1;
}

// The encode sink reads every frame whole on another core: a full HD frame is in huge pages
// wherever the system has them on, so that reading it walks a few page-table entries.
TEST(SyntheticSource, AFullHdFrameIsInHugePages) {
    std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(thp, modes);
    if (modes.empty() || modes.find("[never]") != std::string::npos) GTEST_SKIP() << "no huge pages here";
    auto slot = std::make_shared<FrameSlot>();
    auto rec = Recorder::on(*slot);
    rec->keep_pixels = true;
    SyntheticSource source(slot, test_clock);
    ASSERT_TRUE(source.start(request(1, 1920, 1080, 60)).has_value());
    ASSERT_TRUE(rec->wait_for(2));
    source.stop();
    const auto got = rec->snapshot();
    const PixelBuffer& pixels = *got.front().frame.pixels;
    ASSERT_EQ(pixels.size(), std::size_t{1920} * 1080 * 4);
    EXPECT_GT(huge_page_kilobytes_at(pixels.data()), 0);
}

struct RateCase {
    std::uint32_t fps;
    std::size_t frames;
    std::chrono::microseconds period;  // of the rate the source must keep
};

Clock::duration median_of(std::vector<Clock::duration> spans) {
    std::sort(spans.begin(), spans.end());
    return spans[spans.size() / 2];
}

// A thread that sleeps `period` again and again until it is stopped, and the median of the
// spans it slept: how late this machine wakes a thread right now.
class WakeProbe {
public:
    explicit WakeProbe(Clock::duration period)
        : thread_([this, period] {
              auto last = Clock::now();
              while (!stop_.load()) {
                  std::this_thread::sleep_for(period);
                  const auto now = Clock::now();
                  std::lock_guard lock(mutex_);
                  spans_.push_back(now - last);
                  last = now;
              }
          }) {}
    ~WakeProbe() { stop_and_median(); }
    Clock::duration stop_and_median() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return spans_.empty() ? Clock::duration::zero() : median_of(spans_);
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Clock::duration> spans_;
    std::thread thread_;
};

// The median spacing of the arrivals: a frame the loaded machine woke late for moves the
// frames after it, but the worker's schedule keeps the rest at the period, so the median
// stays there. A machine that wakes every sleeping thread late (one core, shared with a
// busy neighbour) stretches it all the same: then it may be as long as a plain sleep of the
// period took meanwhile, on a thread of the test's own.
TEST(SyntheticSource, PacesFramesAtTheRequestedRateCappedAt240) {
    const RateCase cases[] = {
        {50, 16, 20000us}, {1000, 60, 4167us},  // capped at 240 fps, a quarter of the 1 ms asked for
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fps << " fps");
        auto slot = std::make_shared<FrameSlot>();
        auto rec = Recorder::on(*slot);

        SyntheticSource source(slot, test_clock);
        WakeProbe woken(c.period);
        ASSERT_TRUE(source.start(request(1, 16, 16, c.fps)).has_value());
        ASSERT_TRUE(rec->wait_for(c.frames + 1, 10s));
        source.stop();
        const auto slept = woken.stop_and_median();
        const auto got = rec->snapshot();
        std::vector<Clock::duration> gaps;
        for (std::size_t i = 1; i <= c.frames; ++i) gaps.push_back(got[i].at - got[i - 1].at);
        const auto median = median_of(gaps);
        EXPECT_GE(median, c.period * 8 / 10);
        EXPECT_LE(median, std::max<Clock::duration>(c.period * 5 / 4 + 5ms, slept * 5 / 4 + 1ms))
            << "a sleep of the period took " << std::chrono::duration_cast<std::chrono::microseconds>(slept).count()
            << " us";
    }
}

TEST(SyntheticSource, ZeroFpsMeansOneFramePerSecond) {
    auto slot = std::make_shared<FrameSlot>();
    auto rec = Recorder::on(*slot);

    SyntheticSource source(slot, test_clock);
    ASSERT_TRUE(source.start(request(1, 8, 8, 0)).has_value());
    ASSERT_TRUE(rec->wait_for(2));
    const auto got = rec->snapshot();
    const auto gap = got[1].at - got[0].at;
    EXPECT_GE(gap, 900ms);
    EXPECT_LE(gap, 1500ms);
}

TEST(SyntheticSource, NothingArrivesAfterStopAndTheCounterContinues) {
    auto slot = std::make_shared<FrameSlot>();
    auto rec = Recorder::on(*slot);

    SyntheticSource source(slot, test_clock);
    ASSERT_TRUE(source.start(request(1, 32, 16, 200)).has_value());
    ASSERT_TRUE(rec->wait_for(5));
    std::size_t at_stop;
    {
        // Like the server: stop under the lock that the frame callback takes.
        std::lock_guard<std::mutex> g(rec->gate);
        source.stop();
        at_stop = rec->count();
    }
    // A source that went on would deliver some 30 frames at 200 fps meanwhile.
    std::this_thread::sleep_for(150ms);

    // The next start asks for another width, so its frames tell themselves apart: once the
    // first of them is here, every frame of the stopped request has arrived.
    ASSERT_TRUE(source.start(request(1, 24, 16, 200)).has_value());
    ASSERT_TRUE(rec->wait_for_width(24));
    // At most the one frame whose hand-over had begun before stop.
    const std::size_t stopped = rec->count_of_width(32);
    EXPECT_LE(stopped, at_stop + 1);
    const auto got = rec->snapshot();
    ASSERT_GT(got.size(), stopped);
    EXPECT_EQ(got[stopped].frame.width, 24u);
    EXPECT_GT(got[stopped].frame.frame_index, got[stopped - 1].frame.frame_index) << "the counter continues";
}

TEST(SyntheticSource, ANewStartChangesSizeAtTheNextFrames) {
    auto slot = std::make_shared<FrameSlot>();
    auto rec = Recorder::on(*slot);

    CountingLauncher launch;
    SyntheticSource source(slot, test_clock, launch.launcher());
    ASSERT_TRUE(source.start(request(1, 32, 16, 200)).has_value());
    ASSERT_TRUE(rec->wait_for(3));
    ASSERT_TRUE(source.start(request(2, 48, 24, 200)).has_value());
    const std::size_t before = rec->count();
    ASSERT_TRUE(rec->wait_for(before + 5));
    source.stop();
    const auto got = rec->snapshot();
    std::size_t first_new = got.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].frame.width == 48) {
            first_new = i;
            break;
        }
    }
    ASSERT_LE(first_new, before + 1) << "the new size arrives from the next frame on";
    for (std::size_t i = first_new; i < got.size(); ++i) {
        EXPECT_EQ(got[i].frame.width, 48u);
        EXPECT_EQ(got[i].frame.height, 24u);
    }
    EXPECT_EQ(launch.starts->load(), 1) << "one worker serves every start";
}

TEST(SyntheticSource, PoolOfEightIsReusedOnceFramesAreReleased) {
    auto slot = std::make_shared<FrameSlot>();
    auto rec = Recorder::on(*slot);
    rec->keep_limit = 10;
    SyntheticSource source(slot, test_clock);
    ASSERT_TRUE(source.start(request(1, 20, 10, 240)).has_value());
    ASSERT_TRUE(rec->wait_for(12));
    source.stop();

    // A frame still on its way after the stop reuses the one buffer no held frame has, as
    // frames 11 and on did, and is not kept: the pool looks the same with or without it.
    std::vector<CaptureFrame> held;
    {
        std::lock_guard<std::mutex> lk(rec->m);
        held.swap(rec->kept);
        rec->keep_only_width = 16;
    }
    ASSERT_EQ(held.size(), 10u);
    std::set<const PixelBuffer*> distinct;
    std::size_t still_pooled = 0;
    std::vector<std::weak_ptr<const PixelBuffer>> watches;
    for (const auto& f : held) {
        distinct.insert(f.cpu()->pixels.get());
        if (f.cpu()->pixels.use_count() > 1) ++still_pooled;
        watches.push_back(f.cpu()->pixels);
    }
    EXPECT_EQ(distinct.size(), 10u) << "frames still held never share a buffer";
    // Frames 10 and on found every pooled buffer held: frame 10 made a new buffer, which
    // pushed the oldest out of the full pool, and was dropped at once, so frame 11 and later
    // reuse that one. The pool of eight is left with that buffer and frames 3 to 9's.
    EXPECT_EQ(still_pooled, 7u);

    held.clear();
    std::size_t freed = 0;
    for (const auto& w : watches) freed += w.expired() ? 1 : 0;
    EXPECT_EQ(freed, 3u) << "buffers pushed out of the pool are freed with their frames";

    // The next frame is drawn into a buffer the pool kept.
    {
        std::lock_guard<std::mutex> lk(rec->m);
        rec->keep_limit = 1;
    }
    const std::size_t before = rec->count();
    ASSERT_TRUE(source.start(request(1, 16, 10, 240)).has_value());
    ASSERT_TRUE(rec->wait_for(before + 1));
    ASSERT_TRUE(rec->wait_for_width(16));
    source.stop();
    std::lock_guard<std::mutex> lk(rec->m);
    ASSERT_EQ(rec->kept.size(), 1u);
    const PixelBuffer* next = rec->kept.front().cpu()->pixels.get();
    bool from_pool = false;
    for (const auto& w : watches) {
        if (auto b = w.lock(); b && b.get() == next) from_pool = true;
    }
    EXPECT_TRUE(from_pool);
}

TEST(SyntheticSource, ASteadyStreamReusesTheSameBuffer) {
    auto slot = std::make_shared<FrameSlot>();
    std::mutex m;
    std::vector<std::weak_ptr<const PixelBuffer>> seen;
    std::vector<long> use_counts;
    ASSERT_TRUE(slot->set([&](CaptureFrame f) {
        std::lock_guard<std::mutex> lk(m);
        seen.push_back(f.cpu()->pixels);
        use_counts.push_back(f.cpu()->pixels.use_count());
    }));
    SyntheticSource source(slot, test_clock);
    ASSERT_TRUE(source.start(request(1, 20, 10, 240)).has_value());
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard<std::mutex> lk(m);
            if (seen.size() >= 10) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    source.stop();
    std::lock_guard<std::mutex> lk(m);
    ASSERT_GE(seen.size(), 10u);
    const auto first = seen.front().lock();
    ASSERT_NE(first, nullptr) << "the pool keeps the released buffer";
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].lock(), first) << "frame " << i;
        EXPECT_EQ(use_counts[i], 2) << "the pool and the frame hold the buffer";
    }
}

TEST(SyntheticSource, AStartWhoseWorkerCannotStartFails) {
    auto slot = std::make_shared<FrameSlot>();
    auto rec = Recorder::on(*slot);

    CountingLauncher launch;
    launch.failures_left->store(1);
    SyntheticSource source(slot, test_clock, launch.launcher());
    const StartResult r = source.start(request(1, 16, 16, 100));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text.rfind("synthetic thread: ", 0), 0u) << r.error().text;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rec->count(), 0u);

    // A later start that does get its worker delivers frames.
    ASSERT_TRUE(source.start(request(1, 16, 16, 100)).has_value());
    EXPECT_TRUE(rec->wait_for(2));
    EXPECT_EQ(launch.starts->load(), 1);
}

TEST(SyntheticSource, FramesAreDroppedUntilTheSlotIsFilled) {
    auto slot = std::make_shared<FrameSlot>();
    CountingClock clock;
    SyntheticSource source(slot, clock.clock());
    ASSERT_TRUE(source.start(request(1, 16, 16, 200)).has_value());
    // Frames made while the slot is empty: the clock is read for each.
    const auto until = Clock::now() + 5s;
    while (clock.reads->load() < 2 && Clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_GE(clock.reads->load(), 2);
    auto rec = Recorder::on(*slot);

    ASSERT_TRUE(rec->wait_for(2));
    source.stop();
    EXPECT_GT(rec->snapshot().front().frame.frame_index, 0u) << "earlier frames were dropped";
}

TEST(SyntheticSource, ALateFrameIsFollowedAtOnceWithoutCatchingUp) {
    auto slot = std::make_shared<FrameSlot>();
    auto rec = Recorder::on(*slot);
    rec->slow_frames = 3;
    rec->slow_for = 60ms;  // six periods each at 100 fps
    SyntheticSource source(slot, test_clock);
    ASSERT_TRUE(source.start(request(1, 16, 16, 100)).has_value());
    ASSERT_TRUE(rec->wait_for(9));
    source.stop();
    const auto got = rec->snapshot();
    // Frame 3 comes right after the slow frame 2 returned (the worker, late, does not wait
    // for a deadline first); the frames after it keep the 10 ms period instead of bursting to
    // make up the 180 ms lost (a catch-up would deliver them all at once).
    EXPECT_GE(got[2].returned - got[2].at, 60ms);
    EXPECT_LT(got[3].at - got[2].returned, 40ms);
    EXPECT_GE(got[8].at - got[3].at, 30ms);
}

TEST(SyntheticSource, DestroyingTheSourceEndsItsWorker) {
    struct Case {
        std::uint32_t fps;
        bool streaming;
    };
    const Case cases[] = {{1, true}, {60, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fps << " fps, streaming " << c.streaming);
        auto slot = std::make_shared<FrameSlot>();
        auto rec = Recorder::on(*slot);

        std::weak_ptr<FrameSlot> watch = slot;
        auto source = std::make_unique<SyntheticSource>(std::move(slot), test_clock);
        ASSERT_TRUE(source->start(request(1, 16, 16, c.fps)).has_value());
        ASSERT_TRUE(rec->wait_for(1));
        if (!c.streaming) source->stop();
        const std::size_t n = rec->count();
        const auto t0 = Clock::now();
        source.reset();
        // Even in the middle of a one-second frame period the worker ends promptly.
        EXPECT_TRUE(worker_ended(watch, 500ms));
        EXPECT_LT(Clock::now() - t0, 500ms);
        EXPECT_EQ(rec->count(), n);
    }
}

}  // namespace
}  // namespace sv::capture
