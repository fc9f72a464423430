// The controls of the simulated cursor behind cursor.hpp (Linux builds only). One cursor
// per process; reset() leaves no cursor defined, the null handle current and hidden.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sv-platform/cursor.hpp"

namespace sv::platform::cursor_sim {

// A bitmap of a cursor: `bgra` holds width x height pixels (B, G, R, A), rows top to
// bottom; shorter data reads as zeros beyond its end.
struct SimBitmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bgra;
    bool object_fails = false;  // GetObjectW fails on it
    bool bits_fail = false;     // GetDIBits copies no line
};

struct SimCursor {
    std::uint32_t hotspot_x = 0;
    std::uint32_t hotspot_y = 0;
    std::optional<SimBitmap> color;  // none for a monochrome cursor
    std::optional<SimBitmap> mask;   // AND mask (and XOR mask below it when monochrome)
    bool icon_info_fails = false;
};

void reset();
void define_cursor(CursorHandle handle, SimCursor cursor);
// The cursor the next GetCursorInfo reports.
void set_current(CursorHandle handle, std::int32_t x, std::int32_t y, bool showing);
void set_cursor_info_fails(bool fails);
// The bitmaps GetIconInfo handed out that were not deleted yet.
std::int64_t live_bitmaps();
std::uint64_t icon_info_calls();
// Screen device contexts taken and not released.
std::int64_t open_dcs();

}  // namespace sv::platform::cursor_sim
