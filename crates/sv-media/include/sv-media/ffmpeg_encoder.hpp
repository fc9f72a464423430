// The VideoEncoder over FFmpeg's HEVC hardware encoders (hevc_nvenc, hevc_qsv, hevc_amf,
// hevc_mf): it drives the adapter layer, turns the caller's pictures into the form its input
// layout needs, reopens itself when a bitrate change cannot be applied live and after the
// codec failed, forces a keyframe after every open, and gives every keyframe its parameter
// sets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sv-media/encoder.hpp"
#include "sv-media/ffmpeg_glue.hpp"

namespace sv::media {

// The adapter's negative codes as encoder errors: -5 -> 4, -4 -> 5, -3 -> 6, -2 -> 7, any other
// negative -> 8.
MediaError media_error_from_glue(std::int32_t code);

// The FFmpeg encoder name a backend opens (its own name unless a test has overridden it).
std::string ffmpeg_encoder_name(EncoderBackend backend);

// The adapter layout code of an input layout: 2, 3, 5, 6 for layouts 0, 1, 2, 3.
std::int32_t glue_layout_code(InputLayout layout);

// Whether a bitrate change on the running encoder of this backend costs a keyframe. hevc_nvenc
// answers every change of bit rate, maximum rate or buffer size with an encoder reset and a
// forced IDR (nvenc.c, reconfig_encoder); hevc_qsv changes the rate with MFXVideoENCODE_Reset
// and no reset option, which lets the runtime start a new sequence (qsvenc.c,
// update_parameters). Such an encoder still takes the change in place, but reports no live
// bitrate, so that its changes are spaced as a reopening encoder's are.
bool bitrate_change_costs_keyframe(EncoderBackend backend);

struct OpenedHevcHandle {
    HevcGlueHandlePtr handle;
    EncoderInfo info;
    // Opened on the encoders' apartment thread (for a caller in a single-threaded apartment),
    // where it is closed too.
    bool on_apartment = false;
};

// One backend with or without 4:4:4, through `glue` (the adapter itself unless a test hands in
// another). Layout: Texture with texture input, else Nv12 without 4:4:4, else Vuyx for Qsv,
// else Planar444. The open runs outside a single-threaded apartment (encoder_probe.hpp) and
// tells the watch over the thread which backend it opens (OpeningBackend). Texture input in
// 4:4:4 on an encoder that cannot register the pool's textures is refused with code 5 before
// anything is opened. hevc_nvenc refusing a session (no free one on the GPU) is code 1.
MediaResult<OpenedHevcHandle> ffmpeg_encoder_open(const EncoderRequest& request, EncoderBackend backend, bool yuv444);
MediaResult<OpenedHevcHandle> ffmpeg_encoder_open(const EncoderRequest& request, EncoderBackend backend, bool yuv444,
                                                  const HevcGluePtr& glue);

// The planes and line sizes one memory picture goes out with, made from the caller's input for
// an encoder of `layout` at width x height; nullopt when the input does not fit (code 4).
// `scratch` holds converted planes (interleaved UV, packed VUYX) and is reused across calls.
struct MemoryPlanes {
    std::array<const std::uint8_t*, 3> planes{};
    std::array<std::int32_t, 3> line_sizes{};
};
std::optional<MemoryPlanes> memory_planes_for(InputLayout layout, const EncoderInput& input, std::uint32_t width,
                                              std::uint32_t height, std::vector<std::uint8_t>& scratch);

// One packet as an encoded frame: keyframe when the packet says so or a random-access unit is
// in it; a non-key frame loses its parameter sets; a keyframe with its own parameter sets
// refreshes `cache`, one without gets the cache, or, with an empty cache, the parameter sets of
// `extradata` (which do not enter the cache). `name_sets`, when given, rewrites parameter sets
// taken from the stream or the extradata before they are cached or handed out.
using ParameterSets = std::vector<std::vector<std::uint8_t>>;
using ParameterSetNamer = std::function<void(ParameterSets&)>;
EncodedFrame frame_from_packet(std::span<const std::uint8_t> packet, bool packet_key, std::int64_t pts,
                               ParameterSets& cache, std::span<const std::uint8_t> extradata,
                               const ParameterSetNamer& name_sets = {});

// After a codec failure the encoder is opened again, at most once in this time.
inline constexpr std::chrono::milliseconds CODEC_REOPEN_INTERVAL{1000};

// Steady time in nanoseconds, for the spacing of reopens.
using EncoderClock = std::function<std::uint64_t()>;

class FfmpegEncoder final : public VideoEncoder {
public:
    // `glue` opens every later handle (reopens); `clock` (tests) replaces the steady clock.
    FfmpegEncoder(EncoderRequest request, OpenedHevcHandle opened, HevcGluePtr glue = ffmpeg_hevc_glue(),
                  EncoderClock clock = {});
    // Closes the handle on the thread that opened it (see close_handle).
    ~FfmpegEncoder() override;
    FfmpegEncoder(const FfmpegEncoder&) = delete;
    FfmpegEncoder& operator=(const FfmpegEncoder&) = delete;

    EncoderInfo info() const override { return info_; }
    MediaResult<EncodedFrames> encode(const EncoderInput& input, std::int64_t pts, bool force_keyframe) override;
    MediaResult<TextureSlot> acquire_texture() override;
    MediaResult<EncodedFrames> submit_texture(std::int64_t pts, bool force_keyframe) override;
    MediaResult<void> set_bitrate(std::uint32_t kbps) override;
    void request_keyframe() override { force_key_ = true; }
    MediaResult<EncodedFrames> flush() override;

    // State, for tests and diagnostics.
    const EncoderRequest& request() const { return request_; }
    const std::vector<std::vector<std::uint8_t>>& parameter_sets() const { return parameter_sets_; }
    bool reopen_pending() const { return reopen_pending_; }
    // The adapter's own handle in use (null when a stand-in glue opened it, or when no encoder
    // is open: a reopen found none).
    const HevcEncoderHandle* handle() const { return handle_ ? handle_->native() : nullptr; }
    bool has_handle() const { return handle_ != nullptr; }
    // Reopens after codec failures so far.
    std::uint32_t failure_reopens() const { return failure_reopens_; }

private:
    static std::uint64_t reopen_interval_ns();
    std::uint64_t frame_interval_ns() const;
    // On the thread that opened the handle: the encoders' apartment thread for a handle opened
    // there, else this one (the encoder's owner opens and closes it on its own thread).
    void close_handle();
    // A new handle in place, opened with `settings`.
    void take(OpenedHevcHandle opened, const EncoderRequest& settings);
    // Closes the handle, then opens one with the current request; when that does not open and
    // the request's bitrate is not the one the closed handle ran at, one with that bitrate
    // (the new bitrate is tried again after CODEC_REOPEN_INTERVAL). Fails with no handle open.
    MediaResult<void> reopen();
    // Before a picture: the pending reopen when it is due, or a new handle when there is none.
    MediaResult<void> ensure_encoder();
    // After a codec failure: a new handle (keyframe next) unless one was opened for a failure
    // less than CODEC_REOPEN_INTERVAL ago. Whether a new handle is in place.
    bool reopen_after_failure(std::int32_t code);
    // Sends one picture. An encoder that is still holding output ("again") is drained into
    // `carried_` and given the picture once more; one that answers "again" once more with
    // nothing to give out, CODEC_REOPEN_INTERVAL after it first did so since its last output,
    // has failed (GLUE_FAILED). That interval starts afresh at a picture that comes more than
    // two frame intervals after the one before it.
    template <class Send>
    std::int32_t send_picture(const Send& send, std::int64_t pts);
    // The handle took the picture of `pts`.
    void taken(std::int64_t pts);
    // What a packet's pts is moved by: for hevc_mf the difference between its first picture's
    // pts and its first packet's, learnt once per handle; 0 otherwise.
    std::int64_t pts_shift_of(std::int64_t packet_pts);
    // Receives every packet the encoder has; this call's frames are dropped on a failure.
    std::int32_t receive_into(EncodedFrames& frames);
    // Parameter sets of an encoder that does not name its colours get BT.709 limited range in
    // their SPS (hevc_glue_name_bt709); the last sets and their rewrite are kept, so a stream
    // pays for the filter once per set of parameter sets.
    void name_colours(ParameterSets& sets);
    // A picture that was not taken: the keyframe it asked for goes to the next one taken.
    sv::unexpected<MediaError> not_taken(MediaError error, bool force_keyframe);
    MediaResult<EncodedFrames> drain();

    EncoderRequest request_;
    std::vector<std::vector<std::uint8_t>> parameter_sets_;
    HevcGluePtr glue_;
    EncoderClock clock_;
    HevcGlueHandlePtr handle_;
    bool handle_on_apartment_ = false;
    EncoderInfo info_;
    bool force_key_ = true;
    bool reopen_pending_ = false;
    // The bitrate the open handle runs at (the request's kbps is the target).
    std::uint32_t working_kbps_ = 0;
    // After the pending reopen fell back on the old bitrate: when to try the new one again.
    std::optional<std::uint64_t> pending_retry_not_before_;
    // When the open handle first answered "again" with nothing to give out since it last gave
    // out a packet or took a picture (or was opened); none while it answers.
    std::optional<std::uint64_t> unanswered_since_ns_;
    // When the last picture was offered.
    std::optional<std::uint64_t> last_send_ns_;
    // The pts of the first picture the open handle took, and the shift of its packets' pts.
    std::optional<std::int64_t> first_taken_pts_;
    std::optional<std::int64_t> pts_offset_;
    std::optional<std::uint64_t> last_failure_reopen_ns_;
    std::uint32_t failure_reopens_ = 0;
    bool names_colour_ = true;  // the open encoder writes the colours itself
    ParameterSets colour_raw_;
    ParameterSets colour_named_;
    // Frames the encoder gave out while a picture waited to be taken, handed out with the next
    // result.
    EncodedFrames carried_;
    std::vector<std::uint8_t> scratch_;
};

// The first backend of the request (Kvazaar left out) that opens: with want_444 every backend
// in 4:4:4 first, then every backend in 4:2:0. Nothing opens: the last error (1 for an empty
// list), codes 5, 6 and 8 reported as 1.
MediaResult<std::unique_ptr<FfmpegEncoder>> ffmpeg_encoder_try_open(const EncoderRequest& request);
MediaResult<std::unique_ptr<FfmpegEncoder>> ffmpeg_encoder_try_open(const EncoderRequest& request,
                                                                    const HevcGluePtr& glue, EncoderClock clock = {});

}  // namespace sv::media
