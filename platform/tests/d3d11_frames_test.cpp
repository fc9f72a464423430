#include "sv-platform/d3d11_frames.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

namespace {

using namespace sv::platform;

// Stand-in for a capture device handle; the contexts never dereference it here.
struct FakeDevice {
    int unused = 0;
};

TEST(D3d11Frames, ContextsAreUnavailableAndLeaveNothingBehind) {
    FakeDevice fake;
    auto* device = reinterpret_cast<D3d11Device*>(&fake);
    auto* sentinel = reinterpret_cast<AVBufferRef*>(&fake);

    AVBufferRef* device_ctx = sentinel;
    EXPECT_EQ(d3d11va_device_context_new(device, &device_ctx), -ENOSYS);
    EXPECT_EQ(device_ctx, nullptr);

    AVBufferRef* frames_ctx = sentinel;
    EXPECT_EQ(d3d11va_frames_context_new(sentinel, 23, 640, 360, &frames_ctx), -ENOSYS);
    EXPECT_EQ(frames_ctx, nullptr);
}

TEST(D3d11Frames, FrameTextureIsTheFramesFirstDataPointer) {
    std::uint8_t texture_stand_in[4] = {};
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(d3d11va_frame_texture(texture_stand_in)), texture_stand_in);
    EXPECT_EQ(d3d11va_frame_texture(nullptr), nullptr);
}

}  // namespace
