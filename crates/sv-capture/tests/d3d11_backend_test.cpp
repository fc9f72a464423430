// The Direct3D 11 video backend over the simulated GPU and fake encoders: what it offers the
// server for a plan, how a spawn fails (leaving nothing running), captured textures going
// through both GPU sink paths on a worker to the encoded-frame slot, and a device that Windows
// removes: the GPU setup that notices it, ends the stream and makes a new device, and the
// stream that comes back on it with a keyframe.
#include "sv-capture/d3d11_backend.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include "gpu_test_frames.hpp"
#include "pipeline_test_support.hpp"
#include "sim_gpu_device.hpp"
#include "sv-capture/yuv.hpp"
#include "sv-platform/d3d11_device.hpp"
#include "sv-platform/d3d11_device_sim.hpp"
#include "sv-platform/gpu_sim.hpp"
#include "sv-media-testing/fake_glue.hpp"
#include "sv-media/ffmpeg_encoder.hpp"
#include "within_one.hpp"

namespace sv::capture {
namespace {

using namespace test;
using Kind = EncoderInputKind;
using test_support::encoder_plan_of;
namespace gpu_sim = sv::platform::gpu_sim;
namespace device_sim = sv::platform::d3d11_device_sim;

// All the tests ask for the same small 32x18 picture at 60 fps; only the generation and the chroma
// differ. Chroma 0 asks for 4:2:0 and 1 for 4:4:4. Numbering starts at 20 rather than 0, so a test
// can tell that a delivered frame carries the requested numbering: the third one must be 22.
EncoderSpawnRequest texture_spawn_request(std::uint64_t generation, std::uint8_t chroma) {
    EncoderSpawnRequest r;
    r.generation = generation;
    r.width = 32;
    r.height = 18;
    r.kbps = 4000;
    r.fps = 60;
    r.first_frame_number = 20;
    r.chroma = chroma;
    return r;
}

// What the server is offered follows from the plan alone, so no device is needed. The expected
// lists put 4:4:4 before 4:2:0 and leave it out when the plan has no choice for it, while 4:2:0 is
// listed even without one. The limit depends on the 4:2:0 choice: Kvazaar there gives 1920x1080 at
// 30, but Kvazaar as the 4:4:4 choice gives none.
TEST(D3d11VideoBackend, OffersThePlansFormatsAndTheSoftwareLimit) {
    const EncoderCandidate kvazaar{Kind::Memory, B::Kvazaar};
    const EncoderCandidate nvenc{Kind::D3d11, B::Nvenc};
    const auto yuv420 = sv::proto::Choice::yuv420();
    const auto yuv444 = sv::proto::Choice::yuv444();
    struct Case {
        const char* name;
        EncoderCandidate yuv420_choice;
        EncoderCandidate yuv444_choice;
        std::vector<sv::proto::Choice> choices;
        std::optional<CaptureLimit> limit;
    } cases[] = {
        {"hardware 4:2:0 only", nvenc, {}, {yuv420}, std::nullopt},
        {"hardware both", {Kind::Memory, B::Amf}, nvenc, {yuv444, yuv420}, std::nullopt},
        {"Kvazaar 4:2:0 only", kvazaar, {}, {yuv420}, CaptureLimit{1920, 1080, 30}},
        {"Kvazaar 4:2:0 with a hardware 4:4:4",
         kvazaar,
         {Kind::Memory, B::Qsv},
         {yuv444, yuv420},
         CaptureLimit{1920, 1080, 30}},
        {"Kvazaar as 4:4:4 is no limit", nvenc, kvazaar, {yuv444, yuv420}, std::nullopt},
        {"no 4:2:0 choice is no limit", {}, {}, {yuv420}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The plan has a null device and no opener is passed, so this case must get its answers
        // without opening an encoder.
        D3d11VideoBackend backend(encoder_plan_of(nullptr, HOST_LIST, c.yuv420_choice, c.yuv444_choice),
                                  std::make_shared<EncodedFrameSlot>(), std::make_shared<PipelineStats>(),
                                  steady_host_clock());
        const auto choices = backend.supported_choices();
        // The sizes must agree before the loop indexes both lists, so a mismatch ends the test
        // here instead of reading past the end of the shorter one.
        ASSERT_EQ(choices.size(), c.choices.size());
        for (std::size_t i = 0; i < choices.size(); ++i) {
            EXPECT_EQ(choices[i].kind, c.choices[i].kind) << i;
            EXPECT_EQ(choices[i].to_byte(), c.choices[i].to_byte()) << i;
        }
        EXPECT_EQ(backend.capture_limit(), c.limit);
        // One encoder takes the whole picture whatever its size, so both a 4K picture and the tiny
        // 2x2 one give a count of 1.
        EXPECT_EQ(backend.split_count_for(3840, 2160), 1u);
        EXPECT_EQ(backend.split_count_for(2, 2), 1u);
    }
}

// Opens the (backend, kind) pairs it is told to, as fake encoders: memory ones record what
// they encode, texture ones are SimTextureEncoders.
struct D3d11Openers {
    // The cases that use GPU textures put this same device in their plan, so the textures and the
    // encoder's own texture belong to one simulated GPU.
    std::shared_ptr<const GpuDevice> device = test_support::sim_gpu_device();
    std::shared_ptr<EncoderLog> log = std::make_shared<EncoderLog>();
    // The opener stores this from the worker thread and the test reads it from its own, hence the
    // atomic. It does not own the encoder, so it may be followed only while the worker still holds
    // that encoder.
    std::atomic<test_support::SimTextureEncoder*> texture_encoder{nullptr};

    // The returned opener keeps its own copy of the set but only a pointer to this object, so the
    // openers must outlive the backend and its workers. The tests declare them before both for
    // that reason.
    EncoderOpener opening(std::set<std::pair<B, Kind>> opens) {
        return [this, opens](const EncoderRequest& r) -> MediaResult<VideoEncoderPtr> {
            const Kind kind = r.texture_input ? Kind::D3d11 : Kind::Memory;
            // Only the first backend of the request is looked at, together with the kind its
            // texture_input flag implies. A pair outside the set is answered with Unsupported,
            // which is how a case makes a candidate fail; an empty backend list would throw from
            // at(0).
            if (!opens.count({r.backends.at(0), kind})) return sv::unexpected(MediaError{MediaErrorCode::Unsupported});
            if (r.texture_input) {
                auto e = std::make_unique<test_support::SimTextureEncoder>(device->device, r.want_444, true, r.width,
                                                                           r.height, r.backends.at(0));
                // The raw pointer is taken before ownership moves into the result, since e is
                // empty afterwards.
                texture_encoder = e.get();
                return VideoEncoderPtr(std::move(e));
            }
            // A memory encoder gets its 4:4:4 input as three separate planes and its 4:2:0 input
            // as NV12. The layout also goes into the encoder's information, where the slot test
            // checks it as the third byte.
            const InputLayout layout = r.want_444 ? InputLayout::Planar444 : InputLayout::Nv12;
            return VideoEncoderPtr(
                std::make_unique<FakeEncoder>(EncoderInfo{r.want_444, false, layout, r.backends.at(0)}, log));
        };
    }
};

// Two kinds of failure are told apart. If no thread can be had, the spawn itself returns an error;
// otherwise it succeeds at once and the handle turns to Failed later, once the worker has run out
// of candidates or could not build its converter. Both must end with no encoder alive and no
// encoder information in the stats.
TEST(D3d11VideoBackend, ASpawnThatFailsSaysWhyAndLeavesNothingRunning) {
    // The system's wording for this error differs between platforms, so the expected text is built
    // from the same error code that the refusing launcher throws.
    const std::string no_thread =
        "encoder thread: " + std::make_error_code(std::errc::resource_unavailable_try_again).message();
    struct Case {
        const char* name;
        std::vector<B> backends;
        EncoderCandidate yuv420_choice;
        std::uint8_t chroma;
        std::set<std::pair<B, Kind>> opens;
        bool converter_fails;
        bool thread_refused;
        std::string error;
        int opened;        // memory encoders opened (and closed again)
        bool info_stored;  // an encoder's information reached the stats
    } cases[] = {
        {"4:4:4 opens nowhere",
         HOST_LIST,
         {Kind::D3d11, B::Nvenc},
         1,
         {},
         false,
         false,
         "hevc_mf (memory): non supportato",
         0,
         false},
        {"4:2:0 opens nowhere",
         HOST_LIST,
         {Kind::D3d11, B::Amf},
         0,
         {},
         false,
         false,
         "hevc_mf (memory): non supportato",
         0,
         false},
        {"no candidate at all", {}, {}, 0, {}, false, false, "no plan", 0, false},
        {"no converter",
         HOST_LIST,
         {Kind::Memory, B::Qsv},
         0,
         {{B::Qsv, Kind::Memory}},
         true,
         false,
         "sampler",
         1,
         false},
        {"no thread", HOST_LIST, {Kind::Memory, B::Qsv}, 0, {{B::Qsv, Kind::Memory}}, false, true, no_thread, 0, false},
    };
    // Openers, launcher and stats are made anew for each case, so the counts of opened encoders
    // and started threads belong to that case alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        D3d11Openers openers;
        JoiningLauncher threads;
        // This throws what std::thread throws when the system has no thread to give, so the
        // backend meets the failure in its real form.
        const WorkerLauncher refuses = [](std::function<void()>) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        };
        // The failure is planted on the device the plan names. The memory encoder opens first and
        // the converter's sampler then fails, which is why this case expects one encoder opened,
        // none left alive and no information stored.
        if (c.converter_fails) {
            gpu_sim::fail_draw_calls(openers.device->device, gpu_sim::DrawCall::Sampler, 1, sv::platform::HR_OK);
        }
        auto stats = std::make_shared<PipelineStats>();
        // The plan is given no 4:4:4 choice. In the two cases where nothing opens, the error
        // expected is the one for hevc_mf in memory although the planned candidate is a hardware
        // texture encoder, so the worker has to go on past the planned one before it gives up.
        D3d11VideoBackend backend(encoder_plan_of(openers.device, c.backends, c.yuv420_choice),
                                  std::make_shared<EncodedFrameSlot>(), stats, steady_host_clock(),
                                  openers.opening(c.opens), c.thread_refused ? refuses : threads.launcher());
        SpawnResult spawned = backend.spawn_encoder(texture_spawn_request(1, c.chroma));
        if (c.thread_refused) {
            // Without a thread nothing is opened: the failure is the spawn's own.
            ASSERT_FALSE(spawned.has_value());
            EXPECT_EQ(spawned.error().text, c.error);
            EXPECT_EQ(threads.started(), 0u);
        } else {
            // The candidates are tried on the worker: the handle comes back at once and fails.
            ASSERT_TRUE(spawned.has_value()) << spawned.error().text;
            EXPECT_EQ(threads.started(), 1u);
            // The worker decides the outcome on its own thread, so the error text is read only
            // after the handle has reached Failed.
            ASSERT_EQ(wait_opened(**spawned), OpenStep::Failed);
            EXPECT_EQ((*spawned)->open_error(), c.error);
            EXPECT_EQ((*spawned)->submit_frame(CaptureFrame(CpuFrame{}), 32, 18, 1, SUBMIT_KEYFRAME_SERVER),
                      SubmitOutcome::NotTaken)
                << "the worker is gone";
        }
        EXPECT_EQ(openers.log->opened.load(), c.opened);
        // Failed can become visible before the worker has finished closing what it opened, so the
        // count of live encoders is waited for rather than read once.
        EXPECT_TRUE(wait_until([&] { return openers.log->alive.load() == 0; })) << "an encoder that opened is closed";
        EXPECT_EQ(pipeline_stats_snapshot(*stats).encoder_info.has_value(), c.info_stored);
    }
}

// Waits up to ten seconds for the worker to have nothing pending, after which a test may look at
// what the worker wrote. The cast is unchecked, so this is only for handles whose real type is
// EncoderWorkerHandle, as those of this backend are.
bool worker_idle(EncoderHandle& h) {
    return wait_until([&] { return static_cast<EncoderWorkerHandle&>(h).pending() == 0; }, 10000ms);
}

// Makes a 32x18 picture of four bytes per pixel whose values wrap at 256 and change with n: byte 1
// is 37 for picture 0 and 38 + 11 = 49 for picture 1. The i / 128 term adds the row number, a row
// being 128 bytes. Without it picture 1 would repeat the same row all the way down, since 128 * 38
// is a multiple of 256, and rows mixed up by a conversion would go unseen.
std::vector<std::uint8_t> numbered_picture(std::uint32_t n) {
    std::vector<std::uint8_t> p(32 * 18 * 4);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * (37 + n) + i / 128 + n * 11);
    return p;
}

// Each case takes one of the four ways through the sinks: 4:2:0 or 4:4:4, either written into the
// encoder's own texture or read back to memory. Three pictures go through one at a time. After
// each, what the encoder received is compared with the CPU conversion, and at the end the
// delivered frames are checked for number, time and keyframe.
TEST(D3d11VideoBackend, CapturedTexturesReachTheEncodedFrameSlotOnBothPaths) {
    struct Case {
        const char* name;
        EncoderCandidate planned;
        std::uint8_t chroma;
        std::array<std::uint8_t, 4> info;  // 4:4:4, live, input layout, backend
    } cases[] = {
        {"NV12 into the encoder's texture", {Kind::D3d11, B::Nvenc}, 0, {0, 0, 3, 0}},
        {"packed 4:4:4 into the encoder's texture", {Kind::D3d11, B::Amf}, 1, {1, 0, 3, 2}},
        {"NV12 read back", {Kind::Memory, B::Qsv}, 0, {0, 0, 0, 1}},
        {"planar 4:4:4 read back", {Kind::Memory, B::MediaFoundation}, 1, {1, 0, 1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        D3d11Openers openers;
        Deliveries deliveries;
        auto stats = std::make_shared<PipelineStats>();
        JoiningLauncher threads;
        // The plan starts with Nvenc as its 4:2:0 choice, and the case's candidate then replaces
        // the choice for the chroma under test.
        EncoderPlan plan = encoder_plan_of(openers.device, HOST_LIST, {Kind::D3d11, B::Nvenc});
        (c.chroma == 1 ? plan.yuv444_choice : plan.yuv420_choice) = c.planned;
        // The opener accepts only the planned pair. If the worker fell back to some other
        // candidate, the open would fail instead of passing on the wrong path.
        D3d11VideoBackend backend(std::move(plan), deliveries.slot(), stats, steady_host_clock(),
                                  openers.opening({{c.planned.backend, c.planned.kind}}), threads.launcher());
        SpawnResult spawned = backend.spawn_encoder(texture_spawn_request(9, c.chroma));
        ASSERT_TRUE(spawned.has_value()) << spawned.error().text;
        EXPECT_EQ(threads.started(), 1u);
        ASSERT_EQ(wait_opened(**spawned), OpenStep::Open);
        // The information must already be in the stats when the handle reports Open, so it is read
        // once without waiting.
        const auto opened = pipeline_stats_snapshot(*stats).encoder_info;
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->bytes(), c.info);

        std::vector<std::uint64_t> captures;
        for (std::uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const auto picture = numbered_picture(i);
            // Capture times are in nanoseconds, one second apart. The encoder and the delivered
            // frame use microseconds: picture 0 is captured at 1,000,000,000 and must come out
            // stamped 1,000,000.
            const std::uint64_t capture = 1'000'000'000ull * (i + 1);
            captures.push_back(capture);
            // A weak reference watches the texture without keeping it alive. The test's own frame
            // goes at the end of the inner block, so if the texture is still there afterwards, the
            // worker is holding it.
            std::weak_ptr<const TextureRef> held;
            {
                CaptureFrame frame =
                    test_support::captured_texture_frame(openers.device->device, picture, 32, 18, 40, 24, capture);
                held = frame.texture()->texture;
                // Only the first picture is submitted as a keyframe. The later checks that i == 0
                // rely on this, both for the flag the memory encoder sees and for the delivered
                // frames.
                ASSERT_EQ(
                    (*spawned)->submit_frame(frame, 32, 18, capture, i == 0 ? SUBMIT_KEYFRAME_SERVER : SUBMIT_NORMAL),
                    SubmitOutcome::Taken);
            }
            // The comparisons below read what the worker produced, so it has to be idle first.
            // Waiting after each picture also keeps the last recorded submission the one for
            // picture i.
            ASSERT_TRUE(worker_idle(**spawned));
            EXPECT_TRUE(held.expired()) << "the worker lets the pool texture go after the push";

            // What reached the encoder is the CPU conversion of this picture, within one.
            const auto nv12 = bgra_to_nv12(picture, 32, 18, 32 * 4);
            const auto i444 = bgra_to_i444(picture, 32, 18, 32 * 4);
            if (c.planned.kind == Kind::D3d11) {
                auto* encoder = openers.texture_encoder.load();
                ASSERT_NE(encoder, nullptr);
                // One submission per picture, in step with the loop: a dropped or doubled picture
                // shows up at the picture where it happens.
                ASSERT_EQ(encoder->submitted.size(), i + 1);
                EXPECT_EQ(encoder->submitted.back(), static_cast<std::int64_t>(capture / 1000));
                if (c.chroma == 0) {
                    // NV12 is compared plane by plane: plane 0 holds the luma and plane 1 the
                    // interleaved chroma at half size. A difference of one is allowed because the
                    // GPU and CPU conversions may round differently.
                    EXPECT_TRUE(test_support::within_one(gpu_sim::read_plane(encoder->texture(), 1, 0), nv12.y_plane));
                    EXPECT_TRUE(test_support::within_one(gpu_sim::read_plane(encoder->texture(), 1, 1), nv12.uv_plane));
                } else {
                    std::vector<std::uint8_t> packed;
                    for (std::size_t k = 0; k < i444.y.size(); ++k) {
                        // The packed 4:4:4 texture stores each pixel as V, U, Y and an opaque
                        // alpha of 255, so the CPU's three planes are woven together in that order
                        // before the comparison.
                        packed.insert(packed.end(), {i444.v[k], i444.u[k], i444.y[k], 255});
                    }
                    EXPECT_TRUE(test_support::within_one(gpu_sim::read_plane(encoder->texture(), 1, 0), packed));
                }
            } else {
                // The worker's fake encoder writes to this log from another thread, so the log's
                // mutex is held for as long as the reference into calls is used.
                std::lock_guard lock(openers.log->mutex);
                ASSERT_EQ(openers.log->calls.size(), i + 1);
                const auto& call = openers.log->calls.back();
                EXPECT_EQ(call.nv12, c.chroma == 0);
                EXPECT_EQ(call.pts, static_cast<std::int64_t>(capture / 1000));
                EXPECT_EQ(call.force_keyframe, i == 0);
                EXPECT_TRUE(test_support::within_one(call.y, c.chroma == 0 ? nv12.y_plane : i444.y));
                // One field serves both layouts: for NV12 it holds the interleaved U and V, for
                // planar input only U, with V in its own plane checked next.
                EXPECT_TRUE(test_support::within_one(call.u_or_uv, c.chroma == 0 ? nv12.uv_plane : i444.u));
                if (c.chroma == 1) {
                    EXPECT_TRUE(test_support::within_one(call.v, i444.v));
                }
            }
        }

        ASSERT_TRUE(deliveries.wait_for(3));
        const auto items = deliveries.items();
        ASSERT_EQ(items.size(), 3u);
        for (std::size_t i = 0; i < items.size(); ++i) {
            // The generation ties a frame to the spawn request it came from. Numbers run on from
            // the requested 20, so the three frames must be 20, 21 and 22.
            EXPECT_EQ(items[i].generation, 9u) << i;
            EXPECT_EQ(items[i].frame.frame_number, 20 + i) << i;
            EXPECT_EQ(items[i].frame.timestamp_us, captures[i] / 1000) << i;
            EXPECT_EQ(items[i].frame.keyframe, i == 0) << i;
        }
        // Three frames numbered from 20 leave 23 as the next number, and the handle must give that
        // value.
        EXPECT_EQ((*spawned)->handle_value(), 23u);
        const PipelineStatsSnapshot snap = pipeline_stats_snapshot(*stats);
        EXPECT_EQ(snap.sample_count, 3u);
        EXPECT_EQ(snap.errors, 0u);
        spawned->reset();
        // A Direct3D 11 immediate context must not be used by two threads at once, so the device
        // counts context calls made without its lock. It is read after the handle is dropped, and
        // one such call on any path fails the case.
        EXPECT_EQ(gpu_sim::counters(openers.device->device).unlocked_context_calls, 0u);
    }
}

// ---------------------------------------------------------------- a removed device

// What a GPU setup says and does: its log lines, the streams it ends, the devices it makes.
struct SetupRig {
    std::shared_ptr<const GpuDevice> first = test_support::sim_gpu_device({1, 0}, "First GPU");
    // Guards the four vectors below, which the setup's callbacks may change on the launcher's
    // thread. Tests that read made directly do so only after the setup has settled.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::vector<std::string>> stream_ends = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::vector<std::shared_ptr<const GpuDevice>>> made =
        std::make_shared<std::vector<std::shared_ptr<const GpuDevice>>>();
    // The builder's answers in turn: true makes a device, false fails; after the last, devices.
    std::shared_ptr<std::vector<bool>> answers = std::make_shared<std::vector<bool>>();
    // The setup reports the end of a stream through this slot, where the server's own handler
    // would otherwise be. The constructor fills it with one that only records the reason.
    std::shared_ptr<CaptureEventSlot> stream_end = std::make_shared<CaptureEventSlot>();
    JoiningLauncher threads;
    std::shared_ptr<GpuSetup> setup;

    // An empty launcher means the rig's own, which runs the making of a device on a thread. A test
    // passes its own to decide when that happens.
    explicit SetupRig(WorkerLauncher launcher = {}) {
        stream_end->set([m = mutex, ends = stream_ends](std::string reason) {
            std::lock_guard lock(*m);
            ends->push_back(std::move(reason));
        });
        GpuSetup::Builder builder = [m = mutex, made = made,
                                     answers = answers]() -> sv::expected<GpuSetup::Built, std::string> {
            std::lock_guard lock(*m);
            // Counts the devices made so far, not the attempts. After one failed attempt the next
            // device is therefore still called #0.
            const std::size_t attempt = made->size();
            // An answer is used up by each attempt. With {false, true} the first attempt fails,
            // the second makes a device, and later ones find the list empty and make one too.
            if (!answers->empty()) {
                const bool ok = answers->front();
                answers->erase(answers->begin());
                if (!ok) return sv::unexpected(std::string("no adapter answers"));
            }
            auto device = test_support::sim_gpu_device({1, 0}, "GPU made again");
            made->push_back(device);
            // The new plan is built on the new device, so encoders opened from it do not reach
            // back to the lost one. The last element holds the lines to be logged after the
            // success line.
            return GpuSetup::Built{device,
                                   encoder_plan_of(device, HOST_LIST, {Kind::Memory, B::Qsv}),
                                   "GPU made again #" + std::to_string(attempt),
                                   {"hevc_nvenc not available: made-up reason"}};
        };
        setup = std::make_shared<GpuSetup>(
            encoder_plan_of(first, HOST_LIST, {Kind::Memory, B::Qsv}), std::move(builder),
            [m = mutex, lines = lines](const std::string& line) {
                std::lock_guard lock(*m);
                lines->push_back(line);
            },
            launcher ? std::move(launcher) : threads.launcher());
        // Set before any test uses the setup, so that the first loss already has a stream end to
        // report to.
        setup->set_stream_end(stream_end);
    }
    // Returns a copy made under the lock, so a test can compare it while the setup may still be
    // adding lines.
    std::vector<std::string> log() {
        std::lock_guard lock(*mutex);
        return *lines;
    }
    std::vector<std::string> ends() {
        std::lock_guard lock(*mutex);
        return *stream_ends;
    }
};

// What a removal with the HUNG code must say. The same text is expected as the reason the stream
// ended and inside the log line.
const std::string HUNG_TEXT =
    "the graphics device was lost: The GPU will not respond to more commands, most likely "
    "because of an invalid command passed by the calling application. (0x887A0006)";

// Reporting a failure asks whether the device is really gone. The first report on a removed device
// ends the stream and starts one making; repeated reports return true but must neither end the
// stream again nor make another device.
TEST(GpuSetup, TheFirstToFindTheDeviceRemovedEndsTheStreamOnceAndANewDeviceIsMade) {
    SetupRig rig;
    EXPECT_FALSE(rig.setup->device_failed(rig.first)) << "a failure on a working device is not a lost device";
    EXPECT_TRUE(rig.log().empty());
    EXPECT_TRUE(rig.ends().empty());

    device_sim::remove_device(rig.first->device, sv::platform::DXGI_ERROR_DEVICE_HUNG_CODE);
    EXPECT_TRUE(rig.setup->device_failed(rig.first));
    EXPECT_TRUE(rig.setup->device_failed(rig.first)) << "a second failure on it";
    // The new device is made on another thread. Waiting for the setup to settle makes the log
    // complete and the list of made devices fit to read without the lock.
    ASSERT_TRUE(rig.setup->wait_settled(10s));

    EXPECT_EQ(rig.ends(), std::vector<std::string>{HUNG_TEXT}) << "the stream ends once, saying why";
    const auto current = rig.setup->current();
    // The setup starts at generation 0 and a successful making moves it to 1. A failed attempt
    // leaves it unchanged, as the next test shows.
    EXPECT_EQ(current.generation, 1u);
    ASSERT_EQ(rig.made->size(), 1u);
    EXPECT_EQ(current.device, rig.made->front());
    // The device and the plan must change together; a plan still naming the old device would open
    // encoders on a lost GPU.
    EXPECT_EQ(current.plan->device, rig.made->front());
    EXPECT_EQ(rig.log(),
              (std::vector<std::string>{"The stream ends: " + HUNG_TEXT + "; a new graphics device is being set up",
                                        "Graphics device set up again: GPU made again #0",
                                        "hevc_nvenc not available: made-up reason"}))
        << "the new plan's encoders that are not there, one line each after it";
    auto ready = rig.setup->ready_for_stream();
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(ready->generation, 1u);
    // The old device's failures no longer count.
    EXPECT_TRUE(rig.setup->device_failed(rig.first));
    EXPECT_EQ(rig.ends().size(), 1u);
    EXPECT_EQ(rig.made->size(), 1u);
}

// Here the loss is found by a stream start, with no encoder failing first. Three starts are
// needed: the first finds the loss and begins an attempt that fails, the second begins another and
// is refused while it runs, and the third gets the new device.
TEST(GpuSetup, AStreamStartFindsTheDeviceGoneAndTriesAgainAfterAFailedAttempt) {
    SetupRig rig;
    rig.answers->assign({false, true});
    // With no code given, the simulated removal reports a device reset, and the texts expected
    // below are built from that code.
    device_sim::remove_device(rig.first->device);  // a GPU reset: nobody was encoding

    auto first = rig.setup->ready_for_stream();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(),
              device_lost_text(sv::platform::DXGI_ERROR_DEVICE_RESET_CODE) + "; a new one is being set up");
    // The failed attempt has to be over before the next start; otherwise that start would find a
    // making still under way and begin none of its own.
    ASSERT_TRUE(rig.setup->wait_settled(10s));
    EXPECT_EQ(rig.setup->current().generation, 0u) << "the attempt failed";
    EXPECT_TRUE(rig.ends().empty()) << "a stream start does not end the stream it is starting";

    auto second = rig.setup->ready_for_stream();
    ASSERT_FALSE(second);
    // The refusal carries the reason of the last failure, so whoever starts the stream learns why
    // it is taking more than one attempt.
    EXPECT_EQ(second.error(), "a new graphics device is being set up (the last attempt failed: no adapter answers)");
    ASSERT_TRUE(rig.setup->wait_settled(10s));
    auto third = rig.setup->ready_for_stream();
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->generation, 1u);
    const auto log = rig.log();
    // One line for the loss, one for the failed attempt and two for the success, the second of
    // those being the missing encoder. The second attempt's start adds no line of its own.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "The graphics device is lost: " +
                          platform_error_text(PlatformError::from_code(sv::platform::DXGI_ERROR_DEVICE_RESET_CODE)) +
                          "; a new one is being set up");
    EXPECT_EQ(log[1], "The graphics device could not be set up again: no adapter answers");
    EXPECT_EQ(log[2], "Graphics device set up again: GPU made again #0");
}

// Holding the making back keeps the setup in its in-between state for as long as the test likes,
// so refusals can be checked without racing a thread.
TEST(GpuSetup, WhileANewDeviceIsMadeStartsAreRefusedAndNoSecondIsBegun) {
    // A launcher that holds the making until the test lets it go.
    auto held = std::make_shared<std::vector<std::function<void()>>>();
    SetupRig rig([held](std::function<void()> body) { held->push_back(std::move(body)); });
    device_sim::remove_device(rig.first->device);
    EXPECT_TRUE(rig.setup->device_failed(rig.first));
    // The refusal has no reason in brackets this time, because no attempt has failed yet.
    for (int i = 0; i < 3; ++i) {
        auto refused = rig.setup->ready_for_stream();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "a new graphics device is being set up");
    }
    // A zero timeout makes this a plain question: is a making still under way? It is, until the
    // held body has run.
    EXPECT_FALSE(rig.setup->wait_settled(0ms));
    // One failure report and three starts have asked for a device by now, yet only one making may
    // have been launched.
    ASSERT_EQ(held->size(), 1u);
    // The body runs on a thread of its own, as it would from a real launcher. Joining it means the
    // making is over, so the next zero-timeout wait must succeed.
    std::thread(held->front()).join();
    held->clear();  // the body holds the setup, which holds this launcher
    EXPECT_TRUE(rig.setup->wait_settled(0ms));
    EXPECT_TRUE(rig.setup->ready_for_stream());
    EXPECT_EQ(rig.made->size(), 1u);
}

// The whole road: frames captured on the first device reach the slot, the device is removed,
// the next frame fails and ends the stream, a new device is made, and the stream's encoder
// comes back on it with a keyframe. Every frame submitted is delivered or counted as an error.
TEST(D3d11VideoBackend, AStreamComesBackWithAKeyframeOnTheDeviceMadeAfterTheLostOne) {
    SetupRig rig;
    D3d11Openers openers;  // its opener makes fake memory encoders on any device
    Deliveries deliveries;
    auto stats = std::make_shared<PipelineStats>();
    JoiningLauncher threads;
    D3d11VideoBackend backend(rig.setup, deliveries.slot(), stats, steady_host_clock(),
                              openers.opening({{B::Qsv, Kind::Memory}}), threads.launcher());
    SpawnResult spawned = backend.spawn_encoder(texture_spawn_request(9, 0));
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text;

    std::uint32_t submitted = 0;
    // The running count gives each frame its picture, its capture time and, for the first, its
    // keyframe flag. An ASSERT in here leaves only the lambda, so the test goes on to its later
    // checks after a failure.
    const auto submit_on = [&](const std::shared_ptr<const GpuDevice>& device) {
        const std::uint64_t capture = 1'000'000'000ull * (submitted + 1);
        CaptureFrame frame =
            test_support::captured_texture_frame(device->device, numbered_picture(submitted), 32, 18, 40, 24, capture);
        ASSERT_EQ(
            (*spawned)->submit_frame(frame, 32, 18, capture, submitted == 0 ? SUBMIT_KEYFRAME_SERVER : SUBMIT_NORMAL),
            SubmitOutcome::Taken);
        ++submitted;
        ASSERT_TRUE(worker_idle(**spawned));
    };
    // The first frame is offered without waiting for the encoder to open; the handle has to take
    // it all the same.
    submit_on(rig.first);
    submit_on(rig.first);
    ASSERT_TRUE(deliveries.wait_for(2));

    // A texture made before the removal is still there to capture into; its conversion fails.
    CaptureFrame stale = test_support::captured_texture_frame(rig.first->device, numbered_picture(9), 32, 18, 40, 24);
    device_sim::remove_device(rig.first->device, sv::platform::DXGI_ERROR_DEVICE_HUNG_CODE);
    // Taken says only that the worker accepted the frame. The conversion fails later on the
    // worker, so the loss shows up in the stats and the stream end, not in this result.
    ASSERT_EQ((*spawned)->submit_frame(stale, 32, 18, 3'000'000'000ull, SUBMIT_NORMAL), SubmitOutcome::Taken);
    // This frame did not go through the helper, so it is counted by hand. Otherwise the balance of
    // delivered and failed frames at the end would be off by one.
    ++submitted;
    ASSERT_TRUE(worker_idle(**spawned));
    // The worker is idle by now and the stream end must already be recorded, so the failure is
    // reported before the frame stops counting as pending.
    EXPECT_EQ(rig.ends(), std::vector<std::string>{HUNG_TEXT});
    ASSERT_TRUE(rig.setup->wait_settled(10s));
    ASSERT_EQ(rig.made->size(), 1u);

    // While the capture restarts, the server keeps the encoder; the frames now come from the
    // new device.
    const auto second = rig.made->front();
    // These go in as normal frames, with no keyframe asked for. The keyframe found on the first of
    // them must therefore come from the encoder having been made again.
    submit_on(second);
    submit_on(second);
    ASSERT_TRUE(deliveries.wait_for(4));
    const auto items = deliveries.items();
    ASSERT_EQ(items.size(), 4u);
    // Frames 20 and 21 came from the first device and 22 was lost with it. The lost frame keeps
    // its number, so the first one on the new device is 23.
    EXPECT_EQ(items[2].frame.frame_number, 23u);
    EXPECT_TRUE(items[2].frame.keyframe) << "the first frame on the new device";
    EXPECT_FALSE(items[3].frame.keyframe);
    for (const auto& item : items) EXPECT_EQ(item.generation, 9u);

    const PipelineStatsSnapshot snap = pipeline_stats_snapshot(*stats);
    EXPECT_EQ(snap.errors, 1u) << "the frame lost with the device is counted";
    // Five frames were submitted: two before the loss, the stale one and two after. Four
    // deliveries and one error account for all of them.
    EXPECT_EQ(items.size() + snap.errors, submitted) << "no frame silently lost";
    ASSERT_TRUE(snap.last_error.has_value());
    EXPECT_EQ(*snap.last_error, "encode: non supportato");
    ASSERT_TRUE(snap.encoder_info.has_value());
    EXPECT_EQ(openers.log->alive.load(), 1) << "the encoder of the lost device was closed";
    spawned->reset();

    // The backend's next stream starts on the new device too.
    SpawnResult again = backend.spawn_encoder(texture_spawn_request(10, 0));
    ASSERT_TRUE(again.has_value()) << again.error().text;
    again->reset();
}

// Encoders of the scripted glue, as the backend opens them.
EncoderOpener scripted_opener(std::shared_ptr<sv::media::testing::ScriptedGlue> glue) {
    return [glue](const EncoderRequest& r) -> MediaResult<VideoEncoderPtr> {
        auto opened = sv::media::ffmpeg_encoder_try_open(r, glue);
        if (!opened) return sv::unexpected(opened.error());
        return VideoEncoderPtr(std::move(*opened));
    };
}

// The n-th numbered picture captured into a texture of `device`, offered to `handle` (the
// first as the server's keyframe).
SubmitOutcome submit_numbered(EncoderHandle& handle, const std::shared_ptr<const GpuDevice>& device, std::uint32_t n) {
    const std::uint64_t capture = 1'000'000'000ull * (n + 1);
    CaptureFrame frame =
        test_support::captured_texture_frame(device->device, numbered_picture(n), 32, 18, 40, 24, capture);
    return handle.submit_frame(frame, 32, 18, capture, n == 0 ? SUBMIT_KEYFRAME_SERVER : SUBMIT_NORMAL);
}

// An encoder of generation 4 on `device` given two pictures, the scripted glue's first handle
// stuck in the second one's send; a failure on the way is reported and comes back.
SpawnResult spawn_stuck_on_its_second_picture(D3d11VideoBackend& backend,
                                              const std::shared_ptr<const GpuDevice>& device) {
    SpawnResult spawned = backend.spawn_encoder(texture_spawn_request(4, 0));
    if (!spawned) {
        ADD_FAILURE() << spawned.error().text;
        return spawned;
    }
    EXPECT_EQ(wait_opened(**spawned), OpenStep::Open);
    EXPECT_EQ(submit_numbered(**spawned, device, 0), SubmitOutcome::Taken);
    // The first picture is finished before the second is offered, so one frame of generation 4 is
    // delivered before the worker gets stuck. The delivery counts in both callers include it.
    EXPECT_TRUE(worker_idle(**spawned));
    EXPECT_EQ(submit_numbered(**spawned, device, 1), SubmitOutcome::Taken);  // its send waits for good
    return spawned;
}

// After a driver reset hevc_mf's send waits for ever (mfenc.c, mf_wait_events). The watch gives
// the worker up within its bound, the setup makes a new device as after a removal, the next
// encoder opens on it, and when the old send returns at last its encoder is closed.
TEST(D3d11VideoBackend, AnEncoderStuckInACallIsGivenUpAndTheNextOpensOnANewDevice) {
    SetupRig rig;
    auto latch = std::make_shared<sv::media::testing::SendLatch>();
    sv::media::testing::ScriptedEncoderSpec spec = sv::media::testing::mf_like();
    // The tests count on a picture coming out without a later one to push it. The wait for two
    // deliveries below is for one picture from each encoder.
    spec.holds_until_next = 0;
    // The first encoder's second picture never goes in until the latch is released.
    spec.send_waits = [latch](std::uint32_t handle, std::uint64_t picture) {
        if (handle == 0 && picture == 1) latch->wait();
    };
    auto glue = std::make_shared<sv::media::testing::ScriptedGlue>(spec);
    const EncoderOpener opener = scripted_opener(glue);
    Deliveries deliveries;
    auto stats = std::make_shared<PipelineStats>();
    JoiningLauncher threads;
    // Declared after the launcher, so it goes first at the end of the test. If an ASSERT leaves
    // early, the latch is let go before the launcher is destroyed, and the stuck thread can
    // finish.
    const sv::media::testing::ReleasedAtEnd at_end{latch};
    constexpr auto LIMIT = 300ms;
    D3d11VideoBackend backend(rig.setup, deliveries.slot(), stats, steady_host_clock(), opener, threads.launcher(),
                              EncoderCallWatch{LIMIT, {}});

    SpawnResult first = spawn_stuck_on_its_second_picture(backend, rig.first);
    ASSERT_TRUE(first.has_value() && *first);

    // This handle had already opened, so Failed here means the watch has given its worker up. The
    // server sees it in the same place as a failed open.
    ASSERT_TRUE(wait_until([&] { return (*first)->open_step() == OpenStep::Failed; }, 10000ms));
    const std::string why = (*first)->open_error();
    // The 300 ms limit appears in the text as 0.3 s. Only the start is compared because more
    // follows it; the full text is then reused for the log and the stream end.
    EXPECT_TRUE(why.starts_with("the encoder has not returned from a call for 0.3 s")) << why;
    ASSERT_TRUE(rig.setup->wait_settled(10s));
    EXPECT_EQ(rig.log(),
              (std::vector<std::string>{
                  "The stream ends: an encoder stopped answering: " + why + "; a new graphics device is being set up",
                  "Graphics device set up again: GPU made again #0", "hevc_nvenc not available: made-up reason"}));
    EXPECT_EQ(rig.ends(), std::vector<std::string>{"an encoder stopped answering: " + why})
        << "the stream ends, as after a removal, so that its capture starts again on the new device";
    ASSERT_EQ(rig.made->size(), 1u);

    // The server drops the failed handle and opens the next encoder: on the new device.
    first->reset();
    SpawnResult second = backend.spawn_encoder(texture_spawn_request(5, 0));
    ASSERT_TRUE(second.has_value()) << second.error().text;
    ASSERT_EQ(wait_opened(**second), OpenStep::Open);
    ASSERT_EQ(submit_numbered(**second, rig.made->front(), 0), SubmitOutcome::Taken);
    // One picture of generation 4 from before the hang and one of generation 5 make two.
    ASSERT_TRUE(deliveries.wait_for(2));
    const auto items = deliveries.items();
    EXPECT_EQ(items.back().generation, 5u);
    EXPECT_TRUE(items.back().frame.keyframe);
    EXPECT_EQ(glue->record()->alive_now(), 2) << "the stuck encoder is still held by its call";

    latch->release();
    // One encoder left alive is the second one. The count of stuck workers must also return to
    // zero, which it can do only after the old send has returned.
    ASSERT_TRUE(wait_until([&] { return glue->record()->alive_now() == 1 && stuck_encoder_workers() == 0; }, 10000ms))
        << "the old worker let go of its encoder once its call returned";
    second->reset();
}

// A worker still opening on the old device when another is declared stuck becomes the stream's
// encoder. The stream ends with the declaration, so its capture starts again on the new device,
// and the new device's textures reach the client through an encoder made again on it. (The
// opening worker's bound is the longer one of a second backend on the same setup, so that only
// the stuck send outlives its own.)
TEST(D3d11VideoBackend, AWorkerOpeningWhenAnotherIsDeclaredStuckGetsItsPicturesFromTheNewDevice) {
    SetupRig rig;
    auto latch = std::make_shared<sv::media::testing::SendLatch>();
    sv::media::testing::ScriptedEncoderSpec spec = sv::media::testing::mf_like();
    spec.holds_until_next = 0;
    spec.send_waits = [latch](std::uint32_t handle, std::uint64_t picture) {
        if (handle == 0 && picture == 1) latch->wait();
    };
    // The second open lasts until the stream has ended (or ten seconds).
    spec.open_waits = [&rig](std::uint32_t open, const sv::media::HevcEncoderParams&) {
        if (open == 1) (void)wait_until([&] { return !rig.ends().empty(); }, 10000ms);
    };
    auto glue = std::make_shared<sv::media::testing::ScriptedGlue>(spec);
    const EncoderOpener opener = scripted_opener(glue);
    Deliveries deliveries;
    auto stats = std::make_shared<PipelineStats>();
    JoiningLauncher threads;
    const sv::media::testing::ReleasedAtEnd at_end{latch};
    D3d11VideoBackend stuck_one(rig.setup, deliveries.slot(), stats, steady_host_clock(), opener, threads.launcher(),
                                EncoderCallWatch{300ms, {}});
    // Both backends share the setup, the slot and the glue, so a stuck call seen by one concerns
    // the other's stream too. The open may be held for up to ten seconds, which a bound of 300 ms
    // would count as stuck; sixty seconds leaves it room.
    D3d11VideoBackend opening_one(rig.setup, deliveries.slot(), stats, steady_host_clock(), opener, threads.launcher(),
                                  EncoderCallWatch{60000ms, {}});

    SpawnResult first = spawn_stuck_on_its_second_picture(stuck_one, rig.first);
    ASSERT_TRUE(first.has_value() && *first);
    SpawnResult second = opening_one.spawn_encoder(texture_spawn_request(5, 0));
    ASSERT_TRUE(second.has_value()) << second.error().text;
    // The second open is held until the stream ends, and the first worker has to be stuck for 300
    // ms before that happens, so the handle is still opening here.
    EXPECT_EQ((*second)->open_step(), OpenStep::Opening);

    ASSERT_TRUE(wait_until([&] { return (*first)->open_step() == OpenStep::Failed; }, 10000ms));
    ASSERT_EQ(wait_opened(**second), OpenStep::Open) << "the worker that was opening opens on the old device";
    EXPECT_EQ(rig.ends(), std::vector<std::string>{"an encoder stopped answering: " + (*first)->open_error()})
        << "the stream ends, so that its capture starts again on the new device";
    ASSERT_TRUE(rig.setup->wait_settled(10s));
    ASSERT_EQ(rig.made->size(), 1u);

    // The capture started again gives the new device's textures: the encoder is made again on it.
    ASSERT_EQ(submit_numbered(**second, rig.made->front(), 0), SubmitOutcome::Taken);
    ASSERT_EQ(submit_numbered(**second, rig.made->front(), 1), SubmitOutcome::Taken);
    // One picture of generation 4 sent before the hang and the two of generation 5 from the new
    // device make three.
    ASSERT_TRUE(deliveries.wait_for(3));
    const auto items = deliveries.items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].generation, 5u);
    EXPECT_TRUE(items[1].frame.keyframe) << "the first picture of the encoder made on the new device";
    EXPECT_EQ(items[2].generation, 5u);
    // The second worker's encoder was opened on the old device, so the first new texture does not
    // match it. That has to lead to a new encoder and not to a failed frame, and the zero also
    // shows that the picture stuck in the first encoder is not counted as an error.
    EXPECT_EQ(pipeline_stats_snapshot(*stats).errors, 0u) << "no picture of the new device was refused";
    second->reset();
    first->reset();
}

// A loss known before the spawn is refused by the spawn itself, unlike a candidate that fails on
// the worker. The refusal also sets the replacement going, so a later spawn succeeds with nothing
// else done in between.
TEST(D3d11VideoBackend, NoEncoderIsSpawnedOnALostDevice) {
    SetupRig rig;
    D3d11Openers openers;
    JoiningLauncher threads;
    D3d11VideoBackend backend(rig.setup, std::make_shared<EncodedFrameSlot>(), std::make_shared<PipelineStats>(),
                              steady_host_clock(), openers.opening({{B::Qsv, Kind::Memory}}), threads.launcher());
    device_sim::remove_device(rig.first->device);
    SpawnResult refused = backend.spawn_encoder(texture_spawn_request(1, 0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text,
              device_lost_text(sv::platform::DXGI_ERROR_DEVICE_RESET_CODE) + "; a new one is being set up");
    EXPECT_EQ(openers.log->opened.load(), 0);
    // The backend and the setup have separate launchers here. The thread that makes the new device
    // belongs to the rig's, so zero means that no encoder worker was started.
    EXPECT_EQ(threads.started(), 0u);
    ASSERT_TRUE(rig.setup->wait_settled(10s));
    SpawnResult spawned = backend.spawn_encoder(texture_spawn_request(2, 0));
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text;
    spawned->reset();
}

}  // namespace
}  // namespace sv::capture
