// The notification area and icons from pixels over the Win32 calls themselves.
#include <windows.h>
#include <shellapi.h>

#include <cstring>

#include "sv-platform/notify_icon.hpp"

namespace sv::platform {

// These sizes tie the port's constants to the Windows headers, so a mismatch stops the build
// instead of giving the shell a structure of the wrong size.
static_assert(sizeof(NOTIFYICONDATAW) == NOTIFY_ICON_DATA_SIZE);
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(sizeof(NOTIFYICONDATAW::szTip) / sizeof(WCHAR) == NOTIFY_TIP_UNITS);
static_assert(sizeof(NOTIFYICONDATAW::szInfo) / sizeof(WCHAR) == NOTIFY_INFO_UNITS);
static_assert(sizeof(NOTIFYICONDATAW::szInfoTitle) / sizeof(WCHAR) == NOTIFY_INFO_TITLE_UNITS);

bool shell_notify_icon(std::uint32_t message, const NotifyIconData& data) {
    // Zeroed first, so members with no counterpart below, such as guidItem and hBalloonIcon, reach
    // the shell as zero.
    NOTIFYICONDATAW nid{};
    nid.cbSize = data.size;
    nid.hWnd = reinterpret_cast<HWND>(data.window);
    nid.uID = data.id;
    nid.uFlags = data.flags;
    nid.uCallbackMessage = data.callback_message;
    nid.hIcon = reinterpret_cast<HICON>(data.icon);
    // The byte count comes from the Win32 array and the whole array is copied, not just the text
    // up to its zero. The source must therefore be as long as the destination, and its text
    // zero-terminated within it.
    std::memcpy(nid.szTip, data.tip, sizeof nid.szTip);
    std::memcpy(nid.szInfo, data.info, sizeof nid.szInfo);
    nid.uVersion = data.timeout_or_version;  // one union with uTimeout
    std::memcpy(nid.szInfoTitle, data.info_title, sizeof nid.szInfoTitle);
    nid.dwInfoFlags = data.info_flags;
    return Shell_NotifyIconW(message, &nid) != FALSE;
}

// On success *bits points at pixel memory that belongs to the bitmap and is valid until the bitmap
// is deleted. A negative height makes the first row the top one.
BitmapHandle create_dib_section(const BitmapInfoHeader& header, void** bits) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = header.size;
    info.bmiHeader.biWidth = header.width;
    info.bmiHeader.biHeight = header.height;
    info.bmiHeader.biPlanes = header.planes;
    info.bmiHeader.biBitCount = header.bit_count;
    info.bmiHeader.biCompression = header.compression;
    info.bmiHeader.biSizeImage = header.size_image;
    info.bmiHeader.biXPelsPerMeter = header.x_pels_per_meter;
    info.bmiHeader.biYPelsPerMeter = header.y_pels_per_meter;
    info.bmiHeader.biClrUsed = header.clr_used;
    info.bmiHeader.biClrImportant = header.clr_important;
    // No device context is needed, because DIB_RGB_COLORS does not refer to a palette.
    return reinterpret_cast<BitmapHandle>(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, bits, nullptr, 0));
}

BitmapHandle create_bitmap(std::int32_t width, std::int32_t height, std::uint32_t planes, std::uint32_t bits_per_pixel,
                           const void* bits) {
    return reinterpret_cast<BitmapHandle>(CreateBitmap(width, height, planes, bits_per_pixel, bits));
}

// The system copies both bitmaps into the icon, so the caller still owns mask and color and has to
// delete them. The icon itself is released through destroy_icon.
IconHandle create_icon_indirect(const IconInfo& info) {
    ICONINFO ii{};
    ii.fIcon = info.is_icon ? TRUE : FALSE;
    ii.xHotspot = info.x_hotspot;
    ii.yHotspot = info.y_hotspot;
    ii.hbmMask = reinterpret_cast<HBITMAP>(info.mask);
    ii.hbmColor = reinterpret_cast<HBITMAP>(info.color);
    return reinterpret_cast<IconHandle>(CreateIconIndirect(&ii));
}

bool destroy_icon(IconHandle icon) { return DestroyIcon(reinterpret_cast<HICON>(icon)) != FALSE; }

}  // namespace sv::platform
