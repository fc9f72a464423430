// Measuring a received or produced sound: the amplitude of one frequency in one channel of
// interleaved stereo samples (a Goertzel filter), and the peak of a channel.
#pragma once

#include <cstddef>
#include <span>

namespace sv::audio {

// The peak amplitude of the `frequency` component in channel 0 (left) or 1 (right): a sine
// of peak A at that frequency gives about A when the span holds whole periods.
double tone_amplitude(std::span<const float> interleaved, std::size_t channel, double frequency, double rate = 48000.0);

// The largest absolute sample of the channel.
float channel_peak(std::span<const float> interleaved, std::size_t channel);

}  // namespace sv::audio
