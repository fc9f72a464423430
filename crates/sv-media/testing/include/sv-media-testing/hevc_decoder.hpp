// Test support: decodes HEVC with libavcodec's decoder so that tests can check what an encoder
// produced against the pictures it was given.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sv-media/bitstream.hpp"
#include "sv-media/image.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace sv::media::testing {

// One decoded picture with its planes packed (no row padding), in the layout of YuvImage.
struct DecodedPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ChromaFormat chroma = ChromaFormat::Yuv420;
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> u;
    std::vector<std::uint8_t> v;
    std::int64_t pts = 0;
    bool keyframe = false;
    // What the decoder read of the stream's colours (FFmpeg's AVColor* codes, as ffprobe prints
    // them): 2 (unspecified) when the SPS names none; range 1 is limited ("tv"), 2 full.
    int color_primaries = 2;
    int color_trc = 2;
    int colorspace = 2;
    int color_range = 0;
};

// The Annex-B form of an encoded frame: its parameter sets, then its payload units, each
// behind a 00 00 00 01 start code. Empty when the payload's lengths do not add up.
std::vector<std::uint8_t> annexb_from_frame(const EncodedFrame& frame);

// The NAL units of a length-prefixed payload as views into it. *ok becomes false (and the
// units read so far are returned) when a length runs past the end.
std::vector<std::span<const std::uint8_t>> payload_units(std::span<const std::uint8_t> payload, bool* ok);

class HevcDecoder {
public:
    HevcDecoder();
    ~HevcDecoder();
    HevcDecoder(const HevcDecoder&) = delete;
    HevcDecoder& operator=(const HevcDecoder&) = delete;

    // False when libavcodec has no HEVC decoder or it did not open.
    bool ok() const { return ctx_ != nullptr; }

    // Decodes one access unit in Annex-B form and appends every picture that came out. False on
    // a decoding error.
    bool decode(std::span<const std::uint8_t> annexb, std::int64_t pts, std::vector<DecodedPicture>& out);
    // The same for an encoded frame.
    bool decode_frame(const EncodedFrame& frame, std::vector<DecodedPicture>& out);
    // Drains the decoder.
    bool flush(std::vector<DecodedPicture>& out);

private:
    bool receive_all(std::vector<DecodedPicture>& out);

    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

// Peak signal-to-noise ratio of two 8-bit planes of the same size in dB; 100 when they are
// equal, 0 when the sizes differ or they are empty.
double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

struct PlanePsnr {
    double y = 0;
    double u = 0;
    double v = 0;
};
// Plane by plane; all 0 when the sizes or chroma formats differ.
PlanePsnr compare(const DecodedPicture& decoded, const YuvImage& original);

}  // namespace sv::media::testing
