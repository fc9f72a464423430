// The host's one wrapper over libspng, for cursor shapes and clipboard images: RGBA pictures
// to PNG, and PNG to RGBA with limits, so that a small file cannot make the decoder allocate
// more than its caller allows. The decoder can write each row straight into the caller's
// memory (a clipboard bitmap, bottom-up and BGRA), so no second copy of a large picture is
// made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sv::capture {

struct PngEncoding {
    int compression_level = 6;  // zlib level
    int filter_choice = -1;     // libspng's filter choice flags; -1 leaves its adaptive choice
};

// libspng's filter choice flag for the "up" filter on every row.
inline constexpr int PNG_FILTER_UP = 32;

// 8-bit RGBA, colour type 6, not interlaced; empty on failure (no pixels, or fewer bytes
// than width × height × 4). The deflate window and hash are sized to the picture, so a
// cursor shape of a few kilobytes does not set up (and fault in) zlib's full 256 KiB state.
std::vector<std::uint8_t> encode_png_rgba(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                                          const PngEncoding& encoding = {});

// Where a picture to encode comes from, row by row: the width × 4 RGBA bytes of row y (0 =
// top), asked once per row in order and read before the next row is asked for.
class PngRowSource {
public:
    virtual ~PngRowSource() = default;
    virtual const std::uint8_t* row(std::uint32_t y) = 0;
};

// The same PNG as encode_png_rgba, byte for byte, from rows that need not lie in one buffer
// (a bitmap converted a row at a time).
std::vector<std::uint8_t> encode_png_rows(std::uint32_t width, std::uint32_t height, PngRowSource& rows,
                                          const PngEncoding& encoding = {});

struct PngLimits {
    std::uint32_t max_width = 32768;
    std::uint32_t max_height = 32768;
    std::size_t max_decoded_bytes = 0;  // of the RGBA result; 0 means no limit of ours
    std::size_t ancillary_cache = 4u << 20;
};

struct DecodedPng {
    std::vector<std::uint8_t> rgba;  // width × height × 4, top row first
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Where a decoded picture goes, row by row.
class PngRowTarget {
public:
    virtual ~PngRowTarget() = default;
    // Called once the header has passed the limits, before any row; false stops the decode.
    virtual bool begin(std::uint32_t width, std::uint32_t height) = 0;
    // The memory for row y's width × 4 RGBA bytes; it stays the same for the whole decode.
    virtual std::uint8_t* row(std::uint32_t y) = 0;
    // Row y holds its final bytes: called once per row, top row first (for an interlaced
    // file, once all passes are in).
    virtual void row_done(std::uint32_t /*y*/) {}
};

// The first image of a PNG as 8-bit RGBA: palettes and low bit depths expanded, 16-bit
// samples reduced, grey replicated, alpha from the transparency chunk or opaque. Chunks
// may not be larger than the input; the limits are checked before the target is asked for
// memory. False on failure, with a short reason for the log in `why` (when given).
bool decode_png_rows(std::span<const std::uint8_t> png, const PngLimits& limits, PngRowTarget& target,
                     std::string* why = nullptr);

// The same into one buffer of its own.
std::optional<DecodedPng> decode_png_rgba(std::span<const std::uint8_t> png, const PngLimits& limits,
                                          std::string* why = nullptr);

}  // namespace sv::capture
