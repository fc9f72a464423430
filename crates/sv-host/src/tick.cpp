// The server's timed behaviour, run by every operation: the 100 ms policy step (budgets, the
// resolution ladder, the once-a-second retry and expiry, liveness, frame repeats and
// statistics) and the work that is due at any time (the pacing pump).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "sv-host/server.hpp"

namespace sv::host {

using namespace std::chrono_literals;

namespace {

constexpr Duration POLICY_PERIOD = 100ms;
constexpr Duration PAUSE_AFTER = 1s;
constexpr Duration DISCONNECT_AFTER = 15s;
constexpr Duration ACTIVITY_TIMEOUT = 3s;
constexpr Duration REPEAT_AFTER = 150ms;
constexpr Duration CURSOR_RESEND = 500ms;

// Whole seconds from `earlier` to `now` by their seconds parts; none when the clock reads earlier.
std::optional<std::uint64_t> whole_seconds(HostTime earlier, HostTime now) {
    if (now < earlier) return std::nullopt;
    return now.secs - earlier.secs;
}

// The ladder entry nearest to `scale`; on a tie the larger scale.
std::size_t nearest_ladder_index(double scale) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < SCALE_LADDER.size(); ++i)
        if (std::abs(SCALE_LADDER[i] - scale) < std::abs(SCALE_LADDER[best] - scale)) best = i;
    return best;
}

}  // namespace

void HostServer::tick(HostTime now) {
    if (policy_timer && now >= *policy_timer) {
        // 1. Missed steps are not caught up.
        policy_timer = *policy_timer + POLICY_PERIOD;
        if (*policy_timer <= now) policy_timer = now + POLICY_PERIOD;
        ++policy_steps;
        // 2.
        handshake_credits = std::min(handshake_credits + 2, MAX_HANDSHAKE_CREDITS);
        // 3. About 35 % of the video rate for resends, at most half a second of it saved up.
        if (encoder) {
            const std::int64_t b = current_bitrate;
            retransmit_budget = std::min(retransmit_budget + b * 4375 / 1000, b * 125 / 2);
            resend_budgeted(now);
        }
        // 4.
        shape_resend_budget = std::min<std::int64_t>(shape_resend_budget + 8000, 80000);
        // 6.
        run_resolution_ladder(now);
        // 7. A failed capture or encoder start is retried once a second.
        if (policy_steps % 10 == 0) {
            if (session_peer && (!capture_state || !encoder)) {
                capture_retry_at.reset();
                reconfigure_stream(now);
            }
            expire_peers(now);
        }
        // 8.
        if (remote_active && (!last_activity_at || elapsed_between(*last_activity_at, now) > ACTIVITY_TIMEOUT)) {
            remote_active = false;
            queue_event(event::RemoteActivity{false});
        }
        // 10. The cursor position goes out again at least every half second.
        if (current_cursor &&
            (!last_cursor_sent || (now >= last_cursor_sent->at && elapsed_between(last_cursor_sent->at, now) >= CURSOR_RESEND)))
            update_cursor_position(*current_cursor, now);
        // 11. Liveness.
        if (session_peer) {
            const Duration e = last_feedback_at ? elapsed_between(*last_feedback_at, now) : Duration{0};
            if (!last_feedback_at || e > DISCONNECT_AFTER) {
                disconnect_session(text::REASON_NO_RESPONSE, true, now);
            } else if (!paused && e > PAUSE_AFTER) {
                paused = true;
                clear_send_queue();
                log(std::string(text::CLIENT_NOT_RESPONDING));
            }
        }
        // 12.
        run_frame_retry_and_repeat(now);
        // 13.
        run_statistics(now);
    }
    if (next_pump_at && now >= *next_pump_at) pump_video_queue(now);
    flush_after_event(now);
}

void HostServer::run_resolution_ladder(HostTime now) {
    if (!capture_state || !adaptive_scale || !session_peer || paused || !encoder) {
        scale_pending.reset();
        return;
    }
    const std::size_t m = nearest_ladder_index(capture_state->scale);
    const double pixels = std::max(static_cast<double>(capture_state->display_width) *
                                       static_cast<double>(capture_state->display_height),
                                   1.0);
    const double l = static_cast<double>(current_bitrate) * 1000.0 / pixels;  // bit/s per display pixel
    const std::size_t o = l < 0.85 ? 2 : l < 1.7 ? 1 : 0;
    std::size_t target = m;
    if (o > m) {
        target = o;
    } else if (l >= 2.125) {
        target = 0;
    } else if (l >= 1.0625 && m != 0) {
        target = 1;  // 0.5 climbs only to 0.75, and 0.75 stays
    }
    if (target == m) {
        scale_pending.reset();
        return;
    }
    if (!scale_pending || scale_pending->index != target) {
        scale_pending = ScalePending{target, now};
        return;
    }
    const auto held = whole_seconds(scale_pending->since, now);
    if (!held || *held < (target > m ? 2u : 4u)) return;
    scale_pending.reset();
    resolution_scale = SCALE_LADDER[target];
    capture_retry_at.reset();
    reconfigure_stream(now);
    log(fmt::format(fmt::runtime(text::RESOLUTION_AT), static_cast<int>(resolution_scale * 100.0),
                    current_bitrate / 1000));
}

void HostServer::run_frame_retry_and_repeat(HostTime now) {
    if (!held_frame) return;
    if (frame_pending) {
        frame_pending = !submit_captured_frame_core(now.as_nanos(), now);
        return;
    }
    // A still screen: up to three repeats of the last frame, the first at least 150 ms after it.
    if (repeat_countdown != 0 && (!last_frame_at || elapsed_between(*last_frame_at, now) > REPEAT_AFTER)) {
        if (submit_captured_frame_core(now.as_nanos(), now)) {
            --repeat_countdown;
            ++frames_repeated;
        }
    }
}

void HostServer::run_statistics(HostTime now) {
    const auto whole = whole_seconds(last_stats_at, now);
    if (!whole || *whole < 1) return;
    if (session_peer && encoder_config) {
        std::sort(send_delay_samples.begin(), send_delay_samples.end());
        event::Stats stats;
        if (!send_delay_samples.empty())
            stats.median_send_delay_ms =
                static_cast<double>(send_delay_samples[send_delay_samples.size() / 2].count()) / 1e6;
        const double t = static_cast<double>(elapsed_between(last_stats_at, now).count()) / 1e9;
        stats.fps = static_cast<double>(frames_queued) / t;
        stats.mbit_per_s = static_cast<double>(bytes_sent) * 8.0 / t / 1'000'000.0;
        stats.split_count = encoder_config->split_count;
        stats.current_bitrate = current_bitrate;
        stats.value_4_total = value_4_total;
        stats.keyframes_queued = keyframes_queued;
        stats.extra_frames_queued = extra_frames_queued;
        stats.frames_repeated = frames_repeated;
        stats.fragments_resent = fragments_resent;
        stats.frames_skipped = frames_skipped;
        stats.width = encoder_config->width;
        stats.height = encoder_config->height;
        stats.chroma = encoder_config->chroma;
        stats.chroma_value = encoder_config->chroma_value;
        queue_event(stats);
    }
    last_stats_at = now;
    bytes_sent = 0;
    send_delay_samples.clear();
    frames_queued = 0;
    value_4_total = 0;
    keyframes_queued = 0;
    extra_frames_queued = 0;
    frames_repeated = 0;
    fragments_resent = 0;
    frames_skipped = 0;
}

}  // namespace sv::host
