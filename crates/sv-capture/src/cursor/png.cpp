/*
 * Encodes and decodes PNG through libspng one row at a time, so that neither direction needs the
 * whole picture in one buffer of its own. The encoder pulls RGBA rows from a source and returns
 * the finished file, or an empty vector on failure. The decoder checks the limits, announces the
 * size to a target, and then has each row written straight into memory the target provides. The
 * two whole-picture functions are thin adapters that supply a source or a target over a contiguous
 * buffer.
 */
#include "sv-capture/png.hpp"

#include <spng.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>

// The filter choice in PngEncoding goes to libspng unchanged, so the header's constant must equal
// the library's.
static_assert(sv::capture::PNG_FILTER_UP == SPNG_FILTER_CHOICE_UP);

namespace sv::capture {

namespace {

struct CtxFree {
    void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

// zlib's defaults (a 32 KiB window, a 32 Ki-entry hash) cost about 256 KiB of state that is
// allocated, cleared and given back on every picture; glibc returns it to the system each
// time, so each cursor shape paid for faulting it in again. A window as large as the
// filtered picture finds every match the full one would, and the hash follows the window.
int window_bits_for(std::uint64_t filtered_bytes) {
    // The bit width of n - 1 is the exponent of the smallest power of two that holds n bytes. A 24
    // by 24 picture filters to 24 * 97 = 2328 bytes, which gives 12 bits, a window of 4096.
    const int bits = static_cast<int>(std::bit_width(filtered_bytes > 1 ? filtered_bytes - 1 : 1));
    return std::clamp(bits, 9, 15);
}

}  // namespace

std::vector<std::uint8_t> encode_png_rows(std::uint32_t width, std::uint32_t height, PngRowSource& rows,
                                          const PngEncoding& encoding) {
    std::vector<std::uint8_t> png;
    if (width == 0 || height == 0) return png;
    Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return png;
    // Each filtered row is its RGBA bytes plus one byte that names the filter. The product is
    // taken in 64 bits, as 32 would overflow for large pictures.
    const int window_bits = window_bits_for(std::uint64_t{height} * (std::uint64_t{width} * 4 + 1));
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, encoding.compression_level);
    spng_set_option(ctx.get(), SPNG_IMG_WINDOW_BITS, window_bits);
    // The hash shrinks with the window: 9 bits give level 2, and 15 give 8, zlib's default.
    spng_set_option(ctx.get(), SPNG_IMG_MEM_LEVEL, window_bits - 7);
    // A negative choice leaves the library's own filter selection in place.
    if (encoding.filter_choice >= 0) spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, encoding.filter_choice);
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    int error = spng_set_ihdr(ctx.get(), &ihdr);
    if (error == 0)
        error = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    const std::size_t row_bytes = std::size_t{width} * 4;
    for (std::uint32_t y = 0; error == 0 && y < height; ++y) {
        error = spng_encode_row(ctx.get(), rows.row(y), row_bytes);
        // The library reports the end of the image with the last row, which is success; the same
        // code on an earlier row stays an error.
        if (error == SPNG_EOI && y + 1 == height) error = 0;
    }
    if (error != 0) return png;
    std::size_t out_length = 0;
    void* buffer = spng_get_png_buffer(ctx.get(), &out_length, &error);
    if (buffer != nullptr && error == 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        png.assign(bytes, bytes + out_length);
    }
    // The library hands over a malloc'd buffer, which is freed here once copied; free accepts
    // null.
    std::free(buffer);
    return png;
}

std::vector<std::uint8_t> encode_png_rgba(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                                          const PngEncoding& encoding) {
    // Dividing the size, instead of multiplying the dimensions, cannot overflow. A buffer longer
    // than the picture is accepted and its tail ignored.
    if (width == 0 || height == 0 || rgba.size() / 4 / width < height) return {};
    struct Buffer final : PngRowSource {
        const std::uint8_t* pixels;
        std::size_t row_bytes;
        Buffer(const std::uint8_t* p, std::size_t r) : pixels(p), row_bytes(r) {}
        const std::uint8_t* row(std::uint32_t y) override { return pixels + y * row_bytes; }
    } buffer(rgba.data(), std::size_t{width} * 4);
    return encode_png_rows(width, height, buffer, encoding);
}

// On failure `why`, if given, gets the reason; on success it is left alone. Rows may already have
// reached the target when a later one fails, so the caller must discard them on false.
bool decode_png_rows(std::span<const std::uint8_t> png, const PngLimits& limits, PngRowTarget& target,
                     std::string* why) {
    auto refuse = [why](std::string reason) {
        if (why) *why = std::move(reason);
        return false;
    };
    Ctx ctx(spng_ctx_new(0));
    if (!ctx) return refuse("the PNG decoder could not start");
    spng_set_image_limits(ctx.get(), limits.max_width, limits.max_height);
    spng_set_chunk_limits(ctx.get(), png.size(), limits.ancillary_cache);
    if (int e = spng_set_png_buffer(ctx.get(), png.data(), png.size()); e != 0)
        return refuse(std::string("not a PNG: ") + spng_strerror(e));
    spng_ihdr ihdr{};
    if (int e = spng_get_ihdr(ctx.get(), &ihdr); e != 0) return refuse(std::string("not a PNG: ") + spng_strerror(e));
    std::size_t size = 0;
    if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size); e != 0)
        return refuse(std::string("undecodable PNG: ") + spng_strerror(e));
    // The target hears of the size only after the byte limit has passed, and before the first row,
    // so it can allocate in `begin` or refuse. A limit of 0 means no byte limit.
    if ((limits.max_decoded_bytes != 0 && size > limits.max_decoded_bytes) || !target.begin(ihdr.width, ihdr.height))
        return refuse("PNG of " + std::to_string(ihdr.width) + "×" + std::to_string(ihdr.height) +
                      " pixels is too large to convert");
    if (int e = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
        e != 0)
        return refuse(std::string("undecodable PNG: ") + spng_strerror(e));
    const std::size_t row_bytes = std::size_t{ihdr.width} * 4;
    // An interlaced file visits each row once per pass; its rows are final only at the end.
    const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    int error = 0;
    do {
        spng_row_info info{};
        error = spng_get_row_info(ctx.get(), &info);
        if (error != 0) break;
        // The target must give room for a full RGBA row. An interlaced picture asks for the same
        // row in several passes, so it must get the same memory each time or lose the earlier
        // pixels.
        error = spng_decode_row(ctx.get(), target.row(info.row_num), row_bytes);
        // The last row comes with SPNG_EOI instead of 0 and has to be reported as well.
        if (!interlaced && (error == 0 || error == SPNG_EOI)) target.row_done(info.row_num);
    } while (error == 0);
    // Only SPNG_EOI means that the picture is complete; a truncated file stops the loop with
    // another code.
    if (error != SPNG_EOI) return refuse(std::string("undecodable PNG: ") + spng_strerror(error));
    if (interlaced)
        for (std::uint32_t y = 0; y < ihdr.height; ++y) target.row_done(y);
    return true;
}

std::optional<DecodedPng> decode_png_rgba(std::span<const std::uint8_t> png, const PngLimits& limits,
                                          std::string* why) {
    struct Whole final : PngRowTarget {
        DecodedPng out;
        bool begin(std::uint32_t width, std::uint32_t height) override {
            out.width = width;
            out.height = height;
            out.rgba.resize(std::size_t{width} * height * 4);
            return true;
        }
        std::uint8_t* row(std::uint32_t y) override { return out.rgba.data() + std::size_t{y} * out.width * 4; }
    } whole;
    if (!decode_png_rows(png, limits, whole, why)) return std::nullopt;
    return std::move(whole.out);
}

}  // namespace sv::capture
