/*
 * Builds a test picture purely from its size, chroma format and index, so a test can make the same
 * frame again to compare with a decoded one. The luma plane is filled first, then both chroma
 * planes in one pass at their own size.
 */
#include "sv-media-testing/test_pictures.hpp"

namespace sv::media::testing {

YuvImage moving_picture(std::uint32_t width, std::uint32_t height, ChromaFormat chroma, std::uint32_t index) {
    YuvImage image;
    image.width = width;
    image.height = height;
    image.chroma = chroma;
    image.y.resize(std::size_t{width} * height);
    const std::uint32_t cw = chroma == ChromaFormat::Yuv444 ? width : half_up(width);
    const std::uint32_t ch = chroma == ChromaFormat::Yuv444 ? height : half_up(height);
    image.u.resize(std::size_t{cw} * ch);
    image.v.resize(std::size_t{cw} * ch);

    const std::uint32_t side = (width < height ? width : height) / 3 + 4;
    // The modulus keeps the square inside the picture and wraps it: at 64x32 the side is 14, so
    // index 13 gives 52 % 50 = 2. A picture no wider than the square pins it at 0.
    const std::uint32_t sx = (index * 4) % (width > side ? width - side : 1);
    const std::uint32_t sy = (index * 2) % (height > side ? height - side : 1);
    for (std::uint32_t r = 0; r < height; ++r) {
        for (std::uint32_t c = 0; c < width; ++c) {
            // The gradient stays below 180, so the square's 225 always stands out.
            std::uint32_t luma = 40 + (c * 100) / (width ? width : 1) + (r * 40) / (height ? height : 1);
            if (c >= sx && c < sx + side && r >= sy && r < sy + side) luma = 225;
            image.y[std::size_t{r} * width + c] = static_cast<std::uint8_t>(luma);
        }
    }
    const std::uint32_t drift = index * 2;
    for (std::uint32_t r = 0; r < ch; ++r) {
        for (std::uint32_t c = 0; c < cw; ++c) {
            // U stays within 60 to 199 and V within 51 to 200, so neither cast to a byte below
            // wraps.
            const std::uint32_t u = 60 + ((c + drift) * 140 / (cw ? cw : 1)) % 140;
            const std::uint32_t v = 200 - ((r + drift) * 150 / (ch ? ch : 1)) % 150;
            image.u[std::size_t{r} * cw + c] = static_cast<std::uint8_t>(u);
            image.v[std::size_t{r} * cw + c] = static_cast<std::uint8_t>(v);
        }
    }
    return image;
}

}  // namespace sv::media::testing
