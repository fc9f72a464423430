// The statistics step, once a second while streaming, and the counters it reports and empties.
#include <algorithm>
#include <limits>

#include "sv-host/server.hpp"

namespace sv::host {

// Returns until a whole second has passed. The counters are emptied even when there is no session
// or encoder to report on, so idle time doesn't leak into the next report.
void HostServer::run_statistics(HostTime now) {
    const auto whole = whole_seconds_between(stats_.last_stats_at, now);
    if (!whole || *whole < 1) return;
    const auto& config = stream_.encoder_config;
    if (session_.session_peer && config) {
        auto& delays = stats_.send_delay_samples;
        std::sort(delays.begin(), delays.end());
        event::Stats stats;
        // The upper middle for an even count: with 4 samples it is index 2, the third smallest.
        // Nanoseconds become milliseconds.
        if (!delays.empty()) stats.median_send_delay_ms = static_cast<double>(delays[delays.size() / 2].count()) / 1e6;
        // The real elapsed time, not an assumed second: 60 frames over 1.5 s give 40 fps. The
        // early return above keeps it from being zero.
        const double t = static_cast<double>(elapsed_between(stats_.last_stats_at, now).count()) / 1e9;
        stats.fps = static_cast<double>(stats_.frames_queued) / t;
        stats.mbit_per_s = static_cast<double>(stats_.bytes_sent) * 8.0 / t / 1'000'000.0;
        stats.split_count = config->split_count;
        stats.current_bitrate = feedback_.current_bitrate;
        stats.value_4_total = stats_.value_4_total;
        stats.keyframes_queued = stats_.keyframes_queued;
        stats.extra_frames_queued = stats_.extra_frames_queued;
        stats.frames_repeated = stats_.frames_repeated;
        stats.fragments_resent = stats_.fragments_resent;
        stats.frames_skipped = stats_.frames_skipped;
        stats.width = config->width;
        stats.height = config->height;
        stats.chroma = config->chroma;
        stats.chroma_value = config->chroma_value;
        queue_event(stats);
    }
    // Restarts from now, so a late step isn't followed by catch-up reports.
    stats_.last_stats_at = now;
    stats_.bytes_sent = 0;
    stats_.send_delay_samples.clear();
    stats_.frames_queued = 0;
    stats_.value_4_total = 0;
    stats_.keyframes_queued = 0;
    stats_.extra_frames_queued = 0;
    stats_.frames_repeated = 0;
    stats_.fragments_resent = 0;
    stats_.frames_skipped = 0;
}

void HostServer::count_skipped_frame() { ++stats_.frames_skipped; }

// A running total: run_statistics neither reports nor empties it.
void HostServer::count_refused_sealed(crypto::OpenFailure why) {
    ++stats_.refused_sealed[static_cast<std::size_t>(why)];
}

// A frame that is both keyframe and extra counts as a keyframe; the total includes every kind.
void HostServer::count_queued_frame(bool keyframe, bool extra) {
    if (keyframe) {
        ++stats_.keyframes_queued;
    } else if (extra) {
        ++stats_.extra_frames_queued;
    }
    ++stats_.frames_queued;
}

void HostServer::count_repeated_frame() { ++stats_.frames_repeated; }

void HostServer::count_sent(std::uint64_t datagram_bytes) { stats_.bytes_sent += datagram_bytes; }

// Resent bytes also count towards the bitrate, so the same datagrams must not go through
// count_sent as well.
void HostServer::count_resent(std::size_t datagrams, std::uint64_t datagram_bytes) {
    stats_.bytes_sent += datagram_bytes;
    stats_.fragments_resent += static_cast<std::uint32_t>(datagrams);
}

// Once full, later delays are dropped until the next reset, so the median then covers the earliest
// samples.
void HostServer::add_send_delay(Duration delay) {
    if (stats_.send_delay_samples.size() < SEND_DELAY_SAMPLES_MAX) stats_.send_delay_samples.push_back(delay);
}

void HostServer::add_value_4(std::uint32_t value) {
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    // Stops at the maximum instead of wrapping. With 5 left below it, adding 10 gives the maximum;
    // the test subtracts so that it can't overflow itself.
    stats_.value_4_total = value > max - stats_.value_4_total ? max : stats_.value_4_total + value;
}

}  // namespace sv::host
