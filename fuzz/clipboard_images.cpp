// Bitmaps and PNG files from the clipboard or the client: neither decoder may read outside
// its input or fail to refuse; what decodes converts back to a bitmap of the right size.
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
    if (auto rgba = sorvala::png_to_rgba(input)) {
        if (rgba->pixels.size() != std::size_t{rgba->width} * rgba->height * 4) std::abort();
        if (!sorvala::rgba_to_dib(*rgba)) std::abort();  // the decoder's limit keeps it within the bitmap's
    }
    return 0;
}
