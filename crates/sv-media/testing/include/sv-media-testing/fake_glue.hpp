// Test support: stand-ins for the FFmpeg adapter under the FFmpeg encoder. A scripted encoder
// behaves as the FFmpeg source of a named hardware encoder does in the respects a test names
// (which formats it registers, what a bitrate change costs, what it does after a failed send,
// when it answers "again"); a wrapper round the adapter itself rounds timestamps through a
// coarser clock, as Quick Sync's does. Neither needs a GPU.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sv-media/ffmpeg_glue.hpp"

namespace sv::media::testing {

// How a scripted encoder behaves.
struct ScriptedEncoderSpec {
    // Whether an open with these parameters succeeds (the encoder's own checks at open); a
    // refusal gives `open_refusal`.
    std::function<bool(const char* name, const HevcEncoderParams&)> opens = [](const char*, const HevcEncoderParams&) {
        return true;
    };
    std::int32_t open_refusal = GLUE_UNSUPPORTED;
    // Called at every open that the encoder's own checks let through, before it is done (the
    // glue's number of opens before this one), on the thread that opens; a test blocks in it
    // for an open that does not return (hevc_mf's open on a wedged driver: MFTEnumEx and the
    // transform's activation never come back).
    std::function<void(std::uint32_t open, const HevcEncoderParams&)> open_waits;
    // Encoder sessions that may be open at once (0: any number); an open beyond them is
    // refused with what `session_refusal` answers, `open_refusal` when it is empty (NVENC on
    // consumer cards: nvEncOpenEncodeSessionEx fails).
    std::int32_t max_sessions = 0;
    std::function<std::int32_t(const HevcEncoderParams&)> session_refusal;
    // The open joins COM's multithreaded apartment on its thread and the close leaves it on its
    // own (hevc_mf: mf_utils.c, init_com_mf and uninit_com_mf): a close on another thread than
    // the open's leaves both threads unbalanced, and is counted (ScriptedRecord::com_unbalanced).
    bool joins_com = false;
    // Whether a picture of these parameters can be registered for encoding (checked at every
    // send); a picture that cannot gives GLUE_FAILED (FFmpeg's EINVAL).
    std::function<bool(const HevcEncoderParams&)> registers = [](const HevcEncoderParams&) { return true; };
    // The result of handing the n-th picture to the hardware, over every handle of this glue
    // (0-based, counting retries of a kept frame as new offers); none: taken. GLUE_AGAIN is the
    // hardware's busy answer (NV_ENC_ERR_ENCODER_BUSY, "again" in nvenc.c's error table): the
    // frame stays and is offered again at the next call, and, as after a failure, the input
    // surface it took is lost.
    std::function<std::optional<std::int32_t>(std::uint64_t offer)> send_failure = [](std::uint64_t) {
        return std::optional<std::int32_t>{};
    };
    // The result of the n-th receive call made on any handle of this glue (0-based); none: as
    // the encoder has it.
    std::function<std::optional<std::int32_t>(std::uint64_t receive)> receive_failure = [](std::uint64_t) {
        return std::optional<std::int32_t>{};
    };
    // The result of reading out the n-th packet the hardware finished, over every handle of
    // this glue (0-based); none: read. A failed read-out loses the packet and, with input
    // surfaces, the surface that held it (ff_nvenc_receive_packet returns the error of
    // process_output_surface before the surface goes back to the unused ones).
    std::function<std::optional<std::int32_t>(std::uint64_t read_out)> read_out_failure = [](std::uint64_t) {
        return std::optional<std::int32_t>{};
    };
    // Called at every send on a handle, before anything else (the handle's number, and the
    // sends on it before this one, a refused picture's second offer included), on the thread
    // that sends; a test blocks in it for a send that does not return, as hevc_mf's after a
    // device removal (mfenc.c, mf_wait_events: a blocking GetEvent that MEError never ends).
    std::function<void(std::uint32_t handle, std::uint64_t send)> send_waits;
    // After a failed send the frame stays inside and is sent again, and fails again, at every
    // later call, before the new one (hevc_nvenc keeps it in its own frame).
    bool keeps_failed_frame = false;
    // Input surfaces of the handle (0: as many as it needs). A picture takes one before it is
    // uploaded and encoded, and gives it back when its packet comes out; a failed upload or
    // encode keeps it for good; with none free the picture waits and the handle answers
    // "again" (nvenc.c: get_free_frame, nvenc_send_frame, ff_nvenc_receive_packet).
    std::uint32_t input_surfaces = 0;
    // 1: bitrate changes are taken while running.
    std::int32_t live_bitrate = 0;
    // A change of bit rate, maximum rate or buffer size resets the encoder and makes its next
    // picture an IDR (hevc_nvenc's reconfigure).
    bool bitrate_change_resets = false;
    // Receive calls a picture spends inside before its packet is ready. While one is inside,
    // the next picture waits in the codec's own slot, and a send while that slot is taken
    // answers "again" (encode.c; hevc_mf while its transform holds output). 0: at once. After a
    // flush a receive waits until a packet is ready, as FFmpeg's draining does.
    std::uint32_t receive_latency = 0;
    // Pictures the encoder holds until as many more have come in: the packet of a picture comes
    // out only when the next one goes in (or at the end of the stream), and a receive with no
    // new picture to give does not ask the encoder for output at all (hevc_mf over a hardware
    // transform that asks for the next input before it gives the output: mfenc.c,
    // mf_receive_packet and mf_receive_sample). 0: none held.
    std::uint32_t holds_until_next = 0;
    // Packet timestamps: what the encoder makes of a picture's pts (identity by default).
    std::function<std::int64_t(std::int64_t)> packet_pts = [](std::int64_t pts) { return pts; };
    // The decode time a Media Foundation transform stamps on its n-th output of a handle
    // (0-based; none: no such attribute), given the sample's time. As mfenc.c has it
    // (mf_sample_to_avpacket), the first output that has one fixes the handle's reorder delay,
    // its sample time less its decode time, and every packet's pts from then on is moved back
    // by it: a transform whose decode times start at 0 shifts every pts by the first one's.
    std::function<std::optional<std::int64_t>(std::uint64_t output, std::int64_t sample_time)> decode_time;
    // Whether the keyframes of the n-th handle opened (0-based) carry their parameter sets in
    // band; every handle's extradata holds them.
    std::function<bool(std::uint32_t handle)> sets_in_band = [](std::uint32_t) { return true; };
};

// A gate for ScriptedEncoderSpec::send_waits: wait() returns once release() was called.
struct SendLatch {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
};

// Releases its latch when it goes, so that the threads of a test that ends early do not wait
// for ever.
struct ReleasedAtEnd {
    std::shared_ptr<SendLatch> latch;
    ~ReleasedAtEnd() {
        if (latch) latch->release();
    }
};

// What scripted encoders did, shared by every handle of one ScriptedGlue.
struct ScriptedRecord {
    std::mutex mutex;
    std::vector<std::string> opened_names;
    std::vector<HevcEncoderParams> opened_params;
    std::uint32_t open_refusals = 0;
    std::int32_t alive = 0;
    std::uint32_t pictures_taken = 0;
    std::uint32_t send_failures = 0;
    std::uint32_t again_answers = 0;
    std::uint32_t closes_in_sta = 0;    // handles closed on a thread in a single-threaded apartment
    std::uint32_t com_unbalanced = 0;   // joins_com handles closed on another thread than their open's
    std::uint32_t surfaces_lost = 0;    // taken by a failed picture, never given back
    std::uint32_t no_free_surface = 0;  // pictures that found no free input surface
    std::uint64_t receives = 0;
    std::uint64_t read_outs = 0;  // finished packets read out (or failed to be)
    std::uint32_t read_out_failures = 0;
    std::uint32_t keyframes_out = 0;  // IDR pictures given out
    std::uint32_t resets = 0;         // encoder resets for bitrate changes
    std::vector<std::int64_t> bitrates;
    std::vector<std::int64_t> packet_pts;

    // The handles open now, read under the lock: a worker left behind may close its own at any
    // time.
    std::int32_t alive_now() {
        std::lock_guard lock(mutex);
        return alive;
    }
};

// Opens scripted handles. Every packet is an access unit of one slice whose payload carries
// the picture's number on its handle; a keyframe (asked for, the first picture, or after a
// reset) has its VPS, SPS and PPS in band unless its ScriptedEncoderSpec says otherwise. Each
// parameter set ends with the number of the handle that made it (scripted_parameter_sets).
class ScriptedGlue final : public HevcGlue {
public:
    explicit ScriptedGlue(ScriptedEncoderSpec spec = {});
    std::int32_t open(const char* encoder_name, const HevcEncoderParams& params, HevcGlueHandlePtr* out) override;

    ScriptedEncoderSpec& spec() { return spec_; }
    const std::shared_ptr<ScriptedRecord>& record() const { return record_; }

private:
    ScriptedEncoderSpec spec_;
    std::shared_ptr<ScriptedRecord> record_ = std::make_shared<ScriptedRecord>();
};

// A message through FFmpeg's log on this thread, at error level or as a warning, as an
// encoder's source prints it (no object: the line names none).
void ffmpeg_says(bool error, const std::string& text);

// The VPS, SPS and PPS of the n-th handle a ScriptedGlue opened.
std::vector<std::vector<std::uint8_t>> scripted_parameter_sets(std::uint32_t handle);
// The picture number a scripted packet's payload (as collect_nal_units gives it) carries; none
// for anything else.
std::optional<std::uint32_t> scripted_picture_number(const std::vector<std::uint8_t>& payload);

// What the NVIDIA card of a scripted hevc_nvenc answers.
struct NvencCard {
    // Encode sessions the card runs at once (0: any number; GeForce cards have a few). An open
    // beyond them fails at nvEncOpenEncodeSessionEx with NV_ENC_ERR_OUT_OF_MEMORY, said as
    // "OpenEncodeSessionEx failed: out of memory (10): (no details)": on the D3D11 path the open
    // gives that error back (AVERROR(ENOMEM), nvenc_open_session); on the CUDA path the device
    // is passed over (nvenc_check_device) and the open ends with "No capable devices found"
    // (AVERROR_EXTERNAL).
    std::int32_t sessions = 0;
    // NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES: not on GeForce cards before the 20 series. Then
    // an open with any `refs` but 0 is refused (nvenc.c, nvenc_check_capabilities: "Multiple
    // reference frames are not supported by the device", AVERROR(ENOSYS)), on the D3D11 path
    // ("Provided device doesn't support required NVENC features") and on every CUDA device
    // ("No capable devices found").
    bool multiple_refs = true;
    // Whether an encode session opens on the capture device: not where that is the integrated
    // GPU of a laptop with two (nvenc_open_session: "OpenEncodeSessionEx failed: unsupported
    // device (2): (no details)", AVERROR(ENOSYS)); the memory path opens on the NVIDIA card.
    bool session_on_capture_device = true;
};

// hevc_nvenc as nvenc.c has it: its open accepts the pixel formats of ff_nvenc_pix_fmts
// (YUV420P, NV12, YUV444P, D3D11, ...; not VUYX), a D3D11 pool of any software format, but
// registers a pool texture only in a format nvenc_map_buffer_format maps (so a VUYX pool
// fails every picture, "Invalid input pixel format"); it takes bitrate changes live, each one
// with an encoder reset and a forced IDR; a frame whose send failed is kept and sent again;
// it has four input surfaces (nvenc_recalc_surfaces without B-frames or lookahead), and a
// failed frame keeps the one it took, as does a frame the hardware answered busy for
// (NV_ENC_ERR_ENCODER_BUSY is "again", nvenc.c:134, after get_free_frame took the surface) and
// a packet whose read-out failed (process_output_surface). Its open says what the card refuses,
// a session beyond the card's included.
ScriptedEncoderSpec nvenc_like(NvencCard card = {});

// hevc_mf over a hardware transform as mfenc.c and mf_utils.c have it: it takes NV12 and
// YUV420P memory pictures only (mfenc.c's pix_fmts); its open joins the multithreaded apartment
// and is refused on a thread that is in a single-threaded one (init_com_mf: "COM must not be in
// STA mode", AVERROR(EINVAL)), saying so through FFmpeg's log, and its close leaves it on the
// closing thread; no live bitrate; the transform holds each picture until the next one comes
// in, and a receive without a new picture asks it for nothing.
ScriptedEncoderSpec mf_like();

// The adapter round another glue, with every timestamp taken through a clock of `rate` ticks a
// second on the way in and back on the way out, as hevc_qsv does with its 90 kHz surfaces
// (qsvenc.c: av_rescale_q of the frame's pts to 1/90000, and of the bitstream's back).
class RescalingGlue final : public HevcGlue {
public:
    RescalingGlue(HevcGluePtr inner, int rate) : inner_(std::move(inner)), rate_(rate) {}
    std::int32_t open(const char* encoder_name, const HevcEncoderParams& params, HevcGlueHandlePtr* out) override;

private:
    HevcGluePtr inner_;
    int rate_;
};

// A pts in microseconds through `rate` ticks a second and back, as the wrapper rounds it.
std::int64_t round_trip_pts(std::int64_t pts_us, int rate);

}  // namespace sv::media::testing
