// The FFmpeg encoder over scripted adapters that behave as hardware encoders' FFmpeg sources do.
#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-media-testing/fake_glue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace sv::media;
using sv::media::testing::nvenc_like;
using sv::media::testing::ScriptedEncoderSpec;
using sv::media::testing::ScriptedGlue;

constexpr std::uint32_t W = 16;
constexpr std::uint32_t H = 8;

EncoderRequest nv12_request(EncoderBackend backend) {
    EncoderRequest r;
    r.backends = {backend};
    r.width = W;
    r.height = H;
    r.fps = 60;
    r.kbps = 4000;
    return r;
}

// An encoder over a scripted glue.
struct Rig {
    std::shared_ptr<ScriptedGlue> glue;
    std::unique_ptr<FfmpegEncoder> encoder;
    std::vector<std::uint8_t> y = std::vector<std::uint8_t>(W * H, 16);
    std::vector<std::uint8_t> uv = std::vector<std::uint8_t>(W * H / 2, 128);
    // Every frame that came out, in order.
    std::vector<EncodedFrame> out;

    explicit Rig(ScriptedEncoderSpec spec, EncoderBackend backend = EncoderBackend::Nvenc)
        : glue(std::make_shared<ScriptedGlue>(std::move(spec))) {
        auto opened = ffmpeg_encoder_try_open(nv12_request(backend), glue);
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
    std::uint32_t handles_opened() const {
        std::lock_guard lock(glue->record()->mutex);
        return static_cast<std::uint32_t>(glue->record()->opened_names.size());
    }
};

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

}  // namespace
