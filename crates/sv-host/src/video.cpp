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
// A still screen is repeated no sooner than this after its last frame.
constexpr Duration REPEAT_AFTER = 150ms;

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
    video_.last_frame_at = now;
    video_.repeat_countdown = 3;
    const std::uint32_t w = frame.width();
    const std::uint32_t h = frame.height();
    video_.held_frame = HeldFrame{std::move(frame), w, h, capture_time_ns};
    video_.frame_pending = !submit_captured_frame_core(capture_time_ns, now);
}

bool HostServer::submit_captured_frame_core(std::uint64_t frame_time_ns, HostTime now) {
    const auto& held = video_.held_frame;
    const auto& config = stream_.encoder_config;
    // While a new encoder opens, frames wait for it: the old one would number them.
    if (!session_.session_peer || feedback_.paused || !stream_.encoder || stream_.opening || !held || !config)
        return false;
    // A frame of an old size waits for the capture to restart at the new one.
    if (held->width != config->width || held->height != config->height) return false;
    std::uint8_t mode = capture::SUBMIT_NORMAL;
    if (video_.force_keyframe) {
        mode = capture::SUBMIT_KEYFRAME_SERVER;
        video_.last_forced_keyframe_at = now;
    } else if (video_.keyframe_requested) {
        mode = capture::SUBMIT_KEYFRAME_CLIENT;
        video_.last_forced_keyframe_at = now;
    } else {
        // Withhold the frame while more than 115 % of half a second at the current bitrate
        // was queued in the last half second.
        trim_send_window(video_.send_window, now);
        std::uint64_t queued = 0;
        for (std::size_t i = 0; i < video_.send_window.size(); ++i) queued += video_.send_window[i].wire_bytes;
        const double allowed = static_cast<double>(feedback_.current_bitrate) * 1000.0 * 0.5 * 1.15;
        if (!(allowed >= static_cast<double>(queued) * 8.0)) {
            count_skipped_frame();
            return false;
        }
    }
    const auto outcome = stream_.encoder->submit_frame(held->frame, held->width, held->height, frame_time_ns, mode);
    if (outcome == capture::SubmitOutcome::NotTaken) return false;  // the keyframe flags stay set
    video_.force_keyframe = false;
    video_.keyframe_requested = false;
    return true;
}

void HostServer::offer_held_frame(HostTime now) {
    if (submit_captured_frame_core(now.as_nanos(), now)) video_.frame_pending = false;
}

void HostServer::run_frame_retry_and_repeat(HostTime now) {
    if (!video_.held_frame) return;
    if (video_.frame_pending) {
        video_.frame_pending = !submit_captured_frame_core(now.as_nanos(), now);
        return;
    }
    // A still screen: up to three repeats of the last frame, the first at least 150 ms after it.
    if (video_.repeat_countdown != 0 &&
        (!video_.last_frame_at || elapsed_between(*video_.last_frame_at, now) > REPEAT_AFTER)) {
        if (submit_captured_frame_core(now.as_nanos(), now)) {
            --video_.repeat_countdown;
            count_repeated_frame();
        }
    }
}

void HostServer::force_next_keyframe() { video_.force_keyframe = true; }

void HostServer::request_client_keyframe() { video_.keyframe_requested = true; }

void HostServer::drop_held_frame() {
    video_.held_frame.reset();
    video_.frame_pending = false;
    video_.force_keyframe = true;
}

void HostServer::continue_numbering_at(std::uint32_t frame_number) { video_.next_frame_number = frame_number; }

void HostServer::forget_forced_keyframe_time() { video_.last_forced_keyframe_at.reset(); }

void HostServer::end_video_path() {
    video_.keyframe_requested = false;
    video_.held_frame.reset();
    video_.frame_pending = false;
}

void HostServer::submit_encoded_frame(std::uint64_t generation, proto::DeliveredFrame frame, HostTime now) {
    if (generation != stream_.encoder_generation || !stream_.encoder) return;
    queue_encoded_frame(std::move(frame), now);
}

void HostServer::queue_encoded_frame(proto::DeliveredFrame frame, HostTime now) {
    if (!approved_session_peer()) return;
    if (!session_.frame_extras) {
        frame.extra.reset();
        frame.extra_flag = false;
    }
    video_.next_frame_number = frame.frame_number + 1;

    SentFrame* record = acquire_frame_record(fragment_storage_bytes(frame, feedback_.parity_group_size));
    if (!proto::packetize_frame_into(frame, feedback_.parity_group_size, record->batch)) {
        // A frame too large for the fragment format cannot be sent; the picture after it
        // would refer to it, so the next one is a keyframe.
        release_frame_record(record);
        video_.force_keyframe = true;
        return;
    }
    record->frame_number = frame.frame_number;
    record->stored_at = now;
    const bool key = frame.keyframe || frame.extra.has_value();
    if (key) video_.last_keyframe_bytes = record->data_payload_bytes();
    count_queued_frame(frame.keyframe, frame.extra.has_value());

    trim_send_window(video_.send_window, now);
    video_.send_window.push_back(SendWindowEntry{now, record->batch.wire_bytes()});

    queue_fragments(record, key, now);
}

}  // namespace sv::host
