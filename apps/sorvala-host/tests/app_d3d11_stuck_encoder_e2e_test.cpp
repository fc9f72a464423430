// End to end over loopback UDP on the screen's pipeline: a driver reset that wedges Media
// Foundation for good. The simulated PC's monitor is captured on its Direct3D 11 device and
// encoded by a scripted hevc_mf (memory pictures only, as mfenc.c has it) whose send stops
// returning (mf_wait_events waits for an event that never comes), and so do its open and its
// test picture from then on, in the new plan's probe too. The host server runs on its real
// sockets with the pipeline start-up builds, at the program's own bounds: the watch gives the
// stuck send up, the stream ends and a new device is set up, the probe gives hevc_mf up in
// turn and takes Kvazaar, and the stream comes back from it while every Ping is answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app_test_support.hpp"
#include "pipeline.hpp"
#include "pipeline_test_home.hpp"
#include "startup.hpp"
#include "sv-capture/call_watch.hpp"
#include "sv-host-testing/fakes.hpp"
#include "sv-host-testing/stream_switch.hpp"
#include "sv-host/handle.hpp"
#include "sv-host/server.hpp"
#include "sv-media-testing/fake_glue.hpp"
#include "sv-media/encoder_probe.hpp"
#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-media/kvazaar_encoder.hpp"
#include "sv-media/testing.hpp"
#include "sv-platform/d3d11_device_sim.hpp"
#include "sv-platform/displays_sim.hpp"
#include "sv-platform/machine_file_sim.hpp"
#include "sv-testclient/client.hpp"

namespace sorvala {
namespace {

using namespace std::chrono_literals;
namespace tc = sv::testclient;
namespace media = sv::media;
using media::EncoderBackend;

// A driver that wedges Media Foundation at the stream's STUCK_AT-th picture, counted over every
// encoder the stream opened (on a busy core the bitrate falls, and each change reopens hevc_mf):
// from then on every send, open and test picture of hevc_mf waits until the test ends.
struct WedgedMediaFoundation {
    static constexpr std::uint64_t STUCK_AT = 12;
    std::shared_ptr<media::testing::SendLatch> latch = std::make_shared<media::testing::SendLatch>();
    std::shared_ptr<std::atomic<bool>> wedged = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> stream_sends = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<media::testing::ScriptedGlue> glue;

    WedgedMediaFoundation() {
        media::testing::ScriptedEncoderSpec spec = media::testing::mf_like();
        spec.holds_until_next = 0;
        // The start-up probe's encoder is the first handle; the stream's come after it.
        spec.send_waits = [latch = latch, wedged = wedged, sends = stream_sends](std::uint32_t handle, std::uint64_t) {
            if (handle >= 1 && sends->fetch_add(1) + 1 == STUCK_AT) wedged->store(true);
            if (wedged->load()) latch->wait();
        };
        spec.open_waits = [latch = latch, wedged = wedged](std::uint32_t, const media::HevcEncoderParams&) {
            if (wedged->load()) latch->wait();
        };
        glue = std::make_shared<media::testing::ScriptedGlue>(spec);
    }
    ~WedgedMediaFoundation() { latch->release(); }

    // hevc_mf over the scripted glue, Kvazaar as it is, no other encoder on this PC.
    sv::capture::EncoderOpener opener() const {
        return [glue = glue](const media::EncoderRequest& r) -> media::MediaResult<media::VideoEncoderPtr> {
            if (r.backends.at(0) == EncoderBackend::Kvazaar) {
                auto opened = media::kvazaar_encoder_new(r);
                if (!opened) return sv::unexpected(opened.error());
                return media::VideoEncoderPtr(std::move(*opened));
            }
            if (r.backends.at(0) != EncoderBackend::MediaFoundation)
                return sv::unexpected(media::MediaError{media::MediaErrorCode::NoEncoder});
            auto opened = media::ffmpeg_encoder_try_open(r, glue);
            if (!opened) return sv::unexpected(opened.error());
            return media::VideoEncoderPtr(std::move(*opened));
        };
    }
    std::int32_t alive() const {
        std::lock_guard lock(glue->record()->mutex);
        return glue->record()->alive;
    }
};

struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

class StuckMediaFoundation : public test::PipelineHome {
protected:
    void SetUp() override {
        sv::platform::displays_sim::reset();
        sv::platform::d3d11_device_sim::reset();
        const auto file = home_ / "machine.txt";
        std::ofstream(file) << "adapter Simulated Radeon RX 7600\nmonitor 1001 0 0 640 360 primary\nfps 30\n";
        sv::platform::machine_file_sim::watch(file);
    }
    void TearDown() override {
        sv::platform::machine_file_sim::stop();
        sv::platform::displays_sim::reset();
        sv::platform::d3d11_device_sim::reset();
        media::testing::forget_hung_backends();
    }
};

bool scripted(const tc::ReceivedFrame& f) {
    for (std::uint32_t handle = 0; handle < 64; ++handle)
        if (f.parameter_sets == media::testing::scripted_parameter_sets(handle)) return true;
    return false;
}

TEST_F(StuckMediaFoundation, TheStreamComesBackOnKvazaarWithinBothBoundsAndPongsAnswerThroughout) {
    WedgedMediaFoundation mf;
    auto log = std::make_shared<LogLines>();
    D3d11PipelineOptions o = pipeline_basics<D3d11PipelineOptions>();
    o.opener = mf.opener();
    o.audio_launcher = [](const std::string&, std::function<void()>) {};
    o.capture_log = [log](const std::string& line) { log->add(line); };
    std::expected<CapturePipeline, PipelineFailure> built = start_d3d11_pipeline(std::move(o));
    ASSERT_TRUE(built) << built.error().text;
    CapturePipeline& p = *built;
    EXPECT_EQ(p.description, "GPU Simulated Radeon RX 7600, 4:4:4 no, 4:2:0 hevc_mf (memory)");

    auto identity = tc::ClientIdentity::generate();
    ASSERT_TRUE(identity);
    p.paired_registry->add(identity->public_key, "Viewer");
    sv::host::HostConfig config;
    config.identity = sv::host::testing::make_identity();
    config.is_local = &sv::host::is_local_network_address;
    config.capability_flags = p.features;
    auto started = sv::host::start_host_server(sv::host::new_host_server(std::move(config), take_host_interfaces(p)), 0,
                                               &sv::host::host_clock_now);
    ASSERT_TRUE(started) << started.error().text;
    connect_pipeline_slots(p, started->handle);

    tc::StreamOptions options;
    options.screen_width = 640;
    options.screen_height = 360;
    // hevc_mf's pictures, up to the one its send never returns from; then the send hangs, and
    // the new plan's probe of hevc_mf: Pings go on being answered until Kvazaar's pictures
    // arrive.
    sv::host::testing::StreamSwitch seen;
    ASSERT_NO_FATAL_FAILURE(sv::host::testing::watch_stream_switch(
        started->port, *identity, options, 8,
        [](const tc::ReceivedFrame& f) { return f.keyframe && !f.parameter_sets.empty() && !scripted(f); }, 90s, seen));
    const auto& [before, after, pongs, pongs_missed, last_old_at, first_new_at] = seen;
    EXPECT_TRUE(scripted(before.front())) << "the stream starts on hevc_mf";

    EXPECT_GE(after.size(), 5u) << "the stream came back on Kvazaar";
    // The stall lasts the send's bound and the probe's, the server's retry (once a second) and
    // Kvazaar's open; a loaded machine may add to the last two.
    const auto limit = sv::capture::ENCODER_CALL_LIMIT;
    EXPECT_GE(first_new_at - last_old_at, 2 * limit - 1s);
    EXPECT_LT(first_new_at - last_old_at, 2 * limit + 8s);
    EXPECT_GT(pongs, 0);
    EXPECT_EQ(pongs_missed, 0) << "the session answered throughout";
    EXPECT_EQ(media::backend_hung_reason(EncoderBackend::MediaFoundation), "did not answer within 5 s")
        << "left out of every later plan";
    const std::vector<std::string> lines = log->seen();
    const auto has = [&](const std::string& text) {
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("The stream ends: an encoder stopped answering: the encoder has not returned from a call for 5 s"));
    EXPECT_TRUE(has("Graphics device set up again: GPU Simulated Radeon RX 7600, 4:4:4 no, 4:2:0 kvazaar (memory)"));
    EXPECT_TRUE(has("hevc_mf not available: did not answer within 5 s"));
    EXPECT_EQ(sv::capture::stuck_encoder_workers(), 2u) << "the stuck send and the probe's hung open";
    if (HasFailure()) {
        {
            const auto r = mf.glue->record();
            std::lock_guard lock(r->mutex);
            std::printf("hevc_mf: %zu opened, %u pictures taken, %u again answers, %u resets\n", r->opened_names.size(),
                        r->pictures_taken, r->again_answers, r->resets);
            for (const auto& p : r->opened_params) std::printf("  opened %dx%d\n", p.width, p.height);
        }
        std::printf("%zu pictures before, %zu after; the pipeline's lines:\n", before.size(), after.size());
        for (const auto& line : lines) std::printf("  %s\n", line.c_str());
    }

    // The driver answers at last: the left-behind threads end and close what they opened.
    mf.latch->release();
    started->handle->stop().store(true);
    for (auto& t : started->threads) t.join();
    started->handle.reset();
    EXPECT_TRUE(test::eventually([&] { return mf.alive() == 0 && sv::capture::stuck_encoder_workers() == 0; }, 15s));
}

}  // namespace
}  // namespace sorvala
