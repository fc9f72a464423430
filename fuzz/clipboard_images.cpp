// Bitmaps and PNG files from the clipboard or the client: neither decoder may read outside
// its input or fail to refuse; what decodes converts back to a bitmap of the right size, and
// a PNG decoded straight into a bitmap gives the same bytes as through RGBA.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "clipboard/images.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (auto rgba = sorvala::dib_to_rgba(input)) {
        if (rgba->pixels.size() != std::size_t{rgba->width} * rgba->height * 4) std::abort();
        if (auto dib = sorvala::rgba_to_dib(*rgba); dib && dib->size() != 40 + rgba->pixels.size()) std::abort();
    }
    // The writer's one-step bitmap is that of the two steps, and refuses exactly what they do.
    const auto one_step = sorvala::png_to_dib(input);
    if (auto rgba = sorvala::png_to_rgba(input)) {
        if (rgba->pixels.size() != std::size_t{rgba->width} * rgba->height * 4) std::abort();
        const auto dib = sorvala::rgba_to_dib(*rgba);
        if (!dib) std::abort();  // the decoder's limit keeps it within the bitmap's
        if (!one_step || *one_step != *dib) std::abort();
    } else if (one_step) {
        std::abort();
    }
    return 0;
}
