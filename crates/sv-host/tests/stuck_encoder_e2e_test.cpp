// End to end over loopback UDP: an encoder whose send stops returning (hevc_mf after a driver
// reset waits for ever for an event, mfenc.c mf_wait_events) does not freeze the session. The
// synthetic source renders on its own thread, the synthetic video backend's real worker feeds a
// scripted Media Foundation encoder, and the host server runs on its real sockets: the client's
// Pings are answered throughout, the stream comes back from a new encoder once the watch gave
// the stuck one up, and when the stuck send returns at last its encoder is closed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "sv-capture/backend.hpp"
#include "sv-capture/synthetic.hpp"
#include "sv-host-testing/fakes.hpp"
#include "sv-host-testing/stream_switch.hpp"
#include "sv-host-testing/synthetic_host.hpp"
#include "sv-host-testing/test_peer.hpp"
#include "sv-host/handle.hpp"
#include "sv-media-testing/fake_glue.hpp"
#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-testclient/client.hpp"

namespace sv::host::testing {
namespace {

using namespace std::chrono_literals;
namespace tc = sv::testclient;
namespace media = sv::media;

TEST(StuckEncoderEndToEnd, PongsAnswerAndTheStreamComesBackOnANewEncoder) {
    constexpr auto LIMIT = 500ms;
    constexpr std::uint64_t STUCK_AT = 20;  // the first encoder's picture whose send never returns
    Probe probe;
    LaunchedThreads threads;
    auto latch = std::make_shared<sv::media::testing::SendLatch>();
    struct ReleaseAtEnd {
        std::shared_ptr<sv::media::testing::SendLatch> latch;
        ~ReleaseAtEnd() { latch->release(); }
    } release_at_end{latch};

    auto identity = tc::ClientIdentity::generate();
    ASSERT_TRUE(identity);
    probe.paired.emplace(identity->public_key, "Viewer");

    media::testing::ScriptedEncoderSpec spec = media::testing::mf_like();
    spec.holds_until_next = 0;
    spec.send_waits = [latch](std::uint32_t handle, std::uint64_t picture) {
        if (handle == 0 && picture == STUCK_AT) latch->wait();
    };
    auto glue = std::make_shared<media::testing::ScriptedGlue>(spec);

    const capture::EncoderSelector select =
        [glue](const media::EncoderRequest& r) -> media::MediaResult<media::VideoEncoderPtr> {
        auto opened = media::ffmpeg_encoder_try_open(r, glue);
        if (!opened) return sv::unexpected(opened.error());
        return media::VideoEncoderPtr(std::move(*opened));
    };
    auto started = start_synthetic_host(probe, threads, media::EncoderBackend::MediaFoundation, select,
                                        capture::EncoderCallWatch{LIMIT, {}});
    ASSERT_TRUE(started) << started.error().text;

    tc::StreamOptions options;
    options.tail = proto::StreamRequestTail{};
    options.tail->client_limit = proto::ClientLimit{320, 180, 30};
    // The first encoder is stuck from its 21st picture on: Pings go on being answered while the
    // watch gives it up and the server opens a new one, whose pictures then arrive (its
    // parameter sets end with its handle's number).
    StreamSwitch seen;
    ASSERT_NO_FATAL_FAILURE(watch_stream_switch(
        started->port, *identity, options, 10,
        [](const tc::ReceivedFrame& f) {
            return f.keyframe && f.parameter_sets == media::testing::scripted_parameter_sets(1);
        },
        60s, seen));
    const auto& [before, after, pongs, pongs_missed, last_old_at, first_new_at] = seen;

    EXPECT_GE(after.size(), 5u) << "the stream came back from a new encoder";
    // The stall lasts the watch's bound, the server's retry (once a second) and an open; a
    // loaded machine may add to the last two.
    EXPECT_GE(first_new_at - last_old_at, LIMIT);
    EXPECT_LT(first_new_at - last_old_at, LIMIT + 8s);
    EXPECT_GT(pongs, 0);
    EXPECT_EQ(pongs_missed, 0) << "the session answered throughout";
    if (!after.empty()) {
        EXPECT_GT(after.front().frame_number, before.back().frame_number);
    }
    EXPECT_GE(capture::stuck_encoder_workers(), 1u) << "the stuck worker is still left behind";
    {
        std::lock_guard lock(glue->record()->mutex);
        EXPECT_GE(glue->record()->opened_names.size(), 2u);
    }

    // The stuck send returns: its worker ends and closes its encoder.
    latch->release();
    started->handle->stop().store(true);
    for (auto& t : started->threads) t.join();
    started->handle.reset();
    const auto ending = std::chrono::steady_clock::now() + 15s;
    const auto alive = [&] { return glue->record()->alive_now(); };
    while ((alive() != 0 || capture::stuck_encoder_workers() != 0) && std::chrono::steady_clock::now() < ending)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(alive(), 0) << "every encoder, the stuck one too, was closed";
    EXPECT_EQ(capture::stuck_encoder_workers(), 0u);
    threads.join_all();
}

}  // namespace
}  // namespace sv::host::testing
