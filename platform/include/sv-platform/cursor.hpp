// The system cursor and its pictures: GetCursorInfo, GetIconInfo, GetObjectW for a BITMAP,
// GetDC and ReleaseDC of the screen, GetDIBits and DeleteObject.
//
// Here the calls act on a simulated cursor (cursor_sim.hpp): scripted position, visibility
// and handle; colour cursors with or without alpha, masked and monochrome cursors, bitmaps
// that are too large or cannot be read, calls that fail, and a count of the bitmaps that
// GetIconInfo handed out and nobody deleted.
#pragma once

#include <cstdint>

namespace sv::platform {

using CursorHandle = std::uintptr_t;  // HCURSOR; 0 is none
using BitmapHandle = std::uintptr_t;  // HBITMAP; 0 is none
using DcHandle = std::uintptr_t;      // HDC; 0 is none

inline constexpr std::uint32_t kCursorShowing = 0x00000001;

// CURSORINFO; `size` must be 24 (its size on 64-bit Windows).
struct CursorInfo {
    std::uint32_t size = 0;
    std::uint32_t flags = 0;
    CursorHandle cursor = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
};
bool get_cursor_info(CursorInfo* info);

// ICONINFO: the caller owns both bitmaps and deletes them.
struct IconInfo {
    bool is_icon = false;
    std::uint32_t x_hotspot = 0;
    std::uint32_t y_hotspot = 0;
    BitmapHandle mask = 0;
    BitmapHandle color = 0;
};
bool get_icon_info(CursorHandle cursor, IconInfo* info);

// BITMAP as GetObjectW fills it (the bits pointer is not used).
struct BitmapObject {
    std::int32_t type = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t width_bytes = 0;
    std::uint16_t planes = 0;
    std::uint16_t bits_pixel = 0;
};
// GetObjectW(bitmap, sizeof(BITMAP), &object): the bytes stored, 0 on failure.
int get_bitmap_object(BitmapHandle bitmap, BitmapObject* object);

// GetDC(NULL) and ReleaseDC(NULL, dc).
DcHandle get_screen_dc();
int release_screen_dc(DcHandle dc);

inline constexpr std::uint32_t kBiRgb = 0;
inline constexpr std::uint32_t kDibRgbColors = 0;

// BITMAPINFOHEADER; a negative height asks for rows top to bottom.
struct BitmapInfoHeader {
    std::uint32_t size = 40;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint16_t planes = 1;
    std::uint16_t bit_count = 0;
    std::uint32_t compression = kBiRgb;
    std::uint32_t size_image = 0;
    std::int32_t x_pels_per_meter = 0;
    std::int32_t y_pels_per_meter = 0;
    std::uint32_t clr_used = 0;
    std::uint32_t clr_important = 0;
};
// GetDIBits(dc, bitmap, start, lines, bits, header, usage): the lines copied, 0 on failure.
int get_dib_bits(DcHandle dc, BitmapHandle bitmap, std::uint32_t start, std::uint32_t lines, void* bits,
                 BitmapInfoHeader* header, std::uint32_t usage);

bool delete_object(BitmapHandle bitmap);

}  // namespace sv::platform
