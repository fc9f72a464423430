// Cursor capture over the simulated cursor.
#include <gtest/gtest.h>
#include <spng.h>

#include <random>
#include <string>
#include <thread>
#include <utility>

#include "sv-capture/cursor.hpp"
#include "sv-platform/cursor_sim.hpp"

namespace sv::capture {
namespace {

using namespace std::chrono_literals;
namespace sim = platform::cursor_sim;
using Bytes = std::vector<std::uint8_t>;

// Returns tightly packed RGBA rows, or an empty vector when the header or the pixels cannot be
// read. The size is written as soon as the header is read, even if the pixels then fail; with an
// unreadable header it is left alone, so callers start theirs at 0.
std::vector<std::uint8_t> decode_rgba(const Bytes& png, std::uint32_t* width = nullptr,
                                      std::uint32_t* height = nullptr) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    std::vector<std::uint8_t> out;
    if (spng_get_ihdr(ctx, &ihdr) == 0) {
        std::size_t size = 0;
        // The RGBA8 format gives four bytes a pixel whatever colour type the PNG uses, which is
        // why callers can index with (y * w + x) * 4.
        spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
        out.resize(size);
        if (spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, 0) != 0) out.clear();
        if (width) *width = ihdr.width;
        if (height) *height = ihdr.height;
    }
    spng_ctx_free(ctx);
    return out;
}

// A bitmap of w x h pixels all (b, g, r, a).
sim::SimBitmap solid(std::int32_t w, std::int32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a) {
    sim::SimBitmap bm{w, h, {}, false, false};
    for (std::int32_t i = 0; i < w * h; ++i) bm.bgra.insert(bm.bgra.end(), {b, g, r, a});
    return bm;
}

// Writes one grey level to the three colour bytes and leaves alpha as it was. Rows count from the
// top, and the position must lie inside the bitmap.
void set_pixel(sim::SimBitmap& bm, std::int32_t x, std::int32_t y, std::uint8_t v) {
    std::uint8_t* p = &bm.bgra[static_cast<std::size_t>((y * bm.width + x) * 4)];
    p[0] = p[1] = p[2] = v;
}

TEST(CursorShapeId, Vectors) {
    // The first two ids come back as literals in the position tests below, so a change to the mix
    // has to be carried there too. In the last case a mix of 0 comes out as 1.
    EXPECT_EQ(cursor_shape_id(0x10003), 0xAE771F96u);
    EXPECT_EQ(cursor_shape_id(0), 0x3702A9E6u);
    EXPECT_EQ(cursor_shape_id(0xE0C6BCB3CDCF46BCull), 1u);  // its mix gives 0
}

// The simulated cursor is state shared by the whole process, so each test resets it before and
// after. The counts of bitmaps and device contexts are read before the closing reset, so they
// reflect what the test itself left open.
class SimCursor : public testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override {
        EXPECT_EQ(sim::live_bitmaps(), 0) << "every bitmap GetIconInfo gave is deleted";
        EXPECT_EQ(sim::open_dcs(), 0);
        sim::reset();
    }
    // Returns the events of exactly one poll, since the list is cleared first. The poller lives as
    // long as the test and remembers what it sent, so the outcome of a poll depends on those
    // before it.
    std::vector<CursorEvent> poll() {
        events_.clear();
        poller_.poll_once();
        return events_;
    }
    static sim::SimCursor arrow_like() {
        return sim::SimCursor{3, 4, solid(32, 32, 10, 20, 30, 255), solid(32, 32, 0, 0, 0, 0), false};
    }

    std::vector<CursorEvent> events_;
    // The display starts at (100, 200), and events carry positions relative to it: a cursor at
    // (150, 260) is reported at (50, 60). The poller is declared after the list its callback
    // writes to, so it is destroyed first.
    CursorPoller poller_{DisplayRect{100, 200, 1920, 1080}, [this](CursorEvent e) { events_.push_back(std::move(e)); }};
};

TEST_F(SimCursor, FirstPollSendsAPositionEvenOutsideTheDisplay) {
    // With x at 90 the cursor is 10 pixels left of the display, which clamps to 0, while y becomes
    // 210 - 200 = 10. The cursor is hidden, so no shape comes with it.
    sim::set_current(0, 90, 210, false);
    const auto events = poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<CursorPosition>(events[0]), (CursorPosition{cursor_shape_id(0), 0, 10, false}));
}

TEST_F(SimCursor, PositionRules) {
    sim::define_cursor(0x10003, arrow_like());
    const struct {
        const char* what;
        std::int32_t x, y;
        // Expected values after the origin is taken off and the result is held to 0..65535. The
        // right and bottom edges are exclusive: x = 2019 gives 1919 and is visible, x = 2020 gives
        // 1920 and is not. A position outside is still sent, marked as not visible.
        std::uint16_t ex, ey;
        bool visible;
    } cases[] = {
        {"inside", 150, 260, 50, 60, true},
        {"right edge column is outside", 100 + 1920, 260, 1920, 60, false},
        {"last column", 100 + 1919, 260, 1919, 60, true},
        {"far right clamps", 100 + 70000, 260, 65535, 60, false},
        {"left of the display", 90, 260, 0, 60, false},
        {"below", 150, 200 + 1080, 50, 1080, false},
    };
    // Only the first case meets the handle as new, so only there does a shape precede the
    // position. It is removed so that one check serves every case.
    bool first = true;
    for (const auto& c : cases) {
        sim::set_current(0x10003, c.x, c.y, true);
        auto events = poll();
        if (first) {
            ASSERT_EQ(events.size(), 2u);
            EXPECT_TRUE(std::holds_alternative<CursorShape>(events[0])) << "the shape comes before the position";
            events.erase(events.begin());
            first = false;
        }
        ASSERT_EQ(events.size(), 1u) << c.what;
        EXPECT_EQ(std::get<CursorPosition>(events[0]), (CursorPosition{0xAE771F96u, c.ex, c.ey, c.visible})) << c.what;
        EXPECT_TRUE(poll().empty()) << c.what << ": no change, nothing sent";
    }
}

TEST_F(SimCursor, HidingSendsAPositionAndNoShape) {
    sim::define_cursor(0x10003, arrow_like());
    sim::set_current(0x10003, 150, 260, true);
    poll();
    // Same handle and same place, so visibility is the only change, and that alone is enough for a
    // position.
    sim::set_current(0x10003, 150, 260, false);
    auto events = poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(std::get<CursorPosition>(events[0]).visible);
    sim::set_current(0, 150, 260, true);  // the null handle never shows; a new id alone sends nothing
    EXPECT_TRUE(poll().empty());
    // A move by one pixel brings the event, and with it the null handle's id that the previous
    // poll held back. It stays invisible although the simulator says it is showing.
    sim::set_current(0, 151, 260, true);
    events = poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<CursorPosition>(events[0]), (CursorPosition{0x3702A9E6u, 51, 60, false}));
}

TEST_F(SimCursor, AHandleFirstSeenHiddenGetsItsShapeWhenItShows) {
    sim::define_cursor(0x20005, arrow_like());
    sim::set_current(0x20005, 150, 260, false);
    EXPECT_EQ(poll().size(), 1u);
    // A hidden cursor's bitmaps are not fetched at all; its shape is put off until the handle is
    // shown.
    EXPECT_EQ(sim::icon_info_calls(), 0u);
    sim::set_current(0x20005, 150, 260, true);
    const auto events = poll();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<CursorShape>(events[0]).shape_id, cursor_shape_id(0x20005));
    EXPECT_EQ(std::get<CursorShape>(events[0]).hotspot_x, 3);
    EXPECT_EQ(std::get<CursorShape>(events[0]).hotspot_y, 4);
    // Shown again later with the same handle: no second shape.
    sim::set_current(0x20005, 150, 260, false);
    poll();
    sim::set_current(0x20005, 150, 260, true);
    const auto again = poll();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<CursorPosition>(again[0]));
}

TEST_F(SimCursor, AFailedPictureWaitsForANewHandle) {
    sim::SimCursor broken = arrow_like();
    broken.icon_info_fails = true;
    sim::define_cursor(0x30001, broken);
    sim::set_current(0x30001, 150, 260, true);
    EXPECT_EQ(poll().size(), 1u);
    // The move forces a new event, yet the call count below stays at 1: a handle whose picture
    // failed is not tried again on later polls.
    sim::set_current(0x30001, 151, 260, true);
    EXPECT_EQ(poll().size(), 1u);
    EXPECT_EQ(sim::icon_info_calls(), 1u);
    sim::define_cursor(0x30002, arrow_like());
    sim::set_current(0x30002, 151, 260, true);
    const auto events = poll();  // a shape; the position did not change
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<CursorShape>(events[0]));
}

TEST_F(SimCursor, AFailingCursorInfoSkipsThePoll) {
    sim::set_cursor_info_fails(true);
    EXPECT_TRUE(poll().empty());
    sim::set_cursor_info_fails(false);
    // The skipped poll did not use up the first position, which goes out as soon as the cursor can
    // be read.
    EXPECT_EQ(poll().size(), 1u);
}

struct PictureCase {
    const char* what;
    sim::SimCursor cursor;
    // Expected (x, y) -> RGBA samples of the decoded picture, and its size; none: no picture.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::array<std::uint8_t, 4>>> samples;
};

// Builds the inputs of the picture test. Bitmaps are given as blue, green, red and samples are
// expected as red, green, blue, so solid(…, 10, 20, 30, …) is looked for as {30, 20, 10}.
std::vector<PictureCase> picture_cases() {
    std::vector<PictureCase> cases;
    {
        // Own alpha: the mask is ignored.
        sim::SimBitmap color = solid(32, 32, 10, 20, 30, 0);
        // This is the alpha of pixel (0, 0). One nonzero alpha makes the whole picture use its
        // own: (5, 5) stays at 0 instead of becoming opaque, and (0, 0) keeps 128 although the
        // mask would hide it.
        color.bgra[3] = 128;
        sim::SimBitmap mask = solid(32, 32, 255, 255, 255, 0);
        cases.push_back({"colour with alpha",
                         {0, 0, color, mask, false},
                         {{32, 32}},
                         {{0, 0, {30, 20, 10, 128}}, {5, 5, {30, 20, 10, 0}}}});
    }
    {
        sim::SimBitmap color = solid(32, 32, 10, 20, 30, 0);
        sim::SimBitmap mask = solid(32, 32, 0, 0, 0, 0);
        // In the mask, white means transparent and black opaque, so only this pixel drops out.
        set_pixel(mask, 1, 0, 255);
        cases.push_back({"colour without alpha takes the mask",
                         {0, 0, color, mask, false},
                         {{32, 32}},
                         {{0, 0, {30, 20, 10, 255}}, {1, 0, {30, 20, 10, 0}}}});
    }
    cases.push_back({"colour without alpha or mask is opaque",
                     {0, 0, solid(8, 8, 1, 2, 3, 0), std::nullopt, false},
                     {{8, 8}},
                     {{7, 7, {3, 2, 1, 255}}}});
    {
        // A mask of fewer pixels than the colour bitmap: beyond it, opaque.
        sim::SimBitmap mask = solid(8, 2, 255, 255, 255, 0);
        // The mask covers 16 of the 64 pixels, which are rows 0 and 1. Row 2 is the first without
        // mask data.
        cases.push_back({"short mask",
                         {0, 0, solid(8, 8, 1, 2, 3, 0), mask, false},
                         {{8, 8}},
                         {{0, 0, {3, 2, 1, 0}}, {7, 1, {3, 2, 1, 0}}, {0, 2, {3, 2, 1, 255}}, {7, 7, {3, 2, 1, 255}}}});
    }
    {
        // Monochrome I-beam: AND 1 and XOR 1 along a stem at column 3, rows 1..5.
        sim::SimBitmap mask = solid(8, 16, 255, 255, 255, 0);  // AND all set, XOR all clear: transparent
        // A cursor without a colour bitmap packs two halves into its mask: rows 0 to 7 are AND,
        // rows 8 to 15 are XOR. Picture row y therefore has its XOR bit at row 8 + y.
        for (int y = 8; y < 16; ++y)
            for (int x = 0; x < 8; ++x) set_pixel(mask, x, y, 0);
        // AND 1 with XOR 1 inverts the screen, which RGBA cannot express. The samples expect such
        // pixels in black, with the transparent pixels around them turned white, diagonals
        // included, so the stem shows on any background. Two pixels away, at (1, 3) and (3, 7),
        // the picture stays clear.
        for (int y = 1; y <= 5; ++y) set_pixel(mask, 3, 8 + y, 255);
        set_pixel(mask, 6, 0, 0);  // AND 0, XOR 0: black
        set_pixel(mask, 6, 8 + 0, 0);
        set_pixel(mask, 7, 0, 0);  // AND 0, XOR 1: white
        set_pixel(mask, 7, 8 + 0, 255);
        cases.push_back({"monochrome I-beam",
                         {0, 0, std::nullopt, mask, false},
                         {{8, 8}},
                         {{3, 1, {0, 0, 0, 255}},
                          {3, 5, {0, 0, 0, 255}},
                          {2, 3, {255, 255, 255, 255}},
                          {4, 0, {255, 255, 255, 255}},  // diagonal neighbour of the stem's top
                          {2, 6, {255, 255, 255, 255}},
                          {3, 7, {0, 0, 0, 0}},
                          {1, 3, {0, 0, 0, 0}},
                          {6, 0, {0, 0, 0, 255}},
                          {7, 0, {255, 255, 255, 255}}}});
    }
    cases.push_back({"monochrome 32 x 64 gives 32 x 32",
                     {0, 0, std::nullopt, solid(32, 64, 0, 0, 0, 0), false},
                     {{32, 32}},
                     {{0, 0, {0, 0, 0, 255}}}});
    cases.push_back({"too wide", {0, 0, solid(257, 8, 1, 1, 1, 255), std::nullopt, false}, std::nullopt, {}});
    // The mask has 1026 rows, and half of them are XOR, so the picture would be 513 high.
    cases.push_back({"too high", {0, 0, std::nullopt, solid(8, 513 * 2, 0, 0, 0, 0), false}, std::nullopt, {}});
    {
        sim::SimBitmap color = solid(8, 8, 1, 1, 1, 255);
        // With the colour bits unreadable, the mask is drawn as a monochrome cursor: 8 x 16 gives
        // 8 x 8, black because AND and XOR are both 0.
        color.bits_fail = true;
        cases.push_back({"unreadable colour drawn from the mask",
                         {0, 0, color, solid(8, 16, 0, 0, 0, 0), false},
                         {{8, 8}},
                         {{0, 0, {0, 0, 0, 255}}}});
    }
    {
        sim::SimBitmap color = solid(8, 8, 1, 1, 1, 255);
        // Here the colour bitmap fails at an earlier step than in the case above, and the mask's
        // bits fail too, so nothing is left to draw from.
        color.object_fails = true;
        sim::SimBitmap mask = solid(8, 16, 0, 0, 0, 0);
        mask.bits_fail = true;
        cases.push_back({"nothing readable", {0, 0, color, mask, false}, std::nullopt, {}});
    }
    {
        // Noise does not compress: its PNG is far above 65536 bytes.
        sim::SimBitmap noise = solid(256, 256, 0, 0, 0, 0);
        // The fixed seed gives the same 262144 bytes on each run. The dimensions are accepted
        // elsewhere in these tests, so it is the length of the PNG that rules the picture out.
        std::mt19937 random(7);
        for (auto& b : noise.bgra) b = static_cast<std::uint8_t>(random());
        cases.push_back({"PNG too long", {0, 0, noise, std::nullopt, false}, std::nullopt, {}});
    }
    return cases;
}

TEST_F(SimCursor, PictureKinds) {
    platform::CursorHandle handle = 0x1000;
    for (const PictureCase& c : picture_cases()) {
        sim::define_cursor(++handle, c.cursor);
        // Goes straight to the image function, without the poller, so the refusals show as an
        // empty result.
        const auto image = capture_cursor_image(handle);
        // Checked in every case, refused ones included, so a bitmap left behind is reported under
        // the case that caused it.
        EXPECT_EQ(sim::live_bitmaps(), 0) << c.what;
        if (!c.size) {
            EXPECT_FALSE(image) << c.what;
            continue;
        }
        ASSERT_TRUE(image) << c.what;
        EXPECT_LE(image->png.size(), MAX_CURSOR_PNG_BYTES);
        std::uint32_t w = 0, h = 0;
        const auto rgba = decode_rgba(image->png, &w, &h);
        ASSERT_EQ(std::pair(w, h), *c.size) << c.what;
        for (const auto& [x, y, expected] : c.samples) {
            const std::uint8_t* p = &rgba[(y * w + x) * 4];
            EXPECT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}), expected)
                << c.what << " at " << x << "," << y;
        }
    }
}

TEST(CursorConversion, NeverReadsPastShortBuffers) {
    const std::vector<std::uint8_t> color{7, 7, 7, 0, 7, 7, 7, 0, 7, 7, 7, 0};  // three pixels, no alpha, for 4 x 4
    const std::vector<std::uint8_t> mask(4 * 2, 0xFF);                          // two mask pixels
    const auto rgba = color_cursor_to_rgba(color, std::span<const std::uint8_t>(mask), 4, 4);
    // The output is sized by the width and height given, 4 x 4 x 4 = 64 bytes, however short the
    // inputs are.
    ASSERT_EQ(rgba.size(), 64u);
    EXPECT_EQ(rgba[3], 0);             // masked
    EXPECT_EQ(rgba[2 * 4 + 3], 255);   // beyond the mask: opaque
    EXPECT_EQ(rgba[15 * 4 + 3], 255);  // beyond the colour data too
    // A full mask for this size would be 4 x 8 pixels, or 128 bytes; only 8 are given.
    EXPECT_EQ(mono_cursor_to_rgba(mask, 4, 4).size(), 64u);
    EXPECT_TRUE(mono_cursor_to_rgba(mask, 0, 4).empty());
    EXPECT_TRUE(encode_png_rgba(4, 4, color).empty());  // too little data for the size
}

// The deflate window and hash are sized to the picture: pictures on each side of the size
// steps (from the smallest window zlib takes to its largest) decode back to their pixels.
// Rows repeat with a period, so matches reach back across most of the picture.
TEST(CursorPng, RoundTripsAtEveryWindowSize) {
    // A PNG row has one filter byte before its pixels, so 31 x 32 comes to 32 x 125 = 4000 bytes
    // and 32 x 32 to 32 x 129 = 4128, on either side of 4096. Deflate windows are powers of two.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes{
        {1, 1}, {8, 8}, {16, 16}, {31, 32}, {32, 32}, {64, 32}, {64, 64}, {128, 128}, {256, 512}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        Bytes rgba(std::size_t{w} * h * 4);
        std::mt19937 random(w * 1000 + h);
        // Just over half the height, so the later rows repeat earlier ones from far back. At 16 x
        // 16 the period is 9, and row 9 matches row 0.
        const std::uint32_t period = h / 2 + 1;
        for (std::uint32_t y = 0; y < h; ++y) {
            // Seeding by the row's place in the period makes the repeats. Of every eight bytes the
            // first four come from this generator and recur; the other four come from the
            // picture's own and do not.
            std::mt19937 row(y % period);
            for (std::size_t x = 0; x < std::size_t{w} * 4; ++x)
                rgba[y * std::size_t{w} * 4 + x] = static_cast<std::uint8_t>(x % 8 < 4 ? row() : random());
        }
        const auto png = encode_png_rgba(w, h, rgba);
        ASSERT_FALSE(png.empty());
        std::uint32_t dw = 0, dh = 0;
        EXPECT_EQ(decode_rgba(png, &dw, &dh), rgba);
        EXPECT_EQ(dw, w);
        EXPECT_EQ(dh, h);
    }
}

TEST(DefaultCursor, TheArrowsPixelsDecodedFromItsPng) {
    std::uint32_t w = 0, h = 0;
    const auto rgba = decode_rgba(default_cursor_png(), &w, &h);
    // The size is asserted because the lookup below uses 24 as the row length.
    ASSERT_EQ(w, 24u);
    ASSERT_EQ(h, 24u);
    auto at = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = &rgba[(y * 24 + x) * 4];
        return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
    };
    const std::array<std::uint8_t, 4> black{0, 0, 0, 255}, white{255, 255, 255, 255}, clear{0, 0, 0, 0};
    EXPECT_EQ(at(0, 0), black);
    EXPECT_EQ(at(1, 1), black);
    EXPECT_EQ(at(1, 2), white);
    EXPECT_EQ(at(7, 20), clear);
    EXPECT_EQ(at(0, 21), clear);
    // Two whole rows fix the outline. Row 11 is black at 0, white from 1 to 9, black at 10 and 11,
    // then clear; row 20 is black up to column 6 and clear after it.
    for (std::uint32_t x = 0; x < 24; ++x) {
        const auto expected11 = (x == 0 || x == 10 || x == 11) ? black : (x <= 9 ? white : clear);
        EXPECT_EQ(at(x, 11), expected11) << x;
        EXPECT_EQ(at(x, 20), x <= 6 ? black : clear) << x;
    }
}

TEST(CursorThread, ReportsAndEndsWhenStopped) {
    sim::reset();
    sim::set_current(0, 5, 5, false);
    std::mutex m;
    std::vector<CursorEvent> events;
    // The callback runs on the cursor thread and borrows the mutex and the list, so the test waits
    // for that thread to finish before they go out of scope.
    auto stop = spawn_cursor_thread(DisplayRect{0, 0, 100, 100}, [&](CursorEvent e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
    });
    // One deadline covers all three waits, so a thread that never reports or never ends fails the
    // checks and does not hang the test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto count = [&] {
        std::lock_guard lock(m);
        return events.size();
    };
    while (count() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // The move comes only after the first event has arrived. Made earlier, it could fall before
    // the first poll, and one event would cover both positions.
    sim::set_current(0, 6, 5, false);
    while (count() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(count(), 2u);
    stop->store(true);
    // Within a poll the thread ends: it drops its reference to the flag.
    while (stop.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(stop.use_count(), 1);
    sim::reset();
}

}  // namespace
}  // namespace sv::capture
