// Clipboard images: device-independent bitmaps (CF_DIB, CF_DIBV5) and PNG files to and from
// RGBA. Many Windows programs offer or read only a bitmap, while images cross the network
// as PNG. Pure functions; failure is the absence of a result. Every size is computed in
// 64 bits and checked against the data before anything is read or allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "png.hpp"

namespace sorvala {

struct RgbaImage {
    std::vector<std::uint8_t> pixels;  // width × height × 4, R G B A, top row first
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The largest bitmap the clipboard reads or the host writes, and the largest PNG it sends.
inline constexpr std::size_t CLIPBOARD_DIB_MAX_BYTES = 536'870'912;
inline constexpr std::size_t CLIPBOARD_PNG_MAX_BYTES = 50'000'000;
inline constexpr std::uint32_t CLIPBOARD_IMAGE_MAX_SIDE = 32'768;

std::optional<RgbaImage> dib_to_rgba(std::span<const std::uint8_t> dib);
std::optional<std::vector<std::uint8_t>> rgba_to_png(const RgbaImage& image);
// The PNG of dib_to_rgba then rgba_to_png, byte for byte, converted a row at a time as the
// encoder goes: a large bitmap is not held a second time as RGBA.
std::optional<std::vector<std::uint8_t>> dib_to_png(std::span<const std::uint8_t> dib);
// Refuses (with the reason in `why`, when given) a PNG whose bitmap would not fit
// CLIPBOARD_DIB_MAX_BYTES, before allocating it.
std::optional<RgbaImage> png_to_rgba(std::span<const std::uint8_t> png, std::string* why = nullptr);
// A bottom-up 32-bit BI_RGB bitmap with a 40-byte header; none above CLIPBOARD_DIB_MAX_BYTES.
std::optional<std::vector<std::uint8_t>> rgba_to_dib(const RgbaImage& image);
// The bitmap of png_to_rgba then rgba_to_dib, byte for byte, decoded straight into the
// bitmap: a large picture is held once, not twice. Refuses as png_to_rgba does.
std::optional<std::vector<std::uint8_t>> png_to_dib(std::span<const std::uint8_t> png, std::string* why = nullptr);
// The same bitmap decoded into memory of the caller's: `place` is asked once, after the PNG
// has passed its limits, for `bytes` of memory (header included) and may give none, which
// fails the decode. True once the whole bitmap is written there.
using DibPlacer = std::function<std::uint8_t*(std::size_t bytes)>;
bool png_to_dib_into(std::span<const std::uint8_t> png, const DibPlacer& place, std::string* why = nullptr);

// How PNGs made from bitmaps are compressed (chosen by measurement on screenshot-like
// pictures, bench/clipboard_images.cpp).
extern const PngEncoding CLIPBOARD_PNG_ENCODING;

// A PNG made from a bitmap travels only up to CLIPBOARD_PNG_MAX_BYTES.
inline bool clipboard_payload_within_limit(std::size_t bytes) { return bytes <= CLIPBOARD_PNG_MAX_BYTES; }

}  // namespace sorvala
