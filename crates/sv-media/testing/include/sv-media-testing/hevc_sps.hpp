// Test support: reads the colour description of an HEVC SPS's VUI, independently of FFmpeg,
// so that tests can check what a stream names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace sv::media::testing {

// The video signal type of an SPS (H.265 E.2.1); fields not present are left as the standard
// infers them (2, unspecified, for the three colour codes; 0 for the range).
struct SpsColour {
    bool vui_present = false;
    bool video_signal_type_present = false;
    bool full_range = false;
    bool colour_description_present = false;
    std::uint32_t colour_primaries = 2;
    std::uint32_t transfer_characteristics = 2;
    std::uint32_t matrix_coefficients = 2;
};

// Whether it names BT.709 (primaries, transfer and matrix 1) and limited range, as the host's
// streams do.
inline bool names_bt709_limited_range(const SpsColour& c) {
    return c.video_signal_type_present && c.colour_description_present && c.colour_primaries == 1 &&
           c.transfer_characteristics == 1 && c.matrix_coefficients == 1 && !c.full_range;
}

// One SPS NAL unit (type 33, with its two-byte header, without start code); none when it is
// not one or cannot be read.
std::optional<SpsColour> read_sps_colour(std::span<const std::uint8_t> sps);

}  // namespace sv::media::testing
