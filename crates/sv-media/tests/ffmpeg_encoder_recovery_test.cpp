// The FFmpeg encoder over scripted adapters that behave as hardware encoders' FFmpeg sources do.
#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-media-testing/fake_glue.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace sv::media;
using sv::media::testing::nvenc_like;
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
