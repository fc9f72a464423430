/*
 * Runs a two-term recurrence over one channel to measure a single frequency without a full
 * transform, and scans a channel for its largest absolute sample.
 */
#include "sv-audio/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sv::audio {

double tone_amplitude(std::span<const float> interleaved, std::size_t channel, double frequency, double rate) {
    const std::size_t n = interleaved.size() / 2;
    if (n == 0 || channel > 1) return 0.0;
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s0 = interleaved[2 * i + channel] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A sine of peak A builds a magnitude of A x n / 2, hence the factor 2 / n; max guards the
    // root against a power rounded below zero.
    return 2.0 * std::sqrt(std::max(power, 0.0)) / double(n);
}

float channel_peak(std::span<const float> interleaved, std::size_t channel) {
    float peak = 0.0f;
    for (std::size_t i = channel; i < interleaved.size(); i += 2) peak = std::max(peak, std::abs(interleaved[i]));
    return peak;
}

}  // namespace sv::audio
