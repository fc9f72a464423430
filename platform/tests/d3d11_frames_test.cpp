/*
 * Runs the D3D11 frame functions against a simulated GPU device and simulated FFmpeg contexts.
 * Each fixture test starts from a reset simulation, asks for a device context through one helper,
 * and then compares live contexts and device references to see what is held and what is let go.
 * The lock tests run callbacks through the simulated context and ask, from inside them, whether
 * the calling thread holds the lock it was given. A device context made by a test must be
 * unreferenced by that test.
 */
#include "sv-platform/d3d11_frames.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "sv-platform/d3d11_frames_sim.hpp"
#include "sv-platform/gpu.hpp"
#include "sv-platform/gpu_sim.hpp"

extern "C" {
#include <libavutil/buffer.h>
}

namespace {

using namespace sv::platform;

// A simulated device and its immediate context with the context's lock.
class D3d11FramesTest : public ::testing::Test {
protected:
    // The context is built from made.context, so made has to stay declared before it.
    D3d11FramesTest() : made(gpu_sim::create_device()), context(made.context) {}
    ~D3d11FramesTest() override { gpu_release(made.device); }
    void SetUp() override { d3d11_frames_sim::reset(); }

    // Returns null after recording a failure, which callers check before going on. On success the
    // caller owns the reference and gives it back with av_buffer_unref.
    AVBufferRef* device_context(ContextLock* lock) {
        AVBufferRef* ref = nullptr;
        EXPECT_EQ(d3d11va_device_context_new(made.device, lock, &ref), 0);
        return ref;
    }

    gpu_sim::SimDevice made;
    GpuContext context;
};

TEST_F(D3d11FramesTest, ADeviceContextNeedsTheDeviceAndTheContextLock) {
    struct Case {
        const char* name;
        bool device;
        bool lock;
        bool out;
    };
    const Case cases[] = {
        {"no device", false, true, true},
        {"no lock", true, false, true},
        {"nowhere to put it", true, true, false},
        {"nothing", false, false, false},
    };
    const auto references = gpu_sim::reference_count(made.device);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null marker that is never dereferenced. If the call fails without touching its
        // output, ref keeps this value and the null check below catches it.
        AVBufferRef* sentinel = reinterpret_cast<AVBufferRef*>(&context);
        AVBufferRef* ref = sentinel;
        EXPECT_EQ(d3d11va_device_context_new(c.device ? made.device : nullptr, c.lock ? &context.lock : nullptr,
                                             c.out ? &ref : nullptr),
                  -EINVAL);
        if (c.out) {
            EXPECT_EQ(ref, nullptr);
        }
    }
    EXPECT_TRUE(d3d11_frames_sim::made_contexts().empty());
    EXPECT_EQ(d3d11_frames_sim::live_contexts(), 0u);
    // A refused call must not keep a reference it took on the device along the way.
    EXPECT_EQ(gpu_sim::reference_count(made.device), references);
}

TEST_F(D3d11FramesTest, TheContextHoldsTheDeviceAndCallsUnderTheGivenLock) {
    const auto references = gpu_sim::reference_count(made.device);
    AVBufferRef* ref = device_context(&context.lock);
    ASSERT_NE(ref, nullptr);
    // The context takes a reference of its own, so the device lives at least as long as the
    // context does.
    EXPECT_EQ(gpu_sim::reference_count(made.device), references + 1);
    const auto contexts = d3d11_frames_sim::made_contexts();
    ASSERT_EQ(contexts.size(), 1u);
    EXPECT_EQ(contexts[0].device, made.device);
    EXPECT_EQ(contexts[0].lock, &context.lock);
    EXPECT_EQ(d3d11_frames_sim::live_contexts(), 1u);

    // Starts as false, so the check also fails if the callback is never run.
    bool held_inside = false;
    d3d11_frames_sim::context_call(ref, [&] { held_inside = context.lock.held_by_this_thread(); });
    EXPECT_TRUE(held_inside);
    EXPECT_FALSE(context.lock.held_by_this_thread());

    // This was the last reference, so the context is freed and its hold on the device ends with
    // it; the count is back where it started.
    av_buffer_unref(&ref);
    EXPECT_EQ(d3d11_frames_sim::live_contexts(), 0u);
    EXPECT_EQ(gpu_sim::reference_count(made.device), references);
}

TEST_F(D3d11FramesTest, TheLockIsTakenAgainInsideAsFfmpegNestsIt) {
    AVBufferRef* ref = device_context(&context.lock);
    ASSERT_NE(ref, nullptr);
    // FFmpeg's calls inside a caller's sequence on the same thread, and its own nested calls.
    std::vector<bool> held;
    {
        // The lock is now held once by this thread, and the two calls below take it twice more. A
        // lock that can't be taken again by its holder would deadlock here.
        std::lock_guard outer(context.lock);
        d3d11_frames_sim::context_call(ref, [&] {
            d3d11_frames_sim::context_call(ref, [&] { held.push_back(context.lock.held_by_this_thread()); });
            held.push_back(context.lock.held_by_this_thread());
        });
        // The entries come from the innermost call outwards. This last one shows that the nested
        // calls released only their own holds and not the caller's.
        held.push_back(context.lock.held_by_this_thread());
    }
    EXPECT_EQ(held, (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(context.lock.held_by_this_thread());
    // Released whole: another thread takes it at once.
    std::thread other([&] {
        std::lock_guard lock(context.lock);
        held.push_back(context.lock.held_by_this_thread());
    });
    // The join comes before held is read, as the other thread appends to the same vector.
    other.join();
    EXPECT_EQ(held.size(), 4u);
    EXPECT_TRUE(held.back());
    av_buffer_unref(&ref);
}

TEST_F(D3d11FramesTest, FfmpegsCallWaitsWhileAnotherThreadHoldsTheLock) {
    AVBufferRef* ref = device_context(&context.lock);
    ASSERT_NE(ref, nullptr);
    std::atomic<bool> ran{false};
    // Declared outside the block so that it can be joined after holder is gone. Joining inside
    // would deadlock, because the thread waits for the lock held there.
    std::thread ffmpeg;
    {
        std::lock_guard holder(context.lock);
        ffmpeg = std::thread([&] { d3d11_frames_sim::context_call(ref, [&] { ran = true; }); });
        // Gives the thread time to reach the lock. A thread that starts late can't make the check
        // below fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(ran.load()) << "FFmpeg's call ran inside another thread's sequence";
    }
    ffmpeg.join();
    EXPECT_TRUE(ran.load());
    av_buffer_unref(&ref);
}

TEST_F(D3d11FramesTest, FramePoolsAreUnavailableAndLeaveNothingBehind) {
    AVBufferRef* ref = device_context(&context.lock);
    ASSERT_NE(ref, nullptr);
    // Again a non-null marker, to prove that the output is set to null even though the call is
    // refused with -ENOSYS.
    AVBufferRef* frames = reinterpret_cast<AVBufferRef*>(&context);
    EXPECT_EQ(d3d11va_frames_context_new(ref, 23, 640, 360, &frames), -ENOSYS);
    EXPECT_EQ(frames, nullptr);
    av_buffer_unref(&ref);
}

TEST(D3d11Frames, FrameTextureIsTheFramesFirstDataPointer) {
    // Only the address matters: the function passes the pointer on without reading through it, and
    // a null one stays null.
    std::uint8_t texture_stand_in[4] = {};
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(d3d11va_frame_texture(texture_stand_in)), texture_stand_in);
    EXPECT_EQ(d3d11va_frame_texture(nullptr), nullptr);
}

}  // namespace
