// Hand-built bitmaps and PNG files for the clipboard tests.
#pragma once

#include <spng.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace sorvala::test {

using Bytes = std::vector<std::uint8_t>;

// Writes v with its lowest byte first, the order bitmap headers use: 40 becomes 28 00 00 00. It
// overwrites bytes already in b, so b must reach at least to at + 4; nothing here checks that.
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Describes a bitmap header field by field, in the order of the constructor's arguments, so that a
// case reads as a braced list. Values are not checked against each other, which lets the tests
// describe headers that contradict their data.
struct DibSpec {
    DibSpec(std::uint32_t bi_size = 40, std::uint32_t width = 1, std::int32_t height = 1, std::uint16_t bit_count = 32,
            std::uint32_t compression = 0, std::uint32_t clr_used = 0, std::vector<std::uint32_t> masks = {})
        : bi_size(bi_size),
          width(width),
          height(height),
          bit_count(bit_count),
          compression(compression),
          clr_used(clr_used),
          masks(std::move(masks)) {}
    // Goes into the header as it is and also sets how many header bytes make_dib allocates.
    std::uint32_t bi_size = 40;
    std::uint32_t width = 1;
    // Negative for rows stored top row first; the sign survives as two's complement bits in the
    // file.
    std::int32_t height = 1;
    std::uint16_t bit_count = 32;
    std::uint32_t compression = 0;
    // Each entry adds four zero bytes between the header and the pixels.
    std::uint32_t clr_used = 0;
    std::vector<std::uint32_t> masks;  // written from offset 40
};

// Header (bi_size bytes, or 52 for three masks after a 40-byte header), colour table and
// the given pixel bytes, nothing more: the buffer is exactly as long as the bitmap.
inline Bytes make_dib(const DibSpec& s, const Bytes& pixels) {
    std::size_t header = s.bi_size;
    // Masks follow a 40-byte header as extra bytes, while a longer header must have room for them
    // inside: 52 bytes hold three from offset 40, 56 hold four.
    if (s.bi_size == 40 && !s.masks.empty()) header = 40 + 4 * s.masks.size();
    Bytes b(header + 4 * std::size_t{s.clr_used}, 0);
    put32(b, 0, s.bi_size);
    put32(b, 4, s.width);
    put32(b, 8, static_cast<std::uint32_t>(s.height));
    put16(b, 12, 1);
    put16(b, 14, s.bit_count);
    put32(b, 16, s.compression);
    put32(b, 32, s.clr_used);
    for (std::size_t i = 0; i < s.masks.size(); ++i) put32(b, 40 + 4 * i, s.masks[i]);
    // Row padding is up to the caller: the pixels go in unchanged and their count is not compared
    // with the size in the header.
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

struct PngSpec {
    PngSpec(std::uint32_t width = 1, std::uint32_t height = 1,
            std::uint8_t colour_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, std::uint8_t bit_depth = 8,
            std::vector<spng_plte_entry> palette = {}, std::vector<std::uint8_t> palette_alpha = {})
        : width(width),
          height(height),
          colour_type(colour_type),
          bit_depth(bit_depth),
          palette(std::move(palette)),
          palette_alpha(std::move(palette_alpha)) {}
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint8_t colour_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    std::uint8_t bit_depth = 8;
    std::vector<spng_plte_entry> palette;
    // May be shorter than the palette: entries beyond its end are opaque.
    std::vector<std::uint8_t> palette_alpha;
    bool interlaced = false;  // Adam7
};

// Encodes raw samples as they are laid out for the colour type and depth.
inline Bytes make_png(const PngSpec& s, const Bytes& raw) {
    // An encode that fails leaves the result empty, so a caller can tell by checking for that.
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = s.width;
    ihdr.height = s.height;
    ihdr.bit_depth = s.bit_depth;
    ihdr.color_type = s.colour_type;
    ihdr.interlace_method = s.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    spng_set_ihdr(ctx, &ihdr);
    if (!s.palette.empty()) {
        spng_plte plte{};
        plte.n_entries = static_cast<std::uint32_t>(s.palette.size());
        // The library's entry table is a fixed array of 256, so a palette must not be longer.
        for (std::size_t i = 0; i < s.palette.size(); ++i) plte.entries[i] = s.palette[i];
        spng_set_plte(ctx, &plte);
    }
    if (!s.palette_alpha.empty()) {
        spng_trns trns{};
        trns.n_type3_entries = static_cast<std::uint32_t>(s.palette_alpha.size());
        for (std::size_t i = 0; i < s.palette_alpha.size(); ++i) trns.type3_alpha[i] = s.palette_alpha[i];
        spng_set_trns(ctx, &trns);
    }
    Bytes out;
    if (spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
        std::size_t n = 0;
        int error = 0;
        void* buffer = spng_get_png_buffer(ctx, &n, &error);
        // The library hands over a malloc'd buffer that the caller owns, hence the copy and the
        // free.
        if (buffer) out.assign(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + n);
        std::free(buffer);
    }
    spng_ctx_free(ctx);
    return out;
}

// Appends with the highest byte first, the order PNG uses, where put32 overwrites in place with
// the lowest first.
inline void put_be32(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length counts the data alone, but the CRC covers the four type letters too, so both are
// joined in body first.
inline void append_chunk(Bytes& out, const char* type, const Bytes& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A valid-looking PNG of a few kilobytes that declares a 30,000 × 30,000 RGBA picture
// (3.6 GB decoded): its image data is the start of a deflate stream of zero rows.
inline Bytes png_bomb() {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be32(ihdr, 30000);
    put_be32(ihdr, 30000);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    append_chunk(out, "IHDR", ihdr);
    // A row takes 120,001 bytes with its filter byte, so these 4 MiB cover not quite 35 of the
    // 30,000 rows, and zeros pack down to a few kilobytes.
    Bytes zeros(4u << 20, 0);
    uLongf n = compressBound(static_cast<uLong>(zeros.size()));
    Bytes packed(n);
    // n goes in as the room available and comes back as the bytes written, which the resize then
    // cuts to.
    compress2(packed.data(), &n, zeros.data(), static_cast<uLong>(zeros.size()), 9);
    packed.resize(n);
    append_chunk(out, "IDAT", packed);
    append_chunk(out, "IEND", {});
    return out;
}

}  // namespace sorvala::test
