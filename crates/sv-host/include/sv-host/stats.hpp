// The counters of one statistics step, emptied each time the step reports. Written only by
// stats.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sv-crypto/seal.hpp"
#include "sv-host/time.hpp"

namespace sv::host {

struct StatsState {
    HostTime last_stats_at{0, 0};              // not none: the first step finds at least a second elapsed
    std::uint64_t bytes_sent = 0;              // sealed bytes of video fragments
    std::vector<Duration> send_delay_samples;  // at most SEND_DELAY_SAMPLES_MAX
    std::uint32_t fragments_resent = 0;
    std::uint32_t frames_skipped = 0;
    std::uint32_t frames_queued = 0;
    std::uint32_t keyframes_queued = 0;
    std::uint32_t extra_frames_queued = 0;
    std::uint32_t frames_repeated = 0;
    std::uint32_t value_4_total = 0;
    // Sealed datagrams from a peer with keys that did not open, by reason, over the server's
    // life (never reported to the client, never emptied): a replay and a forgery look alike
    // on the wire.
    std::array<std::uint64_t, crypto::OPEN_FAILURE_KINDS> refused_sealed{};
};

}  // namespace sv::host
