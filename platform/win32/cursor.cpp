/*
 * Reads the current cursor and the pixels of its bitmaps through user32 and GDI. A caller goes
 * from the cursor handle to its mask and colour bitmaps, asks for their dimensions, and then
 * copies their bits out through a screen DC. The bitmaps and the DC are the caller's to give back
 * when done.
 */
#include "sv-platform/cursor.hpp"

#include <windows.h>

namespace sv::platform {

static_assert(sizeof(CURSORINFO) == 24, "CURSORINFO is 24 bytes on 64-bit Windows");

bool get_cursor_info(CursorInfo* info) {
    CURSORINFO ci{};
    // The caller's size goes in unchanged, and the system refuses a wrong one, so it has to be set
    // to 24 beforehand.
    ci.cbSize = info->size;
    if (!GetCursorInfo(&ci)) return false;
    info->flags = ci.flags;
    info->cursor = reinterpret_cast<CursorHandle>(ci.hCursor);
    info->x = ci.ptScreenPos.x;
    info->y = ci.ptScreenPos.y;
    return true;
}

// GetIconInfo makes new bitmaps on each call, so the caller passes both to delete_object. A
// monochrome cursor has no colour bitmap and its mask is twice as high: 32 by 32 pixels come as a
// 32 by 64 mask.
bool get_icon_info(CursorHandle cursor, IconInfo* info) {
    ICONINFO ii{};
    if (!GetIconInfo(reinterpret_cast<HICON>(cursor), &ii)) return false;
    info->is_icon = ii.fIcon != FALSE;
    info->x_hotspot = ii.xHotspot;
    info->y_hotspot = ii.yHotspot;
    info->mask = reinterpret_cast<BitmapHandle>(ii.hbmMask);
    info->color = reinterpret_cast<BitmapHandle>(ii.hbmColor);
    return true;
}

int get_bitmap_object(BitmapHandle bitmap, BitmapObject* object) {
    BITMAP bm{};
    const int n = GetObjectW(reinterpret_cast<HGDIOBJ>(bitmap), sizeof bm, &bm);
    if (n == 0) return 0;
    object->type = bm.bmType;
    object->width = bm.bmWidth;
    object->height = bm.bmHeight;
    object->width_bytes = bm.bmWidthBytes;
    object->planes = bm.bmPlanes;
    object->bits_pixel = bm.bmBitsPixel;
    return n;
}

DcHandle get_screen_dc() { return reinterpret_cast<DcHandle>(GetDC(nullptr)); }

int release_screen_dc(DcHandle dc) { return ReleaseDC(nullptr, reinterpret_cast<HDC>(dc)); }

int get_dib_bits(DcHandle dc, BitmapHandle bitmap, std::uint32_t start, std::uint32_t lines, void* bits,
                 BitmapInfoHeader* header, std::uint32_t usage) {
    // Room for a colour table behind the header: GetDIBits writes one for bitmaps of 8 bits
    // per pixel or fewer, beyond the single entry BITMAPINFO declares.
    struct {
        BITMAPINFOHEADER bmiHeader;
        RGBQUAD colors[256];
    } info{};
    auto& bi = info;
    // The size covers the header alone, without the colour table, because GDI tells the header's
    // version by it.
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = header->width;
    bi.bmiHeader.biHeight = header->height;
    bi.bmiHeader.biPlanes = header->planes;
    bi.bmiHeader.biBitCount = header->bit_count;
    bi.bmiHeader.biCompression = header->compression;
    bi.bmiHeader.biSizeImage = header->size_image;
    bi.bmiHeader.biXPelsPerMeter = header->x_pels_per_meter;
    bi.bmiHeader.biYPelsPerMeter = header->y_pels_per_meter;
    bi.bmiHeader.biClrUsed = header->clr_used;
    bi.bmiHeader.biClrImportant = header->clr_important;
    const int n = GetDIBits(reinterpret_cast<HDC>(dc), reinterpret_cast<HBITMAP>(bitmap), start, lines, bits,
                            reinterpret_cast<BITMAPINFO*>(&info), usage);
    // Only the image size travels back to the caller; with null bits this is how the needed buffer
    // size is learned.
    header->size_image = bi.bmiHeader.biSizeImage;
    return n;
}

bool delete_object(BitmapHandle bitmap) { return DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap)) != FALSE; }

}  // namespace sv::platform
