// Test support: pictures with motion whose three planes all differ, so that a swapped,
// shifted or mis-strided plane shows in a comparison.
#pragma once

#include <cstdint>

#include "sv-media/image.hpp"

namespace sv::media::testing {

// Frame `index` of a moving pattern: a luma gradient with a bright square that moves right and
// down by 4 and 2 pixels per frame, U a horizontal ramp and V a vertical ramp that drift the
// other way. Smooth enough to compress well at small sizes.
YuvImage moving_picture(std::uint32_t width, std::uint32_t height, ChromaFormat chroma, std::uint32_t index);

}  // namespace sv::media::testing
