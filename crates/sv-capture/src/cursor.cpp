/*
 * Polls the system cursor on a detached thread, about every 16 ms, and reports two kinds of events
 * to a callback: the picture of a new cursor as a PNG, and its position relative to one display. A
 * cursor handle leads to its bitmaps, which are read as 32-bit pixels, turned into RGBA and then
 * encoded; colour and monochrome cursors follow different rules on the way. The poller remembers
 * the last handle and the last position sent, so a cursor that stays the same causes no events. A
 * shared atomic flag ends the thread.
 */
#include "sv-capture/cursor.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "sv-platform/thread_name.hpp"

namespace sv::capture {

using namespace std::chrono_literals;

// Mixes the handle down to 32 bits: the same handle gives the same id on every call, though two
// handles can still share one.
std::uint32_t cursor_shape_id(std::uint64_t handle) {
    std::uint64_t m = handle ^ 0x9E3779B97F4A7C15ull;
    m ^= m >> 33;
    m *= 0xFF51AFD7ED558CCDull;
    const auto id = static_cast<std::uint32_t>(m ^ (m >> 33));
    return id == 0 ? 1 : id;
}

std::vector<std::uint8_t> default_cursor_rgba() {
    constexpr int size = 24;
    std::vector<std::uint8_t> pixels(size * size * 4, 0);
    auto put = [&](int x, int y, std::uint8_t level) {
        std::uint8_t* p = &pixels[static_cast<std::size_t>((y * size + x) * 4)];
        p[0] = p[1] = p[2] = level;
        p[3] = 255;
    };
    for (int y = 0; y <= 20; ++y) {
        put(0, y, 0);
        for (int x = 1; x < size; ++x) {
            // The right edge follows the diagonal until y / 2 + x = 16 cuts it off. In row 14 that
            // allows x up to 9: 1 to 7 are white, while 8 and 9 are black because 7 + x is no
            // longer below 15.
            if (x > y || y / 2 + x > 16) continue;
            const bool inside = x != y && y != 20 && y / 2 + x < 15;
            put(x, y, inside ? 255 : 0);
        }
    }
    return pixels;
}

std::vector<std::uint8_t> default_cursor_png() { return encode_png_rgba(24, 24, default_cursor_rgba()); }

// Turns BGRA into RGBA. The result has width * height * 4 bytes even when the inputs are shorter,
// and is empty when a dimension is not positive.
std::vector<std::uint8_t> color_cursor_to_rgba(std::span<const std::uint8_t> color,
                                               std::optional<std::span<const std::uint8_t>> mask, std::int32_t width,
                                               std::int32_t height) {
    const std::size_t pixels = width > 0 && height > 0 ? std::size_t(width) * std::size_t(height) : 0;
    const std::size_t color_pixels = std::min(pixels, color.size() / 4);
    std::vector<std::uint8_t> out(pixels * 4, 0);
    bool has_alpha = false;
    // Zero alpha everywhere is taken as a bitmap without alpha, not as an invisible cursor, so one
    // non-zero value decides for the whole picture.
    for (std::size_t i = 0; i < color_pixels && !has_alpha; ++i) has_alpha = color[i * 4 + 3] != 0;
    const std::size_t mask_pixels = mask ? mask->size() / 4 : 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint8_t* o = &out[i * 4];
        if (i < color_pixels) {
            const std::uint8_t* c = &color[i * 4];
            o[0] = c[2];
            o[1] = c[1];
            o[2] = c[0];
            o[3] = has_alpha ? c[3] : 255;
            // Mask 0 means opaque, anything else transparent: with no alpha in the picture, BGRA
            // 10, 20, 30, 0 under mask 0 gives 30, 20, 10, 255. Pixels past the mask's end stay
            // opaque.
            if (!has_alpha && mask && i < mask_pixels) o[3] = (*mask)[i * 4] == 0 ? 255 : 0;
        } else {
            o[3] = 255;
        }
    }
    return out;
}

// The mask holds two pictures stacked, first the AND half and then the XOR half, each of `height`
// rows at four bytes a pixel. AND 0 draws black or white as XOR says, and AND 1 with XOR 0 is
// transparent. Both set would invert the screen, which RGBA cannot express.
std::vector<std::uint8_t> mono_cursor_to_rgba(std::span<const std::uint8_t> mask, std::int32_t width,
                                              std::int32_t height) {
    if (width <= 0 || height <= 0) return {};
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    // A pixel past the end of the mask counts as 0, so a short mask still gives a full-sized
    // picture.
    auto set_at = [&](std::size_t index) { return index * 4 < mask.size() && mask[index * 4] != 0; };
    std::vector<std::uint8_t> out(w * h * 4, 0);
    std::vector<bool> marked(w * h, false);
    for (std::size_t i = 0; i < w * h; ++i) {
        const bool and_bit = set_at(i);
        const bool xor_bit = set_at(w * h + i);
        std::uint8_t* o = &out[i * 4];
        if (!and_bit) {
            const std::uint8_t level = xor_bit ? 255 : 0;
            o[0] = o[1] = o[2] = level;
            o[3] = 255;
        } else if (xor_bit) {
            o[3] = 255;  // inverting: drawn black
            marked[i] = true;
        }
    }
    // The black that stands in for inversion would vanish on a dark background, so transparent
    // pixels touching it, diagonally too, turn white. Only `marked` is consulted, never the new
    // white pixels, which keeps the outline one pixel wide.
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t* o = &out[(y * w + x) * 4];
            if (o[3] != 0) continue;
            bool near_mark = false;
            for (std::size_t ny = y == 0 ? 0 : y - 1; ny <= std::min(y + 1, h - 1) && !near_mark; ++ny)
                for (std::size_t nx = x == 0 ? 0 : x - 1; nx <= std::min(x + 1, w - 1) && !near_mark; ++nx)
                    near_mark = marked[ny * w + nx];
            if (near_mark) o[0] = o[1] = o[2] = o[3] = 255;
        }
    }
    return out;
}

std::optional<CursorBitmap> read_cursor_bitmap(platform::BitmapHandle bitmap) {
    platform::BitmapObject object;
    if (platform::get_bitmap_object(bitmap, &object) == 0) return std::nullopt;
    // The height may reach twice the width's limit because a monochrome cursor stacks two masks in
    // one bitmap. The buffer is thereby at most 256 * 512 * 4 bytes, or 512 KiB.
    if (object.width < 1 || object.width > 256 || object.height < 1 || object.height > 512) return std::nullopt;
    CursorBitmap out;
    out.width = object.width;
    out.height = object.height;
    out.pixels.assign(std::size_t(object.width) * std::size_t(object.height) * 4, 0);
    platform::BitmapInfoHeader header;
    header.width = object.width;
    // A negative height asks for the top row first; a positive one would deliver the picture
    // upside down.
    header.height = -object.height;
    header.planes = 1;
    header.bit_count = 32;
    header.compression = platform::kBiRgb;
    const platform::DcHandle dc = platform::get_screen_dc();
    const int lines = platform::get_dib_bits(dc, bitmap, 0, static_cast<std::uint32_t>(object.height),
                                             out.pixels.data(), &header, platform::kDibRgbColors);
    platform::release_screen_dc(dc);
    if (lines < 1) return std::nullopt;
    return out;
}

namespace {

bool usable(platform::BitmapHandle h) { return h != 0 && h != ~platform::BitmapHandle{0}; }

}  // namespace

std::optional<CursorImage> capture_cursor_image(platform::CursorHandle cursor) {
    platform::IconInfo info;
    if (!platform::get_icon_info(cursor, &info)) return std::nullopt;
    std::optional<CursorBitmap> color;
    std::optional<CursorBitmap> mask;
    if (usable(info.color)) color = read_cursor_bitmap(info.color);
    if (usable(info.mask)) mask = read_cursor_bitmap(info.mask);
    // Windows creates these bitmaps for the caller, who must delete them. Doing it before the
    // returns below keeps a failed conversion from leaking them.
    if (usable(info.color)) platform::delete_object(info.color);
    if (usable(info.mask)) platform::delete_object(info.mask);
    std::vector<std::uint8_t> rgba;
    std::int32_t width = 0;
    std::int32_t height = 0;
    if (color) {
        width = color->width;
        height = color->height;
        std::optional<std::span<const std::uint8_t>> mask_pixels;
        if (mask) mask_pixels = std::span<const std::uint8_t>(mask->pixels);
        rgba = color_cursor_to_rgba(color->pixels, mask_pixels, width, height);
    } else if (mask) {
        width = mask->width;
        // One bitmap holds both masks: 32 by 64 is a cursor of 32 by 32. A height of 1 becomes 0
        // and is turned down below.
        height = mask->height / 2;
        rgba = mono_cursor_to_rgba(mask->pixels, width, height);
    } else {
        return std::nullopt;
    }
    if (width <= 0 || height <= 0) return std::nullopt;
    std::vector<std::uint8_t> png =
        encode_png_rgba(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), rgba);
    if (png.empty() || png.size() > MAX_CURSOR_PNG_BYTES) return std::nullopt;
    return CursorImage{static_cast<std::uint16_t>(info.x_hotspot & 0xFFFF),
                       static_cast<std::uint16_t>(info.y_hotspot & 0xFFFF), std::move(png)};
}

CursorPoller::CursorPoller(DisplayRect display, CursorCallback callback)
    : display_(display), callback_(std::move(callback)) {}

void CursorPoller::poll_once() {
    platform::CursorInfo info;
    info.size = 24;
    if (!platform::get_cursor_info(&info)) return;
    const bool showing = info.cursor != 0 && (info.flags & platform::kCursorShowing) != 0;
    if (!previous_ || *previous_ != info.cursor) {
        shape_id_ = cursor_shape_id(info.cursor);
        previous_ = info.cursor;
        picture_tried_ = false;
    }
    if (showing && !picture_tried_) {
        // Set before the attempt, so a picture that cannot be made is not tried again on each
        // poll, only after the handle changes. A cursor that is hidden when its handle changes
        // gets its picture once it shows.
        picture_tried_ = true;
        if (auto image = capture_cursor_image(info.cursor))
            callback_(CursorShape{std::move(image->png), shape_id_, image->hotspot_x, image->hotspot_y});
    }
    // Widened to 64 bits so that the difference cannot overflow. On a display that begins at x =
    // 1920, a cursor at 2000 is sent as 80; one at 1900 gives -20, which is sent as 0 and not
    // visible.
    const std::int64_t dx = std::int64_t{info.x} - display_.x;
    const std::int64_t dy = std::int64_t{info.y} - display_.y;
    const bool inside = dx >= 0 && dy >= 0 && dx < display_.width && dy < display_.height;
    const CursorPosition position{shape_id_, static_cast<std::uint16_t>(std::clamp<std::int64_t>(dx, 0, 65535)),
                                  static_cast<std::uint16_t>(std::clamp<std::int64_t>(dy, 0, 65535)),
                                  showing && inside};
    if (last_sent_ && last_sent_->x == position.x && last_sent_->y == position.y &&
        last_sent_->visible == position.visible)
        return;
    last_sent_ = position;
    callback_(position);
}

void run_cursor_poller(DisplayRect display, CursorCallback callback, StopFlag stop) {
    CursorPoller poller(display, std::move(callback));
    while (!stop->load()) {
        poller.poll_once();
        std::this_thread::sleep_for(16ms);
    }
}

// The caller ends the thread by setting the returned flag, and nothing joins it. The flag is read
// once per round, so the callback can still run shortly after it is set and must own whatever it
// uses.
StopFlag spawn_cursor_thread(DisplayRect display, CursorCallback callback) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread([display, callback = std::move(callback), stop]() mutable {
            sv::platform::set_current_thread_name("sv-cursor");
            run_cursor_poller(display, std::move(callback), stop);
        }).detach();
    } catch (const std::system_error&) {
        // No cursor events then; the caller still holds a flag.
    }
    return stop;
}

}  // namespace sv::capture
