// What the server opens encoders through, and the handle through which it feeds an open
// encoder. The server calls all of these under its own lock: none of them waits for a worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sv-capture/capture.hpp"
#include "sv-proto/wire.hpp"

namespace sv::capture {

// What the server asks an encoder to open with; kept by the server, while the encoder is
// open, as the configuration in force.
struct EncoderSpawnRequest {
    std::uint64_t split_count = 1;  // 1..4
    std::uint64_t generation = 0;   // tags every frame this encoder delivers
    std::uint32_t width = 0;        // the capture size
    std::uint32_t height = 0;
    std::uint32_t kbps = 0;
    std::uint32_t fps = 0;
    std::uint32_t first_frame_number = 0;  // frame numbers continue across encoders
    std::uint8_t chroma = 0;               // 0 = 4:2:0, 1 = 4:4:4, 2 = the third choice, 3 = unrecognised
    std::uint8_t chroma_value = 0;         // the byte of an unrecognised choice
    std::uint8_t frame_extras = 0;         // the client takes frame extras

    friend bool operator==(const EncoderSpawnRequest&, const EncoderSpawnRequest&) = default;
};

// The largest picture the backend's encoder takes (the software encoder's limit).
struct CaptureLimit {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t fps = 0;

    friend bool operator==(const CaptureLimit&, const CaptureLimit&) = default;
};

// The encoder's answer to an offered frame.
enum class SubmitOutcome : std::uint8_t { NotTaken, Taken };

// How far the encoder behind a handle is. A backend may open it on the worker's own thread
// after spawn_encoder returned, so that the server's lock never waits for an encoder's open:
// the handle is Opening until the encoder opened (Open) or could not (Failed).
enum class OpenStep : std::uint8_t { Opening, Open, Failed };

// Mode of an offered frame.
inline constexpr std::uint8_t SUBMIT_NORMAL = 0;
inline constexpr std::uint8_t SUBMIT_KEYFRAME_SERVER = 1;
inline constexpr std::uint8_t SUBMIT_KEYFRAME_CLIENT = 2;

// One open encoder with its worker thread. Dropping the handle closes the worker's channel;
// the worker ends without being waited for.
class EncoderHandle {
public:
    virtual ~EncoderHandle() = default;
    // Takes the frame only when its size equals the encoder's and the mode is not normal or
    // fewer than two frames wait for the worker. A taken frame carries the next frame number.
    virtual SubmitOutcome submit_frame(const CaptureFrame& frame, std::uint32_t width, std::uint32_t height,
                                       std::uint64_t frame_time_ns, std::uint8_t mode) = 0;
    // Asks the worker to retarget (the handle applies its own hold-off rules).
    virtual void set_bitrate(std::uint32_t kbps) = 0;
    virtual void set_fps(std::uint32_t fps) = 0;
    virtual void frame_feedback(std::uint32_t value) = 0;
    // The next frame number.
    virtual std::uint32_t handle_value() const = 0;
    // Whether the encoder has opened; a handle whose encoder opened before spawn_encoder
    // returned is Open from the start. Once Failed, the worker is gone and `open_error` says
    // why (the text spawn_encoder would have failed with). An open encoder turns Failed too,
    // when its worker is stuck in a call that does not return: it is then as good as gone.
    virtual OpenStep open_step() const { return OpenStep::Open; }
    virtual std::string open_error() const { return {}; }
};

// The result of spawn_encoder: the handle, or why none opened (nothing left running then).
using SpawnResult = sv::expected<std::unique_ptr<EncoderHandle>, CaptureError>;

// Opens encoders for a stream: one implementation for CPU frames, one for GPU textures.
class VideoBackend {
public:
    virtual ~VideoBackend() = default;
    // The choices the host can encode, best first; the server reads only their kinds.
    virtual std::vector<proto::Choice> supported_choices() = 0;
    virtual std::uint64_t split_count_for(std::uint32_t width, std::uint32_t height) = 0;
    virtual std::optional<CaptureLimit> capture_limit() = 0;
    // Starts one worker that builds the sink; every encoded frame comes back through the
    // encoded-frame slot tagged with the request's generation. What fails at once is an error
    // here; an open that is still under way when this returns is told by the handle's
    // open_step, which the server reads on its later operations.
    virtual SpawnResult spawn_encoder(const EncoderSpawnRequest& request) = 0;
};

}  // namespace sv::capture
