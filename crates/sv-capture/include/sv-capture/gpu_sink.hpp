// The encode sink of the Direct3D 11 pipeline: captured textures converted on the GPU, either
// straight into the encoder's own input texture or read back to memory for an encoder that
// takes memory. Built from the encoder plan by trying its candidates until one opens.
#pragma once

#include <memory>
#include <string>

#include "sv-capture/gpu_convert.hpp"
#include "sv-capture/plan.hpp"
#include "sv-capture/sinks.hpp"

namespace sv::capture {

class GpuEncodeSink final : public FrameSink {
public:
    GpuEncodeSink(std::unique_ptr<GpuConverter> converter, sv::media::VideoEncoderPtr encoder, std::uint32_t width,
                  std::uint32_t height, bool texture_input, bool yuv444)
        : converter_(std::move(converter)),
          encoder_(std::move(encoder)),
          width_(width),
          height_(height),
          texture_input_(texture_input),
          yuv444_(yuv444) {}

    sv::media::EncoderInfo info() const override { return encoder_->info(); }
    // A CPU frame, or a texture encoder that hands out no texture, is refused with code 5.
    sv::media::MediaResult<sv::media::EncodedFrames> push(const CaptureFrame& frame, std::int64_t pts,
                                                          bool force_keyframe,
                                                          std::chrono::nanoseconds& conversion_time) override;
    sv::media::MediaResult<void> set_bitrate(std::uint32_t kbps) override { return encoder_->set_bitrate(kbps); }

    bool texture_input() const { return texture_input_; }
    bool yuv444() const { return yuv444_; }
    const sv::media::VideoEncoder& encoder() const { return *encoder_; }

private:
    // Declared before the encoder so that it outlives it: the converter holds the device whose
    // context lock a texture-input encoder's D3D11VA context takes until it is freed.
    std::unique_ptr<GpuConverter> converter_;
    sv::media::VideoEncoderPtr encoder_;
    std::uint32_t width_;
    std::uint32_t height_;
    bool texture_input_;
    bool yuv444_;
};

// The candidates the GPU sink tries, in order: the planned one for the request's chroma
// (unless none), then the plan's backends' candidates without it, and without Kvazaar unless
// the plan's 4:2:0 choice is Kvazaar.
std::vector<EncoderCandidate> gpu_sink_trial_list(const EncoderPlan& plan, bool yuv444);

// The first candidate that opens, with a converter of its own on the plan's device. The error
// text is the last candidate's "{encoder} ({kind}): {error}", "no plan" for an empty list, or
// the converter's text (which ends the search).
SinkResult build_gpu_encode_sink(const EncoderPlan& plan, const EncoderSpawnRequest& request,
                                 const EncoderOpener& opener = {});

}  // namespace sv::capture
