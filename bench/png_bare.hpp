// The bare libspng steps the clipboard's image conversions are measured against.
#pragma once

#include <spng.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace sorvala::bench {

// A plain decode to 8-bit RGBA (the transparency chunk applied), or the libspng error.
inline int bare_decode_rgba(const std::vector<std::uint8_t>& png, std::vector<std::uint8_t>& out) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    std::size_t size = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
    out.resize(size);
    const int error = spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    spng_ctx_free(ctx);
    return error;
}

}  // namespace sorvala::bench
