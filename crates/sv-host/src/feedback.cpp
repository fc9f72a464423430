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

constexpr std::uint32_t BITRATE_FLOOR = 1000;

double seconds_of(Duration d) { return static_cast<double>(d.count()) / 1e9; }

// Seconds from `earlier` to `now`; 0 when the clock reads earlier.
double age_s(HostTime earlier, HostTime now) { return seconds_of(elapsed_between(earlier, now)); }

enum class Trend : std::uint8_t { unknown, keeps_up, falling_behind };

}  // namespace

void HostServer::reset_feedback_state() {
    delay_samples.clear();
    max_client_time = 0;
    growth_count = 0;
    probing = true;
    pre_decrease_at.reset();
}

void HostServer::decrease_bitrate(std::uint64_t target_kbps, HostTime now) {
    const std::uint32_t old = current_bitrate;
    const auto target = static_cast<std::uint32_t>(std::max<std::uint64_t>(target_kbps, BITRATE_FLOOR));
    pre_decrease_kbps = old;
    pre_decrease_at = now;
    last_decrease_at = now;
    if (target == old) return;
    current_bitrate = target;
    if (encoder) encoder->set_bitrate(target);
}

void HostServer::raise_bitrate(std::uint64_t target_kbps) {
    const auto target = static_cast<std::uint32_t>(std::min<std::uint64_t>(target_kbps, bitrate_ceiling));
    if (target == current_bitrate) return;
    current_bitrate = target;
    if (encoder) encoder->set_bitrate(target);
}

void HostServer::spaced_decrease(HostTime now) {
    // A clock that reads earlier than the last decrease counts as not yet spaced.
    if (last_decrease_at && !(now >= *last_decrease_at && elapsed_between(*last_decrease_at, now) > 300ms)) return;
    decrease_bitrate(std::uint64_t{current_bitrate} * 4 / 5, now);
    high_delay_count = 0;
}

void HostServer::handle_client_feedback(const SocketAddress& from, const proto::ReceiverReport& report, HostTime now) {
    const double r = report.rtt_ms ? std::min(*report.rtt_ms / 1000.0, 3.0) : 0.1;
    const std::uint64_t b = current_bitrate;

    last_feedback_at = now;
    if (paused) {
        paused = false;
        force_keyframe = true;
        delay_samples.clear();
        log(std::string(text::CLIENT_RESPONDING));
        if (submit_captured_frame_core(now.as_nanos(), now)) frame_pending = false;
    }
    if (report.rtt_ms) client_rtt = std::chrono::milliseconds(*report.rtt_ms);

    [&] {
        if (!encoder) return;
        value_4_total = report.value_4 > std::numeric_limits<std::uint32_t>::max() - value_4_total
                            ? std::numeric_limits<std::uint32_t>::max()
                            : value_4_total + report.value_4;

        // Loss and parity.
        if (report.fragments_expected != 0) {
            loss_ewma = 0.8 * loss_ewma +
                        0.2 * (static_cast<double>(report.fragments_lost) / static_cast<double>(report.fragments_expected));
            parity_group_size = loss_ewma < 0.001 ? 20 : loss_ewma < 0.01 ? 10 : loss_ewma < 0.03 ? 6 : loss_ewma < 0.08 ? 4 : 3;
        }

        // A keyframe at most every twice the time the last one took at this bitrate.
        if (report.needs_keyframe) {
            const double gap = std::max(
                0.3, 2.0 * static_cast<double>(last_keyframe_bytes) * 8.0 / (static_cast<double>(std::max<std::uint64_t>(b, 1)) * 1000.0));
            if (!last_forced_keyframe_at || age_s(*last_forced_keyframe_at, now) > gap) {
                if (frame_extras && !report.needs_full_keyframe) {
                    keyframe_requested = true;
                } else {
                    force_keyframe = true;
                }
                if (submit_captured_frame_core(now.as_nanos(), now)) frame_pending = false;
            }
        }

        // The delay window.
        Trend trend = Trend::unknown;
        bool app_limited = false;
        if (report.bytes_received && *report.bytes_received >= 1 && *report.bytes_received <= wire_bytes_sent &&
            report.client_time > max_client_time &&
            (delay_samples.empty() || *report.bytes_received >= delay_samples.back().bytes_received)) {
            const std::uint64_t received = *report.bytes_received;
            delay_samples.push_back(DelaySample{now, wire_bytes_sent - received, received});
            const double keep = 1.5 + 2.0 * r;
            while (delay_samples.size() > 1 && age_s(delay_samples.front().at, now) > keep) delay_samples.pop_front();

            const DelaySample& newest = delay_samples.back();
            const double reference_age = std::max(2.0 * r, 0.5);
            for (std::size_t i = delay_samples.size(); i-- > 0;) {
                const DelaySample& ref = delay_samples[i];
                const double age = age_s(ref.at, now);
                if (age < reference_age) continue;
                const double dt = std::max(age, 0.000001);
                const double d_flight = static_cast<double>(newest.in_flight) - static_cast<double>(ref.in_flight);
                const double d_received =
                    static_cast<double>(newest.bytes_received) - static_cast<double>(ref.bytes_received);
                const double sent_rate = (d_flight + d_received) / dt;
                const double received_rate = d_received / dt;
                app_limited = static_cast<double>(b) * BYTES_PER_S_PER_KBPS * 0.5 > sent_rate;
                trend = received_rate >= 0.8 * sent_rate ? Trend::keeps_up : Trend::falling_behind;
                break;
            }

            const DelaySample& oldest = delay_samples.front();
            const double oldest_age = age_s(oldest.at, now);
            if (oldest_age > 2.0 * r + 1.2) {
                std::uint64_t smallest = newest.in_flight;
                for (std::size_t i = 0; i < delay_samples.size(); ++i)
                    smallest = std::min(smallest, delay_samples[i].in_flight);
                const double excess = static_cast<double>(newest.in_flight) - static_cast<double>(smallest);
                const double allowance = (0.3 + r) * static_cast<double>(b) * BYTES_PER_S_PER_KBPS;
                growth_count = excess > allowance ? growth_count + 1 : 0;
            }
            if (growth_count >= 2) {
                const double measured = static_cast<double>(received - oldest.bytes_received) * 8.0 /
                                        std::max(oldest_age, 0.000001) / 1000.0;
                const double scaled = std::clamp(0.85 * measured, 0.0, 4294967295.0);
                std::uint64_t target = static_cast<std::uint64_t>(scaled);
                if (target <= BITRATE_FLOOR) target = BITRATE_FLOOR;
                max_client_time = std::max(max_client_time, report.client_time);
                probing = false;
                if (target < b &&
                    (!last_decrease_at || elapsed_between(*last_decrease_at, now) > 300ms)) {
                    decrease_bitrate(target, now);
                    delay_samples.clear();
                    growth_count = 0;
                }
                return;  // the loss rules wait while the queue grows
            }
        }
        max_client_time = std::max(max_client_time, report.client_time);

        // Loss rules.
        bool blocked = false;
        if (report.delay_ms) {
            const std::uint16_t d = *report.delay_ms;
            if (probing && d >= 26) {
                probing = false;
                decrease_bitrate(std::max<std::uint64_t>(BITRATE_FLOOR, 2 * b / 3), now);
                high_delay_count = 0;
                return;
            }
            high_delay_count = d >= 41 ? high_delay_count + 1 : 0;
            if (high_delay_count > 1) {
                probing = false;
                spaced_decrease(now);
                return;
            }
            if (report.value_4 != 0 && loss_ewma > 0.12) {
                if (d > 19) probing = false;
                spaced_decrease(now);
                return;
            }
            blocked = d >= 20 || report.value_3 == 0;
        } else {
            if (report.value_4 != 0) {
                probing = false;
                spaced_decrease(now);
                return;
            }
            blocked = report.value_3 == 0;
        }
        if (blocked) return;

        // Increase.
        if (probing && !app_limited) {
            if (!(trend == Trend::keeps_up || (trend == Trend::unknown && !report.bytes_received))) return;
            if (last_increase_at && !(age_s(*last_increase_at, now) > std::max(1.2 * r, 0.25))) return;
            const std::uint64_t target = std::min<std::uint64_t>(bitrate_ceiling, 3 * b / 2);
            if (target == b) {
                probing = false;  // the ceiling is reached
            } else {
                raise_bitrate(target);
            }
            last_increase_at = now;
            return;
        }
        if (last_decrease_at && !(now >= *last_decrease_at && elapsed_between(*last_decrease_at, now) > 1500ms)) return;
        if (last_increase_at && !(elapsed_between(*last_increase_at, now) > 500ms)) return;
        std::uint64_t target = std::min<std::uint64_t>(bitrate_ceiling, 11 * b / 10);
        // A sender that does not use its rate does not climb past the rate it had before the
        // last decrease.
        if (app_limited && pre_decrease_at && (now < *pre_decrease_at || elapsed_between(*pre_decrease_at, now) < 30s))
            target = std::min<std::uint64_t>(target, std::max<std::uint64_t>(b, pre_decrease_kbps));
        if (target > b) {
            raise_bitrate(target);
            last_increase_at = now;
            if (target < bitrate_ceiling && !app_limited && trend == Trend::keeps_up && pre_decrease_at &&
                target > std::uint64_t{pre_decrease_kbps} * 11 / 10)
                probing = true;
        } else {
            last_increase_at = now;
        }
    }();

    proto::HostReport answer;
    answer.echo_time = report.client_time;
    answer.host_time_ns = now.as_nanos();
    answer.bitrate_kbps = encoder ? current_bitrate : 0;
    answer.frames_queued = static_cast<std::uint8_t>(std::min<std::uint32_t>(frames_queued, 255));
    answer.last_input_seq = last_input_sequence;
    answer.input_allowed = io.input && io.input->input_allowed();
    send_message(from, answer);
}

}  // namespace sv::host
