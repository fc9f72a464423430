// The two pure steps between a captured packet and the Opus encoder: a down-mix of any
// channel layout to clamped stereo f32 by fixed per-speaker gains, and a Catmull-Rom
// resampler to 48000 Hz that carries its state from packet to packet.
//
// The `_into` forms write into a caller's vector (cleared first) so that a capture loop
// reuses its storage and allocates nothing once warm; the plain forms return a new one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sv-winaudio/format.hpp"

namespace sv::winaudio {

inline constexpr std::uint32_t OUTPUT_RATE = 48000;

// The values of the mask's set bits (1 << i for each set bit i), lowest first.
std::vector<std::uint32_t> speaker_bits(std::uint32_t mask);

// Interleaved left, right f32 in -1..1 from little-endian captured bytes in `format`. A
// trailing partial frame is ignored; a non-finite float sample reads as 0.
std::vector<float> convert_to_stereo_f32(std::span<const std::uint8_t> bytes, const MixFormat& format);
void convert_to_stereo_f32_into(std::span<const std::uint8_t> bytes, const MixFormat& format, std::vector<float>& out);

using StereoFrame = std::array<float, 2>;

struct StereoResampler {
    std::vector<StereoFrame> history{StereoFrame{0.0f, 0.0f}};  // frames not consumed yet
    double position = 1.0;                                      // read position in `history`
    std::uint32_t in_rate = OUTPUT_RATE;
    std::uint32_t out_rate = OUTPUT_RATE;
};

// A resampler from `in_rate` (not 0) to 48000 Hz in its initial state.
StereoResampler stereo_resampler_new(std::uint32_t in_rate);

// The interleaved stereo input at `out_rate`; a trailing odd sample is ignored. At equal
// rates the input is copied and the state left alone.
std::vector<float> resample_cubic_stereo(StereoResampler& resampler, std::span<const float> interleaved);
void resample_cubic_stereo_into(StereoResampler& resampler, std::span<const float> interleaved,
                                std::vector<float>& out);

// `frames` frames of silence through the resampler, so silence keeps the stream's timing.
std::vector<float> resample_silence(StereoResampler& resampler, std::uint64_t frames);
void resample_silence_into(StereoResampler& resampler, std::uint64_t frames, std::vector<float>& out);

}  // namespace sv::winaudio
