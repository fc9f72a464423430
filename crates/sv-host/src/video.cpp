// The video path through the server: the latest captured frame to the encoder while the
// client keeps up, and each encoded frame that comes back into fragments with parity,
// recorded for retransmission and queued for the pacing pump.
#include <algorithm>

#include "sv-host/server.hpp"

namespace sv::host {

using namespace std::chrono_literals;

namespace {

// Back-pressure looks at the frames queued in the last half second.
constexpr Duration SEND_WINDOW_SPAN = 500ms;

// The bytes a fragment batch holds for the frame: every fragment's message head and slice of
// the payload, each parity block its group's longest member plus 2.
std::size_t fragment_storage_bytes(const proto::DeliveredFrame& frame, std::uint64_t group_size) {
    const auto size = proto::frame_payload_size(frame);
    if (!size) return 0;
    const std::size_t d = proto::data_fragment_count(*size);
    const std::size_t g = proto::parity_group_count(d, group_size);
    const std::size_t head = proto::FRAGMENT_OVERHEAD + (frame.extra ? 4 : 0);
    const std::size_t last = *size - (d - 1) * proto::MAX_FRAGMENT_PAYLOAD;
    std::size_t total = d * head + *size;
    for (std::size_t k = 0; k < g; ++k) total += head + 2 + (k == d - 1 ? last : proto::MAX_FRAGMENT_PAYLOAD);
    return total;
}

// Entries older than the window never count again.
void trim_send_window(Ring<SendWindowEntry>& window, HostTime now) {
    while (!window.empty() && elapsed_between(window.front().at, now) > SEND_WINDOW_SPAN) window.pop_front();
}

}  // namespace

void HostServer::submit_captured_frame(capture::CaptureFrame frame, std::uint64_t capture_time_ns, HostTime now) {
    last_frame_at = now;
    repeat_countdown = 3;
    const std::uint32_t w = frame.width();
    const std::uint32_t h = frame.height();
    held_frame = HeldFrame{std::move(frame), w, h, capture_time_ns};
    frame_pending = !submit_captured_frame_core(capture_time_ns, now);
}

bool HostServer::submit_captured_frame_core(std::uint64_t frame_time_ns, HostTime now) {
    if (!session_peer || paused || !encoder || !held_frame || !encoder_config) return false;
    // A frame of an old size waits for the capture to restart at the new one.
    if (held_frame->width != encoder_config->width || held_frame->height != encoder_config->height) return false;
    std::uint8_t mode = capture::SUBMIT_NORMAL;
    if (force_keyframe) {
        mode = capture::SUBMIT_KEYFRAME_SERVER;
        last_forced_keyframe_at = now;
    } else if (keyframe_requested) {
        mode = capture::SUBMIT_KEYFRAME_CLIENT;
        last_forced_keyframe_at = now;
    } else {
        // Withhold the frame while more than 115 % of half a second at the current bitrate
        // was queued in the last half second.
        trim_send_window(send_window, now);
        std::uint64_t queued = 0;
        for (std::size_t i = 0; i < send_window.size(); ++i) queued += send_window[i].wire_bytes;
        const double allowed = static_cast<double>(current_bitrate) * 1000.0 * 0.5 * 1.15;
        if (!(allowed >= static_cast<double>(queued) * 8.0)) {
            ++frames_skipped;
            return false;
        }
    }
    const auto outcome =
        encoder->submit_frame(held_frame->frame, held_frame->width, held_frame->height, frame_time_ns, mode);
    if (outcome == capture::SubmitOutcome::NotTaken) return false;  // the keyframe flags stay set
    force_keyframe = false;
    keyframe_requested = false;
    return true;
}

void HostServer::submit_encoded_frame(std::uint64_t generation, proto::DeliveredFrame frame, HostTime now) {
    if (generation != encoder_generation || !encoder) return;
    queue_encoded_frame(std::move(frame), now);
}

void HostServer::queue_encoded_frame(proto::DeliveredFrame frame, HostTime now) {
    if (!approved_session_peer()) return;
    if (!frame_extras) {
        frame.extra.reset();
        frame.extra_flag = false;
    }
    next_frame_number = frame.frame_number + 1;

    SentFrame* record = frame_pool_.acquire(fragment_storage_bytes(frame, parity_group_size));
    if (!proto::packetize_frame_into(frame, parity_group_size, record->batch)) {
        // A frame too large for the fragment format cannot be sent; the picture after it
        // would refer to it, so the next one is a keyframe.
        frame_pool_.release_if_unused(record);
        force_keyframe = true;
        return;
    }
    record->frame_number = frame.frame_number;
    record->stored_at = now;
    // The send queue names the record before the stores may evict it.
    const std::size_t n = record->batch.size();
    record->queued += static_cast<std::uint32_t>(n);
    const bool key = frame.keyframe || frame.extra.has_value();
    store_sent_frame(record, key, now);
    if (key) last_keyframe_bytes = record->data_payload_bytes();
    if (frame.keyframe) {
        ++keyframes_queued;
    } else if (frame.extra) {
        ++extra_frames_queued;
    }

    trim_send_window(send_window, now);
    send_window.push_back(SendWindowEntry{now, record->batch.wire_bytes()});

    for (std::size_t i = 0; i < n; ++i) {
        SendQueueEntry& entry = send_queue.emplace_slot();
        entry = SendQueueEntry{record, static_cast<std::uint32_t>(i), now, i + 1 == n};
    }
    ++frames_queued;
    pump_video_queue(now);
}

}  // namespace sv::host
