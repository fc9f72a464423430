// The cursor as the client sees it: the current position, the last one sent, the client's
// own pointer that a position must not undo, the shapes seen and the budget for resending
// them. Written only by cursor.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sv-capture/cursor.hpp"
#include "sv-host/time.hpp"
#include "sv-proto/wire.hpp"

namespace sv::host {

// The capture side's record of a cursor position.
using CursorPosition = capture::CursorPosition;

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
    // Every shape seen, as the chunks it is sent in, for resends; and when each was last
    // resent on request.
    std::unordered_map<std::uint32_t, std::vector<proto::CursorShapeChunk>> cursor_shapes;
    std::unordered_map<std::uint32_t, HostTime> shape_resent_at;
};

}  // namespace sv::host
