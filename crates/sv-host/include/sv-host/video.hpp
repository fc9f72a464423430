// The video path: the latest captured frame waiting for the encoder, the keyframe flags, and
// the back-pressure window of the frames queued for sending. Written only by video.cpp.
#pragma once

#include <cstdint>
#include <optional>

#include "sv-capture/capture.hpp"
#include "sv-host/time.hpp"
#include "sv-host/video_queue.hpp"

namespace sv::host {

// The latest captured frame with its size and capture time.
struct HeldFrame {
    capture::CaptureFrame frame;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t capture_time_ns = 0;
};

struct VideoState {
    std::optional<HeldFrame> held_frame;
    bool frame_pending = false;  // the held frame is still to be offered
    std::uint32_t repeat_countdown = 0;
    std::optional<HostTime> last_frame_at;
    bool force_keyframe = true;  // the first frame ever offered to an encoder is a keyframe
    bool keyframe_requested = false;
    std::optional<HostTime> last_forced_keyframe_at;
    std::uint32_t next_frame_number = 0;
    Ring<SendWindowEntry> send_window;  // one entry per queued encoded frame
    std::uint64_t last_keyframe_bytes = 0;
};

}  // namespace sv::host
