/*
 * Stands in for the Windows calls that read the mouse cursor and its bitmaps, with one
 * mutex-guarded State behind them. The cursor_sim functions fill that state, and the platform
 * functions answer from it. get_icon_info copies a cursor's pictures into newly numbered bitmaps,
 * get_bitmap_object and get_dib_bits look those numbers up, and delete_object removes them.
 * Bitmaps, screen DCs and icon queries are counted, so a caller that forgets to give something
 * back shows up in the totals.
 */
#include "sv-platform/cursor.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "sv-platform/cursor_sim.hpp"
#include "gdi_objects.hpp"

namespace sv::platform {
namespace {

constexpr DcHandle SCREEN_DC = 0xDC00;

struct State {
    std::mutex mutex;
    std::map<CursorHandle, cursor_sim::SimCursor> cursors;
    CursorHandle current = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool showing = false;
    bool info_fails = false;
    std::map<BitmapHandle, cursor_sim::SimBitmap> bitmaps;  // handed out, not deleted
    // reset() leaves this number running, so a handle kept from before a reset can't match a
    // bitmap handed out after it.
    BitmapHandle next_bitmap = 0x7000;
    std::uint64_t icon_info_calls = 0;
    // Signed because a release without a matching get takes it below zero, for example from 0 to
    // -1.
    std::int64_t open_dcs = 0;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

bool get_cursor_info(CursorInfo* info) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The caller must set size to 24 before the call. On failure the struct is left as it was.
    if (info == nullptr || info->size != 24 || s.info_fails) return false;
    info->flags = s.showing ? kCursorShowing : 0;
    info->cursor = s.current;
    info->x = s.x;
    info->y = s.y;
    return true;
}

bool get_icon_info(CursorHandle cursor, IconInfo* info) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Counted before the lookup, so calls that fail are in the total too.
    ++s.icon_info_calls;
    const auto it = s.cursors.find(cursor);
    if (it == s.cursors.end() || it->second.icon_info_fails || info == nullptr) return false;
    *info = IconInfo{};
    info->x_hotspot = it->second.hotspot_x;
    info->y_hotspot = it->second.hotspot_y;
    // Like Windows, every call hands out new bitmaps that the caller must delete.
    if (it->second.mask) {
        info->mask = s.next_bitmap++;
        // A copy, so redefining the cursor later doesn't change bitmaps already handed out.
        s.bitmaps[info->mask] = *it->second.mask;
    }
    if (it->second.color) {
        info->color = s.next_bitmap++;
        s.bitmaps[info->color] = *it->second.color;
    }
    return true;
}

int get_bitmap_object(BitmapHandle bitmap, BitmapObject* object) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.bitmaps.find(bitmap);
    if (it == s.bitmaps.end() || it->second.object_fails || object == nullptr) return 0;
    *object = BitmapObject{};
    object->width = it->second.width;
    object->height = it->second.height;
    // Four bytes for each pixel with no padding: a width of 32 gives 128 bytes a row.
    object->width_bytes = it->second.width * 4;
    object->planes = 1;
    object->bits_pixel = 32;
    return 32;  // sizeof(BITMAP) on 64-bit Windows
}

DcHandle get_screen_dc() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.open_dcs;
    return SCREEN_DC;
}

int release_screen_dc(DcHandle dc) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (dc != SCREEN_DC) return 0;
    --s.open_dcs;
    return 1;
}

int get_dib_bits(DcHandle dc, BitmapHandle bitmap, std::uint32_t start, std::uint32_t lines, void* bits,
                 BitmapInfoHeader* header, std::uint32_t usage) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.bitmaps.find(bitmap);
    if (dc != SCREEN_DC || it == s.bitmaps.end() || header == nullptr || bits == nullptr || usage != kDibRgbColors)
        return 0;
    const cursor_sim::SimBitmap& b = it->second;
    // Only the form the host asks for: 32-bit, uncompressed, top-down, the bitmap's width.
    if (b.bits_fail || header->size != 40 || header->bit_count != 32 || header->compression != kBiRgb ||
        header->width != b.width || header->height != -b.height || header->planes != 1)
        return 0;
    // Asking for 100 lines of a 32-row bitmap gives 32. A height of zero or less counts as no
    // rows, since casting a negative height to unsigned would give a huge number.
    const std::uint32_t rows = std::min<std::uint32_t>(lines, b.height > 0 ? static_cast<std::uint32_t>(b.height) : 0);
    if (start != 0 || rows == 0) return 0;
    // The buffer behind bits must hold this many bytes: 32 rows of 32 pixels take 32 * 32 * 4 =
    // 4096.
    const std::size_t bytes = std::size_t{rows} * static_cast<std::size_t>(b.width) * 4;
    auto* out = static_cast<std::uint8_t*>(bits);
    // Pixel data shorter than the bitmap's size leaves the rest of the buffer zero, and the
    // smaller of the two sizes keeps the copy from reading past its end.
    std::memset(out, 0, bytes);
    std::memcpy(out, b.bgra.data(), std::min(bytes, b.bgra.size()));
    return static_cast<int>(rows);
}

bool delete_object(BitmapHandle bitmap) {
    {
        // The inner block lets go of the lock before the call into sim_gdi below.
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (s.bitmaps.erase(bitmap) == 1) return true;
    }
    // One DeleteObject for every simulated bitmap: the icons' ones are kept apart.
    return sim_gdi::delete_icon_bitmap(bitmap);
}

namespace cursor_sim {

void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.cursors.clear();
    s.current = 0;
    s.x = 0;
    s.y = 0;
    s.showing = false;
    s.info_fails = false;
    s.bitmaps.clear();
    s.icon_info_calls = 0;
    s.open_dcs = 0;
}

void define_cursor(CursorHandle handle, SimCursor cursor) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.cursors[handle] = std::move(cursor);
}

// The handle isn't checked against the defined cursors. With an undefined one get_cursor_info
// still reports it, and get_icon_info fails.
void set_current(CursorHandle handle, std::int32_t x, std::int32_t y, bool showing) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.current = handle;
    s.x = x;
    s.y = y;
    s.showing = showing;
}

void set_cursor_info_fails(bool fails) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.info_fails = fails;
}

// Falls back to zero once delete_object has been called for each bitmap that get_icon_info handed
// out.
std::int64_t live_bitmaps() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<std::int64_t>(s.bitmaps.size());
}

std::uint64_t icon_info_calls() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.icon_info_calls;
}

std::int64_t open_dcs() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.open_dcs;
}

}  // namespace cursor_sim
}  // namespace sv::platform
