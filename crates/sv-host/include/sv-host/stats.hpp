// The counters of one statistics step, emptied each time the step reports. Written only by
// stats.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "sv-host/time.hpp"

namespace sv::host {

struct StatsState {
    HostTime last_stats_at{0, 0};  // not none: the first step finds at least a second elapsed
    std::uint64_t bytes_sent = 0;  // sealed bytes of video fragments
    std::vector<Duration> send_delay_samples;  // at most SEND_DELAY_SAMPLES_MAX
    std::uint32_t fragments_resent = 0;
    std::uint32_t frames_skipped = 0;
    std::uint32_t frames_queued = 0;
    std::uint32_t keyframes_queued = 0;
    std::uint32_t extra_frames_queued = 0;
    std::uint32_t frames_repeated = 0;
    std::uint32_t value_4_total = 0;
};

}  // namespace sv::host
