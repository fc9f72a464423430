// The server's timed behaviour, run by every operation: the 100 ms policy step (budgets, the
// resolution ladder, the once-a-second retry and expiry, liveness, frame repeats and
// statistics) and the work that is due at any time (the pacing pump). Each step is an
// operation of the record it changes; the tick only decides when.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "sv-host/server.hpp"

namespace sv::host {

using namespace std::chrono_literals;

namespace {

constexpr Duration POLICY_PERIOD = 100ms;

// The ladder entry nearest to `scale`; on a tie the larger scale.
std::size_t nearest_ladder_index(double scale) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < SCALE_LADDER.size(); ++i)
        if (std::abs(SCALE_LADDER[i] - scale) < std::abs(SCALE_LADDER[best] - scale)) best = i;
    return best;
}

}  // namespace

void HostServer::tick(HostTime now) {
    check_capture_start(now);
    check_encoder_open(now);
    if (timers_.policy_timer && now >= *timers_.policy_timer) {
        // Missed steps are not caught up.
        timers_.policy_timer = *timers_.policy_timer + POLICY_PERIOD;
        if (*timers_.policy_timer <= now) timers_.policy_timer = now + POLICY_PERIOD;
        ++timers_.policy_steps;
        refill_handshake_credits();
        if (stream_.encoder) refill_retransmit_budget(now);
        refill_shape_budget();
        paste_settle_gate(now);
        run_resolution_ladder(now);
        // A failed capture or encoder start is retried once a second.
        if (timers_.policy_steps % 10 == 0) {
            if (session_.session_peer && (!stream_.capture_state || !stream_.encoder) && !stream_.opening)
                restart_stream(now);
            expire_peers(now);
        }
        expire_remote_activity(now);
        resend_clipboard_if_due(now);
        resend_cursor_if_due(now);
        check_liveness(now);
        run_frame_retry_and_repeat(now);
        run_statistics(now);
    }
    run_transfer_timers(now);
    if (pacing_.next_pump_at && now >= *pacing_.next_pump_at) pump_video_queue(now);
    flush_after_event(now);
}

void HostServer::arm_policy_timer(HostTime now) {
    if (!timers_.policy_timer) timers_.policy_timer = now + POLICY_PERIOD;
}

void HostServer::reset_resolution_scale() { timers_.resolution_scale = 1.0; }

void HostServer::run_resolution_ladder(HostTime now) {
    const std::optional<CaptureState>& capture = stream_.capture_state;
    // While a capture starts, the scale in force is not yet the one it asked for.
    if (!capture || !config_.adaptive_scale || !session_.session_peer || feedback_.paused || !stream_.encoder ||
        stream_.starting) {
        timers_.scale_pending.reset();
        return;
    }
    const std::size_t m = nearest_ladder_index(capture->scale);
    const double pixels =
        std::max(static_cast<double>(capture->display_width) * static_cast<double>(capture->display_height), 1.0);
    const double l = static_cast<double>(feedback_.current_bitrate) * 1000.0 / pixels;  // bit/s per display pixel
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
        timers_.scale_pending.reset();
        return;
    }
    if (!timers_.scale_pending || timers_.scale_pending->index != target) {
        timers_.scale_pending = TickState::ScalePending{target, now};
        return;
    }
    const auto held = whole_seconds_between(timers_.scale_pending->since, now);
    if (!held || *held < (target > m ? 2u : 4u)) return;
    timers_.scale_pending.reset();
    timers_.resolution_scale = SCALE_LADDER[target];
    restart_stream(now);
    log(fmt::format(fmt::runtime(text::RESOLUTION_AT), static_cast<int>(timers_.resolution_scale * 100.0),
                    feedback_.current_bitrate / 1000));
}

}  // namespace sv::host
