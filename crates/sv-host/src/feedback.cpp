// Client feedback: every ReceiverReport keeps the client alive (and resumes a paused
// stream), feeds the loss estimate that sizes the parity groups, may ask the encoder for a
// keyframe, and drives the bitrate by a delay rule (bytes in flight that keep growing) and
// loss rules with a fast probing phase. Every report is answered with a HostReport.
#include <algorithm>
#include <cmath>
#include <limits>

#include "sv-host/server.hpp"

namespace sv::host {

using namespace std::chrono_literals;

namespace {

// In kbit/s. Applied by decrease_bitrate; cap_bitrate can go below it.
constexpr std::uint32_t BITRATE_FLOOR = 1000;
// A stream without feedback pauses after this, and the session ends after the second.
constexpr Duration PAUSE_AFTER = 1s;
constexpr Duration DISCONNECT_AFTER = 15s;

double seconds_of(Duration d) { return static_cast<double>(d.count()) / 1e9; }

// Seconds from `earlier` to `now`; 0 when the clock reads earlier.
double age_s(HostTime earlier, HostTime now) { return seconds_of(elapsed_between(earlier, now)); }

// How the received rate compares with the sent rate; unknown until a sample old enough to compare
// with exists.
enum class Trend : std::uint8_t { unknown, keeps_up, falling_behind };

}  // namespace

// Forgets the delay window and returns to fast probing. The current bitrate and the loss estimate
// stay as they are.
void HostServer::reset_feedback_state() {
    feedback_.delay_samples.clear();
    feedback_.max_client_time = 0;
    feedback_.growth_count = 0;
    feedback_.probing = true;
    feedback_.pre_decrease_at.reset();
}

void HostServer::decrease_bitrate(std::uint64_t target_kbps, HostTime now) {
    const std::uint32_t old = feedback_.current_bitrate;
    const auto target = static_cast<std::uint32_t>(std::max<std::uint64_t>(target_kbps, BITRATE_FLOOR));
    // The rate before the cut is kept because the increase rules use it as a limit and as the mark
    // for probing again.
    feedback_.pre_decrease_kbps = old;
    feedback_.pre_decrease_at = now;
    // Stamped even when the floor leaves the rate unchanged, so the waiting times after a decrease
    // still apply: at 1000 a cut to 800 becomes 1000 again, and the encoder is not called.
    feedback_.last_decrease_at = now;
    if (target == old) return;
    feedback_.current_bitrate = target;
    if (stream_.encoder) stream_.encoder->set_bitrate(target);
}

void HostServer::raise_bitrate(std::uint64_t target_kbps) {
    const auto target = static_cast<std::uint32_t>(std::min<std::uint64_t>(target_kbps, session_.bitrate_ceiling));
    if (target == feedback_.current_bitrate) return;
    feedback_.current_bitrate = target;
    if (stream_.encoder) stream_.encoder->set_bitrate(target);
}

// Cuts by a fifth, at most once per 300 ms: 10000 becomes 8000, then 6400. A call that comes too
// early changes nothing and leaves the high-delay count standing.
void HostServer::spaced_decrease(HostTime now) {
    // A clock that reads earlier than the last decrease counts as not yet spaced.
    if (feedback_.last_decrease_at &&
        !(now >= *feedback_.last_decrease_at && elapsed_between(*feedback_.last_decrease_at, now) > 300ms))
        return;
    decrease_bitrate(std::uint64_t{feedback_.current_bitrate} * 4 / 5, now);
    feedback_.high_delay_count = 0;
}

// Takes liveness first, then rate control, then the answer. The rate used throughout is the one on
// entry, so a change made here shows only in the answer.
void HostServer::handle_client_feedback(const SocketAddress& from, const proto::ReceiverReport& report, HostTime now) {
    // Round trip in seconds, at most 3, and 0.1 when the report has none. The windows and waiting
    // times below scale with it.
    const double r = report.rtt_ms ? std::min(*report.rtt_ms / 1000.0, 3.0) : 0.1;
    const std::uint64_t b = feedback_.current_bitrate;

    feedback_.last_feedback_at = now;
    if (feedback_.paused) {
        feedback_.paused = false;
        force_next_keyframe();
        // Samples from before the silence would distort the rates measured across it.
        feedback_.delay_samples.clear();
        log(std::string(text::CLIENT_RESPONDING));
        offer_held_frame(now);
    }
    if (report.rtt_ms) {
        feedback_.client_rtt = std::chrono::milliseconds(*report.rtt_ms);
        note_transfer_round_trip(feedback_.client_rtt);
    }

    // A lambda, so that its early returns end only the rate control and the report is still
    // answered.
    [&] {
        if (!stream_.encoder) return;
        add_value_4(report.value_4);

        // Loss and parity.
        if (report.fragments_expected != 0) {
            // A fifth of each new loss ratio enters the estimate. From 0, one report with 10% loss
            // gives 0.02 and groups of 6; four clean reports later it is about 0.008 and the
            // groups are 10.
            feedback_.loss_ewma = 0.8 * feedback_.loss_ewma + 0.2 * (static_cast<double>(report.fragments_lost) /
                                                                     static_cast<double>(report.fragments_expected));
            feedback_.parity_group_size = feedback_.loss_ewma < 0.001  ? 20
                                          : feedback_.loss_ewma < 0.01 ? 10
                                          : feedback_.loss_ewma < 0.03 ? 6
                                          : feedback_.loss_ewma < 0.08 ? 4
                                                                       : 3;
        }

        // A keyframe at most every twice the time the last one took at this bitrate.
        if (report.needs_keyframe) {
            // Twice the keyframe's sending time, and at least 0.3 s: 250000 bytes at 10000 kbit/s
            // take 0.2 s, so the gap is 0.4 s. The lower limit of 1 avoids a division by zero.
            const double gap = std::max(0.3, 2.0 * static_cast<double>(video_.last_keyframe_bytes) * 8.0 /
                                                 (static_cast<double>(std::max<std::uint64_t>(b, 1)) * 1000.0));
            if (!video_.last_forced_keyframe_at || age_s(*video_.last_forced_keyframe_at, now) > gap) {
                if (session_.frame_extras && !report.needs_full_keyframe) {
                    request_client_keyframe();
                } else {
                    force_next_keyframe();
                }
                offer_held_frame(now);
            }
        }

        // The delay window.
        Trend trend = Trend::unknown;
        bool app_limited = false;
        // Received bytes may neither exceed those sent nor fall below the last sample, or the
        // unsigned subtractions below would wrap. A report no newer than the latest client time is
        // left out as well.
        if (report.bytes_received && *report.bytes_received >= 1 && *report.bytes_received <= pacing_.wire_bytes_sent &&
            report.client_time > feedback_.max_client_time &&
            (feedback_.delay_samples.empty() ||
             *report.bytes_received >= feedback_.delay_samples.back().bytes_received)) {
            const std::uint64_t received = *report.bytes_received;
            feedback_.delay_samples.push_back(DelaySample{now, pacing_.wire_bytes_sent - received, received});
            // With a round trip of 0.1 s this keeps 1.7 s, more than the 1.4 s that the growth
            // test below asks for.
            const double keep = 1.5 + 2.0 * r;
            while (feedback_.delay_samples.size() > 1 && age_s(feedback_.delay_samples.front().at, now) > keep)
                feedback_.delay_samples.pop_front();

            const DelaySample& newest = feedback_.delay_samples.back();
            const double reference_age = std::max(2.0 * r, 0.5);
            // Walks back from the newest sample to the first one that is old enough, so the
            // comparison covers the shortest allowed span.
            for (std::size_t i = feedback_.delay_samples.size(); i-- > 0;) {
                const DelaySample& ref = feedback_.delay_samples[i];
                const double age = age_s(ref.at, now);
                if (age < reference_age) continue;
                const double dt = std::max(age, 0.000001);
                const double d_flight = static_cast<double>(newest.in_flight) - static_cast<double>(ref.in_flight);
                const double d_received =
                    static_cast<double>(newest.bytes_received) - static_cast<double>(ref.bytes_received);
                // Bytes sent equal bytes received plus the growth in flight. If 500000 arrive in
                // 0.5 s while 200000 more are in flight, 1.4 MB/s was sent and 1.0 MB/s received;
                // that is under 80%, so the client is falling behind.
                const double sent_rate = (d_flight + d_received) / dt;
                const double received_rate = d_received / dt;
                // True when less than half of the allowed rate was really sent; such a stream says
                // little about what the path can carry.
                app_limited = static_cast<double>(b) * BYTES_PER_S_PER_KBPS * 0.5 > sent_rate;
                trend = received_rate >= 0.8 * sent_rate ? Trend::keeps_up : Trend::falling_behind;
                break;
            }

            const DelaySample& oldest = feedback_.delay_samples.front();
            const double oldest_age = age_s(oldest.at, now);
            if (oldest_age > 2.0 * r + 1.2) {
                std::uint64_t smallest = newest.in_flight;
                for (std::size_t i = 0; i < feedback_.delay_samples.size(); ++i)
                    smallest = std::min(smallest, feedback_.delay_samples[i].in_flight);
                const double excess = static_cast<double>(newest.in_flight) - static_cast<double>(smallest);
                // The bytes that the current rate sends in 0.3 s plus a round trip. In-flight data
                // may exceed the window's smallest value by this much before it counts as growth.
                const double allowance = (0.3 + r) * static_cast<double>(b) * BYTES_PER_S_PER_KBPS;
                // One report within the allowance starts the count again, so a single spike does
                // not cut the rate.
                feedback_.growth_count = excess > allowance ? feedback_.growth_count + 1 : 0;
            }
            if (feedback_.growth_count >= 2) {
                const double measured = static_cast<double>(received - oldest.bytes_received) * 8.0 /
                                        std::max(oldest_age, 0.000001) / 1000.0;
                // Aims at 85% of what arrived, so the queue can drain: 1000000 bytes in 1.6 s are
                // 5000 kbit/s, giving 4250. The clamp keeps the value within 32 bits.
                const double scaled = std::clamp(0.85 * measured, 0.0, 4294967295.0);
                std::uint64_t target = static_cast<std::uint64_t>(scaled);
                if (target <= BITRATE_FLOOR) target = BITRATE_FLOOR;
                // Repeated here because the return below skips the update after this block.
                feedback_.max_client_time = std::max(feedback_.max_client_time, report.client_time);
                feedback_.probing = false;
                if (target < b &&
                    (!feedback_.last_decrease_at || elapsed_between(*feedback_.last_decrease_at, now) > 300ms)) {
                    decrease_bitrate(target, now);
                    // The old samples describe the higher rate; growth is judged afresh at the new
                    // one.
                    feedback_.delay_samples.clear();
                    feedback_.growth_count = 0;
                }
                return;  // the loss rules wait while the queue grows
            }
        }
        feedback_.max_client_time = std::max(feedback_.max_client_time, report.client_time);

        // Loss rules.
        bool blocked = false;
        if (report.delay_ms) {
            const std::uint16_t d = *report.delay_ms;
            // Ends probing at the first sign of delay with a cut of a third, 9000 to 6000, without
            // the 300 ms spacing.
            if (feedback_.probing && d >= 26) {
                feedback_.probing = false;
                decrease_bitrate(std::max<std::uint64_t>(BITRATE_FLOOR, 2 * b / 3), now);
                feedback_.high_delay_count = 0;
                return;
            }
            // Needs two such reports in a row; a lower delay sets the count back.
            feedback_.high_delay_count = d >= 41 ? feedback_.high_delay_count + 1 : 0;
            if (feedback_.high_delay_count > 1) {
                feedback_.probing = false;
                spaced_decrease(now);
                return;
            }
            if (report.value_4 != 0 && feedback_.loss_ewma > 0.12) {
                if (d > 19) feedback_.probing = false;
                spaced_decrease(now);
                return;
            }
            // A delay from 20 to 40 ms by itself, outside probing, neither cuts the rate nor lets
            // it rise.
            blocked = d >= 20 || report.value_3 == 0;
        } else {
            // Without a delay figure no loss threshold applies: a nonzero value here is enough for
            // a cut.
            if (report.value_4 != 0) {
                feedback_.probing = false;
                spaced_decrease(now);
                return;
            }
            blocked = report.value_3 == 0;
        }
        if (blocked) return;

        // Increase.
        if (feedback_.probing && !app_limited) {
            // If the report carries received bytes but there is no trend yet, probing waits for
            // one; without them it goes on blind.
            if (!(trend == Trend::keeps_up || (trend == Trend::unknown && !report.bytes_received))) return;
            if (feedback_.last_increase_at && !(age_s(*feedback_.last_increase_at, now) > std::max(1.2 * r, 0.25)))
                return;
            // Grows by half each step, 4000 to 6000 to 9000, until the ceiling stops it.
            const std::uint64_t target = std::min<std::uint64_t>(session_.bitrate_ceiling, 3 * b / 2);
            if (target == b) {
                feedback_.probing = false;  // the ceiling is reached
            } else {
                raise_bitrate(target);
            }
            feedback_.last_increase_at = now;
            return;
        }
        // Outside fast probing the rate holds for 1.5 s after a decrease and 0.5 s after an
        // increase.
        if (feedback_.last_decrease_at &&
            !(now >= *feedback_.last_decrease_at && elapsed_between(*feedback_.last_decrease_at, now) > 1500ms))
            return;
        if (feedback_.last_increase_at && !(elapsed_between(*feedback_.last_increase_at, now) > 500ms)) return;
        // Steps of a tenth. With 10000 before the cut and 8000 now, a stream that does not use its
        // rate goes to 8800, 9680 and then 10000, where it stays while the limit below applies.
        std::uint64_t target = std::min<std::uint64_t>(session_.bitrate_ceiling, 11 * b / 10);
        // A sender that does not use its rate does not climb past the rate it had before the
        // last decrease.
        if (app_limited && feedback_.pre_decrease_at &&
            (now < *feedback_.pre_decrease_at || elapsed_between(*feedback_.pre_decrease_at, now) < 30s))
            target = std::min<std::uint64_t>(target, std::max<std::uint64_t>(b, feedback_.pre_decrease_kbps));
        // Probing resumes once the climb passes the old rate by more than a tenth. With 10000
        // before the cut, 9900 and 10890 do not suffice, but 11979 does.
        if (target > b) {
            raise_bitrate(target);
            feedback_.last_increase_at = now;
            if (target < session_.bitrate_ceiling && !app_limited && trend == Trend::keeps_up &&
                feedback_.pre_decrease_at && target > std::uint64_t{feedback_.pre_decrease_kbps} * 11 / 10)
                feedback_.probing = true;
        } else {
            feedback_.last_increase_at = now;
        }
    }();

    proto::HostReport answer;
    answer.echo_time = report.client_time;
    answer.host_time_ns = now.as_nanos();
    // The rate after the rules above have run; 0 tells that there is no encoder.
    answer.bitrate_kbps = stream_.encoder ? feedback_.current_bitrate : 0;
    // Limited to 255 because the field is one byte, and a plain cast would wrap.
    answer.frames_queued = static_cast<std::uint8_t>(std::min<std::uint32_t>(stats_.frames_queued, 255));
    answer.last_input_seq = input_.last_input_sequence;
    answer.input_allowed = io_.input && io_.input->input_allowed();
    send_message(from, answer);
}

// Only lowers the rate. It is not recorded as a decrease, so it does not delay the next increase.
void HostServer::cap_bitrate(std::uint32_t kbps) {
    if (feedback_.current_bitrate <= kbps) return;
    feedback_.current_bitrate = kbps;
    if (stream_.encoder) stream_.encoder->set_bitrate(kbps);
}

// Only records the rate; the encoder is not called.
void HostServer::adopt_encoder_bitrate(std::uint32_t kbps) { feedback_.current_bitrate = kbps; }

// Restarts the silence timer but leaves a pause in place.
void HostServer::note_client_alive(HostTime now) { feedback_.last_feedback_at = now; }

// Does nothing without a session peer. A session with no feedback time on record is ended at once,
// so note_client_alive or a report has to come before the first check.
void HostServer::check_liveness(HostTime now) {
    if (!session_.session_peer) return;
    const auto& last = feedback_.last_feedback_at;
    const Duration e = last ? elapsed_between(*last, now) : Duration{0};
    if (!last || e > DISCONNECT_AFTER) {
        disconnect_session(text::REASON_NO_RESPONSE, true, now);
    } else if (!feedback_.paused && e > PAUSE_AFTER) {
        // Set once per silence, so the queue is cleared and the keys released a single time.
        feedback_.paused = true;
        clear_send_queue();
        // A client that fell silent must not leave keys held and repeating until the
        // session ends 14 seconds later.
        if (io_.input) io_.input->release_all();
        log(std::string(text::CLIENT_NOT_RESPONDING));
    }
}

// Clears the flag alone; the keyframe and held frame that a report brings on resuming are not
// requested here.
void HostServer::end_pause() { feedback_.paused = false; }

}  // namespace sv::host
