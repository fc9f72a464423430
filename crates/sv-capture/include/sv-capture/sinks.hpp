// Encode sinks: what an encoder worker feeds. A sink owns one encoder and turns each captured
// frame into the picture that encoder takes (colour conversion included), then encodes it.
//
// The CPU sink serves frames held in memory (the synthetic pipeline). The texture sink of the
// Direct3D 11 pipeline implements the same interface over the GPU converter, starting from the
// encoder plan (plan.hpp) and walking its candidates with open_encoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sv-capture/bands.hpp"
#include "sv-capture/capture.hpp"
#include "sv-capture/video_backend.hpp"
#include "sv-media/encoder.hpp"
#include "sv-media/image.hpp"

namespace sv::capture {

// Owned by one worker thread; holds no lock.
class FrameSink {
public:
    virtual ~FrameSink() = default;

    // The encoder's own information, unchanged.
    virtual sv::media::EncoderInfo info() const = 0;
    // Converts and encodes one frame at `pts` (microseconds). `conversion_time` is written only
    // when the conversion succeeded (never negative). A failed push leaves the sink usable.
    virtual sv::media::MediaResult<sv::media::EncodedFrames> push(const CaptureFrame& frame, std::int64_t pts,
                                                                  bool force_keyframe,
                                                                  std::chrono::nanoseconds& conversion_time) = 0;
    // The encoder's set_bitrate, result unchanged.
    virtual sv::media::MediaResult<void> set_bitrate(std::uint32_t kbps) = 0;
};

using FrameSinkPtr = std::unique_ptr<FrameSink>;

// The sink for frames in CPU memory: BGRA pixels converted to NV12 (input layout 0) or planar
// 4:4:4 (layouts 1 and 2; an encoder that takes packed 4:4:4 repacks itself). An encoder that
// takes textures is refused on every push with code 4, as is a texture frame or a pixel buffer
// smaller than its size says. A large frame is converted in bands on the worker and the sink's
// helper threads at once (bands.hpp). The converted planes are kept and reused, so a warm sink
// allocates nothing for conversion.
class CpuEncodeSink final : public FrameSink {
public:
    explicit CpuEncodeSink(sv::media::VideoEncoderPtr encoder) : encoder_(std::move(encoder)) {}

    sv::media::EncoderInfo info() const override { return encoder_->info(); }
    sv::media::MediaResult<sv::media::EncodedFrames> push(const CaptureFrame& frame, std::int64_t pts,
                                                          bool force_keyframe,
                                                          std::chrono::nanoseconds& conversion_time) override;
    sv::media::MediaResult<void> set_bitrate(std::uint32_t kbps) override { return encoder_->set_bitrate(kbps); }

    const sv::media::VideoEncoder& encoder() const { return *encoder_; }

private:
    sv::media::VideoEncoderPtr encoder_;
    BandConverter bands_;
    sv::media::Nv12Planes nv12_;
    sv::media::YuvImage i444_;
};

// A built sink, or why none could be built.
using SinkResult = sv::expected<FrameSinkPtr, CaptureError>;

// Picks an encoder for a memory-input request; the default is sv::media::select_video_encoder.
using EncoderSelector =
    std::function<sv::media::MediaResult<sv::media::VideoEncoderPtr>(const sv::media::EncoderRequest&)>;

// The backends a CPU sink may use: the probe's list in order, without Kvazaar unless the probe
// found Kvazaar as its 4:2:0 encoder.
std::vector<sv::media::EncoderBackend> cpu_sink_backends(const sv::media::EncoderProbe& probe);

// The encoder a CPU sink tries first: the one the probe found open in the asked format (4:4:4
// or 4:2:0), when it is one of cpu_sink_backends; none when the probe found none.
std::optional<sv::media::EncoderBackend> cpu_sink_first_choice(const sv::media::EncoderProbe& probe, bool want_444);

// Opens an encoder for the request's size, rate, bitrate and chroma (chroma 1 asks for 4:4:4),
// with the probe's allow_software: the probe's first choice alone, and only when it fails the
// rest of cpu_sink_backends in their order (all of them when there is no first choice). The
// error text is the last MediaError's text alone.
SinkResult build_cpu_encode_sink(const sv::media::EncoderProbe& probe, const EncoderSpawnRequest& request,
                                 const EncoderSelector& select = {});

}  // namespace sv::capture
