// Pipeline statistics: the timing samples, counters, last error and encoder information that
// the encoder workers, the encoder handle and the video backend report, condensed once per
// statistics event into medians and 95th percentiles.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sv-media/encoder.hpp"

namespace sv::capture {

using sv::media::EncoderInfo;

// One encoded frame's timings in host-clock nanoseconds (differences never negative) and its
// size in bytes.
struct PipelineSample {
    std::uint64_t capture_to_submit_ns = 0;
    std::uint64_t queue_ns = 0;
    std::uint64_t conversion_ns = 0;
    std::uint64_t encode_ns = 0;
    std::uint64_t capture_to_output_ns = 0;
    std::uint64_t encoded_bytes = 0;

    friend bool operator==(const PipelineSample&, const PipelineSample&) = default;
};

// Median and 95th percentile of one timing, in milliseconds.
struct MedianP95 {
    double median_ms = 0.0;
    double p95_ms = 0.0;
};

struct PipelineStatsSnapshot {
    std::optional<std::string> last_error;  // taken out of the stats: reported once
    std::uint64_t sample_count = 0;
    MedianP95 capture_to_submit;
    MedianP95 queue;
    MedianP95 conversion;
    MedianP95 encode;
    MedianP95 capture_to_output;
    std::uint64_t mean_encoded_bytes = 0;
    std::optional<EncoderInfo> encoder_info;
    // Counts since the previous snapshot.
    std::uint32_t late_outputs = 0;
    std::uint32_t skipped_frames = 0;
    std::uint32_t errors = 0;
    // Pictures a worker gave its encoder again to get a held one out.
    std::uint32_t held_repeats = 0;
};

// Shared (by std::shared_ptr) between a pipeline's builder, video backend, encoder workers and
// handles, and the application. Each mutex guards only its own field; the only nesting is
// encoder_info before last_error, in the snapshot.
class PipelineStats {
public:
    static constexpr std::size_t MAX_SAMPLES = 10000;

    PipelineStats() = default;
    PipelineStats(const PipelineStats&) = delete;
    PipelineStats& operator=(const PipelineStats&) = delete;

    // Plain increments by the encoder worker (late_outputs) and the encoder handle (skipped).
    std::atomic<std::uint32_t> late_outputs{0};
    std::atomic<std::uint32_t> skipped_frames{0};
    std::atomic<std::uint32_t> errors{0};
    std::atomic<std::uint32_t> held_repeats{0};

private:
    friend void record_sample(PipelineStats&, const PipelineSample&);
    friend void record_pipeline_error(PipelineStats&, std::string);
    friend void set_encoder_info(PipelineStats&, const EncoderInfo&);
    friend PipelineStatsSnapshot pipeline_stats_snapshot(PipelineStats&);

    std::mutex samples_mutex_;
    std::vector<PipelineSample> samples_;
    // An emptied list kept for the next interval, so appending allocates nothing once warm.
    std::vector<PipelineSample> spare_;

    std::mutex last_error_mutex_;
    std::optional<std::string> last_error_;

    std::mutex encoder_info_mutex_;
    std::optional<EncoderInfo> encoder_info_;
};

// Appends the sample unless 10000 are already held since the last snapshot (then it is dropped).
void record_sample(PipelineStats& stats, const PipelineSample& sample);
// Counts the error and makes its text the last error.
void record_pipeline_error(PipelineStats& stats, std::string text);
// The encoder now in use; overwritten by every new sink, never cleared.
void set_encoder_info(PipelineStats& stats, const EncoderInfo& info);
inline void count_late_output(PipelineStats& stats) { stats.late_outputs.fetch_add(1, std::memory_order_relaxed); }
inline void count_skipped_frame(PipelineStats& stats) { stats.skipped_frames.fetch_add(1, std::memory_order_relaxed); }
inline void count_held_repeat(PipelineStats& stats) { stats.held_repeats.fetch_add(1, std::memory_order_relaxed); }

// Condenses and empties the samples, zeroes the counters and takes the last error.
PipelineStatsSnapshot pipeline_stats_snapshot(PipelineStats& stats);

// Median and 95th percentile (indexes round(0.5 (n - 1)) and round(0.95 (n - 1)) of the sorted
// values, rounding half away from zero) of nanosecond values, in milliseconds; 0, 0 when empty.
MedianP95 median_and_p95(std::vector<std::uint64_t> values);

}  // namespace sv::capture
