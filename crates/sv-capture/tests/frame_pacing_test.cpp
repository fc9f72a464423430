#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "sv-capture/active_capture.hpp"
#include "sv-platform/d3d11_device.hpp"
#include "sv-platform/d3d11_device_sim.hpp"
#include "sv-platform/gpu_sim.hpp"
#include "sv-platform/perf_counter_sim.hpp"
#include "sv-platform/process_setup.hpp"
#include "sv-platform/process_setup_sim.hpp"
#include "sv-platform/wait_timer_sim.hpp"
#include "sim_gpu_device.hpp"

namespace sv::capture {
namespace {

namespace gpu_sim = sv::platform::gpu_sim;
namespace perf_sim = sv::platform::perf_counter_sim;
using sv::platform::D3d11Texture;
using sv::platform::GpuBox;
using test_support::sim_gpu_device;

constexpr std::uint64_t MS = 1'000'000;

// A picture source owned by a test: a texture of `width` x `height` filled with `value`
// bytes in B, G, R and a per-row marker in A.
struct Source {
    Source(sv::platform::D3d11Device* device, std::uint32_t w, std::uint32_t h) : width(w), height(h) {
        sv::platform::Texture2dDesc desc;
        desc.width = w;
        desc.height = h;
        desc.format = sv::platform::GPU_FORMAT_B8G8R8A8_UNORM;
        EXPECT_EQ(sv::platform::gpu_create_texture_2d(device, desc, &texture), sv::platform::HR_OK);
    }
    ~Source() { sv::platform::gpu_release(texture); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    void fill(std::uint8_t value) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4);
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                std::uint8_t* p = &bytes[(static_cast<std::size_t>(y) * width + x) * 4];
                p[0] = value;
                p[1] = static_cast<std::uint8_t>(x);
                p[2] = static_cast<std::uint8_t>(y);
                p[3] = 255;
            }
        }
        gpu_sim::write_pixels(texture, bytes);
    }

    std::uint32_t width;
    std::uint32_t height;
    D3d11Texture* texture = nullptr;
};

struct Delivered {
    std::shared_ptr<const TextureRef> texture;
    std::uint32_t content_width = 0;
    std::uint32_t content_height = 0;
    std::uint32_t target_width = 0;
    std::uint32_t target_height = 0;
    std::uint64_t timestamp_ns = 0;
    std::uint64_t at_ns = 0;  // the scripted clock at delivery
    std::thread::id thread;
};

D3d11Texture* native_of(const std::shared_ptr<const TextureRef>& ref) {
    return static_cast<const PoolTexture&>(*ref).native();
}

// One capture over the simulated GPU, a scripted host clock and a frame slot that records
// (and, unless told otherwise, lets go of) every frame.
class CaptureFixture : public ::testing::Test {
protected:
    void SetUp() override {
        perf_sim::reset();
        device = sim_gpu_device();
        settings = std::make_shared<CaptureSettings>();
        settings->exchange({1280, 720, 60, false});
        frame_slot = std::make_shared<FrameSlot>();
        ASSERT_TRUE(frame_slot->set([this](CaptureFrame frame) {
            const TextureFrame* t = frame.texture();
            ASSERT_NE(t, nullptr);
            std::lock_guard lock(mutex);
            Delivered d{t->texture,       t->content_width, t->content_height, t->target_width,
                        t->target_height, t->timestamp_ns,  now.load(),        std::this_thread::get_id()};
            if (!keep_frames) d.texture.reset();
            delivered.push_back(std::move(d));
        }));
        event_slot = std::make_shared<CaptureEventSlot>();
        capture = active_capture_new(device, settings, frame_slot, event_slot, [this] { return now.load(); });
    }
    void TearDown() override {
        perf_sim::reset();
        sv::platform::wait_timer_sim::reset();
        sv::platform::process_setup_sim::reset();
    }

    std::vector<Delivered> frames() {
        std::lock_guard lock(mutex);
        return delivered;
    }
    gpu_sim::Counters counters() const { return gpu_sim::counters(device->device); }
    // Offers a frame with no usable raw time, so it is stamped with the clock.
    void offer(Source& source, const GpuBox* box = nullptr) {
        on_captured_frame(*capture, source.texture, box, source.width, source.height, TIMESTAMP_QPC_TICKS, 0);
    }
    void offer(Source& source, std::uint32_t width, std::uint32_t height, const GpuBox* box) {
        on_captured_frame(*capture, source.texture, box, width, height, TIMESTAMP_QPC_TICKS, 0);
    }

    // A source on the scripted clock: frames gaps[0], gaps[1], gaps[0], ... apart from `next` on,
    // none after `last`; the times it offered frames at.
    struct ScriptedSource {
        ScriptedSource(Source& s, std::uint64_t first_gap, std::uint64_t second_gap, std::uint64_t first,
                       std::uint64_t last_frame = UINT64_MAX)
            : source(s), gaps{first_gap, second_gap}, next(first), last(last_frame) {}
        Source& source;
        std::uint64_t gaps[2];
        std::uint64_t next;
        std::uint64_t last;
        std::size_t gap = 0;
        std::vector<std::uint64_t> offered;
    };
    // The pacer thread sleeps until `wake`: the source's frames that fall into the sleep arrive
    // on their own thread, here in order at their own times; then the clock reaches `wake`, and
    // from `end` on the capture stops.
    void sleep_through(ScriptedSource& s, std::uint64_t wake, std::uint64_t end) {
        while (s.next <= wake && s.next <= s.last) {
            now = s.next;
            offer(s.source);
            s.offered.push_back(s.next);
            s.next += s.gaps[s.gap++ % 2];
        }
        now = wake;
        if (wake >= end) capture->running = false;
    }
    // Every delivery against the one before: never sooner than `interval`, never the same frame
    // twice, never before it was due (one interval after the last delivery, or when the first
    // frame after that delivery arrived, whichever is later). The worst lateness against the due
    // time, and the longest gap between deliveries.
    struct PacingSeen {
        std::uint64_t worst_lateness = 0;
        std::uint64_t longest_gap = 0;
    };
    void check_deliveries(const std::vector<std::uint64_t>& offered, std::uint64_t interval, PacingSeen& seen) {
        const auto got = frames();
        for (std::size_t i = 1; i < got.size(); ++i) {
            const std::uint64_t gap_ns = got[i].at_ns - got[i - 1].at_ns;
            EXPECT_GE(gap_ns, interval) << "delivery " << i;
            EXPECT_GT(got[i].timestamp_ns, got[i - 1].timestamp_ns) << "no frame twice, delivery " << i;
            seen.longest_gap = std::max(seen.longest_gap, gap_ns);
            const auto first_after = std::upper_bound(offered.begin(), offered.end(), got[i - 1].at_ns);
            ASSERT_NE(first_after, offered.end());
            const std::uint64_t due = std::max(*first_after, got[i - 1].at_ns + interval);
            ASSERT_GE(got[i].at_ns, due) << "delivery " << i;
            seen.worst_lateness = std::max(seen.worst_lateness, got[i].at_ns - due);
        }
    }

    std::atomic<std::uint64_t> now{1'000 * MS};
    std::shared_ptr<const GpuDevice> device;
    std::shared_ptr<CaptureSettings> settings;
    std::shared_ptr<FrameSlot> frame_slot;
    std::shared_ptr<CaptureEventSlot> event_slot;
    std::shared_ptr<ActiveCapture> capture;
    std::mutex mutex;
    std::vector<Delivered> delivered;
    bool keep_frames = false;
};

// ---- the interval and the time stamp ------------------------------------------------------

TEST(PacerInterval, IsNineTenthsOfTheFrameTimeRoundedToTheNanosecond) {
    const struct {
        std::uint32_t fps;
        std::uint64_t interval_ns;
    } cases[] = {{60, 15'000'000}, {0, 900'000'000}, {1, 900'000'000}, {120, 7'500'000},
                 {240, 3'750'000}, {7, 128'571'429}, {11, 81'818'182}};
    for (const auto& c : cases) EXPECT_EQ(pacer_min_interval_ns(c.fps), c.interval_ns) << c.fps << " fps";
}

TEST(CaptureTimestamp, SubtractsTheAgeByTheCounterFromTheHostTime) {
    constexpr std::uint64_t h = 5'000'000'000;
    const struct {
        const char* name;
        int kind;
        std::int64_t raw;
        std::int64_t frequency;
        std::int64_t qpc_now;
        std::uint64_t expected;
    } cases[] = {
        {"counter ticks, 1 ms old at 10 MHz", TIMESTAMP_QPC_TICKS, 90'000, 10'000'000, 100'000, h - 1'000'000},
        {"counter ticks at 3 MHz", TIMESTAMP_QPC_TICKS, 3'000'000, 3'000'000, 3'000'300, h - 100'000},
        // 100-ns units scaled to a 3 MHz counter: 10,000,000 units are 1 s = 3,000,000 ticks.
        {"system-relative time", TIMESTAMP_SYSTEM_RELATIVE, 10'000'000, 3'000'000, 3'000'030, h - 10'000},
        {"any other kind reads as system-relative", 7, 10'000'000, 3'000'000, 3'000'030, h - 10'000},
        {"a frame from the future has age 0", TIMESTAMP_QPC_TICKS, 200'000, 10'000'000, 100'000, h},
        {"frequency unknown", TIMESTAMP_QPC_TICKS, 90'000, 0, 100'000, h},
        {"raw time 0", TIMESTAMP_QPC_TICKS, 0, 10'000'000, 100'000, h},
        {"negative raw time", TIMESTAMP_SYSTEM_RELATIVE, -5, 10'000'000, 100'000, h},
        {"older than the host clock gives 1, never 0", TIMESTAMP_QPC_TICKS, 1, 10'000'000, 60'000'000'001, 1},
        {"exactly as old as the host clock gives 1", TIMESTAMP_QPC_TICKS, 1, 1'000'000'000, 5'000'000'001, 1},
        // The age in nanoseconds overflows 64 bits and saturates instead of wrapping.
        {"an age beyond 64 bits saturates", TIMESTAMP_QPC_TICKS, 1, 1, INT64_MAX, 1},
        // raw x frequency overflows 64 bits; the wide product keeps it exact.
        {"a large system-relative time", TIMESTAMP_SYSTEM_RELATIVE, INT64_MAX / 4, 10'000'000, INT64_MAX / 4 + 500,
         h - 50'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capture_timestamp_ns(c.kind, c.raw, c.frequency, c.qpc_now, h), c.expected) << c.name;
    }
}

// ---- pacer_offer_frame ---------------------------------------------------------------------

TEST(PacerOffer, FirstAtOnceThenOncePerIntervalAndTheNewestWins) {
    FramePacer pacer;
    pacer.min_interval_ns = 15 * MS;
    auto a = std::make_shared<PoolTexture>(nullptr);
    auto b = std::make_shared<PoolTexture>(nullptr);
    auto c = std::make_shared<PoolTexture>(nullptr);
    const struct {
        std::shared_ptr<PoolTexture> texture;
        std::uint64_t at;
        bool delivered;
        bool pending_after;
    } steps[] = {
        {a, 100 * MS, true, false},  // first frame: at once
        {b, 105 * MS, false, true},  // early: held
        {c, 114 * MS, false, true},  // still early (14.999... < 15): replaces b
        {a, 115 * MS, true, false},  // exactly the interval counts as passed
        {b, 114 * MS, false, true},  // a clock behind the last delivery reads as 0 elapsed
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        const auto out = pacer_offer_frame(pacer, PooledFrame{s.texture, 10, 10, s.at}, s.at);
        EXPECT_EQ(out.has_value(), s.delivered) << "step " << i;
        if (out) {
            EXPECT_EQ(out->texture, s.texture) << "step " << i;
        }
        EXPECT_EQ(pacer.pending, s.pending_after) << "step " << i;
        ASSERT_TRUE(pacer.latest) << "step " << i;
        EXPECT_EQ(pacer.latest->texture, s.texture) << "the newest is always held, step " << i;
    }
    EXPECT_EQ(pacer.last_sent_ns, 115 * MS);
    // Replaced frames were let go: besides this test's own references (the variable and the
    // table's), the pacer holds b and nothing holds c.
    EXPECT_EQ(b.use_count(), 1 + 2 + 1);
    EXPECT_EQ(c.use_count(), 1 + 1);
}

// ---- on_captured_frame and deliver_frame ------------------------------------------------------

TEST_F(CaptureFixture, TheFirstFrameIsCopiedAndDeliveredAtOnceOnTheBackEndsThread) {
    Source source(device->device, 64, 48);
    source.fill(0x5A);
    offer(source);
    const auto got = frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());
    EXPECT_EQ(got[0].content_width, 64u);
    EXPECT_EQ(got[0].content_height, 48u);
    EXPECT_EQ(got[0].target_width, 1280u);
    EXPECT_EQ(got[0].target_height, 720u);
    EXPECT_EQ(got[0].timestamp_ns, now.load());
    // The pool texture holds the source's picture, with the pool's own description.
    ASSERT_TRUE(capture->pacer.latest);
    D3d11Texture* pooled = capture->pacer.latest->texture->native();
    EXPECT_EQ(gpu_sim::read_pixels(pooled), gpu_sim::read_pixels(source.texture));
    const auto desc = gpu_sim::describe(pooled);
    EXPECT_EQ(desc.format, 87u);
    EXPECT_EQ(desc.bind_flags, 8u);
    EXPECT_EQ(desc.usage, 0u);
    EXPECT_EQ(desc.cpu_access_flags, 0u);
    EXPECT_EQ(desc.mip_levels, 1u);
    EXPECT_EQ(desc.array_size, 1u);
    EXPECT_EQ(counters().copies, 1u);
    EXPECT_EQ(counters().unlocked_context_calls, 0u);
}

TEST_F(CaptureFixture, ABoxCopiesThatPartOfTheSourceToTheTopLeft) {
    Source source(device->device, 64, 48);
    source.fill(0x11);
    const GpuBox box{8, 4, 0, 40, 36, 1};
    offer(source, 32, 32, &box);
    ASSERT_EQ(frames().size(), 1u);
    const auto pixels = gpu_sim::read_pixels(capture->pacer.latest->texture->native());
    ASSERT_EQ(pixels.size(), 32u * 32 * 4);
    for (std::uint32_t y = 0; y < 32; y += 7) {
        for (std::uint32_t x = 0; x < 32; x += 5) {
            const std::uint8_t* p = &pixels[(y * 32 + x) * 4];
            EXPECT_EQ(p[1], x + 8);
            EXPECT_EQ(p[2], y + 4);
        }
    }
    EXPECT_EQ(counters().copies_outside_source, 0u);
}

TEST_F(CaptureFixture, AStoppedCaptureNeitherCopiesNorDelivers) {
    Source source(device->device, 16, 16);
    capture->running = false;
    offer(source);
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(counters().copies, 0u);
    EXPECT_EQ(counters().textures_created, 1u);  // the source's own
    EXPECT_FALSE(capture->pacer.latest);
}

TEST_F(CaptureFixture, AZeroTargetSizeCapturesAndPacesButDeliversNothing) {
    for (const CaptureSettingsValues values : {CaptureSettingsValues{0, 720, 60, false}, {1280, 0, 60, false}}) {
        settings->exchange(values);
        Source source(device->device, 16, 16);
        now += 100 * MS;
        offer(source);
        EXPECT_TRUE(frames().empty());
        EXPECT_TRUE(capture->pacer.latest);
        EXPECT_EQ(capture->pacer.last_sent_ns, now.load());
    }
}

TEST_F(CaptureFixture, TheIntervalFollowsTheSettingsOnEveryFrame) {
    Source source(device->device, 16, 16);
    settings->exchange({1280, 720, 0, false});
    offer(source);
    EXPECT_EQ(capture->pacer.min_interval_ns, 900 * MS);
    settings->exchange({1280, 720, 120, false});
    offer(source);
    EXPECT_EQ(capture->pacer.min_interval_ns, 7'500'000u);
}

TEST_F(CaptureFixture, BackEndTimesAreTurnedIntoHostTime) {
    perf_sim::set_frequency(10'000'000);
    perf_sim::set_counter([] { return std::int64_t{50'000'000}; });  // 5 s
    Source source(device->device, 16, 16);
    // Graphics Capture: 4.99 s in 100-ns units, 10 ms before the counter's now.
    capture = active_capture_new(device, settings, frame_slot, event_slot, [this] { return now.load(); });
    on_captured_frame(*capture, source.texture, nullptr, 16, 16, TIMESTAMP_SYSTEM_RELATIVE, 49'900'000);
    // Duplication: counter ticks 2 ms before now.
    now += 100 * MS;
    on_captured_frame(*capture, source.texture, nullptr, 16, 16, TIMESTAMP_QPC_TICKS, 49'980'000);
    const auto got = frames();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].timestamp_ns, 1'000 * MS - 10 * MS);
    EXPECT_EQ(got[1].timestamp_ns, 1'100 * MS - 2 * MS);
}

// ---- the pool ------------------------------------------------------------------------------

TEST_F(CaptureFixture, PoolTexturesAreReusedBySizeOnceNoFrameHoldsThem) {
    Source small(device->device, 32, 32);
    Source large(device->device, 64, 32);
    const auto before = counters().textures_created;
    for (int i = 0; i < 10; ++i) {
        now += 20 * MS;
        offer(small);
    }
    // The pacer holds the newest, so two textures alternate.
    EXPECT_EQ(counters().textures_created - before, 2u);
    now += 20 * MS;
    offer(large);
    EXPECT_EQ(counters().textures_created - before, 3u);
    EXPECT_EQ(capture->texture_pool.textures.size(), 3u);
    EXPECT_EQ(capture->texture_pool.sizes.size(), 3u);
    EXPECT_EQ(frames().size(), 11u);
}

TEST_F(CaptureFixture, SixHeldTexturesDropFramesSilentlyUntilOneIsLetGo) {
    keep_frames = true;
    Source source(device->device, 32, 32);
    for (int i = 0; i < 6; ++i) {
        now += 20 * MS;
        offer(source);
    }
    ASSERT_EQ(frames().size(), 6u);
    const auto created = counters().textures_created;
    now += 20 * MS;
    offer(source);
    EXPECT_EQ(frames().size(), 6u) << "with all six held the frame is dropped";
    EXPECT_EQ(counters().textures_created, created + 1) << "the new texture was made and let go again";
    EXPECT_EQ(counters().live_textures, 7) << "six pool textures and the source";
    // The server lets go of its oldest frame; the next frame reuses that texture.
    D3d11Texture* freed = nullptr;
    {
        std::lock_guard lock(mutex);
        freed = native_of(delivered.front().texture);
        delivered.erase(delivered.begin());
    }
    now += 20 * MS;
    offer(source);
    const auto got = frames();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(native_of(got.back().texture), freed);
}

TEST_F(CaptureFixture, AFullPoolReplacesAFreeTextureOfAnotherSize) {
    keep_frames = true;
    std::vector<std::unique_ptr<Source>> sources;
    for (std::uint32_t i = 0; i < 6; ++i) {
        sources.push_back(std::make_unique<Source>(device->device, 16 + 2 * i, 16));
        now += 20 * MS;
        offer(*sources.back());
    }
    {
        std::lock_guard lock(mutex);
        delivered.erase(delivered.begin());  // the 16 x 16 texture is free now
    }
    Source other(device->device, 100, 100);
    now += 20 * MS;
    offer(other);
    EXPECT_EQ(capture->texture_pool.textures.size(), 6u);
    EXPECT_EQ(capture->texture_pool.sizes[0], std::make_pair(100u, 100u));
    EXPECT_EQ(frames().back().content_width, 100u);
}

TEST_F(CaptureFixture, AFailedTextureCreationDropsTheFrameAndTheNextOneTriesAgain) {
    Source source(device->device, 32, 32);
    gpu_sim::fail_texture_creations(device->device, 1, sv::platform::HR_OUT_OF_MEMORY);
    offer(source);
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(capture->texture_pool.textures.empty());
    offer(source);
    EXPECT_EQ(frames().size(), 1u);
}

// ---- the pacer thread's pass ---------------------------------------------------------------

TEST_F(CaptureFixture, AHeldFrameLeavesOnThePassAtItsDueTime) {
    Source source(device->device, 16, 16);
    offer(source);  // delivered at 1000 ms
    now += 5 * MS;
    offer(source);  // held: due at 1015 ms
    ASSERT_EQ(frames().size(), 1u);
    const auto held_stamp = capture->pacer.latest->timestamp_ns;
    PacerPass pass = frame_pacer_pass(*capture, now);
    EXPECT_FALSE(pass.frame);
    EXPECT_EQ(pass.sleep_ns, 10 * MS);  // 10 ms to go
    pass = frame_pacer_pass(*capture, now + 9 * MS);
    EXPECT_FALSE(pass.frame);
    EXPECT_EQ(pass.sleep_ns, 2 * MS) << "1 ms to go, but never less than 2 ms";
    pass = frame_pacer_pass(*capture, now + 10 * MS);
    ASSERT_TRUE(pass.frame);
    EXPECT_EQ(pass.frame->timestamp_ns, held_stamp) << "a paced frame keeps its own time";
    EXPECT_FALSE(capture->pacer.pending);
    EXPECT_EQ(capture->pacer.last_sent_ns, now + 10 * MS);
    // Nothing new: no frame goes twice.
    pass = frame_pacer_pass(*capture, now + 50 * MS);
    EXPECT_FALSE(pass.frame);
}

TEST_F(CaptureFixture, AnIdlePacerSleepsNoLongerThanTheInterval) {
    const struct {
        std::uint32_t fps;
        std::uint64_t sleep_ns;
    } cases[] = {{30, 10 * MS}, {60, 10 * MS}, {90, 10 * MS}, {120, 7'500'000}, {240, 3'750'000}, {500, 2 * MS}};
    for (const auto& c : cases) {
        capture->pacer.min_interval_ns = pacer_min_interval_ns(c.fps);
        EXPECT_EQ(frame_pacer_pass(*capture, now).sleep_ns, c.sleep_ns) << c.fps << " fps";
    }
}

TEST_F(CaptureFixture, AnIdlePacerWakesWhenTheCurrentIntervalEnds) {
    // At 60 fps (15 ms) after a delivery at 1000 ms: a frame arriving before 1015 ms is held,
    // so the pacer is awake by then.
    Source source(device->device, 16, 16);
    offer(source);
    const struct {
        std::uint64_t since_delivery;
        std::uint64_t sleep_ns;
    } cases[] = {{0, 10 * MS},         {5 * MS, 10 * MS},  {12 * MS, 3 * MS},
                 {14'500'000, 2 * MS}, {15 * MS, 10 * MS}, {40 * MS, 10 * MS}};
    for (const auto& c : cases) {
        EXPECT_EQ(frame_pacer_pass(*capture, now + c.since_delivery).sleep_ns, c.sleep_ns) << c.since_delivery;
    }
}

TEST_F(CaptureFixture, ANewTargetSizeResendsTheNewestAtOnceWithAFreshTime) {
    Source source(device->device, 16, 16);
    offer(source);
    const auto first_stamp = frames().back().timestamp_ns;
    // Nothing held yet to resend: the flag is used up and nothing goes.
    capture->resend_latest = true;
    now += 1 * MS;
    settings->exchange({640, 360, 60, false});
    PacerPass pass = frame_pacer_pass(*capture, now);
    ASSERT_TRUE(pass.frame) << "the newest frame is held after the first delivery";
    EXPECT_EQ(pass.frame->timestamp_ns, now.load());
    EXPECT_FALSE(capture->resend_latest);
    deliver_frame(*capture, std::move(*pass.frame));
    const auto got = frames();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].target_width, 640u);
    EXPECT_EQ(got[1].target_height, 360u);
    EXPECT_NE(got[1].timestamp_ns, first_stamp);
    EXPECT_EQ(capture->pacer.latest->timestamp_ns, first_stamp) << "the held frame keeps its own time";
    // The next regular frame counts its interval from the resend.
    now += 14 * MS;
    offer(source);
    EXPECT_EQ(frames().size(), 2u);
    now += 1 * MS;
    EXPECT_TRUE(frame_pacer_pass(*capture, now).frame);
}

TEST_F(CaptureFixture, AResendSkipsTheRegularCheckInItsPass) {
    // A held frame whose interval has passed goes once, as the resend with a fresh time, not
    // a second time through the regular check of the same pass.
    Source source(device->device, 16, 16);
    offer(source);
    now += 5 * MS;
    offer(source);
    ASSERT_TRUE(capture->pacer.pending);
    capture->resend_latest = true;
    now += 20 * MS;
    PacerPass pass = frame_pacer_pass(*capture, now);
    ASSERT_TRUE(pass.frame);
    EXPECT_EQ(pass.frame->timestamp_ns, now.load());
    EXPECT_FALSE(capture->pacer.pending);
    EXPECT_FALSE(frame_pacer_pass(*capture, now + 50 * MS).frame);
}

TEST_F(CaptureFixture, TheResendFlagWithNothingHeldDeliversNothing) {
    capture->resend_latest = true;
    const PacerPass pass = frame_pacer_pass(*capture, now);
    EXPECT_FALSE(pass.frame);
    EXPECT_FALSE(capture->resend_latest);
}

// The pacer thread over a scripted clock: the source offers frames at its own rate (steadily
// or in pairs), the sleep advances the clock. No delivery comes sooner than the interval after
// the one before, no frame goes twice, a frame that became due leaves at most 2 ms after its
// due time, and the rate stays at most fps / 0.9 (at least fps from a steady source).
TEST_F(CaptureFixture, PacingOverAScriptedClockKeepsTheIntervalAndIsNeverMoreThan2msLate) {
    const struct {
        std::uint32_t fps;
        double source_factor;  // the source's mean rate against fps
        bool in_pairs;         // frames come two at a time, a quarter period apart
    } cases[] = {{60, 1.0, false},  {60, 2.0, false},  {120, 1.0, false}, {120, 2.0, false}, {240, 1.0, false},
                 {240, 2.0, false}, {60, 0.37, false}, {60, 1.0, true},   {120, 1.0, true},  {240, 1.0, true},
                 {240, 0.5, true},  {60, 1.15, false}, {120, 1.15, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fps << " fps, source at " << c.source_factor << "x"
                                        << (c.in_pairs ? " in pairs" : ""));
        {
            std::lock_guard lock(mutex);
            delivered.clear();
        }
        settings->exchange({1280, 720, c.fps, false});
        capture = active_capture_new(device, settings, frame_slot, event_slot, [this] { return now.load(); });
        Source source(device->device, 16, 16);
        const std::uint64_t start = now.load();
        const std::uint64_t end = start + 2'000 * MS;
        const auto period = static_cast<std::uint64_t>(1e9 / (c.fps * c.source_factor));
        // Not aligned with the pacer's passes.
        ScriptedSource scripted(source, c.in_pairs ? period / 4 : period, c.in_pairs ? period * 7 / 4 : period,
                                start + 1'234'567);
        run_frame_pacer(capture, [&](std::uint64_t ns) { sleep_through(scripted, now.load() + ns, end); });
        const auto got = frames();
        ASSERT_GT(got.size(), 10u);
        PacingSeen seen;
        check_deliveries(scripted.offered, pacer_min_interval_ns(c.fps), seen);
        EXPECT_LE(seen.worst_lateness, 2 * MS);
        const double seconds = static_cast<double>(got.back().at_ns - got.front().at_ns) / 1e9;
        const double rate = static_cast<double>(got.size() - 1) / seconds;
        EXPECT_LE(rate, c.fps / 0.9 + 0.5);
        // A steady source keeps the rate at fps at least; pairs may lose the second frame of a
        // pair to the next pair's first when the 2 ms sleep granularity delays it.
        if (c.source_factor >= 1.0 && !c.in_pairs) {
            EXPECT_GE(rate, c.fps * 0.98);
        }
        if (c.source_factor < 1.0 && !c.in_pairs) {
            EXPECT_EQ(got.size(), scripted.offered.size()) << "a slow steady source's frames all go";
        }
    }
}

// ---- the pacer thread's own sleeper ----------------------------------------------------------

namespace timer_sim = sv::platform::wait_timer_sim;
namespace process_sim = sv::platform::process_setup_sim;

// What the system grants the sleeper: high-resolution timers (Windows 10 1803 and later),
// 1 ms ticks (honoured while the windows are hidden only once the process asked), or neither.
struct TimerSystem {
    const char* name;
    bool timers;
    bool period;
    bool keep_resolution;  // the process asked to keep its timer resolution while hidden
};

void arrange(const TimerSystem& system) {
    timer_sim::reset();
    process_sim::reset();
    timer_sim::refuse_high_resolution_timers(!system.timers);
    timer_sim::refuse_timer_period(!system.period);
    if (system.keep_resolution) {
        ASSERT_EQ(sv::platform::keep_timer_resolution_when_hidden(), sv::platform::HR_OK);
    }
}

class SleeperTest : public ::testing::Test {
protected:
    void TearDown() override {
        timer_sim::reset();
        process_sim::reset();
    }
};

// On a scripted clock: how long the sleeper's sleeps last, and what it holds of the system
// while it lives.
TEST_F(SleeperTest, SleepsOnAHighResolutionTimerElseInWholeMillisecondsOnFinerTicks) {
    const struct Case {
        TimerSystem system;
        PacerSleeper::Way way;
        std::uint64_t ends_after_2_3_ms;  // a sleep of 2.3 ms begun 0.4 ms after a tick
        std::uint64_t ends_after_9_ms;
    } cases[] = {
        {{"high-resolution timers", true, true, false}, PacerSleeper::Way::HighResolutionTimer, 2'300'000, 9'000'000},
        // Sleep(3) from 0.4 ms ends at the tick at 4 ms; Sleep(9) at 10 ms.
        {{"millisecond ticks", false, true, true}, PacerSleeper::Way::MillisecondTicks, 3'600'000, 9'600'000},
        // Asked for, but not honoured for a process without a visible window.
        {{"millisecond ticks while hidden", false, true, false},
         PacerSleeper::Way::MillisecondTicks,
         15'225'000,
         15'225'000},
        {{"neither", false, false, true}, PacerSleeper::Way::SystemTicks, 15'225'000, 15'225'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system.name);
        arrange(c.system);
        std::uint64_t now = 1'000 * timer_sim::DEFAULT_TICK_NS + 400'000;
        std::vector<std::uint64_t> wakes;
        timer_sim::script([&] { return now; },
                          [&](std::uint64_t wake) {
                              wakes.push_back(wake - now);
                              now = wake;
                          });
        {
            PacerSleeper sleeper;
            EXPECT_EQ(sleeper.way(), c.way);
            const auto held = timer_sim::counters();
            EXPECT_EQ(held.live_timers, c.way == PacerSleeper::Way::HighResolutionTimer ? 1 : 0);
            EXPECT_EQ(held.raised_periods, c.way == PacerSleeper::Way::MillisecondTicks ? 1 : 0);
            sleeper.sleep(2'300'000);
            now = 2'000 * timer_sim::DEFAULT_TICK_NS + 400'000;
            sleeper.sleep(9'000'000);
        }
        ASSERT_EQ(wakes.size(), 2u);
        EXPECT_EQ(wakes[0], c.ends_after_2_3_ms);
        EXPECT_EQ(wakes[1], c.ends_after_9_ms);
        const auto after = timer_sim::counters();
        EXPECT_EQ(after.live_timers, 0) << "the timer outlived its sleeper";
        EXPECT_EQ(after.raised_periods, 0) << "the finer ticks outlived their sleeper";
    }
}

// The pacer thread on its own sleeper, on a scripted clock: a 60 fps stream of a source that
// delivers 60 pictures a second unevenly (every other one 14.4 ms after the one before, within
// the 15 ms interval), so that every other picture is held and leaves from the pacer thread.
// Each leaves within a quarter frame of the moment it became due, the gaps between deliveries
// stay within a quarter frame of a frame time, and none is lost: with a plain sleep each held
// picture would wait for a tick of the system timer, 15.6 ms apart, and be replaced by the
// next one first.
TEST_F(CaptureFixture, OnItsOwnSleeperThePacerSendsEveryHeldFrameWithinAFractionOfAFrame) {
    const TimerSystem systems[] = {
        {"high-resolution timers", true, true, false},
        {"millisecond ticks (before Windows 10 1803)", false, true, true},
    };
    constexpr std::uint64_t FRAME = 16'666'667;
    constexpr std::uint64_t FRACTION = FRAME / 4;
    for (const TimerSystem& system : systems) {
        SCOPED_TRACE(system.name);
        arrange(system);
        {
            std::lock_guard lock(mutex);
            delivered.clear();
        }
        settings->exchange({1280, 720, 60, false});
        capture = active_capture_new(device, settings, frame_slot, event_slot, [this] { return now.load(); });
        Source source(device->device, 16, 16);
        const std::uint64_t start = now.load();
        const std::uint64_t end = start + 1'600 * MS;
        ScriptedSource scripted(source, 14'400'000, 2 * FRAME - 14'400'000, start + 1'234'567, start + 1'500 * MS);
        std::uint64_t most_periods = 0;
        timer_sim::script([this] { return now.load(); },
                          [&](std::uint64_t wake) {
                              most_periods =
                                  std::max<std::uint64_t>(most_periods, timer_sim::counters().raised_periods);
                              sleep_through(scripted, wake, end);
                          });
        run_frame_pacer(capture);
        timer_sim::script({}, {});

        const auto counted = timer_sim::counters();
        if (system.timers) {
            EXPECT_GT(counted.timer_waits, 0u);
            EXPECT_EQ(counted.plain_sleeps, 0u);
        } else {
            EXPECT_GT(counted.plain_sleeps, 0u);
            EXPECT_EQ(most_periods, 1u) << "the pacer slept without finer ticks";
        }
        EXPECT_EQ(counted.live_timers, 0);
        EXPECT_EQ(counted.raised_periods, 0) << "the finer ticks outlived the capture";

        ASSERT_GT(scripted.offered.size(), 80u);
        EXPECT_EQ(frames().size(), scripted.offered.size()) << "held frames were replaced before they left";
        PacingSeen seen;
        check_deliveries(scripted.offered, pacer_min_interval_ns(60), seen);
        EXPECT_LE(seen.worst_lateness, FRACTION);
        EXPECT_LE(seen.longest_gap, FRAME + FRACTION);
    }
    timer_sim::reset();
    process_sim::reset();
}

TEST_F(CaptureFixture, ThePacerThreadEndsWhenTheCaptureIsGoneOrStopped) {
    for (const bool release : {true, false}) {
        capture = active_capture_new(device, settings, frame_slot, event_slot, [this] { return now.load(); });
        std::atomic<int> passes{0};
        std::weak_ptr<ActiveCapture> weak = capture;
        std::thread pacer([&] {
            run_frame_pacer(weak, [&](std::uint64_t) {
                passes.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (passes.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_GE(passes.load(), 3);
        if (release) {
            capture.reset();
        } else {
            capture->running = false;
        }
        pacer.join();  // returns only when the loop ended
    }
}

// ---- a device that goes quiet ---------------------------------------------------------------

// Graphics Capture stops delivering from a device Windows removed and tells nothing. The pacer
// thread asks the device once no frame has come for three seconds (on the scripted clock here,
// each sleep moving it on): a working device's quiet capture goes on, a frame puts the look
// off, and a removed one's capture ends with the device's reason at the first pass three
// seconds after the last frame.
TEST_F(CaptureFixture, AQuietCaptureAsksTheDeviceAndEndsOnceWindowsRemovedIt) {
    std::mutex texts_mutex;
    std::vector<std::pair<std::string, std::uint64_t>> texts;  // with the scripted time
    ASSERT_TRUE(event_slot->set([&](std::string text) {
        std::lock_guard lock(texts_mutex);
        texts.emplace_back(std::move(text), now.load());
    }));
    Source source(device->device, 16, 16);

    // A working device, no frame for ten seconds: the capture runs on.
    capture = active_capture_new(device, settings, frame_slot, event_slot, [this] { return now.load(); });
    const std::uint64_t quiet_end = now.load() + 10'000 * MS;
    run_frame_pacer(capture, [&](std::uint64_t ns) {
        now += ns;
        if (now.load() >= quiet_end) capture->running = false;
    });
    {
        std::lock_guard lock(texts_mutex);
        EXPECT_TRUE(texts.empty());
    }

    // Frames come until `last_frame`, then Windows removes the device and none comes.
    capture = active_capture_new(device, settings, frame_slot, event_slot, [this] { return now.load(); });
    const std::uint64_t last_frame = now.load() + 5'000 * MS;
    std::uint64_t next_frame = now.load();
    const std::uint64_t give_up = now.load() + 60'000 * MS;
    run_frame_pacer(capture, [&](std::uint64_t ns) {
        now += ns;
        if (next_frame <= now.load() && next_frame <= last_frame) {
            offer(source);
            next_frame += 1'000 * MS;  // a frame each second: never quiet for three
        }
        if (now.load() > last_frame) sv::platform::d3d11_device_sim::remove_device(device->device);
        if (now.load() >= give_up) capture->running = false;
    });
    EXPECT_FALSE(capture->running.load());
    std::lock_guard lock(texts_mutex);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].first, device_lost_text(sv::platform::DXGI_ERROR_DEVICE_RESET_CODE));
    EXPECT_EQ(texts[0].first.rfind("the graphics device was lost: ", 0), 0u) << texts[0].first;
    // The last frame came at `last_frame` (on the first pass at or after it).
    EXPECT_GE(texts[0].second, last_frame + QUIET_DEVICE_CHECK_NS);
    EXPECT_LE(texts[0].second, last_frame + QUIET_DEVICE_CHECK_NS + 20 * MS);
}

// ---- racing back-end threads ---------------------------------------------------------------

// Graphics Capture may call its frame handler on several threads at once. A texture a live
// frame holds must never be written: every frame the server still holds shows the picture it
// was delivered with, and no copy ran outside the context lock.
TEST_F(CaptureFixture, RacingHandlersNeverWriteATextureALiveFrameHolds) {
    settings->exchange({1280, 720, 1'000'000, false});  // interval 900 ns: most frames go at once
    capture = active_capture_new(device, settings, frame_slot, event_slot, [this] { return now.fetch_add(1'000); });
    struct Kept {
        std::shared_ptr<const TextureRef> texture;
        std::vector<std::uint8_t> pixels;
    };
    std::mutex kept_mutex;
    std::deque<Kept> kept;  // the server and encoder keep the last three frames
    auto slot = std::make_shared<FrameSlot>();
    ASSERT_TRUE(slot->set([&](CaptureFrame frame) {
        Kept k{frame.texture()->texture, gpu_sim::read_pixels(native_of(frame.texture()->texture))};
        std::lock_guard lock(kept_mutex);
        for (const Kept& held : kept) {
            if (held.texture == k.texture) continue;  // the same frame again is fine
            EXPECT_EQ(gpu_sim::read_pixels(native_of(held.texture)), held.pixels) << "a held texture was written";
        }
        kept.push_back(std::move(k));
        if (kept.size() > 3) kept.pop_front();
    }));
    capture->frame_slot = slot;
    constexpr int THREADS = 4;
    constexpr int FRAMES = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            Source source(device->device, 8, 8);
            for (int i = 0; i < FRAMES; ++i) {
                source.fill(static_cast<std::uint8_t>(t * 64 + i % 64));
                on_captured_frame(*capture, source.texture, nullptr, 8, 8, TIMESTAMP_QPC_TICKS, 0);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::lock_guard lock(kept_mutex);
    for (const Kept& held : kept) EXPECT_EQ(gpu_sim::read_pixels(native_of(held.texture)), held.pixels);
    EXPECT_EQ(counters().unlocked_context_calls, 0u);
    EXPECT_LE(capture->texture_pool.textures.size(), TEXTURE_POOL_CAPACITY);
}

}  // namespace
}  // namespace sv::capture
