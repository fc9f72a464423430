// The cursor as the client sees it: the current position, the last one sent, the client's
// own pointer that a position must not undo, and the budget for resending shapes. Written
// only by cursor.cpp.
#pragma once

#include <cstdint>
#include <optional>

#include "sv-host/time.hpp"

namespace sv::host {

struct CursorPosition {
    std::uint32_t shape_id = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool visible = false;
    friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

struct SentCursor {
    CursorPosition position;
    HostTime at;
};

struct ClientPointer {
    std::uint32_t sequence = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    HostTime at;
};

struct CursorState {
    std::optional<CursorPosition> current_cursor;
    std::optional<SentCursor> last_cursor_sent;
    std::uint32_t cursor_update_counter = 0;
    std::optional<ClientPointer> client_pointer;
    std::int64_t shape_resend_budget = 80000;
    // (the shape cache joins here)
};

}  // namespace sv::host
