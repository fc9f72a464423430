// Client feedback and bitrate control: liveness (the last report, the pause), the loss
// estimate and the parity group size it sets, the delay window and the bitrate with its
// probing phase. Written only by feedback.cpp.
#pragma once

#include <cstdint>
#include <optional>

#include "sv-host/time.hpp"
#include "sv-host/video_queue.hpp"

namespace sv::host {

struct FeedbackState {
    std::optional<HostTime> last_feedback_at;
    bool paused = false;
    std::uint32_t current_bitrate = 3000;  // kbit/s
    std::uint64_t parity_group_size = 8;
    Duration client_rtt{0};
    double loss_ewma = 0;
    Ring<DelaySample> delay_samples;
    std::uint64_t max_client_time = 0;
    std::uint32_t growth_count = 0;
    std::uint32_t high_delay_count = 0;
    bool probing = true;
    std::uint32_t pre_decrease_kbps = 0;
    std::optional<HostTime> pre_decrease_at;
    std::optional<HostTime> last_decrease_at;
    std::optional<HostTime> last_increase_at;
};

}  // namespace sv::host
