// Colour conversion on the CPU: 32-bit B, G, R, X pictures to planar 4:4:4 and to NV12, in
// BT.709 limited range (luma 16..235, chroma 16..240) computed in 16-bit fixed point, plus the
// two helpers of the GPU read-back path. All functions are pure and callable from any thread.
//
// Every row a function reads must lie inside `data`: row r occupies bytes r x stride up to
// r x stride + 4 x width (or + row_bytes). The value forms throw std::out_of_range when a row
// does not; the `_into` forms answer false and leave the output untouched. Nothing outside a
// buffer is ever read or written.
//
// The `_into` forms write into caller-owned outputs and allocate nothing once the outputs have
// held a picture of that size: the per-frame forms for the encode sinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sv-media/image.hpp"

namespace sv::capture {

// Which inner loop converts. Every kernel gives exactly the bytes of the scalar formula.
enum class YuvKernel : std::uint8_t {
    Auto,      // the fastest one this processor runs
    Scalar,    // one pixel at a time
    Avx2,      // thirty-two pixels a step in 256-bit registers
    Avx512,    // sixty-four pixels a step in 512-bit registers (AVX-512 BW, VBMI and VNNI)
    Avx2Vnni,  // the AVX2 steps with AVX-VNNI's 256-bit multiply-accumulate
};

// True when this processor runs the kernel (Auto and Scalar always).
bool yuv_kernel_available(YuvKernel kernel) noexcept;

// Planar 4:4:4: three planes of width x height bytes, ChromaFormat Yuv444, flag byte 0.
sv::media::YuvImage bgra_to_i444(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                                 std::size_t stride);
bool bgra_to_i444_into(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                       std::size_t stride, sv::media::YuvImage& out, YuvKernel kernel = YuvKernel::Auto);

// NV12: y_plane of width x height bytes, uv_plane of 2 x ceil(width/2) x ceil(height/2) bytes
// holding U, V pairs; each chroma sample is converted from the mean colour (rounded half up)
// of the up to four pixels of its block.
sv::media::Nv12Planes bgra_to_nv12(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                                   std::size_t stride);
bool bgra_to_nv12_into(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                       std::size_t stride, sv::media::Nv12Planes& out, YuvKernel kernel = YuvKernel::Auto);

// A picture converted in bands, each a run of whole rows, which several threads may convert at
// once (each band writes only its own bytes of the planes): the planes are prepared for the
// whole picture first (sized, reusing their capacity), then each band's rows first_row up to
// end_row (excluded) are converted into them. The bytes come out exactly as from the
// whole-picture conversion. An NV12 band owns whole chroma rows: it starts on an even row and
// ends on an even row or the picture's last. False, touching nothing, when a row of the picture
// lies outside `data`, the band does not keep to those rules or the planes are not those of
// the picture's size.
bool prepare_nv12_planes(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                         std::size_t stride, sv::media::Nv12Planes& out);
bool prepare_i444_image(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                        std::size_t stride, sv::media::YuvImage& out);
bool bgra_to_nv12_rows_into(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                            std::size_t stride, std::uint32_t first_row, std::uint32_t end_row,
                            sv::media::Nv12Planes& out, YuvKernel kernel = YuvKernel::Auto);
bool bgra_to_i444_rows_into(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                            std::size_t stride, std::uint32_t first_row, std::uint32_t end_row,
                            sv::media::YuvImage& out, YuvKernel kernel = YuvKernel::Auto);

// Packed V, U, Y, X pixels split into Y, U and V planes of width x height bytes.
sv::media::YuvImage unpack_vuyx_to_i444(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                                        std::size_t stride);
bool unpack_vuyx_to_i444_into(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                              std::size_t stride, sv::media::YuvImage& out, YuvKernel kernel = YuvKernel::Auto);

// The rows of a padded plane packed tightly: row_bytes x rows bytes.
std::vector<std::uint8_t> copy_plane_rows(std::span<const std::uint8_t> data, std::size_t row_bytes, std::size_t rows,
                                          std::size_t stride);
bool copy_plane_rows_into(std::span<const std::uint8_t> data, std::size_t row_bytes, std::size_t rows,
                          std::size_t stride, std::vector<std::uint8_t>& out);

}  // namespace sv::capture
