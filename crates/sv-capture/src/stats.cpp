/*
 * Gathers pipeline measurements from running code and turns them into one summary per interval.
 * The record functions add samples, errors and encoder details, with a separate mutex for each
 * kind of data, and pipeline_stats_snapshot takes what has gathered and starts the next interval.
 * Sorting and averaging run on a list taken out of the shared state, so recording waits just for a
 * swap. Encoder details outlast a snapshot, while samples, counters and the last error are handed
 * over and cleared.
 */
#include "sv-capture/stats.hpp"

#include <algorithm>
#include <cmath>

namespace sv::capture {

void record_sample(PipelineStats& stats, const PipelineSample& sample) {
    std::lock_guard<std::mutex> lk(stats.samples_mutex_);
    // Once the list is full, further samples are dropped until the next snapshot empties it, which
    // bounds its memory.
    if (stats.samples_.size() < PipelineStats::MAX_SAMPLES) stats.samples_.push_back(sample);
}

void record_pipeline_error(PipelineStats& stats, std::string text) {
    stats.errors.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lk(stats.last_error_mutex_);
    stats.last_error_ = std::move(text);
}

void set_encoder_info(PipelineStats& stats, const EncoderInfo& info) {
    std::lock_guard<std::mutex> lk(stats.encoder_info_mutex_);
    stats.encoder_info_ = info;
}

// Nearest-rank figures in milliseconds from nanoseconds. For 10, 20, 30 and 40 ms the last index
// is 3: 1.5 rounds to 2 and 2.85 to 3, giving 30 and 40. An empty list returns a default result,
// since size() - 1 would wrap.
MedianP95 median_and_p95(std::vector<std::uint64_t> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const double last = static_cast<double>(values.size() - 1);
    const auto median_index = static_cast<std::size_t>(std::round(0.5 * last));
    const auto p95_index = static_cast<std::size_t>(std::round(0.95 * last));
    return MedianP95{static_cast<double>(values[median_index]) / 1'000'000.0,
                     static_cast<double>(values[p95_index]) / 1'000'000.0};
}

PipelineStatsSnapshot pipeline_stats_snapshot(PipelineStats& stats) {
    std::vector<PipelineSample> taken;
    {
        std::lock_guard<std::mutex> lk(stats.samples_mutex_);
        taken.swap(stats.samples_);
        stats.samples_.swap(stats.spare_);  // empty, with the capacity of an earlier interval
    }

    PipelineStatsSnapshot snap;
    snap.sample_count = taken.size();
    std::vector<std::uint64_t> values;
    auto summarise = [&](std::uint64_t PipelineSample::*field) {
        values.resize(taken.size());
        for (std::size_t i = 0; i < taken.size(); ++i) values[i] = taken[i].*field;
        MedianP95 result = median_and_p95(std::move(values));
        values = {};
        return result;
    };
    snap.capture_to_submit = summarise(&PipelineSample::capture_to_submit_ns);
    snap.queue = summarise(&PipelineSample::queue_ns);
    snap.conversion = summarise(&PipelineSample::conversion_ns);
    snap.encode = summarise(&PipelineSample::encode_ns);
    snap.capture_to_output = summarise(&PipelineSample::capture_to_output_ns);
    if (!taken.empty()) {
        std::uint64_t total = 0;
        for (const PipelineSample& s : taken) total += s.encoded_bytes;
        snap.mean_encoded_bytes = total / taken.size();
    }

    // Exchange reads and zeroes in one step, so an increment lands in exactly one interval.
    snap.late_outputs = stats.late_outputs.exchange(0, std::memory_order_relaxed);
    snap.skipped_frames = stats.skipped_frames.exchange(0, std::memory_order_relaxed);
    snap.held_repeats = stats.held_repeats.exchange(0, std::memory_order_relaxed);
    snap.errors = stats.errors.exchange(0, std::memory_order_relaxed);

    {
        // Both locks are held together from here; code that needs both must take them in this
        // order.
        std::lock_guard<std::mutex> info_lock(stats.encoder_info_mutex_);
        snap.encoder_info = stats.encoder_info_;
        std::lock_guard<std::mutex> error_lock(stats.last_error_mutex_);
        snap.last_error = std::move(stats.last_error_);
        // A moved-from optional still holds a value; without the reset the next snapshot would
        // report a leftover text.
        stats.last_error_.reset();
    }

    // Give the list's storage back for a later interval.
    taken.clear();
    {
        std::lock_guard<std::mutex> lk(stats.samples_mutex_);
        // The cleared list is kept if it has more room than the spare one, so later intervals need
        // not grow from nothing.
        if (stats.spare_.capacity() < taken.capacity()) stats.spare_.swap(taken);
    }
    return snap;
}

}  // namespace sv::capture
