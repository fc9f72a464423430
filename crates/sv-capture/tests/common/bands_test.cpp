// The band conversion against the whole-picture conversion, on Linux and (in the Windows build)
// under Wine, where the helpers' placement goes through the Win32 side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <random>
#include <vector>

#include "sv-capture/bands.hpp"
#include "sv-capture/yuv.hpp"

// Counts heap allocations of every thread (the helpers' too) while counting is on.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// (nothrow_new.cpp routes the nothrow forms through these.)

namespace sv::capture {
namespace {

using sv::media::Nv12Planes;
using sv::media::YuvImage;
using Bytes = std::vector<std::uint8_t>;

Bytes random_picture(std::uint32_t seed, std::uint32_t h, std::size_t stride) {
    std::mt19937 rng(seed);
    Bytes d(stride * h);
    for (std::size_t i = 0; i < d.size(); i += 4) {
        const std::uint32_t word = rng();
        for (std::size_t k = 0; k < 4 && i + k < d.size(); ++k) d[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    return d;
}

// Planes filled with a byte no conversion of these pictures leaves everywhere, at the picture's
// size: a band that nobody converted shows.
void poison(Nv12Planes& nv, YuvImage& img, std::uint32_t w, std::uint32_t h) {
    const std::size_t cw = (std::size_t{w} + 1) / 2, ch = (std::size_t{h} + 1) / 2;
    nv.y_plane.assign(std::size_t{w} * h, 0xEE);
    nv.uv_plane.assign(2 * cw * ch, 0xEE);
    for (auto* plane : {&img.y, &img.u, &img.v}) plane->assign(std::size_t{w} * h, 0xEE);
}

struct BandCase {
    std::uint32_t w, h;
    unsigned helpers;
    unsigned threads, bands;  // how the converter shares it out
};

const BandCase CASES[] = {
    {640, 360, 2, 1, 1},     // too small to share
    {1280, 719, 2, 1, 1},    // just under two threads' worth
    {1280, 720, 2, 2, 8},    // two threads' worth
    {1280, 720, 0, 1, 1},    // no helpers: on the caller alone
    {1920, 1080, 2, 3, 12},  // shared as far as the helpers go
    {1920, 1080, 1, 2, 8},   //
    {1921, 1081, 2, 3, 12},  // odd width and height: the last band ends on the odd last row
    {1, 600001, 2, 1, 1},    // many rows, too few pixels
    {1000000, 2, 2, 1, 1},   // one row pair is not shared
    {460800, 4, 2, 3, 2},    // fewer row pairs than bands: one band each
    {2, 921601, 2, 3, 12},   // two pixels a row
    {2560, 1440, 2, 3, 12},  //
};

TEST(BandConverter, EveryCutGivesTheWholeConversionsBytes) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " with " << c.helpers << " helpers");
        const std::size_t stride = 4 * std::size_t{c.w};
        const Bytes pic = random_picture(c.w * 31 + c.h, c.h, stride);
        Nv12Planes want12;
        YuvImage want444;
        ASSERT_TRUE(bgra_to_nv12_into(pic, c.w, c.h, stride, want12));
        ASSERT_TRUE(bgra_to_i444_into(pic, c.w, c.h, stride, want444));

        BandConverter bands(c.helpers);
        EXPECT_EQ(bands.threads_for(c.w, c.h), c.threads);
        EXPECT_EQ(bands.bands_for(c.w, c.h), c.bands);
        Nv12Planes nv;
        YuvImage img;
        // Twice: the first call starts the helpers, the second finds them waiting.
        for (int round = 0; round < 2; ++round) {
            poison(nv, img, c.w, c.h);
            ASSERT_TRUE(bands.bgra_to_nv12_into(pic, c.w, c.h, stride, nv));
            EXPECT_TRUE(nv.y_plane == want12.y_plane) << "luma differs, round " << round;
            EXPECT_TRUE(nv.uv_plane == want12.uv_plane) << "chroma differs, round " << round;
            ASSERT_TRUE(bands.bgra_to_i444_into(pic, c.w, c.h, stride, img));
            EXPECT_TRUE(img.y == want444.y && img.u == want444.u && img.v == want444.v)
                << "4:4:4 differs, round " << round;
            EXPECT_EQ(img.chroma, sv::media::ChromaFormat::Yuv444);
            EXPECT_EQ(img.width, c.w);
            EXPECT_EQ(img.height, c.h);
        }
        EXPECT_EQ(bands.helpers_running(), c.threads - 1);
    }
}

TEST(BandConverter, PicturesOfChangingSizesAllComeOutRight) {
    // One converter through a run of sizes, as an encoder worker sees them when the client
    // changes its stream: cut and uncut pictures in turn, the planes resized each time.
    const struct {
        std::uint32_t w, h;
    } sizes[] = {{1920, 1080}, {64, 36}, {1280, 720}, {1920, 1080}, {2, 2}, {1921, 1081}, {1280, 720}};
    BandConverter bands(2);
    Nv12Planes nv;
    YuvImage img;
    for (int frame = 0; frame < 3; ++frame) {
        for (const auto& s : sizes) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << ", frame " << frame);
            const Bytes pic = random_picture(static_cast<std::uint32_t>(frame) * 7 + s.w, s.h, 4 * s.w);
            Nv12Planes want;
            ASSERT_TRUE(bgra_to_nv12_into(pic, s.w, s.h, 4 * s.w, want));
            ASSERT_TRUE(bands.bgra_to_nv12_into(pic, s.w, s.h, 4 * s.w, nv));
            EXPECT_TRUE(nv.y_plane == want.y_plane && nv.uv_plane == want.uv_plane);
        }
    }
    EXPECT_EQ(bands.helpers_running(), 2u);
}

TEST(BandConverter, RowsOutsideTheDataAreRefusedWithoutTouchingTheOutputs) {
    const std::uint32_t w = 1920, h = 1080;
    const Bytes short_by_one(4 * std::size_t{w} * h - 1, 0x40);
    BandConverter bands(2);
    ASSERT_EQ(bands.threads_for(w, h), 3u);
    Nv12Planes nv;
    nv.uv_plane = {7};
    YuvImage img;
    img.y = {9};
    EXPECT_FALSE(bands.bgra_to_nv12_into(short_by_one, w, h, 4 * w, nv));
    EXPECT_FALSE(bands.bgra_to_i444_into(short_by_one, w, h, 4 * w, img));
    EXPECT_TRUE(nv.y_plane.empty());
    EXPECT_EQ(nv.uv_plane, (Bytes{7}));
    EXPECT_EQ(img.y, (Bytes{9}));
    // Still converts the next, whole, frame.
    const Bytes pic = random_picture(5, h, 4 * w);
    Nv12Planes want;
    ASSERT_TRUE(bgra_to_nv12_into(pic, w, h, 4 * w, want));
    ASSERT_TRUE(bands.bgra_to_nv12_into(pic, w, h, 4 * w, nv));
    EXPECT_TRUE(nv.y_plane == want.y_plane && nv.uv_plane == want.uv_plane);
}

TEST(BandConverter, AWarmConverterAllocatesNothingOnAnyThread) {
    const std::uint32_t w = 1920, h = 1080;
    const Bytes pic = random_picture(11, h, 4 * w);
    BandConverter bands(2);
    Nv12Planes nv;
    YuvImage img;
    ASSERT_TRUE(bands.bgra_to_nv12_into(pic, w, h, 4 * w, nv));  // starts the helpers, sizes the planes
    ASSERT_TRUE(bands.bgra_to_i444_into(pic, w, h, 4 * w, img));
    ASSERT_EQ(bands.helpers_running(), 2u);

    g_allocations = 0;
    g_counting = true;
    for (int frame = 0; frame < 5; ++frame) {
        (void)bands.bgra_to_nv12_into(pic, w, h, 4 * w, nv);
        (void)bands.bgra_to_i444_into(pic, w, h, 4 * w, img);
    }
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0u);
    // The counter does see allocations.
    g_counting = true;
    Nv12Planes fresh;
    (void)bands.bgra_to_nv12_into(pic, w, h, 4 * w, fresh);
    g_counting = false;
    EXPECT_GT(g_allocations.load(), 0u);
}

// A helper the system keeps from running (its processor busy elsewhere) must not hold the
// picture up: the caller and the other helper take its bands.
TEST(BandConverter, AHelperHeldBackDoesNotHoldUpThePicture) {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::atomic<unsigned> other_woken{0};
    BandConverter bands(2, [&](unsigned helper) {
        if (helper != 0) {
            ++other_woken;
            return;
        }
        std::unique_lock lock(mutex);
        released_cv.wait(lock, [&] { return released; });
    });
    const std::uint32_t w = 1920, h = 1080;
    const Bytes pic = random_picture(21, h, 4 * w);
    Nv12Planes want;
    ASSERT_TRUE(bgra_to_nv12_into(pic, w, h, 4 * w, want));
    auto frames = std::async(std::launch::async, [&] {
        Nv12Planes nv;
        YuvImage img;
        bool all_right = true;
        for (int frame = 0; frame < 6; ++frame) {
            poison(nv, img, w, h);
            all_right = bands.bgra_to_nv12_into(pic, w, h, 4 * w, nv) && all_right;
            all_right = nv.y_plane == want.y_plane && nv.uv_plane == want.uv_plane && all_right;
        }
        return all_right;
    });
    const bool finished = frames.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();
    ASSERT_TRUE(finished) << "the pictures waited for the helper held back";
    EXPECT_TRUE(frames.get());
    EXPECT_EQ(bands.helpers_running(), 2u);
}

TEST(BandConverter, ByDefaultItKeepsHelpersOnlyWhereThereAreProcessorsToSpare) {
    const unsigned helpers = default_band_helpers();
    EXPECT_LE(helpers, 2u);
    const BandConverter bands;
    EXPECT_EQ(bands.threads_for(1920, 1080), helpers + 1);
    EXPECT_EQ(bands.helpers_running(), 0u);  // none before a frame needs them
}

}  // namespace
}  // namespace sv::capture
