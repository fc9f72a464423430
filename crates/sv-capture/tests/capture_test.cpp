/*
 * Checks the types that carry captured pictures to their consumer: a callback slot that is filled
 * once and then called by producers, frames that hold either CPU pixels or a texture, and a start
 * result that is either success or an error text. Ownership is observed from outside, through weak
 * pointers and a counter of live textures, so a value held too long fails a test. The slot is used
 * from one thread first, then by four producers that race with the set.
 */
#include "sv-capture/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sv::capture {
namespace {

TEST(CallbackSlot, EmptySlotDropsTheValueWithoutCalling) {
    CallbackSlot<std::shared_ptr<int>> slot;
    auto value = std::make_shared<int>(7);
    std::weak_ptr<int> watch = value;
    EXPECT_FALSE(slot.is_set());
    // The answer is false, and the value must still be gone afterwards: a slot that kept it for a
    // later callback would leave the weak pointer alive.
    EXPECT_FALSE(slot.call(std::move(value)));
    EXPECT_TRUE(watch.expired());
}

TEST(CallbackSlot, SetOnceThenCallsWithTheValue) {
    CallbackSlot<std::string> slot;
    std::vector<std::string> got;
    ASSERT_TRUE(slot.set([&](std::string s) { got.push_back(std::move(s)); }));
    EXPECT_TRUE(slot.is_set());
    EXPECT_TRUE(slot.call("first"));
    EXPECT_TRUE(slot.call("second"));
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

TEST(CallbackSlot, SecondSetIsRefusedAndItsCallbackDropped) {
    CallbackSlot<int> slot;
    int first_calls = 0;
    int second_calls = 0;
    ASSERT_TRUE(slot.set([&](int) { ++first_calls; }));

    auto held_by_second = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held_by_second;
    // The shared pointer moves into the lambda, so the watch can expire only when the refused
    // callable itself is destroyed.
    EXPECT_FALSE(slot.set([&, keep = std::move(held_by_second)](int) { ++second_calls; }));
    EXPECT_TRUE(watch.expired()) << "the refused callback must be released";

    EXPECT_TRUE(slot.call(1));
    EXPECT_EQ(first_calls, 1);
    EXPECT_EQ(second_calls, 0);
}

TEST(CallbackSlot, AnEmptyCallbackDoesNotFillTheSlot) {
    CallbackSlot<int> slot;
    // An empty callback is refused without using up the single set, so the real one below is still
    // accepted.
    EXPECT_FALSE(slot.set(CallbackSlot<int>::Callback{}));
    EXPECT_FALSE(slot.is_set());
    int calls = 0;
    EXPECT_TRUE(slot.set([&](int) { ++calls; }));
    EXPECT_TRUE(slot.call(3));
    EXPECT_EQ(calls, 1);
}

TEST(CallbackSlot, DestroyingTheSlotReleasesTheCallback) {
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    {
        CallbackSlot<int> slot;
        ASSERT_TRUE(slot.set([keep = std::move(owned)](int) {}));
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

// Producers racing with the one set: every call either finds the slot empty or reaches the
// callback, and exactly the calls that answered true were delivered.
TEST(CallbackSlot, ProducersRacingWithTheSetLoseNothing) {
    CallbackSlot<int> slot;
    std::atomic<int> delivered{0};
    std::atomic<int> answered_true{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            // The four producers make 8000 calls in all. How many come before the set differs from
            // run to run, so the test compares two counters and expects no fixed number.
            for (int i = 0; i < 2000; ++i) {
                if (slot.call(i)) answered_true.fetch_add(1);
            }
        });
    }
    go.store(true);
    std::this_thread::yield();
    ASSERT_TRUE(slot.set([&](int) { delivered.fetch_add(1); }));
    // The counters agree only once the producers are done: a delivery is counted inside the call,
    // its true answer just after it.
    for (auto& p : producers) p.join();
    EXPECT_EQ(delivered.load(), answered_true.load());
    EXPECT_TRUE(slot.call(0));
    EXPECT_EQ(delivered.load(), answered_true.load() + 1);
}

TEST(CaptureFrame, CpuFormReportsItsPictureAndSharesTheBuffer) {
    auto pixels = std::make_shared<PixelBuffer>(4 * 6 * 4, std::uint8_t{9});
    std::weak_ptr<const PixelBuffer> watch = pixels;
    {
        CaptureFrame frame(CpuFrame{std::move(pixels), 12, 6, 4, 5'000'000'123});
        EXPECT_EQ(frame.width(), 6u);
        EXPECT_EQ(frame.height(), 4u);
        // The timestamp is above 4294967295, so a cut to 32 bits would show here.
        EXPECT_EQ(frame.timestamp_ns(), 5'000'000'123u);
        ASSERT_NE(frame.cpu(), nullptr);
        EXPECT_EQ(frame.texture(), nullptr);
        EXPECT_EQ(frame.cpu()->frame_index, 12u);

        CaptureFrame copy = frame;
        EXPECT_EQ(copy.cpu()->pixels.get(), frame.cpu()->pixels.get());
        // Two owners, one in each frame. A copy that duplicated the pixels would leave this count
        // at 1.
        EXPECT_EQ(watch.use_count(), 2);
    }
    EXPECT_TRUE(watch.expired()) << "dropping the last frame releases its buffer";
}

// Keeps the caller's counter equal to the number of textures alive. It holds a reference, so the
// counter must outlive the texture.
struct CountingTexture : TextureRef {
    explicit CountingTexture(int& live) : live_(live) { ++live_; }
    ~CountingTexture() override { --live_; }
    int& live_;
};

TEST(CaptureFrame, TextureFormReportsTheTargetSizeAndReleasesTheTexture) {
    int live = 0;
    {
        TextureFrame tf;
        tf.texture = std::make_shared<CountingTexture>(live);
        // Content and target sizes differ on purpose: the frame must report 1280 x 720, the
        // target, while the content size stays readable through the texture form.
        tf.content_width = 1366;
        tf.content_height = 768;
        tf.target_width = 1280;
        tf.target_height = 720;
        tf.timestamp_ns = 42;
        CaptureFrame frame(std::move(tf));
        EXPECT_EQ(live, 1);
        EXPECT_EQ(frame.width(), 1280u);
        EXPECT_EQ(frame.height(), 720u);
        EXPECT_EQ(frame.timestamp_ns(), 42u);
        EXPECT_EQ(frame.cpu(), nullptr);
        ASSERT_NE(frame.texture(), nullptr);
        EXPECT_EQ(frame.texture()->content_width, 1366u);
        EXPECT_EQ(frame.texture()->content_height, 768u);
    }
    EXPECT_EQ(live, 0);
}

TEST(StartResult, CarriesTheErrorText) {
    const StartResult ok{};
    EXPECT_TRUE(ok.has_value());
    EXPECT_TRUE(static_cast<bool>(ok));

    const StartResult bad = capture_failure("no display 3");
    EXPECT_FALSE(bad.has_value());
    EXPECT_FALSE(static_cast<bool>(bad));
    EXPECT_EQ(bad.error().text, "no display 3");
}

}  // namespace
}  // namespace sv::capture
