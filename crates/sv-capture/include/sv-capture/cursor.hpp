// Cursor capture for a client that draws the cursor itself: the thread "sv-cursor" polls
// the system cursor every 16 ms and reports its shape (a small RGBA PNG with hotspot and
// id) and its position on the captured display; the conversions of colour and monochrome
// cursor bitmaps to RGBA, the PNG encoder, and the built-in arrow of the synthetic pipeline.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sv-capture/png.hpp"
#include "sv-platform/cursor.hpp"

namespace sv::capture {

// A cursor picture: an 8-bit RGBA PNG of 1 to 65536 bytes, its id (never 0) and hotspot.
struct CursorShape {
    std::vector<std::uint8_t> png;
    std::uint32_t shape_id = 0;
    std::uint16_t hotspot_x = 0;
    std::uint16_t hotspot_y = 0;
    friend bool operator==(const CursorShape&, const CursorShape&) = default;
};

// The cursor relative to the display's top-left corner, clamped to 0..65535; visible when
// it shows and lies inside the display.
struct CursorPosition {
    std::uint32_t shape_id = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool visible = false;
    friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

using CursorEvent = std::variant<CursorShape, CursorPosition>;
using CursorCallback = std::function<void(CursorEvent)>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A display in virtual-screen coordinates.
struct DisplayRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

inline constexpr std::size_t MAX_CURSOR_PNG_BYTES = 65536;

// Starts "sv-cursor" (detached) for the display and gives its stop flag; setting the flag
// ends the thread within one poll. A thread that cannot start leaves a flag and no events.
StopFlag spawn_cursor_thread(DisplayRect display, CursorCallback callback);
// The thread body: a poll every 16 ms until the flag is set.
void run_cursor_poller(DisplayRect display, CursorCallback callback, StopFlag stop);

// One cursor thread's state; each poll hands its events to the callback, a shape before
// the position of the same poll.
class CursorPoller {
public:
    CursorPoller(DisplayRect display, CursorCallback callback);
    void poll_once();

private:
    DisplayRect display_;
    CursorCallback callback_;
    std::optional<platform::CursorHandle> previous_;  // none: no handle seen yet
    std::uint32_t shape_id_ = 0;
    // Whether the current handle's picture was tried: it is made the first time the handle
    // shows (also when it was first seen hidden), and a failed one is not tried again.
    bool picture_tried_ = false;
    std::optional<CursorPosition> last_sent_;
};

std::uint32_t cursor_shape_id(std::uint64_t handle);

struct CursorImage {
    std::uint16_t hotspot_x = 0;
    std::uint16_t hotspot_y = 0;
    std::vector<std::uint8_t> png;
};
std::optional<CursorImage> capture_cursor_image(platform::CursorHandle cursor);

struct CursorBitmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;  // B, G, R, A per pixel, rows top to bottom
};
// Widths 1 to 256 and heights 1 to 512 only.
std::optional<CursorBitmap> read_cursor_bitmap(platform::BitmapHandle bitmap);

// RGBA of a colour cursor: its own alpha when any pixel has one, else the AND mask's
// transparency, else opaque. Pixels beyond a short mask (or short colour data) are taken
// as opaque (and black); nothing is read past either buffer.
std::vector<std::uint8_t> color_cursor_to_rgba(std::span<const std::uint8_t> color,
                                               std::optional<std::span<const std::uint8_t>> mask, std::int32_t width,
                                               std::int32_t height);
// RGBA of a monochrome cursor whose mask holds the AND half over the XOR half, each
// `height` rows; inverting pixels are drawn black with a white outline.
std::vector<std::uint8_t> mono_cursor_to_rgba(std::span<const std::uint8_t> mask, std::int32_t width,
                                              std::int32_t height);
// The pictures are encoded by encode_png_rgba (sv-capture/png.hpp) at its defaults.

// The built-in 24 x 24 arrow: tip at the top-left, black edges, white inside.
std::vector<std::uint8_t> default_cursor_rgba();
std::vector<std::uint8_t> default_cursor_png();

}  // namespace sv::capture
