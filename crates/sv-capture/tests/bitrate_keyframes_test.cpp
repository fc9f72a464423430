// What the server's bitrate changes cost on encoders that answer a change with a reset and an
// IDR (hevc_nvenc's reconfigure; hevc_qsv's MFXVideoENCODE_Reset, which may start a new
// sequence): over the real handle, worker, CPU sink and FFmpeg encoder, with a scripted
// adapter that counts resets and keyframes as those encoders would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "pipeline_test_support.hpp"
#include "sv-capture/worker.hpp"
#include "sv-media-testing/fake_glue.hpp"
#include "sv-media/ffmpeg_encoder.hpp"

namespace sv::capture {
namespace {

using namespace test;
using sv::media::testing::ScriptedEncoderSpec;
using sv::media::testing::ScriptedGlue;

constexpr std::uint64_t MS = 1'000'000;
constexpr std::uint32_t CUT_KBPS = 30000 * 85 / 100;

// A change of rate on the running encoder resets it and makes the next picture an IDR.
ScriptedEncoderSpec resetting_encoder() {
    ScriptedEncoderSpec spec = sv::media::testing::nvenc_like();
    spec.bitrate_change_resets = true;
    return spec;
}

TEST(BitrateKeyframes, ATenSecondClimbAndACutCostOnlyTheKeyframesTheHoldOffAllows) {
    for (const B backend : {B::Nvenc, B::Qsv}) {
        SCOPED_TRACE(sv::media::backend_display_name(backend));
        auto glue = std::make_shared<ScriptedGlue>(resetting_encoder());
        EncoderRequest request;
        request.backends = {backend};
        request.width = 32;
        request.height = 16;
        request.fps = 60;
        request.kbps = 2000;
        auto encoder = sv::media::ffmpeg_encoder_try_open(request, glue);
        ASSERT_TRUE(encoder) << encoder.error().text();

        WorkerOverEncoder rig;
        rig.start(std::move(*encoder), 3, 0);
        ASSERT_TRUE(rig.handle);
        auto& handle = rig.worker();

        // The server's climb: x1.5 every 0.25 s while it probes (2 s), then x1.1 every 0.5 s
        // up to the ceiling of 80000; at 10 s the network fills and the server cuts to 85 % of
        // the 30000 kbit/s it measured getting through.
        std::uint32_t server_kbps = 2000;
        std::uint32_t changes = 0;
        std::uint32_t frames = 0;
        const std::uint64_t start = 100'000 * MS;
        for (std::uint64_t t = 0; t <= 10'500 * MS; t += 16'666'667) {
            rig.clock.set(start + t);
            const std::uint64_t step = t / (250 * MS);
            std::uint32_t wanted = server_kbps;
            if (t < 2'000 * MS) {
                wanted = std::min<std::uint32_t>(80000, static_cast<std::uint32_t>(2000 * std::pow(1.5, step)));
            } else if (t < 10'000 * MS) {
                const std::uint64_t climbs = (t - 2'000 * MS) / (500 * MS) + 1;
                wanted = std::min<std::uint32_t>(
                    80000, static_cast<std::uint32_t>(2000 * std::pow(1.5, 7) * std::pow(1.1, climbs)));
            } else {
                wanted = CUT_KBPS;
            }
            if (wanted != server_kbps) {
                server_kbps = wanted;
                ++changes;
                handle.set_bitrate(server_kbps);
            }
            rig.submit_and_wait(frames++, start + t);
        }
        ASSERT_TRUE(rig.deliveries.wait_for(frames));
        ASSERT_GE(changes, 15u) << "the server changed its rate often";

        std::uint32_t keyframes = 0;
        for (const auto& d : rig.deliveries.items()) keyframes += d.frame.keyframe ? 1 : 0;
        std::lock_guard lock(glue->record()->mutex);
        const auto& record = *glue->record();
        const auto applied = static_cast<std::uint32_t>(record.bitrates.size());
        // Raises at least 2 s apart and the cut: at most one change every 2 s in 10 s and the cut.
        EXPECT_LE(applied, 10u / 2 + 2);
        EXPECT_GE(applied, 2u) << "the rate does follow the server";
        EXPECT_EQ(record.resets, applied) << "each change the encoder took cost its reset";
        EXPECT_EQ(keyframes, 1 + applied) << "the first picture's and one per change, no more";
        EXPECT_EQ(handle.current_kbps(), static_cast<std::uint32_t>(record.bitrates.back() / 1000));
        EXPECT_EQ(record.bitrates.back(), std::int64_t{CUT_KBPS} * 1000) << "the cut was taken at once";
        EXPECT_EQ(glue->record()->opened_names.size(), 1u) << "changed in place, never reopened";
    }
}

}  // namespace
}  // namespace sv::capture
