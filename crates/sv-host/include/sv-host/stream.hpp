// The stream configuration: the running capture as the server configured it, and the one
// open encoder with the settings in force. Written only by stream.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sv-capture/capture.hpp"
#include "sv-capture/video_backend.hpp"
#include "sv-host/time.hpp"

namespace sv::host {

// The running capture as the server configured it.
struct CaptureState {
    std::string display_name;
    std::uint32_t display_id = 0;
    std::uint32_t display_width = 0;  // the display's full size, not the capture size
    std::uint32_t display_height = 0;
    double scale = 1.0;  // resolution scale in force when capture started
    bool has_size_limit = false;
    std::uint32_t limit_width = 0;
    std::uint32_t limit_height = 0;
    capture::CaptureRequest request;
};

struct StreamState {
    std::optional<CaptureState> capture_state;
    std::optional<HostTime> capture_retry_at;
    std::uint64_t encoder_generation = 0;  // only grows
    std::unique_ptr<capture::EncoderHandle> encoder;
    std::optional<capture::EncoderSpawnRequest> encoder_config;  // in force while `encoder` is open
    bool keyframe_on_config = false;
    // The encoder the backend is still opening, on its worker, for `opening_config`: it takes
    // the place of `encoder` once it is open. Frames wait for it meanwhile, so that the numbers
    // it was given to start from stay the next ones.
    std::unique_ptr<capture::EncoderHandle> opening;
    std::optional<capture::EncoderSpawnRequest> opening_config;
    std::optional<HostTime> open_check_at;  // while opening: when the receive threads wake to look

    std::optional<HostTime> deadline() const { return open_check_at; }
};

// The capture size for a display of W x H at scale s under an optional limit (lw, lh).
struct CaptureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const CaptureSize&, const CaptureSize&) = default;
};
CaptureSize compute_capture_size(std::uint32_t display_width, std::uint32_t display_height, double scale,
                                 std::uint32_t limit_width, std::uint32_t limit_height);

}  // namespace sv::host
