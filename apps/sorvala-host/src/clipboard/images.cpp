/*
 * Converts pictures between a Windows bitmap in memory, PNG, and RGBA rows from top to bottom. An
 * incoming bitmap goes through dib_layout, which checks the header and the length once; DibLayout
 * then reads pixels without further bounds checks. Going to PNG, rows are converted one by one as
 * the encoder asks for them, and coming from PNG they are decoded directly into memory supplied by
 * the caller. Bitmaps made here have one shape, a 40-byte header and bottom-up rows of 32-bit
 * pixels, and dib_bytes, put_dib_header and dib_row must stay in agreement on it.
 */
#include "clipboard/images.hpp"

#include <bit>
#include <cstring>

#include "png.hpp"

namespace sorvala {

namespace {

// Read byte by byte, so the address needs no alignment and the host's byte order doesn't matter.
// The caller makes sure that four bytes are there.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// RGBA to the bitmap's BGRA; `out` may be `in`.
void swap_red_blue(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t p;
        // The whole pixel is loaded before anything is written, which is what allows converting in
        // place; memcpy also copes with unaligned rows.
        std::memcpy(&p, in + i * 4, 4);
        // Green and alpha stay, red and blue trade places. On a little-endian machine the bytes 11
        // 22 33 44 load as 0x44332211, become 0x44112233 and are stored as 33 22 11 44.
        p = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
        std::memcpy(out + i * 4, &p, 4);
    }
}

constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_BITFIELDS = 3;

// One colour channel of a pixel whose layout is given by bit masks, scaled to 0–255 whatever its
// width in bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint64_t max = 1;
    std::uint8_t absent = 0;

    static Channel of(std::uint32_t mask, std::uint8_t absent) {
        Channel c;
        c.mask = mask;
        c.absent = absent;
        if (mask != 0) {
            // The lowest set bit gives the shift and the shifted mask the largest value: 0xF800
            // gives shift 11 and max 31.
            c.shift = std::countr_zero(mask);
            c.max = mask >> c.shift;
        }
        return c;
    }
    std::uint8_t value(std::uint32_t p) const {
        // A channel without a mask reads as a fixed value: 0 for the colours, 255 for alpha.
        if (mask == 0) return absent;
        // With max 31, a stored 16 gives 16 * 255 / 31 = 131 and 31 gives 255. The product needs
        // 64 bits because a mask may cover all 32. The masked bits can't exceed the mask, so the
        // result fits a byte.
        return static_cast<std::uint8_t>((std::uint64_t{(p & mask) >> shift} * 255) / max);
    }
};

}  // namespace

namespace {

// Where a bitmap's pixels lie and how they read, once its header has passed every check.
struct DibLayout {
    const std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t rows = 0;
    bool bottom_up = false;
    std::uint64_t start = 0;
    std::uint64_t stride = 0;
    std::uint64_t bytes_per_pixel = 0;
    bool masked = false;
    Channel red, green, blue, alpha;

    // Row r of the picture (0 = top) as RGBA into `out`; true when a 32-bit BI_RGB row has a
    // fourth byte other than 0.
    bool convert_row(std::uint64_t r, std::uint8_t* out) const {
        // Bottom-up bitmaps store the last row first: with 3 rows, picture row 0 is stored row 2.
        const std::uint64_t stored = bottom_up ? rows - 1 - r : r;
        const std::uint8_t* src = data + start + stored * stride;
        bool any_alpha = false;
        if (bytes_per_pixel == 3) {
            for (std::uint32_t x = 0; x < width; ++x, src += 3, out += 4) {
                out[0] = src[2];
                out[1] = src[1];
                out[2] = src[0];
                out[3] = 255;
            }
        } else if (!masked) {
            for (std::uint32_t x = 0; x < width; ++x, src += 4, out += 4) {
                out[0] = src[2];
                out[1] = src[1];
                out[2] = src[0];
                out[3] = src[3];
                // Only noted here, since one row can't tell whether the fourth byte is alpha or
                // unused; that takes the whole bitmap.
                any_alpha |= src[3] != 0;
            }
        } else {
            for (std::uint32_t x = 0; x < width; ++x, src += 4, out += 4) {
                const std::uint32_t p = le32(src);
                out[0] = red.value(p);
                out[1] = green.value(p);
                out[2] = blue.value(p);
                out[3] = alpha.value(p);
            }
        }
        return any_alpha;
    }
    // Most programs leave the fourth byte of 32-bit BI_RGB bitmaps at 0: opaque, not clear.
    bool alpha_left_at_zero() const {
        // A 24-bit or masked bitmap has its alpha settled elsewhere. The scan below follows the
        // stored order, as direction doesn't matter, and ends at the first byte other than 0.
        if (bytes_per_pixel != 4 || masked) return false;
        for (std::uint64_t r = 0; r < rows; ++r) {
            const std::uint8_t* src = data + start + r * stride;
            for (std::uint32_t x = 0; x < width; ++x)
                if (src[std::uint64_t{x} * 4 + 3] != 0) return false;
        }
        return true;
    }
};

// The result points into dib without copying it, so the bitmap must outlive the layout.
std::optional<DibLayout> dib_layout(std::span<const std::uint8_t> dib) {
    const std::uint64_t length = dib.size();
    // The fields read below all lie in the first 40 bytes.
    if (length < 40) return std::nullopt;
    const std::uint8_t* d = dib.data();
    const std::uint32_t bi_size = le32(d);
    if (bi_size < 40 || bi_size > length) return std::nullopt;
    const std::uint32_t width = le32(d + 4);
    const auto bi_height = static_cast<std::int32_t>(le32(d + 8));
    // Widened before the sign is dropped, because the lowest 32-bit value has no positive
    // counterpart in 32 bits. A negative height marks rows stored from the top down.
    const std::int64_t height64 = bi_height;
    const std::uint64_t rows = static_cast<std::uint64_t>(height64 < 0 ? -height64 : height64);
    if (bi_height == 0 || width < 1 || width > CLIPBOARD_IMAGE_MAX_SIDE || rows > CLIPBOARD_IMAGE_MAX_SIDE)
        return std::nullopt;
    const std::uint16_t bit_count = le16(d + 14);
    const std::uint32_t compression = le32(d + 16);
    const std::uint32_t clr_used = le32(d + 32);

    DibLayout layout;
    std::uint64_t header_end = bi_size;
    if (compression == BI_BITFIELDS) {
        layout.masked = true;
        // After a 40-byte header the three masks follow as separate words, in bytes 40 to 51, and
        // push the pixels back to 52. Longer headers hold them at the same offsets inside, so the
        // reads below serve both.
        if (bi_size == 40) {
            if (length < 52) return std::nullopt;
            header_end = 52;
        } else if (bi_size < 52) {
            // Too short for the three masks it says follow in the header.
            return std::nullopt;
        }
        layout.red = Channel::of(le32(d + 40), 0);
        layout.green = Channel::of(le32(d + 44), 0);
        layout.blue = Channel::of(le32(d + 48), 0);
        // The alpha mask is read only if the header is long enough to contain it; otherwise the
        // picture is opaque.
        layout.alpha = Channel::of(bi_size >= 56 ? le32(d + 52) : 0, 255);
    } else if (compression != BI_RGB) {
        return std::nullopt;
    }
    if (bit_count == 24) {
        // Masks have no effect at this depth: convert_row tests for three bytes first.
        layout.bytes_per_pixel = 3;
    } else if (bit_count == 32) {
        layout.bytes_per_pixel = 4;
    } else {
        return std::nullopt;
    }
    // Stored rows are padded to a multiple of four bytes: 5 pixels of 3 bytes are 15, rounded up
    // to 16.
    layout.stride = (std::uint64_t{width} * layout.bytes_per_pixel + 3) & ~std::uint64_t{3};
    // A colour table may sit before the pixels even at these depths and is skipped, at four bytes
    // an entry. The 64-bit product keeps a huge count from wrapping to a small offset.
    layout.start = header_end + 4 * std::uint64_t{clr_used};
    // The first test must come first, or the subtraction in the second would wrap. Together they
    // ensure that each row convert_row can be asked for lies within the bitmap.
    if (layout.start > length || layout.stride * rows > length - layout.start) return std::nullopt;
    layout.data = d;
    layout.width = width;
    layout.rows = static_cast<std::uint32_t>(rows);
    layout.bottom_up = bi_height > 0;
    return layout;
}

}  // namespace

// All rows are converted before alpha is decided, which is possible because the whole picture
// stays in memory. A single fourth byte other than 0 keeps the alpha of every pixel as stored.
std::optional<RgbaImage> dib_to_rgba(std::span<const std::uint8_t> dib) {
    const auto layout = dib_layout(dib);
    if (!layout) return std::nullopt;
    RgbaImage image;
    image.width = layout->width;
    image.height = layout->rows;
    image.pixels.resize(std::uint64_t{layout->width} * layout->rows * 4);
    bool any_alpha = false;
    for (std::uint64_t r = 0; r < layout->rows; ++r)
        any_alpha |= layout->convert_row(r, image.pixels.data() + r * layout->width * 4);
    if (layout->bytes_per_pixel == 4 && !layout->masked && !any_alpha)
        for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    return image;
}

// Measured on a 4K screenshot: level 1 with the "up" filter on every row encodes in about a
// quarter of the time of libspng's adaptive choice and comes out no larger (screens repeat
// rows); unfiltered is slightly quicker but nearly twice the size.
const PngEncoding CLIPBOARD_PNG_ENCODING{1, PNG_FILTER_UP};

std::optional<std::vector<std::uint8_t>> rgba_to_png(const RgbaImage& image) {
    auto png = sv::capture::encode_png_rgba(image.width, image.height, image.pixels, CLIPBOARD_PNG_ENCODING);
    // The encoder reports failure as an empty result.
    if (png.empty()) return std::nullopt;
    return png;
}

std::optional<std::vector<std::uint8_t>> dib_to_png(std::span<const std::uint8_t> dib) {
    const auto layout = dib_layout(dib);
    if (!layout) return std::nullopt;
    // Each row is converted into one row's buffer just before the encoder reads it.
    struct Rows final : sv::capture::PngRowSource {
        const DibLayout& layout;
        // Settled for the whole bitmap before the first row is handed out, because rows already
        // encoded couldn't be corrected if a later one turned out to have alpha.
        bool opaque;
        std::vector<std::uint8_t> buffer;
        Rows(const DibLayout& l, bool o) : layout(l), opaque(o), buffer(std::size_t{l.width} * 4) {}
        // Returns the same buffer each time, so a row is valid only until the next one is asked
        // for.
        const std::uint8_t* row(std::uint32_t y) override {
            layout.convert_row(y, buffer.data());
            if (opaque)
                for (std::size_t i = 3; i < buffer.size(); i += 4) buffer[i] = 255;
            return buffer.data();
        }
    } rows(*layout, layout->alpha_left_at_zero());
    auto png = sv::capture::encode_png_rows(layout->width, layout->rows, rows, CLIPBOARD_PNG_ENCODING);
    if (png.empty()) return std::nullopt;
    return png;
}

namespace {

// The decoder's limits: the bitmap of the picture must fit the largest one written.
PngLimits clipboard_png_limits() {
    PngLimits limits;
    limits.max_width = CLIPBOARD_IMAGE_MAX_SIDE;
    limits.max_height = CLIPBOARD_IMAGE_MAX_SIDE;
    // RGBA takes as many bytes as the bitmap's pixels, so leaving out the 40 header bytes makes
    // this limit agree with dib_bytes.
    limits.max_decoded_bytes = CLIPBOARD_DIB_MAX_BYTES - 40;
    return limits;
}

// The byte count of a bitmap of width × height; none above CLIPBOARD_DIB_MAX_BYTES.
std::optional<std::size_t> dib_bytes(std::uint32_t width, std::uint32_t height) {
    // Calculated in 64 bits: 1920 × 1080 gives 40 + 8,294,400 = 8,294,440 bytes.
    const std::uint64_t total = 40 + std::uint64_t{width} * height * 4;
    if (total > CLIPBOARD_DIB_MAX_BYTES) return std::nullopt;
    return static_cast<std::size_t>(total);
}

void put_dib_header(std::uint8_t* h, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    put_le32(h + 0, 40);
    put_le32(h + 4, width);
    // Written as a positive number, which means bottom-up; dib_row depends on that.
    put_le32(h + 8, height);
    put_le16(h + 12, 1);
    put_le16(h + 14, 32);
    put_le32(h + 16, BI_RGB);
    put_le32(h + 20, static_cast<std::uint32_t>(pixels * 4));
    put_le32(h + 24, 2835);
    put_le32(h + 28, 2835);
    put_le32(h + 32, 0);
    put_le32(h + 36, 0);
}

// A bitmap of width × height with its header written and its rows still to fill; none above
// CLIPBOARD_DIB_MAX_BYTES.
std::optional<std::vector<std::uint8_t>> new_dib(std::uint32_t width, std::uint32_t height) {
    const auto total = dib_bytes(width, height);
    if (!total) return std::nullopt;
    std::vector<std::uint8_t> dib(*total);
    put_dib_header(dib.data(), width, height);
    return dib;
}

// Where the picture's row y (0 = top) lies in a bottom-up bitmap.
std::uint8_t* dib_row(std::uint8_t* dib, std::uint32_t width, std::uint32_t height, std::uint32_t y) {
    // With height 3, row 0 starts after two full rows. Four-byte pixels need no padding, so a row
    // is exactly width * 4 bytes.
    return dib + 40 + std::uint64_t{height - 1 - y} * width * 4;
}

}  // namespace

std::optional<RgbaImage> png_to_rgba(std::span<const std::uint8_t> png, std::string* why) {
    auto decoded = decode_png_rgba(png, clipboard_png_limits(), why);
    if (!decoded) return std::nullopt;
    return RgbaImage{std::move(decoded->rgba), decoded->width, decoded->height};
}

std::optional<std::vector<std::uint8_t>> rgba_to_dib(const RgbaImage& image) {
    // The buffer's size is divided rather than the pixel count multiplied by 4, which could
    // overflow. A buffer that is too short for its stated size is refused before any row is read.
    if (image.pixels.size() / 4 < std::uint64_t{image.width} * image.height) return std::nullopt;
    auto dib = new_dib(image.width, image.height);
    if (!dib) return std::nullopt;
    const std::uint64_t row_bytes = std::uint64_t{image.width} * 4;
    for (std::uint32_t y = 0; y < image.height; ++y)
        swap_red_blue(image.pixels.data() + y * row_bytes, dib_row(dib->data(), image.width, image.height, y),
                      image.width);
    return dib;
}

// Returns false when the picture is refused, can't be decoded or gets no memory. The caller owns
// what its placer supplied and must release it then, as the rows may be only partly filled.
bool png_to_dib_into(std::span<const std::uint8_t> png, const DibPlacer& place, std::string* why) {
    // Each row is decoded into its place in the bitmap and turned to BGRA there while it is
    // still in the cache.
    struct Bitmap final : PngRowTarget {
        const DibPlacer& place;
        std::uint8_t* dib = nullptr;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        explicit Bitmap(const DibPlacer& p) : place(p) {}
        bool begin(std::uint32_t w, std::uint32_t h) override {
            width = w;
            height = h;
            const auto total = dib_bytes(w, h);
            if (!total) return false;
            // Memory is requested only after the size has passed the limit. The placer must supply
            // at least this many writable bytes, and they must stay in place until decoding ends.
            dib = place(*total);
            if (dib == nullptr) return false;
            put_dib_header(dib, w, h);
            return true;
        }
        std::uint8_t* row(std::uint32_t y) override { return dib_row(dib, width, height, y); }
        void row_done(std::uint32_t y) override {
            std::uint8_t* r = row(y);
            // Must run once for a finished row: a second swap would turn it back to RGBA.
            swap_red_blue(r, r, width);
        }
    } bitmap(place);
    return decode_png_rows(png, clipboard_png_limits(), bitmap, why);
}

std::optional<std::vector<std::uint8_t>> png_to_dib(std::span<const std::uint8_t> png, std::string* why) {
    std::vector<std::uint8_t> dib;
    const auto into_vector = [&](std::size_t bytes) {
        // The vector is sized here and not resized while rows are being written, so the pointer
        // handed out stays valid.
        dib.resize(bytes);
        return dib.data();
    };
    if (!png_to_dib_into(png, into_vector, why)) return std::nullopt;
    return dib;
}

}  // namespace sorvala
