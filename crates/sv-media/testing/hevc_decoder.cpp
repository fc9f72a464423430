/*
 * Decodes encoded frames to planar YUV with FFmpeg's HEVC decoder and measures how close they are
 * to the source images. The length-prefixed units of a frame become an Annex B stream with the
 * parameter sets in front. The decoder takes one such stream at a time and appends the pictures it
 * yields to the caller's vector, and the comparison gives a PSNR for each plane. Flushing ends the
 * stream, so it has to come after the last decode.
 */
#include "sv-media-testing/hevc_decoder.hpp"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace sv::media::testing {

// The returned spans point into payload, which must outlive them. A truncated payload sets ok to
// false but still returns the complete units before the cut, while an empty payload is valid and
// has none.
std::vector<std::span<const std::uint8_t>> payload_units(std::span<const std::uint8_t> payload, bool* ok) {
    std::vector<std::span<const std::uint8_t>> units;
    std::size_t pos = 0;
    bool good = true;
    while (pos < payload.size()) {
        if (payload.size() - pos < 4) {
            good = false;
            break;
        }
        // Big-endian length: bytes 0, 0, 1, 2 give 258. Widening before the shift keeps a first
        // byte of 0x80 or more from overflowing int.
        const std::size_t len = (std::size_t{payload[pos]} << 24) | (std::size_t{payload[pos + 1]} << 16) |
                                (std::size_t{payload[pos + 2]} << 8) | payload[pos + 3];
        pos += 4;
        // Compares with what remains instead of adding len to pos, which could wrap where size_t
        // has 32 bits.
        if (payload.size() - pos < len) {
            good = false;
            break;
        }
        units.push_back(payload.subspan(pos, len));
        pos += len;
    }
    if (ok != nullptr) *ok = good;
    return units;
}

std::vector<std::uint8_t> annexb_from_frame(const EncodedFrame& frame) {
    static constexpr std::uint8_t start[4] = {0, 0, 0, 1};
    bool ok = false;
    const auto units = payload_units(frame.payload, &ok);
    // The empty result makes decode return false, so a malformed frame does not reach the decoder.
    if (!ok) return {};
    std::vector<std::uint8_t> out;
    for (const auto& ps : frame.parameter_sets) {
        out.insert(out.end(), start, start + 4);
        out.insert(out.end(), ps.begin(), ps.end());
    }
    for (const auto& unit : units) {
        out.insert(out.end(), start, start + 4);
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

HevcDecoder::HevcDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (codec == nullptr) return;
    ctx_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (ctx_ == nullptr || packet_ == nullptr || frame_ == nullptr) {
        // The packet and the frame are left to the destructor, whose free functions accept null
        // pointers.
        avcodec_free_context(&ctx_);
        return;
    }
    // One thread and low delay: each picture comes out for the access unit that carries it.
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
}

HevcDecoder::~HevcDecoder() {
    avcodec_free_context(&ctx_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
}

// Needing more input and reaching the end of the stream both count as success. Pictures appended
// before an error stay in out.
bool HevcDecoder::receive_all(std::vector<DecodedPicture>& out) {
    for (;;) {
        const int r = avcodec_receive_frame(ctx_, frame_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return false;

        DecodedPicture picture;
        picture.width = static_cast<std::uint32_t>(frame_->width);
        picture.height = static_cast<std::uint32_t>(frame_->height);
        picture.pts = frame_->pts;
        // Any intra picture counts here, whether or not it is an IDR.
        picture.keyframe = frame_->pict_type == AV_PICTURE_TYPE_I;
        picture.color_primaries = frame_->color_primaries;
        picture.color_trc = frame_->color_trc;
        picture.colorspace = frame_->colorspace;
        picture.color_range = frame_->color_range;
        std::uint32_t cw = 0;
        std::uint32_t ch = 0;
        if (frame_->format == AV_PIX_FMT_YUV420P) {
            picture.chroma = ChromaFormat::Yuv420;
            cw = half_up(picture.width);
            ch = half_up(picture.height);
        } else if (frame_->format == AV_PIX_FMT_YUV444P) {
            picture.chroma = ChromaFormat::Yuv444;
            cw = picture.width;
            ch = picture.height;
        } else {
            // Other pixel formats, ten-bit ones among them, end the call with an error; the frame
            // is released first.
            av_frame_unref(frame_);
            return false;
        }
        // Copies row by row because linesize can exceed the width through padding; the result is
        // tightly packed. The signed offset also allows a negative linesize.
        const auto copy_plane = [this](int index, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t>& dst) {
            dst.resize(std::size_t{w} * h);
            for (std::uint32_t r = 0; r < h; ++r) {
                std::memcpy(dst.data() + std::size_t{r} * w,
                            frame_->data[index] + static_cast<std::ptrdiff_t>(r) * frame_->linesize[index], w);
            }
        };
        copy_plane(0, picture.width, picture.height, picture.y);
        copy_plane(1, cw, ch, picture.u);
        copy_plane(2, cw, ch, picture.v);
        av_frame_unref(frame_);
        out.push_back(std::move(picture));
    }
}

bool HevcDecoder::decode(std::span<const std::uint8_t> annexb, std::int64_t pts, std::vector<DecodedPicture>& out) {
    if (!ok() || annexb.empty()) return false;
    av_packet_unref(packet_);
    // Allocates the zeroed padding that the decoder may read past the end, which the caller's span
    // does not promise.
    if (av_new_packet(packet_, static_cast<int>(annexb.size())) < 0) return false;
    std::memcpy(packet_->data, annexb.data(), annexb.size());
    packet_->pts = pts;
    const int r = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (r < 0) return false;
    return receive_all(out);
}

bool HevcDecoder::decode_frame(const EncodedFrame& frame, std::vector<DecodedPicture>& out) {
    const auto bytes = annexb_from_frame(frame);
    return decode(bytes, frame.pts, out);
}

bool HevcDecoder::flush(std::vector<DecodedPicture>& out) {
    if (!ok()) return false;
    if (avcodec_send_packet(ctx_, nullptr) < 0) return false;
    return receive_all(out);
}

// Mismatched or empty input gives 0, and identical input gives 100 in place of an infinite value.
// A difference of 1 in every byte makes the mean square error 1 and the result about 48.13 dB.
double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 100;
    const double mse = sum / static_cast<double>(a.size());
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

PlanePsnr compare(const DecodedPicture& decoded, const YuvImage& original) {
    // Shapes are compared first because psnr sees only byte counts: planes of 4x2 and 2x4 both
    // have 8 bytes.
    if (decoded.width != original.width || decoded.height != original.height || decoded.chroma != original.chroma) {
        return {};
    }
    return PlanePsnr{psnr(decoded.y, original.y), psnr(decoded.u, original.u), psnr(decoded.v, original.v)};
}

}  // namespace sv::media::testing
