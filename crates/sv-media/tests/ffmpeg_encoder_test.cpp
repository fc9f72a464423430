// FfmpegEncoder over libx265, which tests put in place of a hardware encoder: 4:4:4 planar
// input (libx265 takes no NV12), keyframes, reopening, the parameter-set cache and draining.
#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-media/testing.hpp"
#include "sv-media-testing/hevc_decoder.hpp"
#include "sv-media-testing/test_pictures.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace sv::media;
using sv::media::testing::EncoderNameOverride;
using sv::media::testing::moving_picture;
using Bytes = std::vector<std::uint8_t>;

// Both are even, so the 4:2:0 pictures some tests build at this size have whole chroma planes of
// 24 by 16.
constexpr std::uint32_t W = 48;
constexpr std::uint32_t H = 32;

// Lists a single backend, so whether an open succeeds depends on that one alone. The rate is in
// kbit/s, while the glue reports bit/s: 8000 here reads back as 8000000.
EncoderRequest request_for(EncoderBackend backend, bool want_444, std::uint32_t kbps = 2000) {
    EncoderRequest r;
    r.backends = {backend};
    r.width = W;
    r.height = H;
    r.fps = 30;
    r.kbps = kbps;
    r.want_444 = want_444;
    return r;
}

// Each test gets its own fixture, so the decoder and both lists start empty. encode_one records
// the input in pictures_ and feeds the resulting frame to decoder_, and expect_decoded_matches
// pairs the two lists by index. A picture encoded without encode_one therefore has to stay out of
// pictures_, or the test has to do without the comparison.
class FfmpegEncoderX265 : public ::testing::Test {
protected:
    // Amf has no live bitrate, like libx265: the reopen path is the real one.
    EncoderNameOverride amf_{EncoderBackend::Amf, "libx265"};

    // A failed open is recorded without ending the test, and null comes back, so callers assert
    // the pointer before they dereference it.
    std::unique_ptr<FfmpegEncoder> open_444(std::uint32_t kbps = 2000) {
        auto e = ffmpeg_encoder_try_open(request_for(EncoderBackend::Amf, true, kbps));
        if (!e) {
            ADD_FAILURE() << e.error().text();
            return nullptr;
        }
        return std::move(*e);
    }

    // Encodes picture `index` and expects exactly one frame back.
    EncodedFrame encode_one(FfmpegEncoder& e, std::uint32_t index, std::int64_t pts, bool force = false) {
        // Recorded before the encode: if the picture is then refused, the list is one longer than
        // the decoder's output and expect_decoded_matches fails on the count as well.
        pictures_.push_back(moving_picture(W, H, ChromaFormat::Yuv444, index));
        auto r = e.encode(EncoderInput::image(pictures_.back()), pts, force);
        if (!r) {
            ADD_FAILURE() << r.error().text();
            return {};
        }
        EXPECT_EQ(r->size(), 1u);
        // The size check above does not stop the function, so an empty result has to leave here
        // before front() is called on it.
        if (r->empty()) return {};
        EXPECT_TRUE(decoder_.decode_frame(r->front(), decoded_));
        return r->front();
    }

    // Belongs at the end of a test, because it flushes the decoder to get the pictures it still
    // holds. Only then can the counts be compared, and equal counts are what makes pairing by
    // index valid.
    void expect_decoded_matches() {
        ASSERT_TRUE(decoder_.flush(decoded_));
        ASSERT_EQ(decoded_.size(), pictures_.size());
        for (std::size_t i = 0; i < pictures_.size(); ++i) {
            const auto p = sv::media::testing::compare(decoded_[i], pictures_[i]);
            EXPECT_GT(p.y, 30.0) << i;
            EXPECT_GT(p.u, 30.0) << i;
            EXPECT_GT(p.v, 30.0) << i;
            // Guards against swapped chroma planes: decoded U must be clearly unlike the input's
            // V. Without this, pictures whose U and V were alike would pass the three checks above
            // even with the planes exchanged.
            EXPECT_LT(sv::media::testing::psnr(decoded_[i].u, pictures_[i].v), 20.0) << i;
        }
    }

    std::vector<YuvImage> pictures_;
    sv::media::testing::HevcDecoder decoder_;
    std::vector<sv::media::testing::DecodedPicture> decoded_;
};

TEST_F(FfmpegEncoderX265, OpensInPlanar444AndReportsIt) {
    auto e = open_444();
    ASSERT_TRUE(e);
    // Byte 1 is the live bitrate, 0 here, which is why a rate change reopens. The last byte
    // follows the backend: 2 for Amf here, against 0 for Nvenc and 1 for Qsv in
    // CandidateOrderAndErrors.
    EXPECT_EQ(e->info().bytes(), (std::array<std::uint8_t, 4>{1, 0, 1, 2}));
    EXPECT_FALSE(e->reopen_pending());
    // Opening alone does not fill the cache for this encoder; the sets arrive in band with the
    // first keyframe.
    EXPECT_TRUE(e->parameter_sets().empty());
}

TEST_F(FfmpegEncoderX265, Nv12IsNotListedSoA420RequestOpensNothing) {
    // Amf is the only candidate, so once its 4:2:0 open is refused the list is used up and the
    // caller sees NoEncoder instead of the reason.
    auto e = ffmpeg_encoder_try_open(request_for(EncoderBackend::Amf, false));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, MediaErrorCode::NoEncoder);

    // At the single-backend open the refusal keeps its own code.
    auto one = ffmpeg_encoder_open(request_for(EncoderBackend::Amf, false), EncoderBackend::Amf, false);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().code, MediaErrorCode::Unsupported);
}

TEST_F(FfmpegEncoderX265, EncodesAndDecodesToTheInput) {
    auto e = open_444();
    ASSERT_TRUE(e);
    const EncodedFrame first = encode_one(*e, 0, 5000);
    EXPECT_TRUE(first.keyframe);
    EXPECT_EQ(first.pts, 5000);
    ASSERT_EQ(first.parameter_sets.size(), 3u);
    EXPECT_EQ(nal_unit_type(first.parameter_sets[0]), NAL_VPS);
    EXPECT_EQ(nal_unit_type(first.parameter_sets[1]), NAL_SPS);
    EXPECT_EQ(nal_unit_type(first.parameter_sets[2]), NAL_PPS);
    EXPECT_EQ(e->parameter_sets(), first.parameter_sets) << "in-band parameter sets fill the cache";

    for (std::uint32_t i = 1; i < 5; ++i) {
        const EncodedFrame f = encode_one(*e, i, 5000 + 33333 * i);
        EXPECT_FALSE(f.keyframe) << i;
        EXPECT_TRUE(f.parameter_sets.empty()) << i;
        // The pts must come back unchanged, with no rescaling to the encoder's time base: picture
        // 4 goes in and comes out at 5000 + 4 * 33333 = 138332.
        EXPECT_EQ(f.pts, 5000 + 33333 * static_cast<std::int64_t>(i));
    }
    expect_decoded_matches();
}

TEST_F(FfmpegEncoderX265, RefusesPicturesThatDoNotFitWithoutLosingAPendingKeyframe) {
    auto e = open_444();
    ASSERT_TRUE(e);
    encode_one(*e, 0, 0);
    EXPECT_FALSE(encode_one(*e, 1, 1).keyframe);
    // Stays pending until a picture is taken, so it has to outlive the four refusals below.
    e->request_keyframe();

    const YuvImage i420 = moving_picture(W, H, ChromaFormat::Yuv420, 0);
    const auto nv12 = i420_to_nv12(i420);
    const YuvImage other = moving_picture(W + 2, H, ChromaFormat::Yuv444, 0);
    YuvImage flagged = moving_picture(W, H, ChromaFormat::Yuv444, 0);
    flagged.format_flag = 1;
    // Each input is wrong in one way: planar 4:2:0, NV12, a width of 50 instead of 48, and a
    // differing format flag on an otherwise fitting picture. All go straight to encode, so none
    // enters pictures_.
    for (const auto& input : {EncoderInput::image(i420), EncoderInput::nv12(nv12), EncoderInput::image(other),
                              EncoderInput::image(flagged)}) {
        auto r = e->encode(input, 2, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, MediaErrorCode::Mismatch);
    }
    EXPECT_TRUE(encode_one(*e, 2, 3).keyframe) << "the keyframe asked for before the refusals";
    // The request and the four forced but refused pictures together cost one keyframe, which the
    // picture before this one already used up.
    EXPECT_FALSE(encode_one(*e, 3, 4).keyframe);
    expect_decoded_matches();
}

TEST_F(FfmpegEncoderX265, ForcedAndRequestedKeyframesCarryParameterSets) {
    auto e = open_444();
    ASSERT_TRUE(e);
    encode_one(*e, 0, 0);
    EXPECT_FALSE(encode_one(*e, 1, 1).keyframe);
    // The force flag acts on the picture it comes with, while request_keyframe below marks
    // whichever picture is taken next. Either way the picture after it must be an ordinary one
    // again.
    const EncodedFrame forced = encode_one(*e, 2, 2, true);
    EXPECT_TRUE(forced.keyframe);
    EXPECT_EQ(forced.parameter_sets.size(), 3u);
    EXPECT_FALSE(encode_one(*e, 3, 3).keyframe);
    e->request_keyframe();
    const EncodedFrame requested = encode_one(*e, 4, 4);
    EXPECT_TRUE(requested.keyframe);
    EXPECT_EQ(requested.parameter_sets, e->parameter_sets());
    EXPECT_FALSE(encode_one(*e, 5, 5).keyframe);
    expect_decoded_matches();
}

TEST_F(FfmpegEncoderX265, BitrateChangeWithoutLiveBitrateReopensWithTheNextPicture) {
    auto e = open_444(8000);
    ASSERT_TRUE(e);
    encode_one(*e, 0, 0);
    encode_one(*e, 1, 1);
    // Only good for comparison until the next encode: the reopen there closes this handle, and a
    // new one could even get the same address. That is why the later checks read the bit rate
    // instead.
    const HevcEncoderHandle* before = e->handle();

    auto zero = e->set_bitrate(0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().code, MediaErrorCode::Mismatch);
    ASSERT_TRUE(e->set_bitrate(8000));
    EXPECT_FALSE(e->reopen_pending()) << "the current value changes nothing";

    ASSERT_TRUE(e->set_bitrate(5000));
    EXPECT_TRUE(e->reopen_pending());
    EXPECT_EQ(e->request().kbps, 5000u);
    EXPECT_EQ(e->handle(), before) << "the running encoder is not touched";
    // The request already says 5000 while the open encoder still runs at 8000 kbit/s; the two
    // agree again only after the next picture.
    EXPECT_EQ(hevc_glue_settings(e->handle()).bit_rate, 8000000);

    const EncodedFrame after = encode_one(*e, 2, 2);
    EXPECT_FALSE(e->reopen_pending());
    EXPECT_EQ(hevc_glue_settings(e->handle()).bit_rate, 5000000);
    EXPECT_TRUE(after.keyframe) << "a reopened encoder starts with a keyframe";
    EXPECT_EQ(after.parameter_sets.size(), 3u);
    EXPECT_EQ(e->info().bytes(), (std::array<std::uint8_t, 4>{1, 0, 1, 2}));
    EXPECT_FALSE(encode_one(*e, 3, 3).keyframe);
    // One decoder reads across the reopen, which works because the new encoder's first frame is a
    // keyframe with its own parameter sets.
    expect_decoded_matches();
}

TEST_F(FfmpegEncoderX265, AFailedReopenLeavesNoEncoderAndIsTriedAgainWithTheNextPicture) {
    auto e = open_444(8000);
    ASSERT_TRUE(e);
    encode_one(*e, 0, 0);
    ASSERT_TRUE(e->set_bitrate(6000));
    const HevcEncoderHandle* before = e->handle();
    {
        // The reopen now finds no encoder of the backend's name.
        EncoderNameOverride gone(EncoderBackend::Amf, "no_such_encoder");
        // Kept local because this encode fails. The same picture, index 1, goes through encode_one
        // below, so pictures_ ends with just the two that were encoded.
        const YuvImage img = moving_picture(W, H, ChromaFormat::Yuv444, 1);
        auto r = e->encode(EncoderInput::image(img), 1, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, MediaErrorCode::CodecMissing);
        EXPECT_TRUE(e->reopen_pending());
        EXPECT_NE(before, nullptr);
        EXPECT_EQ(e->handle(), nullptr) << "the old encoder was closed before the new one was tried";
    }
    // Names libx265 again explicitly, so the retry does not depend on what the end of the inner
    // override leaves set for Amf.
    sv::media::testing::set_encoder_name_override(EncoderBackend::Amf, "libx265");
    const EncodedFrame retried = encode_one(*e, 1, 2);
    EXPECT_FALSE(e->reopen_pending());
    EXPECT_TRUE(retried.keyframe);
    // The rate set before the failed reopen was kept, so the retry uses 6000 kbit/s without a
    // second set_bitrate.
    EXPECT_EQ(hevc_glue_settings(e->handle()).bit_rate, 6000000);
    expect_decoded_matches();
}

TEST_F(FfmpegEncoderX265, FlushDrainsToTheEndOfTheStream) {
    auto e = open_444();
    ASSERT_TRUE(e);
    // Adds up what encode and flush give out, since an encoder may hold pictures back. Only the
    // total of four is fixed, not how it splits between the two.
    std::size_t frames = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        pictures_.push_back(moving_picture(W, H, ChromaFormat::Yuv444, i));
        auto r = e->encode(EncoderInput::image(pictures_.back()), i, false);
        ASSERT_TRUE(r);
        frames += r->size();
    }
    auto rest = e->flush();
    ASSERT_TRUE(rest) << rest.error().text();
    frames += rest->size();
    EXPECT_EQ(frames, 4u);
    auto again = e->flush();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    // After the end of the stream no picture is taken.
    const YuvImage img = moving_picture(W, H, ChromaFormat::Yuv444, 9);
    auto late = e->encode(EncoderInput::image(img), 9, false);
    // Either a refusal or an empty result is accepted; what must not happen is a frame coming out
    // after the end of the stream.
    EXPECT_TRUE(!late || late->empty());
}

TEST_F(FfmpegEncoderX265, TextureCallsOnAMemoryEncoderAreRefused) {
    auto e = open_444();
    ASSERT_TRUE(e);
    auto tex = e->acquire_texture();
    ASSERT_FALSE(tex);
    EXPECT_EQ(tex.error().code, MediaErrorCode::Mismatch);
    auto sub = e->submit_texture(0, false);
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().code, MediaErrorCode::Mismatch);
}

TEST_F(FfmpegEncoderX265, TextureInputWithoutDirect3DVideoOpensNothing) {
    auto r = request_for(EncoderBackend::Amf, true);
    r.texture_input = true;
    // Its address only makes the device pointer non-null. There is no device behind it, so the
    // open has to refuse before anything reads through the pointer.
    int stand_in = 0;
    r.device = reinterpret_cast<sv::platform::D3d11Device*>(&stand_in);
    auto one = ffmpeg_encoder_open(r, EncoderBackend::Amf, false);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().code, MediaErrorCode::Unsupported);
    auto any = ffmpeg_encoder_try_open(r);
    ASSERT_FALSE(any);
    EXPECT_EQ(any.error().code, MediaErrorCode::NoEncoder);
}

TEST(FfmpegEncoderOpen, CandidateOrderAndErrors) {
    // Nothing in the list: code 1. Kvazaar is never an FFmpeg candidate.
    auto none = ffmpeg_encoder_try_open(EncoderRequest{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, MediaErrorCode::NoEncoder);
    auto r = request_for(EncoderBackend::Kvazaar, false);
    auto kvz = ffmpeg_encoder_try_open(r);
    ASSERT_FALSE(kvz);
    EXPECT_EQ(kvz.error().code, MediaErrorCode::NoEncoder);

    // A name this FFmpeg lacks is code 6 at the single open, reported as 1 by the try-open.
    auto amf = ffmpeg_encoder_open(request_for(EncoderBackend::Amf, false), EncoderBackend::Amf, false);
    ASSERT_FALSE(amf);
    EXPECT_EQ(amf.error().code, MediaErrorCode::CodecMissing);

    // A bad size keeps its code 4.
    EncoderNameOverride x265(EncoderBackend::Nvenc, "libx265");
    auto bad = request_for(EncoderBackend::Nvenc, true);
    // Everything else in this request would open with libx265, so the size alone causes the error.
    // Unlike a missing codec, it is not folded into NoEncoder by the try-open.
    bad.width = 0;
    auto refused = ffmpeg_encoder_try_open(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, MediaErrorCode::Mismatch);

    // With 4:4:4 wanted, every backend's 4:4:4 comes before any 4:2:0. Amf is missing; Qsv as
    // rawvideo cannot have 4:4:4 (VUYX) but would open 4:2:0; Nvenc as libx265 opens 4:4:4 only.
    // Nvenc 4:4:4 must win over Qsv 4:2:0, which a per-backend order would pick.
    EncoderNameOverride raw(EncoderBackend::Qsv, "rawvideo");
    auto both = request_for(EncoderBackend::Amf, true);
    both.backends = {EncoderBackend::Amf, EncoderBackend::Qsv, EncoderBackend::Nvenc};
    auto picked = ffmpeg_encoder_try_open(both);
    ASSERT_TRUE(picked);
    // The last byte, 0, shows that Nvenc was picked although it is last in the list; Qsv would
    // have given 1.
    EXPECT_EQ((*picked)->info().bytes(), (std::array<std::uint8_t, 4>{1, 0, 1, 0}));

    // Without 4:4:4 wanted Qsv opens in NV12.
    both.want_444 = false;
    // Now only 4:2:0 is tried, in list order: Amf is missing and Qsv opens, so Nvenc's turn does
    // not come.
    auto plain = ffmpeg_encoder_try_open(both);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)->info().bytes(), (std::array<std::uint8_t, 4>{0, 0, 0, 1}));
}

}  // namespace
