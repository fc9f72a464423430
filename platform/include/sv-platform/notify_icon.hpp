// The notification area and icons made from pixels, shaped after the calls the tray makes:
// Shell_NotifyIconW with the NOTIFYICONDATAW fields it fills (fixed 128-, 256- and 64-unit
// texts), and CreateDIBSection, CreateBitmap, CreateIconIndirect, DeleteObject and
// DestroyIcon (DeleteObject is the cursor port's). Failures are what the calls return (false or a null handle).
//
// Here (the simulation) the shell can be absent, busy or restarted; it records the entry's
// icon pixels (copied when the icon is handed over, as the shell keeps its own copy), tip,
// version and every balloon. Bitmaps and icons are counted so tests see leaks, and their
// creation can be made to fail. Test controls are in notify_icon_sim.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

// BITMAPINFOHEADER, ICONINFO and DeleteObject are the cursor port's: one GDI for both.
#include "sv-platform/cursor.hpp"

namespace sv::platform {

using WindowHandle = std::uintptr_t;  // HWND; 0 is none
using IconHandle = std::uintptr_t;    // HICON; 0 is none

// Shell_NotifyIconW's messages.
inline constexpr std::uint32_t kNimAdd = 0x0;
inline constexpr std::uint32_t kNimModify = 0x1;
inline constexpr std::uint32_t kNimDelete = 0x2;
inline constexpr std::uint32_t kNimSetVersion = 0x4;

// NOTIFYICONDATAW.uFlags.
inline constexpr std::uint32_t kNifMessage = 0x01;
inline constexpr std::uint32_t kNifIcon = 0x02;
inline constexpr std::uint32_t kNifTip = 0x04;
inline constexpr std::uint32_t kNifInfo = 0x10;
inline constexpr std::uint32_t kNifShowTip = 0x80;

// NOTIFYICONDATAW.dwInfoFlags.
inline constexpr std::uint32_t kNiifInfo = 0x01;
inline constexpr std::uint32_t kNiifRespectQuietTime = 0x80;

inline constexpr std::uint32_t kNotifyIconVersion4 = 4;
// sizeof(NOTIFYICONDATAW) since Windows Vista.
inline constexpr std::uint32_t NOTIFY_ICON_DATA_SIZE = 976;

inline constexpr std::size_t NOTIFY_TIP_UNITS = 128;
inline constexpr std::size_t NOTIFY_INFO_UNITS = 256;
inline constexpr std::size_t NOTIFY_INFO_TITLE_UNITS = 64;

// The NOTIFYICONDATAW fields the tray uses; the texts are NUL-terminated UTF-16.
struct NotifyIconData {
    std::uint32_t size = NOTIFY_ICON_DATA_SIZE;         // cbSize
    WindowHandle window = 0;                            // hWnd
    std::uint32_t id = 0;                               // uID
    std::uint32_t flags = 0;                            // uFlags
    std::uint32_t callback_message = 0;                 // uCallbackMessage
    IconHandle icon = 0;                                // hIcon
    char16_t tip[NOTIFY_TIP_UNITS] = {};                // szTip
    char16_t info[NOTIFY_INFO_UNITS] = {};              // szInfo
    std::uint32_t timeout_or_version = 0;               // the union of uTimeout and uVersion
    char16_t info_title[NOTIFY_INFO_TITLE_UNITS] = {};  // szInfoTitle
    std::uint32_t info_flags = 0;                       // dwInfoFlags
};

bool shell_notify_icon(std::uint32_t message, const NotifyIconData& data);

// CreateDIBSection(no device context, header, DIB_RGB_COLORS, &bits, no file mapping, 0):
// a null handle on failure; `*bits` receives the section's pixels.
BitmapHandle create_dib_section(const BitmapInfoHeader& header, void** bits);
// CreateBitmap(width, height, planes, bits per pixel, bits); `bits` may be null (the
// content is then undefined). Rows of `bits` are padded to 16-bit boundaries.
BitmapHandle create_bitmap(std::int32_t width, std::int32_t height, std::uint32_t planes, std::uint32_t bits_per_pixel,
                           const void* bits);
// CreateIconIndirect: the icon holds copies of both bitmaps (delete them with delete_object). A null handle on failure.
IconHandle create_icon_indirect(const IconInfo& info);
bool destroy_icon(IconHandle icon);

}  // namespace sv::platform
