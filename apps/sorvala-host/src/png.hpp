// The program takes its PNG wrapper from the capture library, where the cursor shapes use
// it too: one encoder and one decoder over libspng.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sv-capture/png.hpp"

namespace sorvala {

using sv::capture::decode_png_rgba;
using sv::capture::decode_png_rows;
using sv::capture::DecodedPng;
using sv::capture::PNG_FILTER_UP;
using sv::capture::PngEncoding;
using sv::capture::PngLimits;
using sv::capture::PngRowTarget;

// The clipboard's argument order, kept for callers written against it.
inline std::vector<std::uint8_t> encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                 std::uint32_t height, const PngEncoding& encoding = {}) {
    return sv::capture::encode_png_rgba(width, height, rgba, encoding);
}

}  // namespace sorvala
