// The synthetic video backend: what it offers the server, and real encoders opened through it
// on worker threads (Kvazaar on this machine), fed with the test pattern.
#include "sv-capture/backend.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "pipeline_test_support.hpp"
#include "sv-capture/synthetic.hpp"

namespace sv::capture {
namespace {

using namespace test;

// Builds a probe from the shared HOST_LIST, so the tests vary just two things: the formats offered
// and the encoder used for 4:2:0.
EncoderProbe host_probe(std::vector<ChromaFormat> formats, B backend_420) {
    return test::probe_of(HOST_LIST, backend_420, std::move(formats));
}

// The first frame the handle takes gets first_frame_number, and each later one the next number up:
// spawn_request(7, 40) yields frames 40, 41, 42 under generation 7. Tests that need another size
// or chroma change the returned request before spawning.
EncoderSpawnRequest spawn_request(std::uint64_t generation, std::uint32_t first_frame_number) {
    EncoderSpawnRequest r;
    r.generation = generation;
    r.width = 64;
    r.height = 48;
    r.kbps = 2000;
    r.fps = 30;
    r.first_frame_number = first_frame_number;
    return r;
}

// The capture limit follows the encoder given for 4:2:0, not the format list: the second and third
// cases offer the same two formats, yet the limit is there with Kvazaar and absent with Nvenc.
// Choices must come out in the order of the probe's formats.
TEST(SyntheticVideoBackend, OffersTheProbesFormatsAndTheSoftwareLimit) {
    struct Case {
        std::vector<ChromaFormat> formats;
        B backend_420;
        std::vector<sv::proto::Choice> choices;
        std::optional<CaptureLimit> limit;
    };
    const Case cases[] = {
        {{ChromaFormat::Yuv420}, B::Kvazaar, {sv::proto::Choice::yuv420()}, CaptureLimit{1920, 1080, 30}},
        {{ChromaFormat::Yuv444, ChromaFormat::Yuv420},
         B::Nvenc,
         {sv::proto::Choice::yuv444(), sv::proto::Choice::yuv420()},
         std::nullopt},
        {{ChromaFormat::Yuv444, ChromaFormat::Yuv420},
         B::Kvazaar,
         {sv::proto::Choice::yuv444(), sv::proto::Choice::yuv420()},
         CaptureLimit{1920, 1080, 30}},
    };
    for (const Case& c : cases) {
        SyntheticVideoBackend backend(host_probe(c.formats, c.backend_420), std::make_shared<EncodedFrameSlot>(),
                                      std::make_shared<PipelineStats>(), steady_host_clock());
        const auto choices = backend.supported_choices();
        // The sizes must agree before the loop, which indexes the expected list by the length of
        // the actual one.
        ASSERT_EQ(choices.size(), c.choices.size());
        for (std::size_t i = 0; i < choices.size(); ++i) {
            EXPECT_EQ(choices[i].kind, c.choices[i].kind);
            EXPECT_EQ(choices[i].to_byte(), c.choices[i].to_byte());
        }
        EXPECT_EQ(backend.capture_limit(), c.limit);
        // One encoder per picture is expected whatever the size, for 3840 x 2160 as for 640 x 360.
        EXPECT_EQ(backend.split_count_for(3840, 2160), 1u);
        EXPECT_EQ(backend.split_count_for(640, 360), 1u);
    }
}

// A backend over this machine's encoders with worker threads the test joins.
struct RealRig {
    // The order of the members matters. The backend is initialised from the three above it, so it
    // has to be declared last; it is also destroyed first, while the threads, stats and deliveries
    // still exist.
    test::Deliveries deliveries;
    std::shared_ptr<PipelineStats> stats = std::make_shared<PipelineStats>();
    test::JoiningLauncher threads;
    // The empty fifth argument is where other tests pass a fake encoder selector. Leaving it empty
    // is what makes these tests open real encoders.
    SyntheticVideoBackend backend{host_probe({ChromaFormat::Yuv420}, B::Kvazaar),
                                  deliveries.slot(),
                                  stats,
                                  steady_host_clock(),
                                  {},
                                  threads.launcher()};
};

// Polls until the worker has no frame pending, for at most ten seconds. The cast holds because the
// handles passed here come from SyntheticVideoBackend, whose handles are EncoderWorkerHandle.
// Waiting after each frame keeps a slow encoder from influencing whether the next one is taken.
bool wait_idle(EncoderHandle& h) {
    return test::wait_until([&] { return static_cast<EncoderWorkerHandle&>(h).pending() == 0; }, 10000ms);
}

TEST(SyntheticVideoBackendOnThisMachine, KvazaarEncodesTheStreamOnAWorker) {
    RealRig rig;
    SpawnResult spawned = rig.backend.spawn_encoder(spawn_request(7, 40));
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text;
    EncoderHandle& h = **spawned;
    // A spawn that succeeds says nothing about the encoder itself, which opens later on the
    // worker. The stats read next hold its information only once the open is done.
    ASSERT_EQ(wait_opened(h), OpenStep::Open);
    PipelineStatsSnapshot info_only = pipeline_stats_snapshot(*rig.stats);
    ASSERT_TRUE(info_only.encoder_info.has_value());
    EXPECT_EQ(info_only.encoder_info->bytes(), (Info{0, 0, 0, 5}));

    // The server forces the first keyframe; the client asks for one at the fourth frame.
    const std::uint8_t modes[] = {SUBMIT_KEYFRAME_SERVER, SUBMIT_NORMAL, SUBMIT_NORMAL,
                                  SUBMIT_KEYFRAME_CLIENT, SUBMIT_NORMAL, SUBMIT_NORMAL};
    std::vector<std::uint64_t> captures;
    for (std::uint64_t i = 0; i < std::size(modes); ++i) {
        // One clock reading serves as the picture's time, the submitted time and the value kept
        // for comparison, so the delivered timestamp can be checked exactly.
        const std::uint64_t capture = steady_host_clock()();
        captures.push_back(capture);
        ASSERT_EQ(h.submit_frame(pattern_frame(64, 48, i, capture), 64, 48, capture, modes[i]), SubmitOutcome::Taken);
        ASSERT_TRUE(wait_idle(h)) << "frame " << i;
    }
    // The handle's value is the number the next taken frame will get: it began at 40 and six
    // frames were taken.
    EXPECT_EQ(h.handle_value(), 46u);

    ASSERT_TRUE(rig.deliveries.wait_for(std::size(modes)));
    const auto items = rig.deliveries.items();
    ASSERT_EQ(items.size(), std::size(modes));
    for (std::size_t i = 0; i < items.size(); ++i) {
        const sv::proto::DeliveredFrame& f = items[i].frame;
        EXPECT_EQ(items[i].generation, 7u) << i;
        EXPECT_EQ(f.generation, 7u) << i;
        EXPECT_EQ(f.frame_number, 40 + i);
        // Capture times are in nanoseconds and delivered ones in microseconds, cut off by the
        // integer division: 1234567 becomes 1234.
        EXPECT_EQ(f.timestamp_us, captures[i] / 1000) << i;
        const bool key = modes[i] != SUBMIT_NORMAL;
        EXPECT_EQ(f.keyframe, key) << i;
        // The list of unit types is empty when the payload can't be split by its length prefixes,
        // so it has to be checked before types[0] is read.
        const auto types = test::nal_types_of_payload(f.payload);
        ASSERT_FALSE(types.empty()) << "frame " << i << " payload is not length-prefixed units";
        EXPECT_EQ(sv::media::is_random_access_type(types[0]), key) << i;
        if (key) {
            // Parameter sets travel beside the payload, and only with keyframes. The count is
            // asserted first because the next lines index all three, in the order VPS, SPS, PPS.
            ASSERT_EQ(f.parameter_sets.size(), 3u) << i;
            EXPECT_EQ(sv::media::nal_unit_type(f.parameter_sets[0]), sv::media::NAL_VPS);
            EXPECT_EQ(sv::media::nal_unit_type(f.parameter_sets[1]), sv::media::NAL_SPS);
            EXPECT_EQ(sv::media::nal_unit_type(f.parameter_sets[2]), sv::media::NAL_PPS);
        } else {
            EXPECT_TRUE(f.parameter_sets.empty()) << i;
        }
    }

    PipelineStatsSnapshot snap = pipeline_stats_snapshot(*rig.stats);
    EXPECT_EQ(snap.sample_count, std::size(modes));
    EXPECT_GT(snap.capture_to_output.median_ms, 0.0);
    EXPECT_GT(snap.mean_encoded_bytes, 0u);
    EXPECT_EQ(snap.errors, 0u);
    EXPECT_EQ(snap.late_outputs, 0u) << "Kvazaar answers each picture at once";

    // A bitrate change reaches the encoder (Kvazaar reopens, so the next picture is a keyframe).
    h.set_bitrate(1000);
    const std::uint64_t capture = steady_host_clock()();
    // Submitted as a normal frame, so the keyframe expected below can only come from the bitrate
    // change and not from a request.
    ASSERT_EQ(h.submit_frame(pattern_frame(64, 48, 9, capture), 64, 48, capture, SUBMIT_NORMAL), SubmitOutcome::Taken);
    ASSERT_TRUE(wait_idle(h));
    ASSERT_TRUE(rig.deliveries.wait_for(std::size(modes) + 1));
    EXPECT_TRUE(rig.deliveries.items().back().frame.keyframe);
    // The reopening inside the encoder doesn't disturb the numbering: this seventh frame gets 46,
    // the value the handle showed before it.
    EXPECT_EQ(rig.deliveries.items().back().frame.frame_number, 46u);
    spawned->reset();
}

TEST(SyntheticVideoBackendOnThisMachine, FrameNumbersRunOnAcrossReopenings) {
    RealRig rig;
    SpawnResult first = rig.backend.spawn_encoder(spawn_request(1, 0));
    ASSERT_TRUE(first.has_value()) << first.error().text;
    for (std::uint64_t i = 0; i < 3; ++i) {
        ASSERT_EQ((*first)->submit_frame(pattern_frame(64, 48, i, i), 64, 48, (i + 1) * 1000, i == 0 ? 1 : 0),
                  SubmitOutcome::Taken);
        ASSERT_TRUE(wait_idle(**first));
    }
    // The next number has to be read before the first handle is dropped. Three frames from 0 leave
    // it at 3, and that becomes the second encoder's starting number.
    EncoderSpawnRequest next = spawn_request(2, (*first)->handle_value());
    next.width = 96;
    next.height = 64;
    first->reset();
    SpawnResult second = rig.backend.spawn_encoder(next);
    ASSERT_TRUE(second.has_value()) << second.error().text;
    // A refused frame uses up no number, which is why the frame taken after it is still expected
    // to be number 3.
    EXPECT_EQ((*second)->submit_frame(pattern_frame(64, 48, 0, 0), 64, 48, 5000, 1), SubmitOutcome::NotTaken)
        << "a frame of the old size";
    // Mode 0 asks for no keyframe, so the one checked at the end is due to the encoder being new.
    ASSERT_EQ((*second)->submit_frame(pattern_frame(96, 64, 0, 0), 96, 64, 5000, 0), SubmitOutcome::Taken);
    ASSERT_TRUE(wait_idle(**second));

    ASSERT_TRUE(rig.deliveries.wait_for(4));
    const auto items = rig.deliveries.items();
    ASSERT_EQ(items.size(), 4u);
    // Pairs of generation and frame number: the generation changes with the new encoder while the
    // numbers run on from 2 to 3.
    const std::pair<std::uint64_t, std::uint32_t> expected[] = {{1, 0}, {1, 1}, {1, 2}, {2, 3}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(items[i].generation, expected[i].first) << i;
        EXPECT_EQ(items[i].frame.frame_number, expected[i].second) << i;
    }
    EXPECT_TRUE(items[3].frame.keyframe) << "every encoder starts with a keyframe";
    second->reset();
}

TEST(SyntheticVideoBackendOnThisMachine, APictureThatCannotBeConvertedIsRecordedAndTheStreamGoesOn) {
    RealRig rig;
    SpawnResult spawned = rig.backend.spawn_encoder(spawn_request(3, 0));
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text;
    // A buffer one row short of its 64 x 48 size.
    const CaptureFrame short_frame(CpuFrame{std::make_shared<PixelBuffer>(64 * 47 * 4), 0, 64, 48, 0});
    // The frame claims 64 x 48, which matches the encoder, so it is taken. The missing row (12032
    // bytes instead of 12288) comes to light later, on the worker.
    ASSERT_EQ((*spawned)->submit_frame(short_frame, 64, 48, 1000, 1), SubmitOutcome::Taken);
    // A picture that fails must still leave the pending count, or this wait would run out.
    ASSERT_TRUE(wait_idle(**spawned));
    ASSERT_EQ((*spawned)->submit_frame(pattern_frame(64, 48, 1, 0), 64, 48, 2000, 0), SubmitOutcome::Taken);
    ASSERT_TRUE(wait_idle(**spawned));

    ASSERT_TRUE(rig.deliveries.wait_for(1));
    const auto items = rig.deliveries.items();
    ASSERT_EQ(items.size(), 1u);
    // Numbers are given when a frame is taken, not when it is encoded: the failed picture used up
    // 0, so the first delivery is number 1.
    EXPECT_EQ(items[0].frame.frame_number, 1u);
    EXPECT_TRUE(items[0].frame.keyframe) << "the first picture Kvazaar sees";
    PipelineStatsSnapshot snap = pipeline_stats_snapshot(*rig.stats);
    EXPECT_EQ(snap.errors, 1u);
    EXPECT_EQ(snap.last_error, "encode: immagine diversa dalla configurazione del codificatore");
    // The failed picture counts as an error and not as a sample.
    EXPECT_EQ(snap.sample_count, 1u);
    spawned->reset();
}

TEST(SyntheticVideoBackendOnThisMachine, TheSyntheticSourceFeedsTheEncoderThroughTheFrameSlot) {
    RealRig rig;
    SpawnResult spawned = rig.backend.spawn_encoder(spawn_request(11, 500));
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text;
    std::mutex server_lock;  // the server's lock, under which the handle is used
    // Ownership moves to a shared pointer so that the slot's callback can hold a weak one and
    // doesn't keep the encoder alive by itself.
    std::shared_ptr<EncoderHandle> handle = std::move(*spawned);
    std::atomic<bool> first{true};
    auto frames = std::make_shared<FrameSlot>();
    // The callback captures the lock and the flag by reference, so both must outlive the source
    // that calls it; the source is stopped and released before the test ends.
    frames->set([&server_lock, weak = std::weak_ptr<EncoderHandle>(handle), &first](CaptureFrame frame) {
        std::lock_guard lock(server_lock);
        if (auto h = weak.lock()) {
            // The exchange returns true once, so a keyframe is requested for the first frame
            // alone.
            const std::uint8_t mode = first.exchange(false) ? SUBMIT_KEYFRAME_SERVER : SUBMIT_NORMAL;
            // The outcome is ignored on purpose of the check below: a frame that isn't taken is
            // dropped and leaves no gap in the numbers.
            h->submit_frame(frame, frame.width(), frame.height(), frame.timestamp_ns(), mode);
        }
    });
    auto source = synthetic_source_new(frames, steady_host_clock());
    ASSERT_TRUE(source->start(CaptureRequest{1, 64, 48, 60, false, false}));
    ASSERT_TRUE(rig.deliveries.wait_for(5));
    // The source stops before the handle goes, so the frames end first and the encoder after them.
    source->stop();
    source.reset();
    {
        // Dropping the handle under the same lock keeps it from going away while a callback is
        // submitting to it.
        std::lock_guard lock(server_lock);
        handle.reset();
    }
    const auto items = rig.deliveries.items();
    // More than five frames may arrive between the wait and the stop, so the count is a lower
    // bound and the loop checks whatever came.
    ASSERT_GE(items.size(), 5u);
    EXPECT_TRUE(items[0].frame.keyframe);
    EXPECT_EQ(items[0].frame.parameter_sets.size(), 3u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].generation, 11u);
        EXPECT_EQ(items[i].frame.frame_number, 500 + i) << "numbers only for frames taken, in order";
        if (i > 0) {
            EXPECT_GT(items[i].frame.timestamp_us, items[i - 1].frame.timestamp_us);
        }
    }
}

TEST(SyntheticVideoBackend, ASinkThatCannotBeBuiltFailsOnItsWorkerAndLeavesNothingRunning) {
    test::JoiningLauncher threads;
    auto stats = std::make_shared<PipelineStats>();
    // Hardware as the 4:2:0 encoder keeps Kvazaar out; nothing else opens here.
    SyntheticVideoBackend backend(host_probe({ChromaFormat::Yuv420}, B::Nvenc), std::make_shared<EncodedFrameSlot>(),
                                  stats, steady_host_clock(), {}, threads.launcher());
    SpawnResult spawned = backend.spawn_encoder(spawn_request(1, 0));
    ASSERT_TRUE(spawned.has_value()) << "the open is tried on the worker: " << spawned.error().text;
    // The thread did start; the failure happens on it and shows up in the open step, not in the
    // spawn's result.
    EXPECT_EQ(threads.started(), 1u);
    ASSERT_EQ(wait_opened(**spawned), OpenStep::Failed);
    EXPECT_EQ((*spawned)->open_error(), "nessun codificatore HEVC utilizzabile");
    EXPECT_EQ((*spawned)->submit_frame(pattern_frame(64, 48, 0, 0), 64, 48, 1000, SUBMIT_KEYFRAME_SERVER),
              SubmitOutcome::NotTaken)
        << "the worker is gone";
    EXPECT_FALSE(pipeline_stats_snapshot(*stats).encoder_info.has_value());
}

// The open runs on the worker while the caller goes on: the spawn returns before the encoder
// has opened, frames offered meanwhile wait for it, and its information reaches the stats
// once it is open.
TEST(SyntheticVideoBackend, SpawnReturnsBeforeTheEncoderOpens) {
    auto log = std::make_shared<test::EncoderLog>();
    std::mutex gate;
    // The gate is held from before the spawn, so the selector blocks on the worker until the test
    // unlocks it.
    std::unique_lock held(gate);
    std::atomic<int> selections{0};
    const EncoderInfo amf{false, true, InputLayout::Nv12, B::Amf};
    const EncoderSelector slow = [&](const EncoderRequest&) -> MediaResult<VideoEncoderPtr> {
        // Counted before waiting at the gate, so the test can tell that the worker is inside the
        // open and not merely about to start.
        ++selections;
        std::lock_guard wait(gate);  // the open takes as long as the test holds the gate
        return VideoEncoderPtr(std::make_unique<test::FakeEncoder>(amf, log));
    };
    test::Deliveries deliveries;
    auto stats = std::make_shared<PipelineStats>();
    test::JoiningLauncher threads;
    SyntheticVideoBackend backend(host_probe({ChromaFormat::Yuv420}, B::Amf), deliveries.slot(), stats,
                                  steady_host_clock(), slow, threads.launcher());
    SpawnResult spawned = backend.spawn_encoder(spawn_request(4, 10));
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text;
    ASSERT_TRUE(test::wait_until([&] { return selections.load() == 1; }));
    EXPECT_EQ((*spawned)->open_step(), OpenStep::Opening);
    EXPECT_FALSE(static_cast<EncoderWorkerHandle&>(**spawned).live()) << "not known before it opened";
    EXPECT_FALSE(pipeline_stats_snapshot(*stats).encoder_info.has_value());
    // Taken while the encoder is still opening. The number is assigned at once: this frame gets 10
    // and the handle moves on to 11.
    ASSERT_EQ((*spawned)->submit_frame(pattern_frame(64, 48, 0, 0), 64, 48, 1000, SUBMIT_KEYFRAME_SERVER),
              SubmitOutcome::Taken);
    EXPECT_EQ((*spawned)->handle_value(), 11u);

    held.unlock();
    ASSERT_EQ(wait_opened(**spawned), OpenStep::Open);
    EXPECT_TRUE(static_cast<EncoderWorkerHandle&>(**spawned).live());
    EXPECT_EQ(pipeline_stats_snapshot(*stats).encoder_info, amf);
    ASSERT_TRUE(deliveries.wait_for(1));
    EXPECT_EQ(deliveries.items()[0].frame.frame_number, 10u);
    EXPECT_EQ(deliveries.items()[0].generation, 4u);
    spawned->reset();
}

TEST(SyntheticVideoBackend, NoThreadMeansAFailureAndNoEncoderOpened) {
    auto log = std::make_shared<test::EncoderLog>();
    const EncoderInfo qsv{false, true, InputLayout::Nv12, B::Qsv};
    const EncoderSelector fake = [&](const EncoderRequest&) -> MediaResult<VideoEncoderPtr> {
        return VideoEncoderPtr(std::make_unique<test::FakeEncoder>(qsv, log));
    };
    // Throws the error std::thread gives when the system can't create another thread. The backend
    // has to turn it into a failed result and not let it reach the caller.
    const WorkerLauncher refuses = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    auto stats = std::make_shared<PipelineStats>();
    SyntheticVideoBackend backend(host_probe({ChromaFormat::Yuv420}, B::Qsv), std::make_shared<EncodedFrameSlot>(),
                                  stats, steady_host_clock(), fake, refuses);
    SpawnResult spawned = backend.spawn_encoder(spawn_request(1, 0));
    EXPECT_FALSE(spawned.has_value());
    // The expected message is built from the error code because its wording depends on the
    // standard library.
    EXPECT_EQ(spawned.error().text,
              "encoder thread: " + std::make_error_code(std::errc::resource_unavailable_try_again).message());
    EXPECT_EQ(log->opened.load(), 0) << "the encoder opens on the worker, which never started";
    EXPECT_EQ(log->alive.load(), 0) << "nothing is left running";
    EXPECT_FALSE(pipeline_stats_snapshot(*stats).encoder_info.has_value());
}

TEST(SyntheticVideoBackend, ADroppedHandlesWorkerEndsByItselfAndClosesItsEncoder) {
    // The program's own detached thread: the test waits for the encoder to close.
    auto log = std::make_shared<test::EncoderLog>();
    // The fake reports 4:4:4 according to the request it receives, so the information checked
    // below also shows that the chroma of the spawn request got through.
    const EncoderSelector fake = [&](const EncoderRequest& r) -> MediaResult<VideoEncoderPtr> {
        return VideoEncoderPtr(
            std::make_unique<test::FakeEncoder>(EncoderInfo{r.want_444, true, InputLayout::Planar444, B::Amf}, log));
    };
    test::Deliveries deliveries;
    auto stats = std::make_shared<PipelineStats>();
    SyntheticVideoBackend backend(host_probe({ChromaFormat::Yuv444, ChromaFormat::Yuv420}, B::Amf), deliveries.slot(),
                                  stats, steady_host_clock(), fake);
    EncoderSpawnRequest request = spawn_request(5, 0);
    request.chroma = 1;
    SpawnResult spawned = backend.spawn_encoder(request);
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text;
    ASSERT_EQ(wait_opened(**spawned), OpenStep::Open);
    EXPECT_EQ(pipeline_stats_snapshot(*stats).encoder_info->bytes(), (Info{1, 1, 1, 2}));
    ASSERT_EQ((*spawned)->submit_frame(pattern_frame(64, 48, 0, 0), 64, 48, 1000, 1), SubmitOutcome::Taken);
    ASSERT_TRUE(deliveries.wait_for(1));
    // Dropping the handle is the sole signal to the worker here. Nothing joins the thread, so the
    // next line polls until no encoder is alive.
    spawned->reset();
    EXPECT_TRUE(test::wait_until([&] { return log->alive.load() == 0; })) << "the worker closed its encoder";
    // The log is shared with the encoder on the worker, so its calls are read under its mutex.
    std::lock_guard lock(log->mutex);
    ASSERT_EQ(log->calls.size(), 1u);
    EXPECT_FALSE(log->calls[0].nv12) << "planar 4:4:4 for a 4:4:4 encoder";
}

}  // namespace
}  // namespace sv::capture
