// Texture-side fixtures of the GPU encode tests: a plan, a captured frame in a pool texture of the
// simulated GPU, and an encoder that takes textures.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline_test_support.hpp"
#include "sim_gpu_device.hpp"
#include "sv-capture/active_capture.hpp"
#include "sv-capture/gpu_convert.hpp"
#include "sv-capture/plan.hpp"
#include "sv-platform/gpu_draw.hpp"
#include "sv-platform/gpu_sim.hpp"

namespace sv::capture::test_support {

inline EncoderPlan encoder_plan_of(std::shared_ptr<const GpuDevice> device,
                                   std::vector<sv::media::EncoderBackend> backends, EncoderCandidate yuv420,
                                   EncoderCandidate yuv444 = {}) {
    EncoderPlan plan;
    plan.backends = std::move(backends);
    plan.device = std::move(device);
    plan.yuv420_choice = yuv420;
    plan.yuv444_choice = yuv444;
    return plan;
}

// A captured frame: `picture` (BGRA, width x height) in the top-left corner of a larger pool
// texture whose other texels are 0x55.
inline CaptureFrame captured_texture_frame(sv::platform::D3d11Device* device, const std::vector<std::uint8_t>& picture,
                                           std::uint32_t width, std::uint32_t height, std::uint32_t texture_width,
                                           std::uint32_t texture_height, std::uint64_t timestamp_ns = 1000) {
    std::vector<std::uint8_t> whole(std::size_t{texture_width} * texture_height * 4, 0x55);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::copy_n(picture.begin() + std::size_t{y} * width * 4, width * 4,
                    whole.begin() + std::size_t{y} * texture_width * 4);
    }
    sv::platform::D3d11Texture* t = bgra_source_texture(device, texture_width, texture_height, whole);
    return CaptureFrame(TextureFrame{std::make_shared<PoolTexture>(t), width, height, width, height, timestamp_ns});
}

// An encoder that takes textures: hands out slice 1 of its NV12 (or packed 4:4:4) array of the
// given size, or no texture at all, and answers each submission with one frame at its pts.
class SimTextureEncoder final : public sv::media::VideoEncoder {
public:
    SimTextureEncoder(sv::platform::D3d11Device* device, bool yuv444, bool hand_out, std::uint32_t width = 32,
                      std::uint32_t height = 18, sv::media::EncoderBackend backend = sv::media::EncoderBackend::Nvenc)
        : yuv444_(yuv444), hand_out_(hand_out), backend_(backend) {
        sv::platform::Texture2dDesc desc;
        desc.width = width;
        desc.height = height;
        desc.array_size = 3;
        desc.format = yuv444 ? sv::platform::GPU_FORMAT_R8G8B8A8_UNORM : sv::platform::GPU_FORMAT_NV12;
        desc.bind_flags = sv::platform::GPU_BIND_RENDER_TARGET;
        EXPECT_EQ(sv::platform::gpu_create_texture_2d(device, desc, texture_.put()), sv::platform::HR_OK);
    }
    sv::media::EncoderInfo info() const override { return {yuv444_, false, sv::media::InputLayout::Texture, backend_}; }
    sv::media::MediaResult<sv::media::EncodedFrames> encode(const sv::media::EncoderInput&, std::int64_t,
                                                            bool) override {
        return sv::unexpected(sv::media::MediaError{sv::media::MediaErrorCode::Mismatch});
    }
    sv::media::MediaResult<sv::media::TextureSlot> acquire_texture() override {
        if (!hand_out_) return sv::media::TextureSlot{};
        return sv::media::TextureSlot{texture_.get(), 1};
    }
    sv::media::MediaResult<sv::media::EncodedFrames> submit_texture(std::int64_t pts, bool force_keyframe) override {
        submitted.push_back(pts);
        return sv::media::EncodedFrames{test::output(pts, force_keyframe)};
    }
    sv::media::MediaResult<void> set_bitrate(std::uint32_t) override { return {}; }
    void request_keyframe() override {}
    sv::media::MediaResult<sv::media::EncodedFrames> flush() override { return sv::media::EncodedFrames{}; }

    sv::platform::D3d11Texture* texture() const { return texture_.get(); }
    // Written on the encoder's thread; read once the worker is idle.
    std::vector<std::int64_t> submitted;

private:
    bool yuv444_;
    bool hand_out_;
    sv::media::EncoderBackend backend_;
    GpuRef<sv::platform::D3d11Texture> texture_;
};

}  // namespace sv::capture::test_support
