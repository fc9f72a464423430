// The encoder handle and worker over scripted sinks: the retargeting rule, the pending limit,
// pts and matching of outputs, samples, errors, and the worker's life after the handle.
#include "sv-capture/worker.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <limits>
#include <system_error>

#include "pipeline_test_support.hpp"
#include "sv-media-testing/fake_glue.hpp"
#include "sv-media/encoder_probe.hpp"
#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-media/testing.hpp"
#include "sv-platform/thread_wake.hpp"

namespace sv::capture {
namespace {

using namespace test;
using PushFn = ScriptedSink::PushFn;

constexpr std::uint64_t SECOND = 1'000'000'000;
const EncoderInfo SOFTWARE{false, false, InputLayout::Nv12, EncoderBackend::Kvazaar};
const EncoderInfo LIVE{false, true, InputLayout::Nv12, EncoderBackend::Nvenc};

// ---- pure rules ------------------------------------------------------------------------

TEST(BitrateRetargetRule, AppliesByRatioAndWholeSecondsSinceTheLastChange) {
    struct Case {
        std::uint32_t current, requested;
        bool live;
        std::optional<std::uint64_t> seconds;
        bool applies;
    };
    const std::optional<std::uint64_t> never;
    const Case cases[] = {
        // Never changed before: every wait counts as over.
        {3000, 2550, false, never, true},   // ratio 0.85 exactly
        {3000, 3750, false, never, true},   // ratio 1.25 exactly
        {3000, 3300, false, never, false},  // 1.1: in between, never
        {3000, 2700, false, never, false},  // 0.9: in between, never
        // A big cut goes at once.
        {3000, 1800, false, 0u, true},  // 0.6 exactly
        {3000, 1801, false, 0u, false},
        // A moderate cut waits one whole second.
        {2550, 2000, false, 0u, false},
        {2550, 2000, false, 1u, true},
        {3000, 2550, false, 1u, true},
        // A raise waits two whole seconds.
        {3000, 3750, false, 1u, false},
        {3000, 3750, false, 2u, true},
        {3000, 3749, false, 9u, false},  // just below 1.25
        {3000, 9000, false, 2u, true},
        // A live encoder takes every change at once.
        {3000, 3300, true, 0u, true},
        {3000, 2999, true, 0u, true},
        {3000, 90000, true, 0u, true},
        // Zero and the current value do nothing.
        {3000, 0, false, never, false},
        {3000, 0, true, never, false},
        {3000, 3000, true, never, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bitrate_change_applies(c.current, c.requested, c.live, c.seconds), c.applies)
            << c.current << " -> " << c.requested << " live " << c.live << " after "
            << (c.seconds ? std::to_string(*c.seconds) : "never");
    }
}

TEST(BitrateRetargetRule, WholeSecondsCountOnlyCompletedSeconds) {
    EXPECT_EQ(whole_seconds_between(5 * SECOND, 6 * SECOND - 1), 0u);
    EXPECT_EQ(whole_seconds_between(5 * SECOND, 6 * SECOND), 1u);
    EXPECT_EQ(whole_seconds_between(5 * SECOND + 900'000'000, 6 * SECOND + 100'000'000), 0u);
    EXPECT_EQ(whole_seconds_between(5 * SECOND, 7 * SECOND + 999'999'999), 2u);
    EXPECT_EQ(whole_seconds_between(9 * SECOND, 3 * SECOND), 0u) << "a clock behind the change";
}

TEST(EncoderPts, FollowsTheCaptureClockAndAlwaysIncreases) {
    constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();
    constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t last;
        std::uint64_t capture_ns;
        std::int64_t pts;
    };
    const Case cases[] = {
        {I64_MIN, 0, 0},
        {I64_MIN, 1'000'000'000, 1'000'000},
        {1'000'000, 1'000'000'500, 1'000'001},  // pushed up to stay above the previous one
        {1'000'001, 1'000'999'999, 1'000'999},
        {500, 10'000, 501},
        {I64_MAX, 5, I64_MAX},  // saturates instead of wrapping
        {-1, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(next_pts(c.last, c.capture_ns), c.pts) << c.last << " " << c.capture_ns;
}

TEST(EncoderThreadName, CarriesTheGenerationCutTo15Characters) {
    EXPECT_EQ(encoder_thread_name(7), "sv-encoder-7");
    EXPECT_EQ(encoder_thread_name(1234), "sv-encoder-1234");
    EXPECT_EQ(encoder_thread_name(123456789), "sv-encoder-1234");
}

// A request for one FFmpeg backend at the size of test::WorkerOverEncoder, 60 fps, 2000 kbit/s.
EncoderRequest worker_sized_request(EncoderBackend backend) {
    EncoderRequest request;
    request.backends = {backend};
    request.width = test::WorkerOverEncoder::WIDTH;
    request.height = test::WorkerOverEncoder::HEIGHT;
    request.fps = 60;
    request.kbps = 2000;
    return request;
}

// ---- handle and worker on real threads -------------------------------------------------

// The worker's clock: either the manual clock, or a script of readings.
class ScriptClock {
public:
    void script(std::vector<std::uint64_t> readings) {
        std::lock_guard lock(*mutex_);
        *readings_ = std::move(readings);
        *next_ = 0;
    }
    HostClockNs fn() const {
        return [m = mutex_, r = readings_, n = next_]() -> std::uint64_t {
            std::lock_guard lock(*m);
            if (r->empty()) return 0;
            const std::size_t i = *n < r->size() ? (*n)++ : r->size() - 1;
            return (*r)[i];
        };
    }

private:
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::uint64_t>> readings_ = std::make_shared<std::vector<std::uint64_t>>();
    std::shared_ptr<std::size_t> next_ = std::make_shared<std::size_t>(0);
};

class Rig {
public:
    // Member order matters: the handle goes first, then the worker threads are joined, and only
    // then the slot's collector and the stats.
    test::Deliveries deliveries;
    std::shared_ptr<PipelineStats> stats = std::make_shared<PipelineStats>();
    std::shared_ptr<SinkLog> sink_log = std::make_shared<SinkLog>();
    test::ManualClock clock;
    test::JoiningLauncher threads;
    std::unique_ptr<EncoderHandle> handle;
    ScriptedSink* sink = nullptr;  // owned by the worker

    EncoderSpawnRequest request(std::uint32_t w = 32, std::uint32_t h = 16) const {
        EncoderSpawnRequest r;
        r.generation = 42;
        r.width = w;
        r.height = h;
        r.kbps = 3000;
        r.fps = 30;
        r.first_frame_number = 100;
        return r;
    }

    void start(PushFn push, EncoderInfo info = SOFTWARE, std::optional<EncoderSpawnRequest> req = {},
               HostClockNs clock_fn = {}, EncoderCallWatch watch = {}) {
        auto s = std::make_unique<ScriptedSink>(info, sink_log, std::move(push));
        sink = s.get();
        SpawnResult r = start_encoder_worker(std::move(s), req ? *req : request(), deliveries.slot(), stats,
                                             clock_fn ? clock_fn : clock.fn(), threads.launcher(), std::move(watch));
        ASSERT_TRUE(r.has_value()) << r.error().text;
        handle = std::move(*r);
    }
    EncoderWorkerHandle& worker() { return static_cast<EncoderWorkerHandle&>(*handle); }
    SubmitOutcome submit(std::uint64_t capture_ns, std::uint8_t mode = SUBMIT_NORMAL, std::uint32_t w = 32,
                         std::uint32_t h = 16) {
        return handle->submit_frame(pattern_frame(w, h, capture_ns, capture_ns), w, h, capture_ns, mode);
    }
    // Waits until the worker has finished every frame sent so far (messages before them too).
    bool idle() {
        return test::wait_until([&] { return worker().pending() == 0; });
    }
};

TEST(EncoderHandle, RetargetsAfterTheHoldOffAndTellsTheWorker) {
    Rig rig;
    rig.clock.set(100 * SECOND);
    rig.start(test::echo_push());
    auto& h = rig.worker();
    EXPECT_EQ(h.current_kbps(), 3000u);
    EXPECT_FALSE(h.live());

    h.set_bitrate(3300);  // 1.1: never
    EXPECT_EQ(h.current_kbps(), 3000u);
    h.set_bitrate(2550);  // no change yet: at once
    EXPECT_EQ(h.current_kbps(), 2550u);
    const std::uint64_t t = 100 * SECOND;

    h.set_bitrate(2000);  // 0.78: needs a whole second
    EXPECT_EQ(h.current_kbps(), 2550u);
    rig.clock.set(t + SECOND - 1);
    h.set_bitrate(2000);
    EXPECT_EQ(h.current_kbps(), 2550u);
    rig.clock.set(t + SECOND);  // exactly one second counts
    h.set_bitrate(2000);
    EXPECT_EQ(h.current_kbps(), 2000u);

    const std::uint64_t t2 = t + SECOND;
    h.set_bitrate(1200);  // 0.6 exactly: at once
    EXPECT_EQ(h.current_kbps(), 1200u);
    rig.clock.set(t2 + 2 * SECOND - 1);  // 1.99 s after the last change
    h.set_bitrate(1500);                 // 1.25
    EXPECT_EQ(h.current_kbps(), 1200u);
    rig.clock.set(t2 + 2 * SECOND);
    h.set_bitrate(1500);
    EXPECT_EQ(h.current_kbps(), 1500u);
    h.set_bitrate(0);
    h.set_bitrate(1500);
    EXPECT_EQ(h.current_kbps(), 1500u);

    // A clock that went back counts as no time passed.
    rig.clock.set(t);
    h.set_bitrate(1250);  // 0.83 needs a second
    EXPECT_EQ(h.current_kbps(), 1500u);

    // The worker got exactly the applied values, in order (a frame behind them marks the end).
    EXPECT_EQ(rig.submit(t), SubmitOutcome::Taken);
    ASSERT_TRUE(rig.idle());
    std::lock_guard lock(rig.sink_log->mutex);
    EXPECT_EQ(rig.sink_log->bitrates, (std::vector<std::uint32_t>{2550, 2000, 1200, 1500}));
}

TEST(EncoderHandle, LiveEncodersTakeEveryChangeAtOnceAndZeroKbpsStartsAtOne) {
    Rig rig;
    auto req = rig.request();
    req.kbps = 0;
    rig.start(test::echo_push(), LIVE, req);
    auto& h = rig.worker();
    EXPECT_TRUE(h.live());
    EXPECT_EQ(h.current_kbps(), 1u);
    for (std::uint32_t k : {3000u, 3100u, 3000u, 2999u, 0u, 2999u, 80000u}) h.set_bitrate(k);
    EXPECT_EQ(h.current_kbps(), 80000u);
    EXPECT_EQ(rig.submit(1), SubmitOutcome::Taken);
    ASSERT_TRUE(rig.idle());
    std::lock_guard lock(rig.sink_log->mutex);
    EXPECT_EQ(rig.sink_log->bitrates, (std::vector<std::uint32_t>{3000, 3100, 3000, 2999, 80000}));
}

TEST(EncoderHandle, AtMostTwoOrdinaryFramesWaitButKeyframesAlwaysGo) {
    Rig rig;
    rig.sink_log->close_gate();
    rig.start(test::echo_push());
    auto& h = rig.worker();

    EXPECT_EQ(rig.submit(1000), SubmitOutcome::Taken);  // 100: at the gate
    ASSERT_TRUE(rig.sink_log->wait_inside(1));
    EXPECT_EQ(rig.submit(2000), SubmitOutcome::Taken);  // 101: waits in the channel
    EXPECT_EQ(h.pending(), 2u);
    EXPECT_EQ(rig.submit(3000), SubmitOutcome::NotTaken) << "a third ordinary frame";
    EXPECT_EQ(rig.stats->skipped_frames.load(), 1u);
    EXPECT_EQ(rig.submit(4000, SUBMIT_KEYFRAME_SERVER), SubmitOutcome::Taken);  // 102
    EXPECT_EQ(rig.submit(5000, SUBMIT_KEYFRAME_CLIENT), SubmitOutcome::Taken);  // 103
    EXPECT_EQ(rig.submit(6000), SubmitOutcome::NotTaken);
    EXPECT_EQ(rig.stats->skipped_frames.load(), 2u);
    EXPECT_EQ(h.pending(), 4u);
    EXPECT_EQ(h.handle_value(), 104u);

    rig.sink_log->open_gate();
    ASSERT_TRUE(rig.idle());
    ASSERT_TRUE(rig.deliveries.wait_for(4));
    std::vector<std::uint32_t> numbers;
    for (const auto& d : rig.deliveries.items()) numbers.push_back(d.frame.frame_number);
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{100, 101, 102, 103}));
    std::lock_guard lock(rig.sink_log->mutex);
    EXPECT_EQ(rig.sink_log->keyframes, (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(rig.submit(7000), SubmitOutcome::Taken) << "room again once the worker caught up";
}

TEST(EncoderHandle, AFrameOfAnotherSizeIsNotTakenNorCounted) {
    Rig rig;
    rig.start(test::echo_push());
    EXPECT_EQ(rig.submit(1000, SUBMIT_KEYFRAME_SERVER, 34, 16), SubmitOutcome::NotTaken);
    EXPECT_EQ(rig.submit(1000, SUBMIT_NORMAL, 32, 18), SubmitOutcome::NotTaken);
    EXPECT_EQ(rig.stats->skipped_frames.load(), 0u);
    EXPECT_EQ(rig.worker().handle_value(), 100u);
    EXPECT_EQ(rig.worker().pending(), 0u);
    EXPECT_EQ(rig.submit(1000), SubmitOutcome::Taken);
    EXPECT_EQ(rig.worker().handle_value(), 101u);
}

TEST(EncoderWorker, DeliversEveryFrameTaggedAndNumberedOnItsOwnThread) {
    Rig rig;
    rig.start([](std::size_t i, std::int64_t pts, std::chrono::nanoseconds&) -> MediaResult<EncodedFrames> {
        return EncodedFrames{output(pts, i == 0, {0, 0, 0, 2, 0x26, static_cast<std::uint8_t>(i)})};
    });
    const std::uint64_t captures[] = {1'000'000'000, 1'000'000'500, 1'033'000'000};
    for (std::uint64_t c : captures) {
        ASSERT_EQ(rig.submit(c, c == captures[0] ? SUBMIT_KEYFRAME_SERVER : SUBMIT_NORMAL), SubmitOutcome::Taken);
        ASSERT_TRUE(rig.idle());
    }
    ASSERT_TRUE(rig.deliveries.wait_for(3));
    const auto items = rig.deliveries.items();
    ASSERT_EQ(items.size(), 3u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const sv::proto::DeliveredFrame& f = items[i].frame;
        EXPECT_EQ(items[i].generation, 42u);
        EXPECT_EQ(f.generation, 42u);
        EXPECT_EQ(f.frame_number, 100 + i);
        // The capture time in microseconds, moved on past the frame ahead where the two
        // captures fall within one microsecond.
        const std::uint64_t stamps[] = {1'000'000, 1'000'001, 1'033'000};
        EXPECT_EQ(f.timestamp_us, stamps[i]);
        EXPECT_FALSE(f.extra.has_value());
        EXPECT_FALSE(f.extra_flag);
        EXPECT_FALSE(f.parts.has_value());
        EXPECT_EQ(f.keyframe, i == 0);
        EXPECT_EQ(f.payload, (std::vector<std::uint8_t>{0, 0, 0, 2, 0x26, static_cast<std::uint8_t>(i)}));
        EXPECT_EQ(f.parameter_sets.size(), i == 0 ? 3u : 0u);
    }
    std::lock_guard lock(rig.sink_log->mutex);
    EXPECT_EQ(rig.sink_log->pts, (std::vector<std::int64_t>{1'000'000, 1'000'001, 1'033'000}));
    for (const auto& name : rig.sink_log->thread_names) EXPECT_EQ(name, "sv-encoder-42");
}

// The source hands its frame over while it holds the server lock: the worker it wakes must not
// take the source's processor from it, or the lock stays held for a whole conversion.
TEST(EncoderWorker, RunsWokenWithoutPreemptingTheThreadThatHandsItAFrame) {
    if (sv::platform::current_thread_woken_without_preempting()) {
        GTEST_SKIP() << "this test program was started so already, and the worker would take that from it";
    }
    Rig rig;
    auto on_worker = std::make_shared<std::atomic<int>>(-1);
    rig.start([on_worker](std::size_t, std::int64_t pts, std::chrono::nanoseconds&) -> MediaResult<EncodedFrames> {
        on_worker->store(sv::platform::current_thread_woken_without_preempting() ? 1 : 0);
        return EncodedFrames{output(pts, false)};
    });
    ASSERT_EQ(rig.submit(1000), SubmitOutcome::Taken);
    ASSERT_TRUE(rig.deliveries.wait_for(1));
    EXPECT_EQ(on_worker->load(), 1) << "the worker's thread is scheduled as an ordinary one";
    EXPECT_FALSE(sv::platform::current_thread_woken_without_preempting()) << "the submitting thread is left alone";
}

// The server stamps a retried or repeated frame with the time of the retry, and the next new
// frame with its capture time, taken before it waited for the server: that one can be a few
// microseconds older. The timestamps the client sees still only go forwards.
TEST(EncoderWorker, TimestampsIncreaseWhenAFrameWasCapturedBeforeTheOneAheadOfIt) {
    Rig rig;
    rig.start([](std::size_t, std::int64_t pts, std::chrono::nanoseconds&) -> MediaResult<EncodedFrames> {
        return EncodedFrames{output(pts)};
    });
    const std::uint64_t captures[] = {6'264'646'000, 6'264'638'000, 6'264'638'000, 6'297'000'000};
    for (std::uint64_t c : captures) {
        ASSERT_EQ(rig.submit(c), SubmitOutcome::Taken);
        ASSERT_TRUE(rig.idle());
    }
    ASSERT_TRUE(rig.deliveries.wait_for(4));
    std::vector<std::uint64_t> stamps;
    for (const auto& d : rig.deliveries.items()) stamps.push_back(d.frame.timestamp_us);
    EXPECT_EQ(stamps, (std::vector<std::uint64_t>{6'264'646, 6'264'647, 6'264'648, 6'297'000}));
}

TEST(EncoderWorker, SamplesMeasureEachStageAndSaturateAtZero) {
    Rig rig;
    ScriptClock clock;
    rig.start(
        [](std::size_t, std::int64_t pts, std::chrono::nanoseconds& conversion) -> MediaResult<EncodedFrames> {
            conversion = 700ns;
            EncodedFrame f = output(pts, true, std::vector<std::uint8_t>(50, 1));  // 3 sets of 2 + 3 + 4 bytes
            return EncodedFrames{f};
        },
        SOFTWARE, {}, clock.fn());

    // Readings: submit (handle), start and end (worker).
    clock.script({1000, 1500, 4500});
    ASSERT_EQ(rig.submit(400), SubmitOutcome::Taken);
    ASSERT_TRUE(rig.idle());
    PipelineStatsSnapshot one = pipeline_stats_snapshot(*rig.stats);
    ASSERT_EQ(one.sample_count, 1u);
    EXPECT_DOUBLE_EQ(one.capture_to_submit.median_ms, 600 / 1e6);
    EXPECT_DOUBLE_EQ(one.queue.median_ms, 500 / 1e6);
    EXPECT_DOUBLE_EQ(one.conversion.median_ms, 700 / 1e6);
    EXPECT_DOUBLE_EQ(one.encode.median_ms, 2300 / 1e6);
    EXPECT_DOUBLE_EQ(one.capture_to_output.median_ms, 4100 / 1e6);
    EXPECT_EQ(one.mean_encoded_bytes, 59u);

    // A capture time after the hand-over and an end before the start: every difference is 0.
    clock.script({5000, 5200, 5100});
    ASSERT_EQ(rig.submit(6000), SubmitOutcome::Taken);
    ASSERT_TRUE(rig.idle());
    PipelineStatsSnapshot two = pipeline_stats_snapshot(*rig.stats);
    ASSERT_EQ(two.sample_count, 1u);
    EXPECT_EQ(two.capture_to_submit.median_ms, 0.0);
    EXPECT_DOUBLE_EQ(two.queue.median_ms, 200 / 1e6);
    EXPECT_EQ(two.encode.median_ms, 0.0);
    EXPECT_EQ(two.capture_to_output.median_ms, 0.0);
    EXPECT_EQ(two.late_outputs, 0u);
    EXPECT_EQ(two.errors, 0u);
}

// A sink whose encoder holds each picture back by one: push n answers with picture n - 1.
PushFn delayed_by_one(std::shared_ptr<std::vector<std::int64_t>> seen) {
    return [seen](std::size_t i, std::int64_t pts, std::chrono::nanoseconds&) -> MediaResult<EncodedFrames> {
        seen->push_back(pts);
        if (i == 0) return EncodedFrames{};
        return EncodedFrames{output((*seen)[i - 1], i == 1)};
    };
}

TEST(EncoderWorker, AnEarlierOutputIsMatchedToItsOwnFrameAndCountedLate) {
    Rig rig;
    auto seen = std::make_shared<std::vector<std::int64_t>>();
    rig.start(delayed_by_one(seen));
    for (std::uint64_t c : {10'000'000u, 20'000'000u, 30'000'000u}) {
        ASSERT_EQ(rig.submit(c), SubmitOutcome::Taken);
        ASSERT_TRUE(rig.idle());
    }
    ASSERT_TRUE(rig.deliveries.wait_for(2));
    const auto items = rig.deliveries.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].frame.frame_number, 100u);
    EXPECT_EQ(items[0].frame.timestamp_us, 10'000u);
    EXPECT_EQ(items[1].frame.frame_number, 101u);
    EXPECT_EQ(items[1].frame.timestamp_us, 20'000u);
    PipelineStatsSnapshot snap = pipeline_stats_snapshot(*rig.stats);
    EXPECT_EQ(snap.late_outputs, 2u);
    EXPECT_EQ(snap.sample_count, 2u);
}

TEST(EncoderWorker, AnOutputMatchingNoRecordIsDroppedAloneAndTheNextPictureIsAKeyframe) {
    Rig rig;
    rig.start([](std::size_t i, std::int64_t pts, std::chrono::nanoseconds&) -> MediaResult<EncodedFrames> {
        if (i == 0) return EncodedFrames{};
        if (i == 1) return EncodedFrames{output(pts - 500)};                // between pictures 0 and 1
        if (i == 2) return EncodedFrames{output(pts - 1000), output(pts)};  // pictures 1 and 2
        return EncodedFrames{output(pts)};
    });
    for (std::uint64_t c : {1'000'000u, 2'000'000u, 3'000'000u, 4'000'000u}) {
        ASSERT_EQ(rig.submit(c), SubmitOutcome::Taken);
        ASSERT_TRUE(rig.idle());
    }
    // pts 1500 belongs to no frame: dropped, and it takes no record, so pictures 1 and 2 find
    // theirs (picture 0, passed over, gave out nothing).
    std::vector<std::uint32_t> numbers;
    for (const auto& d : rig.deliveries.items()) numbers.push_back(d.frame.frame_number);
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{101, 102, 103}));
    const PipelineStatsSnapshot snap = pipeline_stats_snapshot(*rig.stats);
    EXPECT_EQ(snap.errors, 1u);
    EXPECT_EQ(snap.sample_count, 3u);
    // The client misses a picture: the one pushed next is a keyframe, and only that one.
    std::lock_guard lock(rig.sink_log->mutex);
    EXPECT_EQ(rig.sink_log->keyframes, (std::vector<bool>{false, false, true, false}));
}

TEST(EncoderWorker, AFailedPushMakesTheNextPictureAKeyframe) {
    Rig rig;
    rig.start([](std::size_t i, std::int64_t pts, std::chrono::nanoseconds&) -> MediaResult<EncodedFrames> {
        if (i == 1) return sv::unexpected(MediaError{MediaErrorCode::CodecFailure});
        return EncodedFrames{output(pts)};
    });
    for (std::uint64_t c : {1'000'000u, 2'000'000u, 3'000'000u, 4'000'000u}) {
        ASSERT_EQ(rig.submit(c), SubmitOutcome::Taken);
        ASSERT_TRUE(rig.idle());
    }
    std::lock_guard lock(rig.sink_log->mutex);
    EXPECT_EQ(rig.sink_log->keyframes, (std::vector<bool>{false, false, true, false}));
}

// hevc_nvenc keeps a frame whose send failed and sends it again first at its next call
// (nvenc.c, ff_nvenc_receive_packet): within the reopen interval after a failure reopen, that
// frame comes out after the worker gave up its record. It is dropped without taking the next
// frame's record, and the next picture the client gets is a keyframe.
TEST(EncoderWorker, ALateOutputOfAKeptFrameTakesNoOtherFramesRecord) {
    using sv::media::testing::ScriptedGlue;
    constexpr std::uint64_t INTERVAL = 1'000'000'000ULL / 60;
    const std::uint64_t t0 = 10 * SECOND;
    test::WorkerOverEncoder rig;
    rig.clock.set(t0);
    sv::media::testing::ScriptedEncoderSpec spec = sv::media::testing::nvenc_like();
    // Offer 3 fails (a failure reopen), and offer 34, half a second later, once more.
    spec.send_failure = [](std::uint64_t offer) -> std::optional<std::int32_t> {
        if (offer == 3 || offer == 34) return sv::media::GLUE_FAILED;
        return std::nullopt;
    };
    auto glue = std::make_shared<ScriptedGlue>(spec);
    const EncoderRequest request = worker_sized_request(EncoderBackend::Nvenc);
    auto encoder = sv::media::ffmpeg_encoder_try_open(request, glue, rig.clock.fn());
    ASSERT_TRUE(encoder) << encoder.error().text();
    rig.start(std::move(*encoder), 5, 0);
    constexpr std::uint32_t FRAMES = 45;
    for (std::uint32_t k = 0; k < FRAMES; ++k) {
        rig.clock.set(t0 + k * INTERVAL);
        rig.submit_and_wait(k, t0 + k * INTERVAL);
    }
    EXPECT_EQ(glue->record()->send_failures, 2u);
    const auto items = rig.deliveries.items();
    std::vector<std::uint32_t> numbers;
    for (const auto& d : items) numbers.push_back(d.frame.frame_number);
    // The first failure's picture went to the new encoder; the second's was lost.
    std::size_t at = 0;
    while (at < numbers.size() && numbers[at] == at) ++at;
    ASSERT_LT(at, numbers.size()) << "one picture is missing";
    EXPECT_EQ(numbers.size(), FRAMES - 1) << "only the failed picture is missing";
    for (std::size_t i = at; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i + 1) << i;
    ASSERT_LT(at, items.size());
    EXPECT_TRUE(items[at].frame.keyframe) << "the picture after the lost one mends the client's chain";
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The frame's own picture: the scripted packet carries its number on its handle.
        EXPECT_EQ(items[i].frame.timestamp_us, (t0 + numbers[i] * INTERVAL) / 1000) << i;
    }
    const PipelineStatsSnapshot snap = pipeline_stats_snapshot(*rig.stats);
    EXPECT_GE(snap.errors, 2u);
}

// A Media Foundation transform whose first sample's decode time is not its presentation time
// makes mfenc.c move every later pts of that encoder by the difference (mf_sample_to_avpacket,
// the reorder delay, learnt once per encoder): every output misses its frame. The shift is
// learnt from each encoder's first picture and undone, so that every picture reaches the
// client as its own frame, the stream's first keyframe included, and the log says so once. A
// bitrate step reopens hevc_mf, whose new transform has a shift of its own: it is learnt anew.
TEST(EncoderWorker, ShiftedMediaFoundationTimestampsAreMovedBackAndEveryPictureArrives) {
    using sv::media::testing::ScriptedGlue;
    constexpr std::uint64_t INTERVAL = 1'000'000'000ULL / 60;
    struct Case {
        const char* name;
        std::uint32_t holds;  // pictures the transform holds until the next comes
        std::function<std::int64_t(std::int64_t)> packet_pts;
        bool decode_times_from_zero;
        const char* line;
    } cases[] = {
        {"decode times from 0", 0, {}, true, "Video: the encoder's timestamps come back 10000000 us before"},
        {"decode times from 0, one picture held",
         1,
         {},
         true,
         "Video: the encoder's timestamps come back 10000000 us before"},
        {"33 ms early", 0, [](std::int64_t pts) { return pts - 33'000; }, false,
         "Video: the encoder's timestamps come back 33000 us before"},
        {"20 ms late", 0, [](std::int64_t pts) { return pts + 20'000; }, false,
         "Video: the encoder's timestamps come back 20000 us after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t t0 = 10 * SECOND;
        test::WorkerOverEncoder rig;
        rig.clock.set(t0);
        sv::media::testing::ScriptedEncoderSpec spec = sv::media::testing::mf_like();
        spec.holds_until_next = c.holds;
        if (c.packet_pts) spec.packet_pts = c.packet_pts;
        if (c.decode_times_from_zero) {
            spec.decode_time = [](std::uint64_t output, std::int64_t) -> std::optional<std::int64_t> {
                return static_cast<std::int64_t>(output) * 16'667;
            };
        }
        auto glue = std::make_shared<ScriptedGlue>(spec);
        const EncoderRequest request = worker_sized_request(EncoderBackend::MediaFoundation);
        auto encoder = sv::media::ffmpeg_encoder_try_open(request, glue);
        ASSERT_TRUE(encoder) << encoder.error().text();
        rig.start(std::move(*encoder), 3, 0);
        constexpr std::uint32_t FRAMES = 20;
        for (std::uint32_t k = 0; k < FRAMES / 2; ++k) rig.submit_and_wait(k, t0 + k * INTERVAL);
        // Half as much: a new encoder at once, which hevc_mf's transform gets its first picture.
        rig.handle->set_bitrate(1000);
        for (std::uint32_t k = FRAMES / 2; k < FRAMES; ++k) rig.submit_and_wait(k, t0 + k * INTERVAL);
        ASSERT_EQ(glue->record()->opened_names.size(), 2u) << "the bitrate step reopened the encoder";

        // Held pictures are lost with the first encoder and stay in the second.
        const auto items = rig.deliveries.items();
        std::vector<std::uint32_t> expected;
        for (std::uint32_t k = 0; k < FRAMES; ++k) {
            if (k + c.holds >= FRAMES / 2 && k < FRAMES / 2) continue;
            if (k + c.holds >= FRAMES) continue;
            expected.push_back(k);
        }
        std::vector<std::uint32_t> numbers;
        for (const auto& item : items) numbers.push_back(item.frame.frame_number);
        EXPECT_EQ(numbers, expected);
        for (const auto& item : items) {
            EXPECT_EQ(item.frame.timestamp_us, (t0 + item.frame.frame_number * INTERVAL) / 1000);
            EXPECT_EQ(item.frame.keyframe, item.frame.frame_number == 0 || item.frame.frame_number == FRAMES / 2)
                << item.frame.frame_number;
        }
        const PipelineStatsSnapshot snap = pipeline_stats_snapshot(*rig.stats);
        ASSERT_TRUE(snap.last_error.has_value());
        EXPECT_TRUE(snap.last_error->starts_with(c.line)) << *snap.last_error;
        EXPECT_EQ(snap.errors, 1u) << "the one line, and no output dropped";
    }
}

// Outputs whose pts lie a little off their frame's, as an encoder with a coarser clock gives
// them back: matched to the oldest frame in flight within the encoder's time resolution.
TEST(EncoderWorker, OutputsAreMatchedInOrderWithinTheEncodersTimeResolution) {
    using Outputs = std::function<EncodedFrames(std::size_t index, const std::vector<std::int64_t>& pushed)>;
    struct Case {
        const char* name;
        std::vector<std::uint64_t> captures;
        Outputs outputs;
        std::vector<std::uint32_t> delivered;  // frame numbers
        std::uint32_t dropped;                 // counted as errors
    } cases[] = {
        {"a few microseconds late",
         {1'000'000'000, 1'016'666'667, 1'033'333'334},
         [](std::size_t i, const auto& pushed) { return EncodedFrames{output(pushed[i] + 6)}; },
         {100, 101, 102},
         0},
        {"a few microseconds early",
         {1'000'000'000, 1'016'666'667},
         [](std::size_t i, const auto& pushed) { return EncodedFrames{output(pushed[i] - 6)}; },
         {100, 101},
         0},
        {"one frame late and rounded",
         {1'000'000'000, 1'016'666'667, 1'033'333'334},
         [](std::size_t i, const auto& pushed) {
             return i == 0 ? EncodedFrames{} : EncodedFrames{output(pushed[i - 1] + 5)};
         },
         {100, 101},
         0},
        // Two captures within one tick of the encoder's clock come back with one pts: still two
        // frames, told apart by their order.
        {"two frames on one tick",
         {1'000'000'000, 1'000'000'500},
         [](std::size_t i, const auto& pushed) {
             return i == 0 ? EncodedFrames{} : EncodedFrames{output(pushed[0]), output(pushed[0])};
         },
         {100, 101},
         0},
        {"too far off any frame",
         {1'000'000'000, 1'016'666'667},
         [](std::size_t i, const auto& pushed) {
             return EncodedFrames{output(pushed[i] + PTS_MATCH_TOLERANCE_US + 1)};
         },
         {},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto pushed = std::make_shared<std::vector<std::int64_t>>();
        rig.start([pushed, outputs = c.outputs](std::size_t i, std::int64_t pts,
                                                std::chrono::nanoseconds&) -> MediaResult<EncodedFrames> {
            pushed->push_back(pts);
            return outputs(i, *pushed);
        });
        for (const std::uint64_t capture : c.captures) {
            ASSERT_EQ(rig.submit(capture), SubmitOutcome::Taken);
            ASSERT_TRUE(rig.idle());
        }
        std::vector<std::uint32_t> numbers;
        for (const auto& d : rig.deliveries.items()) {
            numbers.push_back(d.frame.frame_number);
            // The frame's own timestamp, not the encoder's.
            EXPECT_EQ(d.frame.timestamp_us, static_cast<std::uint64_t>((*pushed)[d.frame.frame_number - 100]));
        }
        EXPECT_EQ(numbers, c.delivered);
        const PipelineStatsSnapshot snap = pipeline_stats_snapshot(*rig.stats);
        EXPECT_EQ(snap.errors, c.dropped);
        if (c.dropped > 0) {
            ASSERT_TRUE(snap.last_error.has_value());
            EXPECT_NE(snap.last_error->find("belongs to no frame in flight"), std::string::npos) << *snap.last_error;
        }
    }
}

// Quick Sync keeps time at 90 kHz: every pts goes in rounded to a tick and comes back rounded
// again (qsvenc.c), so most packets come back a few microseconds off their frame's pts. A real
// encoder (libx265, through the adapter) wrapped so that its timestamps make that round trip.
TEST(EncoderWorker, EveryFrameOfAnEncoderWithA90kHzClockIsDeliveredAsItsOwn) {
    using sv::media::testing::EncoderNameOverride;
    using sv::media::testing::RescalingGlue;
    EncoderNameOverride x265(EncoderBackend::Amf, "libx265");
    EncoderRequest request;
    request.backends = {EncoderBackend::Amf};
    request.width = 32;
    request.height = 16;
    request.fps = 60;
    request.kbps = 2000;
    request.want_444 = true;  // libx265 takes planar 4:4:4 here, not NV12
    auto glue = std::make_shared<RescalingGlue>(sv::media::ffmpeg_hevc_glue(), 90000);
    auto encoder = sv::media::ffmpeg_encoder_try_open(request, glue);
    ASSERT_TRUE(encoder) << encoder.error().text();
    test::WorkerOverEncoder rig;
    rig.start(std::move(*encoder), 7, 500);
    ASSERT_TRUE(rig.handle);

    // Two seconds' frames at 60 fps, captured with the jitter of a real compositor (up to a
    // millisecond, in whole microseconds).
    constexpr std::uint32_t FRAMES = 120;
    std::vector<std::int64_t> stamps;
    std::uint32_t shifted = 0;
    for (std::uint32_t k = 0; k < FRAMES; ++k) {
        const std::uint64_t capture = 5'000'000'000ULL + k * 16'666'667ULL + (k * 7919ULL % 1000) * 1000;
        const auto pts = static_cast<std::int64_t>(capture / 1000);
        stamps.push_back(pts);
        if (sv::media::testing::round_trip_pts(pts, 90000) != pts) ++shifted;
        rig.submit_and_wait(k, capture);
    }
    ASSERT_GT(shifted, FRAMES * 8 / 10) << "the round trip moves most timestamps";

    ASSERT_TRUE(rig.deliveries.wait_for(FRAMES));
    const auto items = rig.deliveries.items();
    ASSERT_EQ(items.size(), FRAMES);
    for (std::uint32_t k = 0; k < FRAMES; ++k) {
        EXPECT_EQ(items[k].frame.frame_number, 500 + k);
        EXPECT_EQ(items[k].frame.timestamp_us, static_cast<std::uint64_t>(stamps[k]));
        EXPECT_EQ(items[k].frame.keyframe, k == 0) << k;
    }
    const PipelineStatsSnapshot snap = pipeline_stats_snapshot(*rig.stats);
    EXPECT_EQ(snap.errors, 0u) << snap.last_error.value_or("");
    EXPECT_EQ(snap.late_outputs, 0u);
    EXPECT_EQ(snap.sample_count, FRAMES);
}

// hevc_mf over a hardware transform that asks for the next input before it gives the output
// holds each picture until the next one comes (mfenc.c: mf_receive_packet asks the transform
// for nothing without a new frame, mf_receive_sample returns once it wants input). The worker
// gives it the last picture again, so that the last change of a screen that then goes still
// is seen within two frame intervals; a still screen costs no more than the repeats needed.
TEST(EncoderWorker, APictureTheEncoderHoldsGetsOutByARepeatOfTheLastPicture) {
    using sv::media::testing::ScriptedGlue;
    for (const std::uint32_t held : {1u, 2u}) {
        SCOPED_TRACE("pictures held: " + std::to_string(held));
        sv::media::testing::ScriptedEncoderSpec spec = sv::media::testing::mf_like();
        spec.holds_until_next = held;
        auto glue = std::make_shared<ScriptedGlue>(spec);
        const EncoderRequest request = worker_sized_request(EncoderBackend::MediaFoundation);
        auto encoder = sv::media::ffmpeg_encoder_try_open(request, glue);
        ASSERT_TRUE(encoder) << encoder.error().text();
        test::WorkerOverEncoder rig;
        constexpr std::uint64_t INTERVAL = 1'000'000'000ULL / 60;
        const std::uint64_t t0 = 10 * SECOND;
        rig.clock.set(t0);
        rig.start(std::move(*encoder), 3, 200);
        ASSERT_TRUE(rig.handle);

        // Five changes a frame apart; the encoder gives out each one only `held` pictures later.
        // The worker's clock stands still meanwhile, so that no repeat can come between them.
        constexpr std::uint32_t CHANGES = 5;
        const std::uint64_t last_capture = t0 + (CHANGES - 1) * INTERVAL;
        for (std::uint32_t k = 0; k < CHANGES; ++k) rig.submit_and_wait(k, t0 + k * INTERVAL);
        EXPECT_EQ(rig.deliveries.size(), CHANGES - held);

        // Then the screen goes still. Half an interval after the first interval the held
        // picture is out: the last change within two frame intervals of its capture; one more
        // interval for each further picture held.
        for (std::uint32_t r = 1; r <= held; ++r) {
            rig.clock.set(last_capture + r * INTERVAL + INTERVAL / 2);
            ASSERT_TRUE(rig.deliveries.wait_for(CHANGES - held + r)) << "held picture " << r << " never came out";
        }
        const auto items = rig.deliveries.items();
        ASSERT_EQ(items.size(), CHANGES);
        for (std::uint32_t k = 0; k < CHANGES; ++k) {
            EXPECT_EQ(items[k].frame.frame_number, 200 + k);
            EXPECT_EQ(items[k].frame.timestamp_us, (t0 + k * INTERVAL) / 1000);
            EXPECT_EQ(items[k].frame.keyframe, k == 0) << k;
        }
        PipelineStatsSnapshot snap = pipeline_stats_snapshot(*rig.stats);
        EXPECT_EQ(snap.held_repeats, held);
        EXPECT_EQ(snap.errors, 0u) << snap.last_error.value_or("");
        {
            std::lock_guard lock(glue->record()->mutex);
            const auto& taken = glue->record()->packet_pts;
            ASSERT_EQ(taken.size(), CHANGES + held);
            // The repeats are ordinary pictures (no keyframe), stamped after the last change.
            EXPECT_GT(taken.back(), static_cast<std::int64_t>(last_capture / 1000));
            EXPECT_EQ(glue->record()->keyframes_out, 1u);
        }

        // A still screen: however long, nothing more is given to the encoder.
        rig.clock.set(last_capture + 100 * INTERVAL);
        EXPECT_FALSE(test::wait_until(
            [&] {
                std::lock_guard lock(glue->record()->mutex);
                return glue->record()->pictures_taken > CHANGES + held;
            },
            300ms))
            << "a still screen is repeated only until the held pictures are out";

        // The next change pushes the repeats out, with their own numbers, and is itself out
        // after repeats of its own: numbers and timestamps run on without a gap.
        const std::uint64_t next = last_capture + 101 * INTERVAL;
        rig.submit_and_wait(CHANGES, next);
        for (std::uint32_t r = 1; r <= held; ++r) {
            rig.clock.set(next + r * INTERVAL + INTERVAL / 2);
            ASSERT_TRUE(rig.deliveries.wait_for(CHANGES + 1 + r));
        }
        const auto after = rig.deliveries.items();
        ASSERT_EQ(after.size(), CHANGES + held + 1);
        for (std::size_t k = 1; k < after.size(); ++k) {
            EXPECT_EQ(after[k].frame.frame_number, after[k - 1].frame.frame_number + 1) << k;
            EXPECT_GT(after[k].frame.timestamp_us, after[k - 1].frame.timestamp_us) << k;
        }
        EXPECT_EQ(after.back().frame.timestamp_us, next / 1000) << "the new change itself";
        EXPECT_EQ(rig.handle->handle_value(), 200 + CHANGES + 1 + 2 * held) << "the repeats took numbers of their own";
    }
}

TEST(EncoderWorker, AnEncoderFarBehindHasEveryOutputMatchedToItsOwnFrame) {
    // An encoder that gives out each picture six pictures later: with a list cut to four
    // records every output would find its record gone.
    constexpr std::size_t BEHIND = 6;
    Rig rig;
    auto seen = std::make_shared<std::vector<std::int64_t>>();
    rig.start([seen](std::size_t i, std::int64_t pts, std::chrono::nanoseconds&) -> MediaResult<EncodedFrames> {
        seen->push_back(pts);
        if (i < BEHIND) return EncodedFrames{};
        return EncodedFrames{output((*seen)[i - BEHIND], i == BEHIND)};
    });
    for (std::uint64_t k = 0; k < 12; ++k) {
        ASSERT_EQ(rig.submit((k + 1) * 1'000'000), SubmitOutcome::Taken);
        ASSERT_TRUE(rig.idle());
    }
    const auto items = rig.deliveries.items();
    ASSERT_EQ(items.size(), 12 - BEHIND);
    for (std::size_t k = 0; k < items.size(); ++k) {
        EXPECT_EQ(items[k].frame.frame_number, 100 + k);
        EXPECT_EQ(items[k].frame.timestamp_us, (k + 1) * 1000);
    }
    const PipelineStatsSnapshot snap = pipeline_stats_snapshot(*rig.stats);
    EXPECT_EQ(snap.errors, 0u) << snap.last_error.value_or("");
    EXPECT_EQ(snap.late_outputs, 12 - BEHIND);
}

TEST(EncoderWorker, TheInFlightListIsBoundedForAnEncoderThatNeverGivesOut) {
    Rig rig;
    rig.start([](std::size_t i, std::int64_t pts, std::chrono::nanoseconds&) -> MediaResult<EncodedFrames> {
        if (i < MAX_IN_FLIGHT + 10) return EncodedFrames{};
        return EncodedFrames{output(pts)};
    });
    for (std::uint64_t k = 0; k <= MAX_IN_FLIGHT + 10; ++k) {
        ASSERT_EQ(rig.submit((k + 1) * 1'000'000), SubmitOutcome::Taken);
        ASSERT_TRUE(rig.idle());
    }
    // The last push answers with its own picture, which finds its record past every older one.
    ASSERT_EQ(rig.deliveries.size(), 1u);
    EXPECT_EQ(rig.deliveries.items()[0].frame.frame_number, 100 + MAX_IN_FLIGHT + 10);
}

TEST(EncoderWorker, AFailedPushIsRecordedAndTheStreamGoesOn) {
    Rig rig;
    rig.start([](std::size_t i, std::int64_t pts, std::chrono::nanoseconds&) -> MediaResult<EncodedFrames> {
        if (i == 1) return sv::unexpected(MediaError{MediaErrorCode::CodecFailure});
        return EncodedFrames{output(pts)};
    });
    for (std::uint64_t c : {1'000'000u, 2'000'000u, 3'000'000u}) {
        ASSERT_EQ(rig.submit(c), SubmitOutcome::Taken);
        ASSERT_TRUE(rig.idle());
    }
    const auto items = rig.deliveries.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].frame.frame_number, 100u);
    EXPECT_EQ(items[1].frame.frame_number, 102u);
    PipelineStatsSnapshot snap = pipeline_stats_snapshot(*rig.stats);
    EXPECT_EQ(snap.errors, 1u);
    EXPECT_EQ(snap.last_error, "encode: errore di libavcodec");
    EXPECT_EQ(snap.sample_count, 2u);
    EXPECT_EQ(rig.worker().pending(), 0u);
}

// Opens sinks' gates when the test ends, before the rigs join the workers stuck behind them.
struct GateOpener {
    std::vector<std::shared_ptr<SinkLog>> logs;
    ~GateOpener() {
        for (const auto& log : logs) log->open_gate();
    }
};

PushFn each_picture_out() {
    return [](std::size_t, std::int64_t pts, std::chrono::nanoseconds&) -> MediaResult<EncodedFrames> {
        return EncodedFrames{output(pts)};
    };
}

// hevc_mf after a device removal: its send waits for ever for an event that never comes. The
// watch gives the worker up once the call outlives its bound: the handle turns Failed (the
// server treats it as a failed encoder) and who started the worker is told, before the handle
// turns Failed; once the call returns the worker ends and lets its sink go, and what the late
// call gave out is dropped.
TEST(EncoderWorker, ACallThatDoesNotReturnIsGivenUpAndItsSinkGoesWhenItDoes) {
    constexpr auto LIMIT = 300ms;
    auto told = std::make_shared<std::vector<std::string>>();
    auto steps_when_told = std::make_shared<std::vector<OpenStep>>();
    auto told_mutex = std::make_shared<std::mutex>();
    Rig rig;
    rig.start(each_picture_out(), SOFTWARE, {}, {},
              EncoderCallWatch{LIMIT, [&rig, told, steps_when_told, told_mutex](const std::string& why) {
                                   std::lock_guard lock(*told_mutex);
                                   told->push_back(why);
                                   steps_when_told->push_back(rig.handle->open_step());
                               }});
    const GateOpener at_end{{rig.sink_log}};
    ASSERT_EQ(rig.submit(1'000'000), SubmitOutcome::Taken);
    ASSERT_TRUE(rig.idle());
    ASSERT_EQ(rig.deliveries.size(), 1u);
    EXPECT_EQ(rig.handle->open_step(), OpenStep::Open);

    rig.sink_log->close_gate();
    const auto stuck_at = std::chrono::steady_clock::now();
    ASSERT_EQ(rig.submit(2'000'000), SubmitOutcome::Taken);
    ASSERT_TRUE(rig.sink_log->wait_inside(1));
    ASSERT_TRUE(test::wait_until([&] { return rig.handle->open_step() == OpenStep::Failed; }, 10000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - stuck_at, LIMIT) << "not before the bound";
    EXPECT_TRUE(rig.handle->open_error().starts_with("the encoder has not returned from a call for 0.3 s"))
        << rig.handle->open_error();
    EXPECT_EQ(stuck_encoder_workers(), 1u);
    {
        // No wait: whoever sees Failed finds the word given already.
        std::lock_guard lock(*told_mutex);
        EXPECT_EQ(*told, std::vector<std::string>{rig.handle->open_error()});
        EXPECT_EQ(*steps_when_told, std::vector<OpenStep>{OpenStep::Open}) << "told before the handle turned Failed";
    }
    EXPECT_FALSE(rig.sink_log->destroyed) << "the sink is the stuck call's until it returns";

    rig.sink_log->open_gate();
    ASSERT_TRUE(test::wait_until([&] { return rig.sink_log->destroyed && stuck_encoder_workers() == 0; }, 10000ms))
        << "the worker let go of its sink once the call returned";
    EXPECT_EQ(rig.deliveries.size(), 1u) << "what the late call gave out is not delivered";
    const PipelineStatsSnapshot snap = pipeline_stats_snapshot(*rig.stats);
    ASSERT_TRUE(snap.last_error.has_value());
    EXPECT_NE(snap.last_error->find("returned"), std::string::npos) << *snap.last_error;
    EXPECT_EQ(rig.submit(3'000'000), SubmitOutcome::NotTaken) << "the worker is gone";
}

// An open that never returns (hevc_mf's on a wedged driver) is watched as every later call is:
// the handle turns Failed within the bound, naming the backend, so that the server's retry
// opens another; the worker counts among the stuck ones, its backend is left out from then on,
// and once the open returns at last what it opened is closed on the worker's own thread.
TEST(EncoderWorker, AnOpenThatNeverReturnsFailsItsHandleWithinTheBoundAndCountsAsStuck) {
    constexpr auto LIMIT = 300ms;
    const sv::media::testing::HungBackendsForgottenAtEnd forget;
    Rig rig;
    auto latch = std::make_shared<sv::media::testing::SendLatch>();
    const sv::media::testing::ReleasedAtEnd release_at_end{latch};
    auto told = std::make_shared<std::vector<std::string>>();
    auto told_mutex = std::make_shared<std::mutex>();
    const SinkBuilder hangs = [latch, log = rig.sink_log]() -> SinkResult {
        const sv::media::OpeningBackend opening(EncoderBackend::MediaFoundation);
        latch->wait();
        return FrameSinkPtr(std::make_unique<ScriptedSink>(SOFTWARE, log, each_picture_out()));
    };
    const auto stuck_at = std::chrono::steady_clock::now();
    SpawnResult first = start_encoder_worker_opening(
        hangs, rig.request(), rig.deliveries.slot(), rig.stats, rig.clock.fn(), rig.threads.launcher(),
        EncoderCallWatch{LIMIT, [told, told_mutex](const std::string& why) {
                             std::lock_guard lock(*told_mutex);
                             told->push_back(why);
                         }});
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ((*first)->open_step(), OpenStep::Opening);
    ASSERT_TRUE(test::wait_until([&] { return (*first)->open_step() == OpenStep::Failed; }, 10000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - stuck_at, LIMIT) << "not before the bound";
    EXPECT_EQ((*first)->open_error(), "hevc_mf did not answer within 0.3 s; its worker is left behind (1 stuck now)");
    EXPECT_EQ(stuck_encoder_workers(), 1u) << "the hung opener counts among the stuck";
    EXPECT_EQ(sv::media::backend_hung_reason(EncoderBackend::MediaFoundation), "did not answer within 0.3 s");
    {
        std::lock_guard lock(*told_mutex);
        EXPECT_EQ(*told, std::vector<std::string>{(*first)->open_error()});
    }

    // The retry opens another, which works.
    Rig second;
    const SinkBuilder opens = [log = second.sink_log]() -> SinkResult {
        return FrameSinkPtr(std::make_unique<ScriptedSink>(SOFTWARE, log, each_picture_out()));
    };
    SpawnResult retry = start_encoder_worker_opening(opens, second.request(), second.deliveries.slot(), second.stats,
                                                     second.clock.fn(), second.threads.launcher());
    ASSERT_TRUE(retry) << retry.error().text;
    ASSERT_TRUE(test::wait_until([&] { return (*retry)->open_step() == OpenStep::Open; }, 10000ms));
    ASSERT_EQ((*retry)->submit_frame(pattern_frame(32, 16, 1, 1'000'000), 32, 16, 1'000'000, SUBMIT_NORMAL),
              SubmitOutcome::Taken);
    EXPECT_TRUE(second.deliveries.wait_for(1));

    // The open returns at last: what it opened goes, on the worker's thread, and so does its count.
    first->reset();
    latch->release();
    ASSERT_TRUE(test::wait_until([&] { return rig.sink_log->destroyed && stuck_encoder_workers() == 0; }, 10000ms));
    EXPECT_FALSE(pipeline_stats_snapshot(*rig.stats).encoder_info.has_value()) << "a late open is no encoder";
}

// A driver that hangs every encoder: no more than MAX_STUCK_WORKERS are left behind, and one
// that returns makes room for a new worker.
TEST(EncoderWorker, AtMostMaxStuckWorkersAreLeftBehindAtOnce) {
    std::array<Rig, MAX_STUCK_WORKERS> stuck;
    GateOpener at_end;
    for (Rig& rig : stuck) {
        rig.start(each_picture_out(), SOFTWARE, {}, {}, EncoderCallWatch{200ms, {}});
        at_end.logs.push_back(rig.sink_log);
        rig.sink_log->close_gate();
        ASSERT_EQ(rig.submit(1'000'000), SubmitOutcome::Taken);
    }
    for (Rig& rig : stuck)
        ASSERT_TRUE(test::wait_until([&] { return rig.handle->open_step() == OpenStep::Failed; }, 10000ms));
    EXPECT_EQ(stuck_encoder_workers(), MAX_STUCK_WORKERS);

    Rig third;
    auto sink_log = std::make_shared<SinkLog>();
    auto refused =
        start_encoder_worker(std::make_unique<ScriptedSink>(SOFTWARE, sink_log, each_picture_out()), third.request(),
                             third.deliveries.slot(), third.stats, third.clock.fn(), third.threads.launcher());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "encoder thread: " + std::to_string(MAX_STUCK_WORKERS) +
                                        " encoder workers are stuck in a call; no new one until one returns");
    EXPECT_EQ(third.threads.started(), 0u);
    EXPECT_TRUE(sink_log->destroyed) << "the sink that found no worker is let go";

    stuck[0].sink_log->open_gate();
    ASSERT_TRUE(test::wait_until([] { return stuck_encoder_workers() == MAX_STUCK_WORKERS - 1; }, 10000ms));
    third.start(each_picture_out());
    ASSERT_EQ(third.submit(1'000'000), SubmitOutcome::Taken);
    EXPECT_TRUE(third.deliveries.wait_for(1));
}

TEST(EncoderWorker, ARefusedBitrateIsRecordedAndTheHandleKeepsTheNewValue) {
    Rig rig;
    rig.start(test::echo_push(), LIVE);
    rig.sink->fail_bitrate = MediaError{MediaErrorCode::Mismatch};
    rig.handle->set_bitrate(2000);
    EXPECT_EQ(rig.worker().current_kbps(), 2000u);
    ASSERT_EQ(rig.submit(1), SubmitOutcome::Taken);
    ASSERT_TRUE(rig.idle());
    PipelineStatsSnapshot snap = pipeline_stats_snapshot(*rig.stats);
    EXPECT_EQ(snap.errors, 1u);
    EXPECT_EQ(snap.last_error, "bitrate 2000: immagine diversa dalla configurazione del codificatore");
    EXPECT_EQ(rig.deliveries.size(), 1u) << "the stream goes on";
}

TEST(EncoderWorker, WithoutACallbackFramesAreDroppedButTimed) {
    test::JoiningLauncher threads;
    auto stats = std::make_shared<PipelineStats>();
    auto empty_slot = std::make_shared<EncodedFrameSlot>();
    auto log = std::make_shared<SinkLog>();
    SpawnResult r = start_encoder_worker(
        std::make_unique<ScriptedSink>(SOFTWARE, log, test::echo_push()), Rig{}.request(), empty_slot, stats,
        [] { return std::uint64_t{5}; }, threads.launcher());
    ASSERT_TRUE(r.has_value());
    auto* h = static_cast<EncoderWorkerHandle*>(r->get());
    ASSERT_EQ(h->submit_frame(pattern_frame(32, 16, 0, 0), 32, 16, 1, SUBMIT_NORMAL), SubmitOutcome::Taken);
    ASSERT_TRUE(test::wait_until([&] { return h->pending() == 0; }));
    EXPECT_EQ(pipeline_stats_snapshot(*stats).sample_count, 1u);
    r->reset();
}

TEST(EncoderWorker, DroppingTheHandleLetsTheWorkerFinishItsQueueAndEnd) {
    Rig rig;
    rig.sink_log->close_gate();
    rig.start(test::echo_push());
    ASSERT_EQ(rig.submit(1000), SubmitOutcome::Taken);
    ASSERT_TRUE(rig.sink_log->wait_inside(1));
    ASSERT_EQ(rig.submit(2000), SubmitOutcome::Taken);
    rig.handle.reset();  // does not wait for the worker
    EXPECT_FALSE(rig.sink_log->destroyed.load());
    rig.sink_log->open_gate();
    ASSERT_TRUE(test::wait_until([&] { return rig.sink_log->destroyed.load(); })) << "the worker ended";
    EXPECT_EQ(rig.deliveries.size(), 2u) << "what was queued is still encoded";
}

TEST(EncoderWorker, OnceTheWorkerIsGoneFramesAreRefused) {
    Rig rig;
    rig.start([](std::size_t, std::int64_t, std::chrono::nanoseconds&) -> MediaResult<EncodedFrames> {
        throw std::runtime_error("out of pictures");
    });
    ASSERT_EQ(rig.submit(1000), SubmitOutcome::Taken);
    ASSERT_TRUE(test::wait_until([&] { return rig.sink_log->destroyed.load(); }));
    EXPECT_EQ(rig.submit(2000, SUBMIT_KEYFRAME_SERVER), SubmitOutcome::NotTaken);
    EXPECT_EQ(rig.worker().handle_value(), 101u) << "a refused frame takes no number";
    rig.handle->set_bitrate(1000);  // sends into nothing
    EXPECT_EQ(rig.stats->skipped_frames.load(), 0u);
    PipelineStatsSnapshot snap = pipeline_stats_snapshot(*rig.stats);
    EXPECT_EQ(snap.last_error, "encode: out of pictures");
}

TEST(EncoderWorker, NoThreadMeansNoHandleAndTheSinkIsDropped) {
    auto log = std::make_shared<SinkLog>();
    const WorkerLauncher refuses = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    SpawnResult r = start_encoder_worker(
        std::make_unique<ScriptedSink>(SOFTWARE, log, test::echo_push()), Rig{}.request(),
        std::make_shared<EncodedFrameSlot>(), std::make_shared<PipelineStats>(), [] { return std::uint64_t{0}; },
        refuses);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text,
              "encoder thread: " + std::make_error_code(std::errc::resource_unavailable_try_again).message());
    EXPECT_TRUE(log->destroyed.load()) << "nothing is left running";
}

}  // namespace
}  // namespace sv::capture
