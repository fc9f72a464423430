// The encoder plan: which HEVC encoder opens on the capture device, tried once per process with
// Direct3D 11 texture input and with memory input, for 4:4:4 and for 4:2:0. The texture sink
// starts every stream from the plan and walks the same candidate list when the planned encoder
// does not open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sv-capture/call_watch.hpp"
#include "sv-capture/capture.hpp"
#include "sv-capture/gpu_device.hpp"
#include "sv-media/encoder.hpp"
#include "sv-media/encoder_probe.hpp"

namespace sv::capture {

// How an encoder takes its pictures.
enum class EncoderInputKind : std::uint8_t {
    Memory = 0,  // "memory"
    D3d11 = 1,   // "D3D11": textures from the encoder's own pool
    None = 2,    // in a plan: no choice
};

// "memory", "D3D11", or "none".
std::string_view input_kind_name(EncoderInputKind kind);

struct EncoderCandidate {
    EncoderInputKind kind = EncoderInputKind::None;
    // Meaningless when kind is None.
    sv::media::EncoderBackend backend = sv::media::EncoderBackend::Kvazaar;

    bool none() const { return kind == EncoderInputKind::None; }
    friend bool operator==(const EncoderCandidate&, const EncoderCandidate&) = default;
};

struct EncoderPlan {
    // The list the plan was made from, in trial order.
    std::vector<sv::media::EncoderBackend> backends;
    // The device every encoder of the plan runs on.
    std::shared_ptr<const GpuDevice> device;
    // The first candidate that opened in 4:4:4; None when nothing did or 4:4:4 was not wanted.
    EncoderCandidate yuv444_choice;
    // The first candidate that opened in 4:2:0; never None in a plan.
    EncoderCandidate yuv420_choice;
    // One information line per backend that opened in no candidate, with what FFmpeg said
    // ("hevc_qsv not available: Error creating a MFX session: -9."), or that did not answer
    // ("hevc_mf not available: did not answer within 5 s"). FFmpeg's words on them do not reach
    // the log otherwise.
    std::vector<std::string> unavailable;
};

// The probe configuration.
inline constexpr std::uint32_t PROBE_WIDTH = 640;
inline constexpr std::uint32_t PROBE_HEIGHT = 360;
inline constexpr std::uint32_t PROBE_FPS = 60;
inline constexpr std::uint32_t PROBE_KBPS = 4000;

// Opens one encoder for a request naming exactly one backend. The default opens Kvazaar with
// its own constructor and every other backend through FFmpeg; tests hand in their own.
using EncoderOpener =
    std::function<sv::media::MediaResult<sv::media::VideoEncoderPtr>(const sv::media::EncoderRequest&)>;

// The default opener.
sv::media::MediaResult<sv::media::VideoEncoderPtr> open_single_backend(const sv::media::EncoderRequest& request);

// Per backend in list order: (D3D11, backend) unless the backend is Qsv or Kvazaar, then
// (memory, backend).
std::vector<EncoderCandidate> encoder_candidates(std::span<const sv::media::EncoderBackend> backends);

// One backend with one input kind, without software fallback. An encoder whose 4:4:4 flag
// differs from `want_yuv444` is closed again and refused with code 5, as is the kind None; a
// backend that did not answer earlier in the process (sv::media::backend_hung_reason) is not
// opened (code 1). The open tells the watch over the thread which backend it opens.
sv::media::MediaResult<sv::media::VideoEncoderPtr> open_encoder(const GpuDevice* device, EncoderInputKind kind,
                                                                sv::media::EncoderBackend backend, bool want_yuv444,
                                                                std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t fps, std::uint32_t kbps,
                                                                const EncoderOpener& opener = {});

// Whether the encoder gives out a frame for one black picture of that size (memory layouts) or
// for one texture of its pool (texture input), counting what a flush gives out.
bool encodes_a_picture(sv::media::VideoEncoder& encoder, std::uint32_t width, std::uint32_t height);

// The first candidate that opens at the probe configuration and encodes a picture there (its
// encoder closed at once), or kind None. At most one encoder is open at a time. Each candidate
// runs on a thread of its own (outside any single-threaded apartment) under the watch with
// `limit`: one that has not answered by then is not available ("did not answer within 5 s"),
// its thread is left behind among the stuck ones, its backend is left out from then on, and
// the next candidate is tried. What FFmpeg says of a candidate that does not work is kept from
// the log and told to `outcomes`, with which backends opened.
EncoderCandidate probe_encoder(std::span<const sv::media::EncoderBackend> backends,
                               std::shared_ptr<const GpuDevice> device, bool want_yuv444,
                               const EncoderOpener& opener = {}, sv::media::ProbeOutcomes* outcomes = nullptr,
                               std::chrono::milliseconds limit = ENCODER_CALL_LIMIT);

// The plan, or "no HEVC encoder opens on {adapter} (tried [Nvenc, ...])".
using PlanResult = sv::expected<EncoderPlan, CaptureError>;

// The 4:4:4 probe (only when wanted) and then the 4:2:0 probe; fails when nothing opens in
// 4:2:0. A missing 4:4:4 encoder is no failure. `limit` bounds each candidate of the probes.
PlanResult plan_encoders(std::shared_ptr<const GpuDevice> device, std::vector<sv::media::EncoderBackend> backends,
                         bool want_yuv444, const EncoderOpener& opener = {},
                         std::chrono::milliseconds limit = ENCODER_CALL_LIMIT);

}  // namespace sv::capture
