/*
 * Checks how per-frame timings, encoded sizes, counters and errors are condensed into snapshots.
 * The tests feed a PipelineStats through free recording functions and compare the
 * PipelineStatsSnapshot that comes back. Taking a snapshot also starts a new interval, so samples,
 * counters and the error text are reported once, while the encoder information stays. Times go in
 * as nanoseconds and come out as milliseconds, as a median and a 95th percentile. The last test
 * lets several writers and a snapshotting reader share one object and adds up what the reader saw.
 */
#include "sv-capture/stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sv::capture {
namespace {

using sv::media::EncoderBackend;
using sv::media::InputLayout;

const EncoderInfo TEXTURE_KVAZAAR{true, false, InputLayout::Texture, EncoderBackend::Kvazaar};
const EncoderInfo NV12_KVAZAAR{false, true, InputLayout::Nv12, EncoderBackend::Kvazaar};
const EncoderInfo PLANAR_NVENC{true, true, InputLayout::Planar444, EncoderBackend::Nvenc};

constexpr std::uint64_t MS = 1'000'000;

// Holds each of 0 to n - 1 ms once, so the value at sorted index k is k ms and an expected result
// reads directly as an index. Seeding with n keeps the order the same from run to run.
std::vector<std::uint64_t> shuffled_ms(std::size_t n) {
    std::vector<std::uint64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i * MS;
    std::shuffle(v.begin(), v.end(), std::mt19937(static_cast<unsigned>(n)));
    return v;
}

struct PercentileCase {
    const char* name;
    std::vector<std::uint64_t> values;
    double median_ms, p95_ms;
};

// The expected indexes follow round((n - 1) * p) with halves rounded up: for ten values 4.5 gives
// 5 and 8.55 gives 9, for a hundred 49.5 gives 50 and 94.05 gives 94.
TEST(MedianAndP95, PicksTheRoundedIndexesOfTheSortedValues) {
    const PercentileCase cases[] = {
        {"empty", {}, 0.0, 0.0},
        {"one", {5 * MS}, 5.0, 5.0},
        {"two: both indexes round to 1", {3 * MS, 1 * MS}, 3.0, 3.0},
        {"ten: indexes 5 and 9", shuffled_ms(10), 5.0, 9.0},
        {"hundred: indexes 50 and 94", shuffled_ms(100), 50.0, 94.0},
        {"ten thousand: indexes 5000 and 9499", shuffled_ms(10000), 5000.0, 9499.0},
        {"three: indexes 1 and 2", {30 * MS, 10 * MS, 20 * MS}, 20.0, 30.0},
        {"nanoseconds to milliseconds", {2'500'000}, 2.5, 2.5},
    };
    for (const auto& c : cases) {
        const MedianP95 got = median_and_p95(c.values);
        EXPECT_DOUBLE_EQ(got.median_ms, c.median_ms) << c.name;
        EXPECT_DOUBLE_EQ(got.p95_ms, c.p95_ms) << c.name;
    }
}

PipelineSample sample(std::uint64_t base, std::uint64_t bytes) {
    // Distinct scales per field, so a field read from the wrong place shows.
    return PipelineSample{base * 1 * MS, base * 2 * MS, base * 3 * MS, base * 4 * MS, base * 5 * MS, bytes};
}

TEST(PipelineStats, SnapshotCondensesEveryFieldAndStartsANewInterval) {
    PipelineStats stats;
    set_encoder_info(stats, TEXTURE_KVAZAAR);
    // The bases go in as 1, 3, 2, so a median taken without sorting would pick 3 instead of 2.
    record_sample(stats, sample(1, 100));
    record_sample(stats, sample(3, 101));
    record_sample(stats, sample(2, 102));
    count_late_output(stats);
    count_skipped_frame(stats);
    count_skipped_frame(stats);
    record_pipeline_error(stats, "encode: first");

    const PipelineStatsSnapshot a = pipeline_stats_snapshot(stats);
    EXPECT_EQ(a.sample_count, 3u);
    // Three samples: median index 1, p95 index round(1.9) = 2.
    EXPECT_DOUBLE_EQ(a.capture_to_submit.median_ms, 2.0);
    EXPECT_DOUBLE_EQ(a.capture_to_submit.p95_ms, 3.0);
    // Queue times are twice the base: 2, 4 and 6 ms once sorted, hence 4 and 6. The fields below
    // scale by 3, 4 and 5 in the same way.
    EXPECT_DOUBLE_EQ(a.queue.median_ms, 4.0);
    EXPECT_DOUBLE_EQ(a.queue.p95_ms, 6.0);
    EXPECT_DOUBLE_EQ(a.conversion.median_ms, 6.0);
    EXPECT_DOUBLE_EQ(a.conversion.p95_ms, 9.0);
    EXPECT_DOUBLE_EQ(a.encode.median_ms, 8.0);
    EXPECT_DOUBLE_EQ(a.encode.p95_ms, 12.0);
    EXPECT_DOUBLE_EQ(a.capture_to_output.median_ms, 10.0);
    EXPECT_DOUBLE_EQ(a.capture_to_output.p95_ms, 15.0);
    EXPECT_EQ(a.mean_encoded_bytes, 101u);  // 303 / 3
    EXPECT_EQ(a.late_outputs, 1u);
    EXPECT_EQ(a.skipped_frames, 2u);
    EXPECT_EQ(a.errors, 1u);
    EXPECT_EQ(a.last_error, "encode: first");
    EXPECT_EQ(a.encoder_info, TEXTURE_KVAZAAR);

    // Nothing is recorded between the two snapshots, so whatever is left here was not reset by the
    // first.
    const PipelineStatsSnapshot b = pipeline_stats_snapshot(stats);
    EXPECT_EQ(b.sample_count, 0u);
    EXPECT_DOUBLE_EQ(b.encode.median_ms, 0.0);
    EXPECT_DOUBLE_EQ(b.capture_to_output.p95_ms, 0.0);
    EXPECT_EQ(b.mean_encoded_bytes, 0u);
    EXPECT_EQ(b.late_outputs, 0u);
    EXPECT_EQ(b.skipped_frames, 0u);
    EXPECT_EQ(b.errors, 0u);
    EXPECT_FALSE(b.last_error.has_value()) << "each error is reported once";
    EXPECT_EQ(b.encoder_info, a.encoder_info) << "encoder information is never cleared";
}

TEST(PipelineStats, MeanIsAnIntegerDivision) {
    PipelineStats stats;
    record_sample(stats, sample(1, 10));
    record_sample(stats, sample(1, 11));
    // 21 bytes over 2 samples is 10.5, which is cut to 10.
    EXPECT_EQ(pipeline_stats_snapshot(stats).mean_encoded_bytes, 10u);
}

TEST(PipelineStats, WithoutSamplesTheCountersErrorAndEncoderStillComeThrough) {
    PipelineStats stats;
    EXPECT_FALSE(pipeline_stats_snapshot(stats).encoder_info.has_value());
    count_skipped_frame(stats);
    record_pipeline_error(stats, "bitrate 5000: failed");
    set_encoder_info(stats, NV12_KVAZAAR);
    set_encoder_info(stats, PLANAR_NVENC);  // a new sink replaces the info
    const PipelineStatsSnapshot s = pipeline_stats_snapshot(stats);
    EXPECT_EQ(s.sample_count, 0u);
    EXPECT_EQ(s.skipped_frames, 1u);
    EXPECT_EQ(s.errors, 1u);
    EXPECT_EQ(s.last_error, "bitrate 5000: failed");
    EXPECT_EQ(s.encoder_info, PLANAR_NVENC);
}

TEST(PipelineStats, ThreeErrorsKeepTheLastText) {
    PipelineStats stats;
    record_pipeline_error(stats, "encode: one");
    record_pipeline_error(stats, "encode: two");
    record_pipeline_error(stats, "encode: three");
    const PipelineStatsSnapshot s = pipeline_stats_snapshot(stats);
    EXPECT_EQ(s.errors, 3u);
    EXPECT_EQ(s.last_error, "encode: three");
}

TEST(PipelineStats, SamplesBeyondTenThousandAreDroppedUntilTheNextSnapshot) {
    PipelineStats stats;
    for (std::uint64_t i = 0; i < 10000; ++i) record_sample(stats, sample(i, 1));
    // Were this outlier let in, the mean would be 1,010,000 / 10,001, cut to 100, instead of 1.
    record_sample(stats, sample(1'000'000, 1'000'000));  // the 10001st
    const PipelineStatsSnapshot s = pipeline_stats_snapshot(stats);
    EXPECT_EQ(s.sample_count, 10000u);
    // Median index 5000, p95 index 9499 of 0..9999 ms; the dropped sample would move p95.
    EXPECT_DOUBLE_EQ(s.capture_to_submit.median_ms, 5000.0);
    EXPECT_DOUBLE_EQ(s.capture_to_submit.p95_ms, 9499.0);
    EXPECT_EQ(s.mean_encoded_bytes, 1u);

    // The snapshot made room again. Base 7 gives an encode time of 4 * 7 = 28 ms.
    record_sample(stats, sample(7, 70));
    const PipelineStatsSnapshot next = pipeline_stats_snapshot(stats);
    EXPECT_EQ(next.sample_count, 1u);
    EXPECT_DOUBLE_EQ(next.encode.median_ms, 28.0);
}

// Writers on several threads and a reader taking snapshots meanwhile: every count, error and
// sample shows up in exactly one snapshot.
TEST(PipelineStats, ConcurrentWritersLoseNothingBetweenSnapshots) {
    PipelineStats stats;
    constexpr int THREADS = 4;
    // Four times 1500 is 6000 samples, below the limit of 10000, so none is dropped even if the
    // reader takes no snapshot until the writers are done.
    constexpr int PER_THREAD = 1500;
    std::atomic<int> running{THREADS};
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is captured by value because the loop changes it; the rest is captured
        // by reference and outlives the threads, which are joined below.
        writers.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                record_sample(stats, sample(static_cast<std::uint64_t>(i), 1));
                count_late_output(stats);
                count_skipped_frame(stats);
                // True for i = 0, 100, ... 1400: 15 errors per thread, 60 in all.
                if (i % 100 == 0) {
                    record_pipeline_error(stats, "encode: thread " + std::to_string(t));
                }
            }
            // Comes after the thread's last record, so the reader keeps taking snapshots while any
            // writer is still recording.
            running.fetch_sub(1);
        });
    }
    std::uint64_t samples = 0, late = 0, skipped = 0, errors = 0, error_texts = 0;
    auto take = [&] {
        const PipelineStatsSnapshot s = pipeline_stats_snapshot(stats);
        samples += s.sample_count;
        late += s.late_outputs;
        skipped += s.skipped_frames;
        errors += s.errors;
        // Counts snapshots that carry a text, not errors: several errors between two snapshots
        // leave one text, so the total lies between 1 and the error count.
        if (s.last_error) ++error_texts;
    };
    while (running.load() > 0) take();
    for (auto& w : writers) w.join();
    // Picks up what was recorded after the loop's last snapshot; without it the totals could fall
    // short.
    take();
    const std::uint64_t total = std::uint64_t{THREADS} * PER_THREAD;
    EXPECT_EQ(samples, total);
    EXPECT_EQ(late, total);
    EXPECT_EQ(skipped, total);
    EXPECT_EQ(errors, std::uint64_t{THREADS} * (PER_THREAD / 100));
    EXPECT_GE(error_texts, 1u);
    EXPECT_LE(error_texts, errors);
}

}  // namespace
}  // namespace sv::capture
