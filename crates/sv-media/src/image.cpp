/*
 * Turns planar 4:2:0 pictures into NV12 by interleaving U and V, into the caller's buffers or new
 * ones.
 */
#include "sv-media/image.hpp"

#include <algorithm>

namespace sv::media {

void i420_to_nv12(const YuvImage& image, Nv12Planes& out) {
    out.y_plane.assign(image.y.begin(), image.y.end());
    // The shorter chroma plane sets the length, so neither read overruns.
    const std::size_t n = std::min(image.u.size(), image.v.size());
    out.uv_plane.resize(2 * n);
    std::uint8_t* uv = out.uv_plane.data();
    for (std::size_t i = 0; i < n; ++i) {
        uv[2 * i] = image.u[i];
        uv[2 * i + 1] = image.v[i];
    }
}

Nv12Planes i420_to_nv12(const YuvImage& image) {
    Nv12Planes out;
    i420_to_nv12(image, out);
    return out;
}

}  // namespace sv::media
