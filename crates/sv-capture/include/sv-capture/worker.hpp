// The encoder worker and its handle. Each open encoder runs on its own thread
// "sv-encoder-{generation}", owning a frame sink. The server feeds it through the handle, which
// never blocks: frames and bitrate changes go over an unbounded channel, at most two ordinary
// frames wait at a time, and bitrate changes follow hold-off rules. The worker converts and
// encodes, matches each output to the frame it belongs to (in order, within the encoder's time
// resolution), keeps timing samples, and hands every encoded frame to the encoded-frame slot
// tagged with its generation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sv-capture/call_watch.hpp"
#include "sv-capture/capture.hpp"
#include "sv-capture/sinks.hpp"
#include "sv-capture/stats.hpp"
#include "sv-capture/synthetic.hpp"
#include "sv-capture/video_backend.hpp"
#include "sv-proto/video.hpp"

namespace sv::capture {

// One encoded frame leaving a worker: the producing encoder's generation and the frame.
struct EncodedFrameDelivery {
    std::uint64_t generation = 0;
    sv::proto::DeliveredFrame frame;
};

using EncodedFrameSlot = CallbackSlot<EncodedFrameDelivery>;

// At most this many ordinary frames wait for or are in the encoder.
inline constexpr std::uint32_t MAX_PENDING_FRAMES = 2;
// Outputs are matched to the frames in flight in order, however far behind the encoder runs;
// records an output passes over are dropped with it. This bound only keeps memory bounded for
// an encoder that swallows pictures without ever giving them out: it lies far beyond any
// encoder's delay (hevc_nvenc registers at most 64 frames, nvenc.h MAX_REGISTERED_FRAMES).
inline constexpr std::size_t MAX_IN_FLIGHT = 64;
// A picture an encoder holds gets out: while frames are in flight without output for longer
// than a frame interval and no new frame waits, the worker gives the encoder the last picture
// again (an ordinary picture, not a keyframe), at most once a frame interval and at most this
// many times until some output comes. An encoder that holds one picture until the next arrives
// (hevc_mf over a pipelining hardware transform) thus gives out the last change of a screen
// that then goes still within two frame intervals, and a still screen costs one repeat.
inline constexpr std::uint32_t MAX_HELD_REPEATS = 3;
// How far an output's pts may lie from its frame's: the coarsest encoder clock here is Quick
// Sync's 90 kHz, whose round trip moves a microsecond pts by up to 6 us; one of its ticks
// (11.1 us) is far below the spacing of frames at any rate the host streams. An output that
// is not within reach of a frame in flight takes none and is dropped: no encoder here gives out
// a pts that is not its picture's once FfmpegEncoder has moved a shifted codec's back.
inline constexpr std::int64_t PTS_MATCH_TOLERANCE_US = 12;

// Whole seconds from `last_ns` to `now_ns`; 0 when the clock reads earlier than `last_ns`.
std::uint64_t whole_seconds_between(std::uint64_t last_ns, std::uint64_t now_ns);

// The retargeting rule. `seconds_since_last` is the whole seconds since the last applied
// change, or none when no change was ever applied (then every wait counts as over). A change
// applies when new / current <= 0.6, when the encoder changes bitrate live, when the ratio is
// <= 0.85 after at least 1 s, or >= 1.25 after at least 2 s. 0 and the current value never apply.
bool bitrate_change_applies(std::uint32_t current_kbps, std::uint32_t requested_kbps, bool live,
                            std::optional<std::uint64_t> seconds_since_last);

// The pts of the next frame: the larger of last + 1 (saturating) and capture_ns / 1000, so that
// timestamps follow the capture clock and always increase.
std::int64_t next_pts(std::int64_t last_pts, std::uint64_t capture_ns);

// "sv-encoder-{generation}", cut to the 15 characters a thread name holds.
std::string encoder_thread_name(std::uint64_t generation);

struct EncoderChannel;

// The server's side of one worker. Destroying it closes the channel; the worker finishes what
// is queued, ends and closes its encoder, without being waited for.
class EncoderWorkerHandle final : public EncoderHandle {
public:
    EncoderWorkerHandle(std::shared_ptr<EncoderChannel> channel, const EncoderSpawnRequest& request,
                        std::shared_ptr<PipelineStats> stats, HostClockNs clock);
    ~EncoderWorkerHandle() override;
    EncoderWorkerHandle(const EncoderWorkerHandle&) = delete;
    EncoderWorkerHandle& operator=(const EncoderWorkerHandle&) = delete;

    // A frame of another size than the encoder's is not taken (and not counted). An ordinary
    // frame (mode 0) is not taken while two frames are pending, and counted as skipped; a
    // keyframe (mode 1 or 2) always goes. A taken frame carries the next frame number.
    SubmitOutcome submit_frame(const CaptureFrame& frame, std::uint32_t width, std::uint32_t height,
                               std::uint64_t frame_time_ns, std::uint8_t mode) override;
    void set_bitrate(std::uint32_t kbps) override;
    void set_fps(std::uint32_t) override {}
    void frame_feedback(std::uint32_t) override {}
    // The next frame number; the worker's repeats of a held picture take numbers too.
    std::uint32_t handle_value() const override;
    OpenStep open_step() const override;
    std::string open_error() const override;

    // State, for tests and diagnostics.
    std::uint32_t pending() const;
    std::uint32_t current_kbps() const { return current_kbps_; }
    // Whether the open encoder changes bitrate live (false while it opens).
    bool live() const;

private:
    std::shared_ptr<EncoderChannel> channel_;
    std::shared_ptr<PipelineStats> stats_;
    HostClockNs clock_;
    std::optional<std::uint64_t> last_change_ns_;
    std::uint32_t current_kbps_;
    std::uint32_t width_;
    std::uint32_t height_;
};

// Starts the worker thread over `sink` and gives its handle. The worker's samples, late outputs,
// repeats of a held picture and errors ("encode: {}", "bitrate {}: {}") go to `stats`; its
// frames to `slot`. When no
// thread can be started the sink is dropped and the result is "encoder thread: {reason}".
// The launcher runs the body on a new thread (the default detaches a std::thread); the body
// names its own thread.
// Every call into the sink is watched (EncoderCallWatch, call_watch.hpp): one that outlives the
// bound turns the handle Failed with "the encoder has not returned from a call for 5 s; its
// worker is left behind (1 stuck now)"; with MAX_STUCK_WORKERS left behind, no worker is
// started ("encoder thread: {}").
SpawnResult start_encoder_worker(FrameSinkPtr sink, const EncoderSpawnRequest& request,
                                 std::shared_ptr<EncodedFrameSlot> slot, std::shared_ptr<PipelineStats> stats,
                                 HostClockNs clock, const WorkerLauncher& launcher = {}, EncoderCallWatch watch = {});

// What builds a worker's sink (and so opens its encoder), run on the worker's own thread.
using SinkBuilder = std::function<SinkResult()>;

// Starts the worker thread at once and gives its handle, Opening: the thread first builds the
// sink, so that the open waits for no lock of the caller's. When that fails the handle turns
// Failed with the sink's text (an exception's text when the builder throws) and the thread
// ends; once the encoder opened, its information goes to `stats` (unless the handle is gone
// by then), the handle turns Open and the thread runs as start_encoder_worker's. Frames
// offered meanwhile wait for the encoder. The open is under the watch too: one that outlives
// the bound turns the handle Failed ("hevc_mf did not answer within 5 s; its worker is left
// behind (1 stuck now)", naming the backend it was opening), the backend is left out of every
// later plan, and whoever `watch` names is told. When no thread can be started nothing was
// opened and the result is "encoder thread: {reason}".
SpawnResult start_encoder_worker_opening(SinkBuilder build, const EncoderSpawnRequest& request,
                                         std::shared_ptr<EncodedFrameSlot> slot, std::shared_ptr<PipelineStats> stats,
                                         HostClockNs clock, const WorkerLauncher& launcher = {},
                                         EncoderCallWatch watch = {});

}  // namespace sv::capture
