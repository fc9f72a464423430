// Every stream names BT.709, limited range, in its SPS: an FFmpeg encoder that writes no colour
// description (hevc_mf: mfenc.c sets none of matrix, range, primaries or transfer) gets its
// parameter sets rewritten by FFmpeg's hevc_metadata filter before they are cached; encoders
// that write the context's colours themselves, and Kvazaar, are left as they are. Read back by
// this test's own SPS reader and by libavcodec's HEVC decoder (what ffprobe prints).
#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-media/kvazaar_encoder.hpp"
#include "sv-media-testing/hevc_decoder.hpp"
#include "sv-media-testing/hevc_sps.hpp"
#include "sv-media-testing/test_pictures.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace stream_colours_test {
namespace {

using namespace sv::media;
using sv::media::testing::HevcDecoder;
using sv::media::testing::read_sps_colour;
using sv::media::testing::SpsColour;

// Both sizes are even, so the chroma planes are exactly 32x24 and the copies below need no
// rounding.
constexpr int W = 64;
constexpr int H = 48;

// One encoded packet with its bytes owned here, so it outlives the libavcodec packet it was copied
// from.
struct Packet {
    std::vector<std::uint8_t> bytes;
    bool key = false;
};

// libx265 through libavcodec with no colours set: its SPS has a video signal type but no
// colour description (libx265.c writes one only for colours the context names), as hevc_mf's
// transforms give theirs.
std::vector<Packet> stream_without_colours(int frames) {
    // Stays empty when this FFmpeg has no libx265 or the encoder does not open; the tests check
    // the size before they use a packet.
    std::vector<Packet> out;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (codec == nullptr) return out;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = W;
    ctx->height = H;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 30};
    ctx->framerate = AVRational{30, 1};
    // Far longer than any stream made here, so no periodic keyframe falls due after the first
    // picture. Without B-frames, packets also come out in picture order.
    ctx->gop_size = 1000;
    ctx->max_b_frames = 0;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "x265-params", "log-level=error", 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return out;
    }
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    // Takes every packet that is ready. Any nonzero result ends the loop, whether the encoder
    // wants more input or has reached its end. The bytes are copied before the unref, which gives
    // up the packet's buffer.
    const auto drain = [&] {
        while (avcodec_receive_packet(ctx, packet) == 0) {
            out.push_back({std::vector<std::uint8_t>(packet->data, packet->data + packet->size),
                           (packet->flags & AV_PKT_FLAG_KEY) != 0});
            av_packet_unref(packet);
        }
    };
    for (int i = 0; i < frames; ++i) {
        const YuvImage picture = sv::media::testing::moving_picture(W, H, ChromaFormat::Yuv420, i);
        // Format and size must be set before av_frame_get_buffer, which works out the planes from
        // them. They are set on every turn because av_frame_unref below resets the frame.
        frame->format = ctx->pix_fmt;
        frame->width = W;
        frame->height = H;
        av_frame_get_buffer(frame, 0);
        // Copied row by row: linesize may be wider than the picture because of padding, while the
        // source rows lie W bytes apart.
        for (int r = 0; r < H; ++r) std::memcpy(frame->data[0] + r * frame->linesize[0], &picture.y[r * W], W);
        for (int r = 0; r < H / 2; ++r) {
            std::memcpy(frame->data[1] + r * frame->linesize[1], &picture.u[r * (W / 2)], W / 2);
            std::memcpy(frame->data[2] + r * frame->linesize[2], &picture.v[r * (W / 2)], W / 2);
        }
        frame->pts = i;
        avcodec_send_frame(ctx, frame);
        av_frame_unref(frame);
        drain();
    }
    // A null frame tells the encoder that no more input comes; the drain after it collects what
    // was still held back.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

// An encoder whose packets are a recorded stream, one per picture sent, with no extradata.
class ReplayHandle final : public HevcGlueHandle {
public:
    explicit ReplayHandle(std::deque<Packet> packets) : packets_(std::move(packets)) {}
    // Bitrate calls and the texture path play no part in a replay, so they answer with a fixed
    // value or a refusal.
    std::int32_t live_bitrate() const override { return 0; }
    std::int32_t set_bitrate(std::int64_t) override { return GLUE_UNSUPPORTED; }
    // Ignores the pixels and moves the next recorded packet to the ready queue under the caller's
    // pts. One picture in gives one packet out, and a picture beyond the recording gets GLUE_EOF.
    std::int32_t send_frame(const std::array<const std::uint8_t*, 3>&, const std::array<std::int32_t, 3>&,
                            std::int64_t pts, bool) override {
        if (packets_.empty()) return GLUE_EOF;
        ready_.push_back({std::move(packets_.front()), pts});
        packets_.pop_front();
        return GLUE_OK;
    }
    std::int32_t get_hw_frame(sv::platform::D3d11Texture**, std::intptr_t*) override { return GLUE_BAD_ARGUMENT; }
    std::int32_t send_hw_frame(std::int64_t, bool) override { return GLUE_BAD_ARGUMENT; }
    std::int32_t flush() override { return GLUE_OK; }
    std::int32_t receive_packet(const std::uint8_t** data, std::int32_t* size, std::int64_t* pts, bool* key) override {
        if (ready_.empty()) return GLUE_AGAIN;
        // Moved into a member because the caller receives a bare pointer: the bytes stay valid
        // until the next successful receive replaces current_.
        current_ = std::move(ready_.front());
        ready_.pop_front();
        *data = current_.first.bytes.data();
        *size = static_cast<std::int32_t>(current_.first.bytes.size());
        *pts = current_.second;
        *key = current_.first.key;
        return GLUE_OK;
    }
    // With no extradata to offer, the encoder above can learn the parameter sets only from the
    // packets themselves.
    std::int32_t extradata(const std::uint8_t** data, std::int32_t* size) const override {
        *data = nullptr;
        *size = 0;
        return GLUE_OK;
    }

private:
    // Recorded packets not yet matched to a picture; they leave from the front.
    std::deque<Packet> packets_;
    // Packets waiting to be received, each with the pts of the picture that released it.
    std::deque<std::pair<Packet, std::int64_t>> ready_;
    // Owner of the bytes last handed out by receive_packet.
    std::pair<Packet, std::int64_t> current_;
};

// Stands in for the FFmpeg glue, so that a recorded stream can pass through the encoder code of
// any backend without its hardware.
class ReplayGlue final : public HevcGlue {
public:
    explicit ReplayGlue(std::vector<Packet> packets) : packets_(std::move(packets)) {}
    // Hands out a copy of the recording, so each handle starts from the first packet; the name and
    // parameters asked for have no influence.
    std::int32_t open(const char*, const HevcEncoderParams&, HevcGlueHandlePtr* out) override {
        *out = std::make_unique<ReplayHandle>(std::deque<Packet>(packets_.begin(), packets_.end()));
        return GLUE_OK;
    }

private:
    std::vector<Packet> packets_;
};

// The first SPS (type 33) decides; without one the result is empty, which the tests check before
// reading a colour.
std::optional<SpsColour> sps_colour_of(const std::vector<std::vector<std::uint8_t>>& sets) {
    for (const auto& set : sets) {
        if (nal_unit_type(set) == 33) return read_sps_colour(set);
    }
    return std::nullopt;
}

// The frames an FFmpeg encoder of `backend` makes of the recorded stream.
std::vector<EncodedFrame> through_encoder(EncoderBackend backend, const std::vector<Packet>& stream,
                                          std::vector<std::vector<std::uint8_t>>* cache = nullptr) {
    EncoderRequest request;
    request.backends = {backend};
    request.width = W;
    request.height = H;
    request.fps = 30;
    request.kbps = 2000;
    // The backend in the request is the only thing that differs between calls on the same stream,
    // so differences in the output come from how that backend is treated.
    auto encoder = ffmpeg_encoder_try_open(request, std::make_shared<ReplayGlue>(stream));
    if (!encoder) {
        ADD_FAILURE() << encoder.error().text();
        return {};
    }
    // Planes of the right size for 64x48, 3072 and 1536 bytes. Their content does not matter,
    // since the replay never reads it.
    const std::vector<std::uint8_t> y(W * H, 16), uv(W * H / 2, 128);
    std::vector<EncodedFrame> out;
    // The packet index doubles as the pts, and one picture is sent for each recorded packet, so
    // the replay never runs dry.
    for (std::size_t i = 0; i < stream.size(); ++i) {
        auto frames = (*encoder)->encode(EncoderInput::nv12(y, uv), static_cast<std::int64_t>(i), false);
        if (!frames) {
            ADD_FAILURE() << frames.error().text();
            return out;
        }
        out.insert(out.end(), frames->begin(), frames->end());
    }
    // Read after the last picture, so it shows what the encoder still holds at the end of the
    // stream.
    if (cache != nullptr) *cache = (*encoder)->parameter_sets();
    return out;
}

// Decodes a whole stream with a fresh decoder. The flush is needed for pictures the decoder still
// holds; without it the counts compared by the caller could fall short.
std::vector<sv::media::testing::DecodedPicture> decoded(const std::vector<EncodedFrame>& frames) {
    HevcDecoder decoder;
    std::vector<sv::media::testing::DecodedPicture> pictures;
    for (const auto& f : frames) EXPECT_TRUE(decoder.decode_frame(f, pictures));
    EXPECT_TRUE(decoder.flush(pictures));
    return pictures;
}

TEST(StreamColours, AnEncoderThatNamesNoColoursGetsBt709LimitedRangeInItsSps) {
    const std::vector<Packet> stream = stream_without_colours(6);
    ASSERT_GE(stream.size(), 6u) << "libx265 gave no stream";
    // Checks the premise first: if the recording already named its colours, the test would pass
    // without any rewriting.
    const auto raw = sps_colour_of(collect_nal_units(stream[0].bytes).parameter_sets);
    ASSERT_TRUE(raw);
    ASSERT_FALSE(raw->colour_description_present) << "the recorded stream names no colours";

    std::vector<std::vector<std::uint8_t>> cache;
    const std::vector<EncodedFrame> frames = through_encoder(EncoderBackend::MediaFoundation, stream, &cache);
    ASSERT_EQ(frames.size(), stream.size());
    ASSERT_TRUE(frames[0].keyframe);
    // The sets go out with the keyframe and are also kept by the encoder; both copies must carry
    // the new SPS.
    const std::vector<std::vector<std::uint8_t>>* both[] = {&frames[0].parameter_sets, &cache};
    for (const auto* sets : both) {
        const auto named = sps_colour_of(*sets);
        ASSERT_TRUE(named) << "the rewritten SPS reads";
        EXPECT_TRUE(sv::media::testing::names_bt709_limited_range(*named));
    }
    // The rewriting takes all the sets, so none may be lost or doubled on the way.
    EXPECT_EQ(frames[0].parameter_sets.size(), 3u) << "VPS, SPS and PPS";

    // The decoder reads the colours from the new SPS, and the pictures are the same as the
    // unchanged stream's.
    std::vector<EncodedFrame> unchanged;
    for (const auto& p : stream) unchanged.push_back(collect_nal_units(p.bytes));
    const auto before = decoded(unchanged);
    const auto after = decoded(frames);
    ASSERT_EQ(after.size(), stream.size());
    // Both counts are asserted because the loop below indexes the two lists side by side.
    ASSERT_EQ(before.size(), after.size());
    EXPECT_EQ(before[0].color_primaries, AVCOL_PRI_UNSPECIFIED);
    EXPECT_EQ(before[0].colorspace, AVCOL_SPC_UNSPECIFIED);
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].color_primaries, AVCOL_PRI_BT709) << i;
        EXPECT_EQ(after[i].color_trc, AVCOL_TRC_BT709) << i;
        EXPECT_EQ(after[i].colorspace, AVCOL_SPC_BT709) << i;
        EXPECT_EQ(after[i].color_range, AVCOL_RANGE_MPEG) << i;
        // Equal samples show that only the description changed and the coded picture data did not.
        EXPECT_EQ(after[i].y, before[i].y) << i;
        EXPECT_EQ(after[i].u, before[i].u) << i;
    }
}

TEST(StreamColours, EncodersThatNameTheirColoursAreLeftAsTheyWrote) {
    const std::vector<Packet> stream = stream_without_colours(2);
    ASSERT_GE(stream.size(), 2u);
    const auto recorded = collect_nal_units(stream[0].bytes).parameter_sets;
    // The same recording without colours goes in, but these two backends are taken to name their
    // own, so the sets must come out byte for byte as recorded.
    for (const EncoderBackend backend : {EncoderBackend::Nvenc, EncoderBackend::Qsv}) {
        SCOPED_TRACE(backend_encoder_name(backend));
        const auto frames = through_encoder(backend, stream);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].parameter_sets, recorded);
    }
    EXPECT_TRUE(hevc_glue_names_colour("hevc_nvenc"));
    EXPECT_TRUE(hevc_glue_names_colour("hevc_qsv"));
    EXPECT_TRUE(hevc_glue_names_colour("libx265"));
    EXPECT_FALSE(hevc_glue_names_colour("hevc_mf"));
    // A name the glue does not know counts as naming no colours.
    EXPECT_FALSE(hevc_glue_names_colour("some_new_encoder"));
}

TEST(StreamColours, TheLinuxEncodersStreamsNameBt709LimitedRangeThemselves) {
    // Kvazaar, the software encoder of both builds.
    EncoderRequest request;
    request.backends = {EncoderBackend::Kvazaar};
    request.width = W;
    request.height = H;
    request.fps = 30;
    request.kbps = 2000;
    auto kvazaar = kvazaar_encoder_new(request);
    ASSERT_TRUE(kvazaar) << kvazaar.error().text();
    const YuvImage picture = sv::media::testing::moving_picture(W, H, ChromaFormat::Yuv420, 0);
    auto out = (*kvazaar)->encode(EncoderInput::image(picture), 0, true);
    ASSERT_TRUE(out) << out.error().text();
    // The encoder may hold the picture back, so the output of encode alone could be empty; the
    // flushed frames are appended after it to keep the order.
    auto rest = (*kvazaar)->flush();
    ASSERT_TRUE(rest);
    out->insert(out->end(), rest->begin(), rest->end());
    ASSERT_FALSE(out->empty());
    const auto colour = sps_colour_of(out->front().parameter_sets);
    ASSERT_TRUE(colour);
    EXPECT_TRUE(colour->colour_description_present);
    // In the HEVC colour tables the value 1 means BT.709 for primaries, transfer and matrix alike.
    EXPECT_EQ(colour->colour_primaries, 1u);
    EXPECT_EQ(colour->transfer_characteristics, 1u);
    EXPECT_EQ(colour->matrix_coefficients, 1u);
    EXPECT_FALSE(colour->full_range);
}

TEST(StreamColours, ParameterSetsTheFilterCannotReadGoOutAsTheyAre) {
    // The headers carry the VPS and SPS types (0x40 and 0x42 shifted right by one give 32 and 33),
    // but a single byte follows, far too little for a real set.
    const std::vector<std::vector<std::uint8_t>> not_hevc{{0x40, 0x01, 0xFF}, {0x42, 0x01, 0xFF}};
    // Starts out filled, so the check below proves that a failed call clears the target and leaves
    // no stale sets in it.
    std::vector<std::vector<std::uint8_t>> out{{1}};
    EXPECT_NE(hevc_glue_name_bt709(not_hevc, out), GLUE_OK);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace stream_colours_test
