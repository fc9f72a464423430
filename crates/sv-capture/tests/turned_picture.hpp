// A BGRA picture as it lies in a texture, turned the way the display shows it: the picture the
// conversion of a turned frame must give. Written pixel by pixel from the corners' places (for
// a quarter turn clockwise the texture's top-left corner goes to the top-right), apart from the
// conversion's own sampling.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sv-capture/capture.hpp"

namespace sv::capture::test_support {

struct TurnedPicture {
    std::vector<std::uint8_t> bgra;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline TurnedPicture turned_picture(const std::vector<std::uint8_t>& texture_bgra, std::uint32_t width,
                                    std::uint32_t height, PictureRotation rotation) {
    const bool sideways = rotation == PictureRotation::Clockwise90 || rotation == PictureRotation::Clockwise270;
    TurnedPicture out;
    out.width = sideways ? height : width;
    out.height = sideways ? width : height;
    out.bgra.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        for (std::uint32_t x = 0; x < out.width; ++x) {
            // The texture pixel shown at (x, y).
            std::uint32_t tx = x;
            std::uint32_t ty = y;
            switch (rotation) {
                case PictureRotation::Clockwise90:  // the texture's left column is the top row
                    tx = y;
                    ty = height - 1 - x;
                    break;
                case PictureRotation::Half:
                    tx = width - 1 - x;
                    ty = height - 1 - y;
                    break;
                case PictureRotation::Clockwise270:  // the texture's left column is the bottom row
                    tx = width - 1 - y;
                    ty = x;
                    break;
                case PictureRotation::None:
                    break;
            }
            std::copy_n(texture_bgra.begin() + static_cast<std::ptrdiff_t>((std::size_t{ty} * width + tx) * 4), 4,
                        out.bgra.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} * out.width + x) * 4));
        }
    }
    return out;
}

}  // namespace sv::capture::test_support
