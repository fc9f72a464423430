// The video send path: the send queue and its token bucket, the sent-frame stores and the
// retransmission requests with their budget. Written only by pacing.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sv-host/time.hpp"
#include "sv-host/video_queue.hpp"

namespace sv::host {

// A bitrate in kbit/s times this is bytes per second.
inline constexpr double BYTES_PER_S_PER_KBPS = 1000.0 / 8.0;

struct PacingState {
    double bucket_level = 0;  // bytes; between -capacity and +capacity after a refill
    std::optional<HostTime> bucket_refilled_at;
    Ring<SendQueueEntry> send_queue;
    std::optional<HostTime> next_pump_at;
    std::uint64_t wire_bytes_sent = 0;  // payload + 22 per video fragment, per session
    Ring<SentFrame*> recent_frames;     // oldest first
    std::uint64_t recent_frames_bytes = 0;
    std::vector<SentFrame*> key_frames;  // at most KEY_FRAMES_MAX
    Ring<RetransmitRequest> retransmit_requests;
    std::size_t retransmit_index_count = 0;
    std::int64_t retransmit_budget = 0;
    // The records of the frames being sent, and the index list of one resend, both reused.
    SentFramePool frame_pool;
    std::vector<std::uint16_t> resend_scratch;

    std::optional<HostTime> deadline() const noexcept { return next_pump_at; }
};

}  // namespace sv::host
