// The stream configuration: the running capture as the server configured it, and the one
// open encoder with the settings in force. Written only by stream.cpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sv-capture/capture.hpp"
#include "sv-capture/capture_start.hpp"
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
    // The capture start under way on the capture side's thread, for `starting_plan` (the
    // encoder's limit of that moment kept for the capture line): its outcome is taken on a
    // later operation or timer, once it is done. A request for the same plan meanwhile joins it.
    std::unique_ptr<capture::PendingStart> starting;
    std::optional<capture::StartPlan> starting_plan;
    std::optional<capture::CaptureLimit> starting_encoder_limit;
    std::optional<HostTime> start_check_at;  // while starting: when the receive threads wake to look
    // The list the capture in force was started from: DisplayList tells it.
    std::vector<proto::DisplayInfo> displays;
    // The capture side's count of display changes, as last followed.
    std::uint64_t display_changes_seen = 0;

    std::optional<HostTime> deadline() const {
        if (open_check_at && start_check_at) return std::min(*open_check_at, *start_check_at);
        return open_check_at ? open_check_at : start_check_at;
    }
};

using capture::CaptureSize;
using capture::compute_capture_size;

}  // namespace sv::host
