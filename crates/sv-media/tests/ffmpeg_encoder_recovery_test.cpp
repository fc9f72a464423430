// The FFmpeg encoder over scripted adapters that behave as hardware encoders' FFmpeg sources do:
// a send that fails once or for good, an encoder that keeps a failed frame, one that answers
// "again" while it holds output, what a bitrate change costs, texture formats an encoder
// cannot register, and parameter sets after a reopen.
#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-media-testing/fake_glue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace sv::media;
using sv::media::testing::nvenc_like;
using sv::media::testing::scripted_parameter_sets;
using sv::media::testing::scripted_picture_number;
using sv::media::testing::ScriptedEncoderSpec;
using sv::media::testing::ScriptedGlue;

constexpr std::uint32_t W = 16;
constexpr std::uint32_t H = 8;
constexpr std::uint64_t MS = 1'000'000;

EncoderRequest nv12_request(EncoderBackend backend) {
    EncoderRequest r;
    r.backends = {backend};
    r.width = W;
    r.height = H;
    r.fps = 60;
    r.kbps = 4000;
    return r;
}

// An encoder over a scripted glue, with a clock the test moves.
struct Rig {
    std::shared_ptr<ScriptedGlue> glue;
    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1000 * MS);
    std::unique_ptr<FfmpegEncoder> encoder;
    std::vector<std::uint8_t> y = std::vector<std::uint8_t>(W * H, 16);
    std::vector<std::uint8_t> uv = std::vector<std::uint8_t>(W * H / 2, 128);
    // Every frame that came out, in order.
    std::vector<EncodedFrame> out;

    explicit Rig(ScriptedEncoderSpec spec, EncoderBackend backend = EncoderBackend::Nvenc)
        : glue(std::make_shared<ScriptedGlue>(std::move(spec))) {
        auto opened = ffmpeg_encoder_try_open(nv12_request(backend), glue, [n = now] { return n->load(); });
        if (!opened) {
            ADD_FAILURE() << opened.error().text();
            return;
        }
        encoder = std::move(*opened);
    }
    // One picture at pts; whether the encoder took it.
    bool encode(std::int64_t pts, bool key = false) {
        auto r = encoder->encode(EncoderInput::nv12(y, uv), pts, key);
        if (!r) return false;
        out.insert(out.end(), r->begin(), r->end());
        return true;
    }
    void flush() {
        auto r = encoder->flush();
        ASSERT_TRUE(r) << r.error().text();
        out.insert(out.end(), r->begin(), r->end());
    }
    void advance(std::uint64_t ns) { now->fetch_add(ns); }
    std::vector<std::int64_t> out_pts() const {
        std::vector<std::int64_t> pts;
        for (const auto& f : out) pts.push_back(f.pts);
        return pts;
    }
    std::uint32_t handles_opened() const {
        std::lock_guard lock(glue->record()->mutex);
        return static_cast<std::uint32_t>(glue->record()->opened_names.size());
    }
};

// Fails the offers of the glue whose number is in [from, until).
std::function<std::optional<std::int32_t>(std::uint64_t)> failing(std::uint64_t from, std::uint64_t until) {
    return [from, until](std::uint64_t offer) -> std::optional<std::int32_t> {
        if (offer >= from && offer < until) return GLUE_FAILED;
        return std::nullopt;
    };
}

TEST(FfmpegEncoderFailure, AFailedSendOpensANewEncoderThatTakesThePictureAsAKeyframe) {
    struct Case {
        const char* name;
        bool keeps_failed_frame;
    } cases[] = {
        {"an encoder that lets the failed frame go", false},
        // hevc_nvenc keeps the frame and sends it again first at every later call.
        {"an encoder that keeps the failed frame", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEncoderSpec spec = nvenc_like();
        spec.keeps_failed_frame = c.keeps_failed_frame;
        spec.send_failure = failing(2, 3);  // the third picture's send fails once
        Rig rig(spec);
        ASSERT_TRUE(rig.encoder);
        for (std::int64_t pts = 0; pts < 6; ++pts) {
            EXPECT_TRUE(rig.encode(pts * 1000)) << pts;
            rig.advance(16 * MS);
        }
        // Every picture came out once, in order, and the one that failed did so as a keyframe
        // on the new encoder.
        EXPECT_EQ(rig.out_pts(), (std::vector<std::int64_t>{0, 1000, 2000, 3000, 4000, 5000}));
        ASSERT_EQ(rig.out.size(), 6u);
        EXPECT_TRUE(rig.out[2].keyframe);
        EXPECT_EQ(rig.out[2].parameter_sets, scripted_parameter_sets(1)) << "the new encoder's own";
        EXPECT_FALSE(rig.out[3].keyframe);
        EXPECT_EQ(rig.encoder->failure_reopens(), 1u);
        EXPECT_EQ(rig.handles_opened(), 2u);
        EXPECT_EQ(rig.glue->record()->alive, 1) << "the failed encoder was closed";
    }
}

TEST(FfmpegEncoderFailure, AnEncoderThatFailsForGoodIsOpenedAgainOnceASecondAtMost) {
    ScriptedEncoderSpec spec = nvenc_like();
    spec.send_failure = failing(2, 1'000'000);
    Rig rig(spec);
    ASSERT_TRUE(rig.encoder);
    int refused = 0;
    // Three seconds at 60 pictures a second.
    for (std::int64_t i = 0; i < 180; ++i) {
        if (!rig.encode(i * 16'667)) ++refused;
        rig.advance(16'666'667);
    }
    EXPECT_EQ(refused, 178);
    EXPECT_EQ(rig.out.size(), 2u);
    // A reopen at the first failure and then one a second: at 0 s, 1 s and 2 s.
    EXPECT_EQ(rig.encoder->failure_reopens(), 3u);
    EXPECT_EQ(rig.handles_opened(), 4u);
    EXPECT_EQ(rig.glue->record()->alive, 1);

    // Once the encoder works again the next allowed reopen brings the pictures back, keyframe
    // first: the encoder in place answers "again" for want of surfaces, which makes it dead
    // after a reopen interval of pictures in a row.
    rig.glue->spec().send_failure = failing(0, 0);
    rig.out.clear();
    std::int64_t pts = 10'000'000;
    int offered = 0;
    for (; rig.out.empty() && offered < 120; ++offered) {
        (void)rig.encode(pts);
        pts += 16'667;
        rig.advance(16'666'667);
    }
    EXPECT_LE(offered, 63) << "back within a reopen interval";
    EXPECT_TRUE(rig.encode(pts));
    ASSERT_EQ(rig.out.size(), 2u);
    EXPECT_TRUE(rig.out[0].keyframe);
    EXPECT_FALSE(rig.out[1].keyframe);
}

TEST(FfmpegEncoderFailure, AnEncoderWhoseFailedFramesUsedUpItsSurfacesIsOpenedAgainWithinAReopenInterval) {
    // The first encoder's third picture fails, and the new encoder's first four offers fail
    // too: each takes one of its four input surfaces for good, and from then on it finds none
    // free and answers "again" to every send and every receive, though the hardware would
    // work again.
    ScriptedEncoderSpec spec = nvenc_like();
    spec.send_failure = failing(2, 7);
    Rig rig(spec);
    ASSERT_TRUE(rig.encoder);
    const std::uint64_t start = rig.now->load();
    int refused = 0;
    std::optional<std::uint64_t> back_at;
    std::size_t first_back = 0;
    // Two seconds at 60 pictures a second.
    for (std::int64_t i = 0; i < 120; ++i) {
        const std::size_t before = rig.out.size();
        if (!rig.encode(i * 16'667)) ++refused;
        if (!back_at && i > 2 && rig.out.size() > before) {
            back_at = rig.now->load();
            first_back = before;
        }
        rig.advance(16'666'667);
    }
    {
        std::lock_guard lock(rig.glue->record()->mutex);
        EXPECT_EQ(rig.glue->record()->surfaces_lost, 5u) << "one on the first encoder, four on the second";
        EXPECT_GT(rig.glue->record()->no_free_surface, 0u) << "the second encoder did run out of surfaces";
    }
    ASSERT_TRUE(back_at) << "the stream never came back";
    // The second encoder opened at the first failure (the third picture) and lost its four
    // surfaces to that picture and the three after it; the seventh picture met its taken codec
    // slot, the first answer "again" with nothing to give. The reopen comes one interval after
    // that answer, and the picture that meets it is the first out again.
    const std::uint64_t reopen_bound = start + 6 * 16'666'667 + 1000 * MS + 2 * 16'666'667;
    EXPECT_LE(*back_at, reopen_bound);
    ASSERT_LT(first_back, rig.out.size());
    EXPECT_TRUE(rig.out[first_back].keyframe) << "a new encoder's first picture";
    EXPECT_EQ(rig.out[first_back].parameter_sets, scripted_parameter_sets(2)) << "the third encoder's own";
    EXPECT_EQ(rig.encoder->failure_reopens(), 2u);
    EXPECT_EQ(rig.glue->record()->alive, 1) << "the stuck encoder was closed";
    // Every picture is either out or refused, and the ones refused are counted as such.
    EXPECT_EQ(static_cast<std::size_t>(refused) + rig.out.size(), 120u);
    EXPECT_GT(refused, 50) << "a second of pictures was refused while the encoder was stuck";
    for (std::size_t i = first_back + 1; i < rig.out.size(); ++i) EXPECT_FALSE(rig.out[i].keyframe) << i;
}

// nvenc.c loses an input surface in two more ways than a failed send: the hardware's busy
// answer is "again" after get_free_frame took the surface, and a failed read-out of a packet
// (process_output_surface) never gives its surface back. Four of either in a row are recovered
// as four failures are: one new encoder, and the stream goes on.
TEST(FfmpegEncoderFailure, SurfacesLostToBusyAnswersOrFailedReadOutsCostOneReopen) {
    const auto offers_2_to_5 = [](std::int32_t code) {
        return [code](std::uint64_t n) -> std::optional<std::int32_t> {
            if (n >= 2 && n < 6) return code;
            return std::nullopt;
        };
    };
    struct Case {
        const char* name;
        bool busy;  // else the read-outs fail
    } cases[] = {{"four busy answers", true}, {"four failed read-outs", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEncoderSpec spec = nvenc_like();
        if (c.busy) {
            spec.send_failure = offers_2_to_5(GLUE_AGAIN);
        } else {
            spec.read_out_failure = offers_2_to_5(GLUE_FAILED);
        }
        Rig rig(spec);
        ASSERT_TRUE(rig.encoder);
        std::uint32_t refused = 0;
        std::uint64_t last_out = rig.now->load();
        std::uint64_t longest_gap = 0;
        // Two seconds at 60 pictures a second.
        for (std::int64_t i = 0; i < 120; ++i) {
            const std::size_t before = rig.out.size();
            if (!rig.encode(i * 16'667)) ++refused;
            if (rig.out.size() > before) {
                longest_gap = std::max(longest_gap, rig.now->load() - last_out);
                last_out = rig.now->load();
            }
            rig.advance(16'666'667);
        }
        {
            std::lock_guard lock(rig.glue->record()->mutex);
            EXPECT_EQ(rig.glue->record()->surfaces_lost, 4u);
            EXPECT_EQ(rig.glue->record()->read_out_failures, c.busy ? 0u : 4u);
        }
        EXPECT_EQ(rig.encoder->failure_reopens(), 1u);
        EXPECT_EQ(rig.handles_opened(), 2u);
        EXPECT_EQ(rig.glue->record()->alive, 1);
        EXPECT_LE(refused, c.busy ? 70u : 4u) << "a failed read-out fails one call at most";
        // No freeze beyond the reopen interval, and the stream goes on to the end.
        EXPECT_LE(longest_gap, 1000 * MS + 4 * 16'666'667);
        EXPECT_GE(last_out, rig.now->load() - 2 * 16'666'667) << "the last pictures came out";
        ASSERT_FALSE(rig.out.empty());
        for (std::size_t i = 1; i < rig.out.size(); ++i) EXPECT_GT(rig.out[i].pts, rig.out[i - 1].pts) << i;
    }
}

TEST(FfmpegEncoderFailure, AReceiveThatFailsOpensANewEncoderForTheNextPicture) {
    // Receives: #0 gives picture 0, #1 "again", #2 (after picture 1) fails.
    ScriptedEncoderSpec spec = nvenc_like();
    spec.receive_failure = [](std::uint64_t receive) -> std::optional<std::int32_t> {
        if (receive == 2) return GLUE_FAILED;
        return std::nullopt;
    };
    Rig rig(spec);
    ASSERT_TRUE(rig.encoder);
    ASSERT_TRUE(rig.encode(0));
    auto failed = rig.encoder->encode(EncoderInput::nv12(rig.y, rig.uv), 1000, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, MediaErrorCode::CodecFailure);
    EXPECT_EQ(rig.encoder->failure_reopens(), 1u);
    ASSERT_TRUE(rig.encode(2000));
    ASSERT_TRUE(rig.encode(3000));
    EXPECT_EQ(rig.out_pts(), (std::vector<std::int64_t>{0, 2000, 3000}));
    ASSERT_EQ(rig.out.size(), 3u);
    EXPECT_TRUE(rig.out[1].keyframe) << "the new encoder starts with a keyframe";
    EXPECT_EQ(rig.out[1].parameter_sets, scripted_parameter_sets(1));
    EXPECT_FALSE(rig.out[2].keyframe);
}

TEST(FfmpegEncoderAgain, AnEncoderHoldingOutputGetsThePictureAfterItGaveOutWhatItHeld) {
    // hevc_mf's transform takes no input while it holds output; its packets come out a few
    // receive calls after the picture went in, and avcodec_send_frame answers "again" while
    // the codec's own slot still holds the picture before.
    ScriptedEncoderSpec spec;
    spec.receive_latency = 4;
    Rig rig(spec, EncoderBackend::MediaFoundation);
    ASSERT_TRUE(rig.encoder);
    std::vector<std::int64_t> sent;
    for (std::int64_t i = 0; i < 12; ++i) {
        const bool key = i == 4;  // this one meets an encoder answering "again"
        EXPECT_TRUE(rig.encode(i * 1000, key)) << i;
        sent.push_back(i * 1000);
    }
    rig.flush();
    EXPECT_GT(rig.glue->record()->again_answers, 0u) << "the script did make the encoder answer again";
    EXPECT_EQ(rig.out_pts(), sent) << "no picture lost, none twice, in order";
    for (const auto& f : rig.out) EXPECT_EQ(f.keyframe, f.pts == 0 || f.pts == 4000) << f.pts;
}

TEST(FfmpegEncoderAgain, APictureRefusedTwiceIsAFailureAndItsKeyframeGoesToTheNextOneTaken) {
    // An encoder that holds each picture for a long time: its slot stays taken through a whole
    // drain, and the picture after is refused twice.
    ScriptedEncoderSpec spec;
    spec.receive_latency = 12;
    Rig rig(spec, EncoderBackend::MediaFoundation);
    ASSERT_TRUE(rig.encoder);
    std::vector<std::int64_t> taken;
    bool keyframe_refused = false;
    for (std::int64_t i = 0; i < 14; ++i) {
        const bool ask = i == 3;
        if (rig.encode(i * 1000, ask)) {
            taken.push_back(i * 1000);
        } else if (ask) {
            keyframe_refused = true;
        }
    }
    rig.flush();
    ASSERT_TRUE(keyframe_refused) << "the script did refuse the picture that asked for a keyframe";
    ASSERT_LT(taken.size(), 14u);
    // Every picture taken came out, in order: what the encoder gave out while a picture waited
    // was handed out later, not lost.
    EXPECT_EQ(rig.out_pts(), taken);
    const auto first_after = std::find_if(taken.begin(), taken.end(), [](std::int64_t pts) { return pts > 3000; });
    ASSERT_NE(first_after, taken.end());
    for (const auto& f : rig.out) EXPECT_EQ(f.keyframe, f.pts == 0 || f.pts == *first_after) << f.pts;
}

// After a still screen the first pictures of new motion meet an encoder that still holds the
// last ones (hevc_mf: a picture in its transform, the next one in its own frame, a third in the
// codec's slot): a transient "again" that is no dead encoder, however long the screen stood
// still.
TEST(FfmpegEncoderAgain, NewMotionAfterAStillScreenIsNoDeadEncoder) {
    struct Case {
        std::uint32_t latency;  // receive calls a picture spends in the transform
        int motion;             // pictures before the screen goes still
    } cases[] = {{5, 3}, {5, 4}, {5, 6}, {5, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE("latency " + std::to_string(c.latency) + ", " + std::to_string(c.motion) + " pictures");
        ScriptedEncoderSpec spec = sv::media::testing::mf_like();
        spec.holds_until_next = 0;
        spec.receive_latency = c.latency;
        Rig rig(spec, EncoderBackend::MediaFoundation);
        ASSERT_TRUE(rig.encoder);
        std::vector<std::int64_t> taken;
        std::int64_t pts = 0;
        const auto picture = [&] {
            if (rig.encode(pts)) taken.push_back(pts);
            pts += 16'667;
            rig.advance(16'666'667);
        };
        for (int i = 0; i < c.motion; ++i) picture();
        const std::uint32_t again_before = rig.glue->record()->again_answers;
        const std::size_t taken_before = taken.size();
        // The screen stands still for two seconds: no picture at all. Then it moves again.
        rig.advance(2000 * MS);
        pts += 2'000'000;
        picture();
        picture();
        EXPECT_GT(rig.glue->record()->again_answers, again_before)
            << "the new motion did meet an encoder answering again";
        for (int i = 0; i < 6; ++i) picture();
        EXPECT_EQ(rig.encoder->failure_reopens(), 0u);
        EXPECT_EQ(rig.handles_opened(), 1u);
        rig.flush();
        EXPECT_EQ(rig.out_pts(), taken) << "no picture lost, none twice, in order";
        EXPECT_GE(taken.size() - taken_before, 4u) << "the motion goes on on the same encoder, as fast as it takes it";
    }
}

// The last picture before a still screen met "again" and nothing came out (hevc_mf's transform
// refuses input for now, encode.c: the codec's slot is still taken), and the encoder answers
// "again" with nothing out still when the screen moves two seconds later: the scripted
// transform counts receive calls, not time, so it holds what it held across the pause. It
// stood still, it did not die. The interval that marks a dead encoder counts only "again"s
// among pictures that come in a row.
TEST(FfmpegEncoderAgain, AnAgainBeforeAStillScreenIsNoDeadEncoderWhenTheScreenMovesAgain) {
    int cases = 0;
    int refused_after_pause = 0;  // the first picture of new motion met "again" with nothing out
    for (const std::uint32_t latency : {5u, 20u}) {
        for (int motion = 2; motion <= 12; ++motion) {
            ScriptedEncoderSpec spec = sv::media::testing::mf_like();
            spec.holds_until_next = 0;
            spec.receive_latency = latency;
            Rig rig(spec, EncoderBackend::MediaFoundation);
            ASSERT_TRUE(rig.encoder);
            std::int64_t pts = 0;
            bool last_refused = false;
            const auto picture = [&] {
                const std::size_t out_before = rig.out.size();
                const std::uint32_t again_before = rig.glue->record()->again_answers;
                last_refused = !rig.encode(pts) && rig.out.size() == out_before &&
                               rig.glue->record()->again_answers > again_before;
                pts += 16'667;
                rig.advance(16'666'667);
            };
            for (int i = 0; i < motion; ++i) picture();
            if (!last_refused) continue;
            SCOPED_TRACE("latency " + std::to_string(latency) + ", " + std::to_string(motion) +
                         " pictures, the last refused");
            ++cases;
            rig.advance(2000 * MS);
            pts += 2'000'000;
            const std::uint32_t again_before = rig.glue->record()->again_answers;
            picture();
            EXPECT_GT(rig.glue->record()->again_answers, again_before) << "the new motion met \"again\" once more";
            if (last_refused) ++refused_after_pause;
            for (int i = 0; i < 8; ++i) picture();
            EXPECT_EQ(rig.encoder->failure_reopens(), 0u);
            EXPECT_EQ(rig.handles_opened(), 1u) << "no reopen, no keyframe it would cost";
        }
    }
    EXPECT_GT(cases, 0) << "the script never left the last picture before the still screen refused";
    EXPECT_GT(refused_after_pause, 0) << "the script never refused the first picture after the pause";
}

TEST(FfmpegEncoderBitrate, EncodersWhoseChangeCostsAKeyframeReportNoLiveBitrateButChangeInPlace) {
    struct Case {
        EncoderBackend backend;
        std::int32_t glue_live;
        bool live;  // EncoderInfo byte 1
    } cases[] = {
        {EncoderBackend::Nvenc, 1, false},
        {EncoderBackend::Qsv, 1, false},
        {EncoderBackend::Amf, 1, true},
        {EncoderBackend::MediaFoundation, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(backend_display_name(c.backend));
        ScriptedEncoderSpec spec;
        spec.live_bitrate = c.glue_live;
        spec.bitrate_change_resets = c.backend == EncoderBackend::Nvenc;
        Rig rig(spec, c.backend);
        ASSERT_TRUE(rig.encoder);
        EXPECT_EQ(rig.encoder->info().live_bitrate, c.live);
        ASSERT_TRUE(rig.encode(0));
        ASSERT_TRUE(rig.encoder->set_bitrate(6000));
        ASSERT_TRUE(rig.encode(1000));
        // Taken in place where the encoder can, by a reopen where it cannot.
        EXPECT_EQ(rig.handles_opened(), c.glue_live == 1 ? 1u : 2u);
        EXPECT_EQ(rig.glue->record()->bitrates.size(), c.glue_live == 1 ? 1u : 0u);
        ASSERT_EQ(rig.out.size(), 2u);
        EXPECT_EQ(rig.out[1].keyframe, c.backend == EncoderBackend::Nvenc || c.glue_live == 0);
    }
}

TEST(FfmpegEncoderReopen, ABitrateReopenClosesTheOldEncoderBeforeItOpensTheNew) {
    // A card that runs one encoder session at a time refuses a second while the first lives.
    ScriptedEncoderSpec spec;
    spec.max_sessions = 1;
    spec.open_refusal = GLUE_NO_MEMORY;
    Rig rig(spec, EncoderBackend::MediaFoundation);  // no live bitrate: a change reopens
    ASSERT_TRUE(rig.encoder);
    ASSERT_TRUE(rig.encode(0));
    ASSERT_TRUE(rig.encoder->set_bitrate(2000));
    for (std::int64_t i = 1; i < 4; ++i) EXPECT_TRUE(rig.encode(i * 1000)) << i;
    EXPECT_EQ(rig.glue->record()->open_refusals, 0u);
    EXPECT_FALSE(rig.encoder->reopen_pending());
    ASSERT_EQ(rig.out.size(), 4u);
    EXPECT_TRUE(rig.out[1].keyframe) << "the new encoder's first picture";
    EXPECT_FALSE(rig.out[2].keyframe);
    ASSERT_EQ(rig.glue->record()->opened_params.size(), 2u);
    EXPECT_EQ(rig.glue->record()->opened_params[1].bitrate, 2'000'000);
    EXPECT_EQ(rig.glue->record()->alive, 1);
}

TEST(FfmpegEncoderReopen, SettingsThatDoNotOpenFallBackOnTheOldOnesAndAreTriedAgainASecondLater) {
    // This encoder refuses anything above 5 Mbit/s.
    ScriptedEncoderSpec spec;
    spec.opens = [](const char*, const HevcEncoderParams& p) { return p.bitrate <= 5'000'000; };
    Rig rig(spec, EncoderBackend::MediaFoundation);
    ASSERT_TRUE(rig.encoder);
    ASSERT_TRUE(rig.encode(0));
    ASSERT_TRUE(rig.encoder->set_bitrate(9000));
    // The picture is encoded all the same, by an encoder at the old rate.
    ASSERT_TRUE(rig.encode(1000));
    EXPECT_TRUE(rig.encoder->reopen_pending()) << "the new rate is still wanted";
    ASSERT_TRUE(rig.encode(2000));
    rig.advance(500 * MS);
    ASSERT_TRUE(rig.encode(3000));
    {
        std::lock_guard lock(rig.glue->record()->mutex);
        ASSERT_EQ(rig.glue->record()->opened_params.size(), 2u) << "no second try within the second";
        EXPECT_EQ(rig.glue->record()->opened_params[1].bitrate, 4'000'000);
        EXPECT_EQ(rig.glue->record()->open_refusals, 1u);
    }
    rig.advance(600 * MS);
    ASSERT_TRUE(rig.encode(4000));
    EXPECT_EQ(rig.glue->record()->open_refusals, 2u) << "tried again once the second was over";
    EXPECT_EQ(rig.handles_opened(), 3u);
    EXPECT_EQ(rig.glue->record()->alive, 1);
    // Each handle's first picture is a keyframe, and only those.
    ASSERT_EQ(rig.out.size(), 5u);
    std::vector<bool> keys;
    for (const auto& f : rig.out) keys.push_back(f.keyframe);
    EXPECT_EQ(keys, (std::vector<bool>{true, true, false, false, true}));

    // Once the rate opens, it is taken.
    ASSERT_TRUE(rig.encoder->set_bitrate(5000));
    ASSERT_TRUE(rig.encode(5000));
    EXPECT_FALSE(rig.encoder->reopen_pending());
    EXPECT_EQ(rig.glue->record()->opened_params.back().bitrate, 5'000'000);
}

TEST(FfmpegEncoderTextures, FourFourFourTexturesAreNotOpenedWhereTheirPoolCannotBeRegistered) {
    auto glue = std::make_shared<ScriptedGlue>(nvenc_like());
    EncoderRequest r = nv12_request(EncoderBackend::Nvenc);
    r.texture_input = true;
    int stand_in = 0;
    r.device = reinterpret_cast<sv::platform::D3d11Device*>(&stand_in);

    auto refused = ffmpeg_encoder_open(r, EncoderBackend::Nvenc, true, glue);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, MediaErrorCode::Unsupported);
    EXPECT_TRUE(glue->record()->opened_names.empty()) << "nothing was opened for it";

    auto plain = ffmpeg_encoder_open(r, EncoderBackend::Nvenc, false, glue);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->info.layout, InputLayout::Texture);

    // Other encoders' pools are theirs to refuse at open.
    auto other = ffmpeg_encoder_open(r, EncoderBackend::Amf, true, glue);
    EXPECT_TRUE(other);
    EXPECT_TRUE(hevc_glue_texture_pool_registers("hevc_nvenc", false));
    EXPECT_FALSE(hevc_glue_texture_pool_registers("hevc_nvenc", true));
    EXPECT_TRUE(hevc_glue_texture_pool_registers("hevc_amf", true));
}

TEST(FfmpegEncoderReopen, ANewEncodersKeyframesGetItsOwnParameterSetsNotTheOldOnes) {
    // The first encoder writes its parameter sets in band; the ones opened after it only into
    // their extradata.
    ScriptedEncoderSpec spec;
    spec.sets_in_band = [](std::uint32_t handle) { return handle == 0; };
    Rig rig(spec, EncoderBackend::MediaFoundation);  // no live bitrate: a change reopens
    ASSERT_TRUE(rig.encoder);
    ASSERT_TRUE(rig.encode(0));
    ASSERT_EQ(rig.out.size(), 1u);
    EXPECT_EQ(rig.out[0].parameter_sets, scripted_parameter_sets(0));
    ASSERT_TRUE(rig.encoder->set_bitrate(2000));
    ASSERT_TRUE(rig.encode(1000));
    ASSERT_EQ(rig.out.size(), 2u);
    EXPECT_TRUE(rig.out[1].keyframe);
    EXPECT_EQ(rig.out[1].parameter_sets, scripted_parameter_sets(1));
    EXPECT_EQ(scripted_picture_number(rig.out[1].payload), 0u) << "the new encoder's first picture";
}

}  // namespace
