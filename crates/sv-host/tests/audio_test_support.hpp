// A block of the test tone's sound for the audio tests: 440 Hz at peak 0.1 on both sides.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

namespace sv::host::testing {

inline std::vector<float> tone(std::size_t samples) {
    std::vector<float> v(samples);
    for (std::size_t i = 0; i < samples / 2; ++i)
        v[2 * i] = v[2 * i + 1] = float(0.1 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / 48000.0));
    return v;
}

}  // namespace sv::host::testing
