// Pictures handed to an encoder.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace sv::media {

enum class ChromaFormat : std::uint8_t { Yuv420 = 0, Yuv444 = 1 };

// "Yuv420" or "Yuv444".
constexpr std::string_view chroma_format_name(ChromaFormat chroma) {
    return chroma == ChromaFormat::Yuv444 ? "Yuv444" : "Yuv420";
}

// ceil(n / 2): the chroma width or height of a 4:2:0 picture.
constexpr std::uint32_t half_up(std::uint32_t n) { return n / 2 + n % 2; }

// A planar picture owned by its maker; rows packed without gaps. For 4:4:4 every plane is
// width x height; for 4:2:0 U and V are ceil(width/2) x ceil(height/2).
struct YuvImage {
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> u;
    std::vector<std::uint8_t> v;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ChromaFormat chroma = ChromaFormat::Yuv444;
    // Second format byte: every image the capture side makes has 0; encoders refuse 1.
    std::uint8_t format_flag = 0;
};

// NV12: a full-size luma plane and one plane of interleaved U, V pairs at half size in both
// directions (ceil), rows packed (UV stride 2 x ceil(width/2)).
struct Nv12Planes {
    std::vector<std::uint8_t> y_plane;
    std::vector<std::uint8_t> uv_plane;
};

// NV12 from a 4:2:0 image: Y copied unchanged, UV taking U[i] and V[i] in turn (U first) for i
// up to the shorter of the two chroma planes. Callers check that the image is 4:2:0.
Nv12Planes i420_to_nv12(const YuvImage& image);
// The same into planes the caller keeps, reusing their capacity.
void i420_to_nv12(const YuvImage& image, Nv12Planes& out);

}  // namespace sv::media
