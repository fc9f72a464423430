// Every private option the glue sets on an encoder exists in that encoder's class in the FFmpeg
// this program is linked with, and takes the value the glue gives it. The glue ignores an
// option the encoder lacks (the open decides), so a misspelt option would otherwise go
// unnoticed. The Windows build's FFmpeg (7.1) has every Windows encoder; this test runs there
// under Wine, and elsewhere over the encoders an FFmpeg at least as new has.
#include "sv-media/encoder.hpp"
#include "sv-media/ffmpeg_glue.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavutil/opt.h>
}

#include <memory>
#include <string>
#include <vector>

namespace encoder_options_test {

using namespace sv::media;

struct ContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

std::vector<std::string> hardware_encoder_names() {
    std::vector<std::string> names;
    for (EncoderBackend b : {EncoderBackend::Nvenc, EncoderBackend::Qsv, EncoderBackend::Amf,
                             EncoderBackend::MediaFoundation, EncoderBackend::VideoToolbox}) {
        names.emplace_back(backend_encoder_name(b));
    }
    names.emplace_back("libx265");
    return names;
}

// Both forms of every encoder: 4:2:0 with hardware only, 4:4:4 with software allowed (the
// options that differ are the profile and VideoToolbox's allow_sw).
std::vector<HevcEncoderParams> both_forms() {
    HevcEncoderParams a;
    a.width = 1280;
    a.height = 720;
    a.fps = 60;
    a.bitrate = 10'000'000;
    a.is_444 = 0;
    a.allow_software = 0;
    HevcEncoderParams b = a;
    b.is_444 = 1;
    b.allow_software = 1;
    return {a, b};
}

TEST(EncoderOptions, EveryOptionTheGlueSetsExistsInItsEncoderAndTakesItsValue) {
    // The glue's options are FFmpeg 7.1's (libavcodec 61.19); an older FFmpeg lacks some of
    // them (5.1's hevc_qsv has no scenario), which the glue tolerates.
    if (LIBAVCODEC_VERSION_INT < AV_VERSION_INT(61, 19, 0)) {
        GTEST_SKIP() << "libavcodec " << LIBAVCODEC_IDENT << " is older than FFmpeg 7.1's";
    }
    int checked = 0;
    for (const std::string& name : hardware_encoder_names()) {
        const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
        if (codec == nullptr) continue;  // not in this FFmpeg build
        ASSERT_NE(codec->priv_class, nullptr) << name;
        for (const HevcEncoderParams& params : both_forms()) {
            for (const auto& [option, value] : hevc_glue_private_options(name.c_str(), params)) {
                // A class pointer stands for an object of that class (the "fake object" search).
                const AVClass* const* cls = &codec->priv_class;
                const AVOption* found =
                    av_opt_find(const_cast<AVClass**>(cls), option.c_str(), nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
                EXPECT_NE(found, nullptr) << name << " has no option " << option;
                if (found == nullptr) continue;
                EXPECT_NE(found->type, AV_OPT_TYPE_CONST) << name << ": " << option << " is a named value";

                // The value parses: a context with the encoder's defaults takes it.
                std::unique_ptr<AVCodecContext, ContextDeleter> ctx(avcodec_alloc_context3(codec));
                ASSERT_NE(ctx, nullptr);
                ASSERT_NE(ctx->priv_data, nullptr) << name;
                EXPECT_EQ(av_opt_set(ctx->priv_data, option.c_str(), value.c_str(), 0), 0)
                    << name << " refuses " << option << "=" << value;
                ++checked;
            }
        }
    }
#ifdef _WIN32
    // The Windows build's FFmpeg is built with these three encoders; the test must see them.
    for (const char* name : {"hevc_nvenc", "hevc_qsv", "hevc_mf"}) {
        EXPECT_NE(avcodec_find_encoder_by_name(name), nullptr) << name;
    }
#endif
    EXPECT_GT(checked, 0) << "no encoder of the glue is in this FFmpeg";
}

}  // namespace encoder_options_test
