// The FFmpeg of this build has the filter that names BT.709 in the SPS of an encoder that
// names no colours (hevc_mf), and it rewrites what an SPS names. Run under Wine too: the
// Windows build's FFmpeg is configured with only what the host uses, and a build of it without
// hevc_metadata would leave hevc_mf's streams without colours.
#include "sv-media/bitstream.hpp"
#include "sv-media/encoder.hpp"
#include "sv-media/ffmpeg_glue.hpp"
#include "sv-media/kvazaar_encoder.hpp"
#include "sv-media-testing/hevc_sps.hpp"
#include "sv-media-testing/test_pictures.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <optional>
#include <vector>

namespace ffmpeg_build_colour_test {

using namespace sv::media;
using sv::media::testing::read_sps_colour;
using sv::media::testing::SpsColour;
using Sets = std::vector<std::vector<std::uint8_t>>;

std::optional<SpsColour> sps_colour_of(const Sets& sets) {
    for (const auto& set : sets) {
        if (nal_unit_type(set) == NAL_SPS) return read_sps_colour(set);
    }
    return std::nullopt;
}

// The sets rewritten by hevc_metadata to name BT.470 BG primaries and matrix, BT.601
// transfer and full range: an SPS that names other colours than the host's.
Sets naming_other_colours(const Sets& sets) {
    const AVBitStreamFilter* filter = av_bsf_get_by_name("hevc_metadata");
    if (filter == nullptr) return {};
    AVBSFContext* bsf = nullptr;
    if (av_bsf_alloc(filter, &bsf) < 0) return {};
    bsf->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
    bsf->par_in->codec_id = AV_CODEC_ID_HEVC;
    av_opt_set_int(bsf->priv_data, "colour_primaries", 5, 0);
    av_opt_set_int(bsf->priv_data, "transfer_characteristics", 6, 0);
    av_opt_set_int(bsf->priv_data, "matrix_coefficients", 5, 0);
    av_opt_set_int(bsf->priv_data, "video_full_range_flag", 1, 0);
    Sets out;
    AVPacket* packet = av_packet_alloc();
    std::size_t bytes = 0;
    for (const auto& set : sets) bytes += 4 + set.size();
    if (av_bsf_init(bsf) == 0 && packet != nullptr && av_new_packet(packet, static_cast<int>(bytes)) == 0) {
        std::uint8_t* at = packet->data;
        for (const auto& set : sets) {
            const std::uint8_t start[4] = {0, 0, 0, 1};
            std::memcpy(at, start, 4);
            std::memcpy(at + 4, set.data(), set.size());
            at += 4 + set.size();
        }
        if (av_bsf_send_packet(bsf, packet) == 0 && av_bsf_receive_packet(bsf, packet) == 0) {
            out = collect_nal_units(std::span<const std::uint8_t>(packet->data, static_cast<std::size_t>(packet->size)))
                      .parameter_sets;
        }
    }
    av_packet_free(&packet);
    av_bsf_free(&bsf);
    return out;
}

TEST(FfmpegBuildColours, TheFilterIsThereAndNamesBt709LimitedRange) {
    ASSERT_NE(av_bsf_get_by_name("hevc_metadata"), nullptr) << "this FFmpeg has no hevc_metadata filter";

    // Real parameter sets: Kvazaar's first keyframe's.
    auto encoder = kvazaar_encoder_new(
        EncoderRequest{.backends = {EncoderBackend::Kvazaar}, .width = 64, .height = 48, .fps = 30, .kbps = 2000});
    ASSERT_TRUE(encoder) << encoder.error().text();
    Sets sets;
    for (int i = 0; i < 8 && sets.empty(); ++i) {
        const YuvImage picture = sv::media::testing::moving_picture(64, 48, ChromaFormat::Yuv420, i);
        auto frames = (*encoder)->encode(EncoderInput::image(picture), i, i == 0);
        ASSERT_TRUE(frames) << frames.error().text();
        for (const auto& f : *frames) {
            if (!f.parameter_sets.empty()) sets = f.parameter_sets;
        }
    }
    if (sets.empty()) {
        auto rest = (*encoder)->flush();
        ASSERT_TRUE(rest);
        for (const auto& f : *rest) {
            if (!f.parameter_sets.empty()) sets = f.parameter_sets;
        }
    }
    ASSERT_FALSE(sets.empty()) << "Kvazaar gave no parameter sets";

    const Sets other = naming_other_colours(sets);
    const auto before = sps_colour_of(other);
    ASSERT_TRUE(before && before->colour_description_present);
    ASSERT_EQ(before->colour_primaries, 5u);
    ASSERT_TRUE(before->full_range);

    Sets named;
    ASSERT_EQ(hevc_glue_name_bt709(other, named), GLUE_OK);
    const auto after = sps_colour_of(named);
    ASSERT_TRUE(after);
    EXPECT_TRUE(sv::media::testing::names_bt709_limited_range(*after));
}

}  // namespace ffmpeg_build_colour_test
