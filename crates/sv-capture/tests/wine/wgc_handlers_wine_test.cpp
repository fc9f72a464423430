// The Graphics Capture handlers as the system calls them, through the real Windows delegates,
// over a recording frame pool, item and frames at the COM level whose surfaces hold real
// textures of Wine's Direct3D 11 (Wine has no Graphics Capture): an exception under a handler
// (the application's callbacks run out of memory or fail otherwise) is answered to the system
// as a failure, the capture ends once as a lost one, and every frame still goes back.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "sv-capture/gpu_convert.hpp"
#include "sv-capture/gpu_device.hpp"
#include "sv-capture/wgc_capture.hpp"
#include "sv-platform/gpu.hpp"
#include "wgc_com_fakes.hpp"
#include "wine_gpu_device.hpp"

namespace sv::capture {
namespace {

namespace platform = sv::platform;
namespace fakes = platform::wgc_fakes;

// Three frames wait in the pool and the arrival event is raised three times. The frame callback
// throws on the first, and a C++ exception must not cross a COM call, so the test reads the
// outcome from the HRESULT, the event texts and each frame's close and reference counts.
TEST(WineWgcHandlers, AnExceptionUnderTheFrameHandlerEndsTheCaptureOnceAndTheSystemHearsAFailure) {
    const struct {
        const char* name;
        // A lambda without captures converts to this plain function pointer, so each row carries
        // its own throw next to the answer expected for it.
        void (*fail)();
        platform::HResult answer;
        const char* text;
    } cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }, platform::HR_OUT_OF_MEMORY,
         "Windows.Graphics.Capture frame handler failed: out of memory"},
        {"another exception", [] { throw std::runtime_error("the frame went nowhere"); }, platform::HR_FAIL,
         "Windows.Graphics.Capture frame handler failed: the frame went nowhere"},
    };
    // The device and texture serve both cases. Slots, capture and pool are made anew in each,
    // because a capture that has ended stays ended.
    auto device = test_support::wine_gpu_device();
    ASSERT_NE(device, nullptr);
    platform::Texture2dDesc desc;
    desc.width = 64;
    desc.height = 48;
    desc.format = platform::GPU_FORMAT_B8G8R8A8_UNORM;
    desc.bind_flags = platform::GPU_BIND_SHADER_RESOURCE;
    GpuRef<platform::D3d11Texture> texture;
    ASSERT_EQ(platform::gpu_create_texture_2d(device->device, desc, texture.put()), platform::HR_OK);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame_slot = std::make_shared<FrameSlot>();
        int frame_calls = 0;
        ASSERT_TRUE(frame_slot->set([&](CaptureFrame) {
            // Counted before the throw, so the failing call is included in the total checked
            // below.
            ++frame_calls;
            c.fail();
        }));
        auto event_slot = std::make_shared<CaptureEventSlot>();
        std::vector<std::string> texts;
        ASSERT_TRUE(event_slot->set([&](std::string text) { texts.push_back(std::move(text)); }));
        auto settings = std::make_shared<CaptureSettings>();
        // At 1'000'000 fps frames are 1 microsecond apart, while each reading of the clock below
        // moves it on by 10 ms, so pacing gives no reason to hold a frame back.
        settings->exchange({64, 48, 1'000'000, false});
        std::uint64_t now = 1'000'000'000;
        auto capture =
            active_capture_new(device, settings, frame_slot, event_slot, [&now] { return now += 10'000'000; });

        // Declared before the pool, so the frames outlive the pool that lists them.
        fakes::FakeFrame frames[3];
        fakes::FakeFramePool pool;
        for (auto& f : frames) {
            f.width = 64;
            f.height = 48;
            f.time = 1;
            f.texture = reinterpret_cast<IUnknown*>(texture.get());
            pool.ready.push_back(f.frame());
        }
        auto state = std::make_shared<WgcFrameHandlerState>();
        // The same 64 x 48 as the frames and the texture, so no frame arrives as a change of size.
        state->pool_size = {64, 48};
        state->device = device;
        state->capture = capture;
        platform::WgcEventToken token = 0;
        auto* as_pool = static_cast<platform::WgcFramePool*>(pool.pool());
        // The handler takes over the state, and the local pointer is empty afterwards. The test
        // keeps its own capture pointer to look at the running flag later.
        ASSERT_EQ(platform::wgc_pool_add_frame_arrived(as_pool, wgc_frame_handler(std::move(state)), &token),
                  platform::HR_OK);

        EXPECT_EQ(pool.raise(), c.answer);
        // The capture is over: the next frames are taken out of the pool and dropped.
        EXPECT_EQ(pool.raise(), platform::HR_OK);
        EXPECT_EQ(pool.raise(), platform::HR_OK);
        EXPECT_EQ(frame_calls, 1);
        EXPECT_EQ(texts, std::vector<std::string>{c.text});
        EXPECT_FALSE(capture->running.load());
        // Exactly one close per frame, whether its callback threw or it was dropped after the end.
        for (const auto& f : frames) {
            EXPECT_EQ(f.closes, 1);
            EXPECT_EQ(f.references, 0) << "the frame and its surface were let go of";
        }
        EXPECT_EQ(platform::wgc_pool_remove_frame_arrived(as_pool, token), platform::HR_OK);
        // With the handler removed, the count is back to a single reference, so nothing from the
        // capture still holds the pool.
        EXPECT_EQ(pool.references, 1);
    }
}

// Here the callback that hears about the end is itself the one that throws. The text stays the
// ordinary one for a closed item, and the exception shows only in the HRESULT.
TEST(WineWgcHandlers, AnExceptionUnderTheClosedHandlerIsAFailureToTheSystemAndToldOnce) {
    const struct {
        const char* name;
        void (*fail)();
        platform::HResult answer;
    } cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }, platform::HR_OUT_OF_MEMORY},
        {"another exception", [] { throw std::logic_error("no server"); }, platform::HR_FAIL},
    };
    auto device = test_support::wine_gpu_device();
    ASSERT_NE(device, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event_slot = std::make_shared<CaptureEventSlot>();
        std::vector<std::string> texts;
        ASSERT_TRUE(event_slot->set([&](std::string text) {
            // Recorded before the throw, so a second call would show up as a second text.
            texts.push_back(text);
            c.fail();
        }));
        // No frame is delivered here, so default settings, an empty frame slot and a clock that
        // stands still are enough.
        auto capture = active_capture_new(device, std::make_shared<CaptureSettings>(), std::make_shared<FrameSlot>(),
                                          event_slot, [] { return std::uint64_t{1}; });
        fakes::FakeItem item;
        platform::WgcEventToken token = 0;
        auto* as_item = static_cast<platform::WgcItem*>(item.item());
        ASSERT_EQ(platform::wgc_item_add_closed(as_item, wgc_closed_handler(capture), &token), platform::HR_OK);
        EXPECT_EQ(item.raise(), c.answer);
        // The callback would throw again if it were called, so HR_OK also shows that the second
        // event did not reach it.
        EXPECT_EQ(item.raise(), platform::HR_OK);
        EXPECT_EQ(texts, std::vector<std::string>{"the display was disconnected"});
        EXPECT_FALSE(capture->running.load());
        EXPECT_EQ(platform::wgc_item_remove_closed(as_item, token), platform::HR_OK);
        // The handler shared ownership of the capture while registered. After removal the test's
        // pointer is the last one.
        EXPECT_EQ(capture.use_count(), 1) << "the handler went with the event's reference";
    }
}

}  // namespace
}  // namespace sv::capture
