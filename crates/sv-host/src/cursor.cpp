// The cursor as the client sees it: position updates that do not undo the client's own
// pointer, and the shapes: cut into chunks, cached for the life of the server, resent on
// request within a budget.
#include <algorithm>

#include "sv-host/server.hpp"

namespace sv::host {

using namespace std::chrono_literals;

namespace {

// The position goes out again at least this often.
constexpr Duration CURSOR_RESEND = 500ms;
// A cursor picture goes out in pieces of this many bytes; a resend on request costs this
// much of the resend budget per piece, and is served at most once per spacing.
constexpr std::size_t SHAPE_PIECE = 1000;
constexpr std::int64_t SHAPE_RESEND_COST = 1200;
constexpr Duration SHAPE_RESEND_SPACING = 300ms;
// The caches are emptied when they reach these sizes.
constexpr std::size_t SHAPES_MAX = 65;
constexpr std::size_t RESENT_MAX = 257;

}  // namespace

void HostServer::update_cursor_position(const CursorPosition& position, HostTime now) {
    cursor_.current_cursor = position;
    if (!session_.client_draws_cursor || !stream_.capture_state || !session_.session_peer) return;
    std::uint32_t input_seq = input_.last_input_sequence;
    if (const auto& pointer = cursor_.client_pointer) {
        const int dx = int(position.x) - int(pointer->x);
        const int dy = int(position.y) - int(pointer->y);
        if ((dx >= -3 && dx <= 3 && dy >= -3 && dy <= 3) || elapsed_between(pointer->at, now) > 300ms) {
            cursor_.client_pointer.reset();
        } else {
            input_seq = pointer->sequence - 1;
        }
    }
    const auto& sent = cursor_.last_cursor_sent;
    if (sent && sent->position == position && (now < sent->at || elapsed_between(sent->at, now) < CURSOR_RESEND))
        return;
    cursor_.last_cursor_sent = SentCursor{position, now};
    ++cursor_.cursor_update_counter;
    send_message(*session_.session_peer,
                 proto::CursorUpdate{position.shape_id, position.x, position.y, position.visible,
                                     proto::CursorCounters{input_seq, cursor_.cursor_update_counter}});
}

void HostServer::set_cursor_shape(std::uint32_t shape_id, std::uint16_t hotspot_x, std::uint16_t hotspot_y,
                                  ByteView png) {
    if (png.empty() || png.size() > capture::MAX_CURSOR_PNG_BYTES) return;
    const std::size_t count = (png.size() + SHAPE_PIECE - 1) / SHAPE_PIECE;
    std::vector<proto::CursorShapeChunk> chunks;
    chunks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = i * SHAPE_PIECE;
        const std::size_t n = std::min(SHAPE_PIECE, png.size() - at);
        chunks.push_back(proto::CursorShapeChunk{
            shape_id, hotspot_x, hotspot_y, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(count),
            Bytes(png.begin() + static_cast<std::ptrdiff_t>(at), png.begin() + static_cast<std::ptrdiff_t>(at + n))});
    }
    if (cursor_.cursor_shapes.size() >= SHAPES_MAX) cursor_.cursor_shapes.clear();
    auto& stored = cursor_.cursor_shapes[shape_id];
    stored = std::move(chunks);
    if (!session_.client_draws_cursor || !session_.session_peer) return;
    for (const auto& chunk : stored) send_message(*session_.session_peer, chunk);
}

void HostServer::handle_cursor_shape_request(std::uint32_t shape_id, HostTime now) {
    const auto shape = cursor_.cursor_shapes.find(shape_id);
    if (shape == cursor_.cursor_shapes.end()) return;
    if (const auto at = cursor_.shape_resent_at.find(shape_id); at != cursor_.shape_resent_at.end()) {
        if (now < at->second || elapsed_between(at->second, now) <= SHAPE_RESEND_SPACING) return;
    }
    const std::int64_t cost = SHAPE_RESEND_COST * static_cast<std::int64_t>(shape->second.size());
    if (cursor_.shape_resend_budget - cost < 0) return;
    cursor_.shape_resend_budget -= cost;
    if (cursor_.shape_resent_at.size() >= RESENT_MAX) cursor_.shape_resent_at.clear();
    cursor_.shape_resent_at[shape_id] = now;
    if (!session_.session_peer) return;
    for (const auto& chunk : shape->second) send_message(*session_.session_peer, chunk);
}

void HostServer::note_client_pointer(std::uint32_t sequence, std::uint16_t x, std::uint16_t y, HostTime now) {
    cursor_.client_pointer = ClientPointer{sequence, x, y, now};
}

void HostServer::forget_client_pointer() { cursor_.client_pointer.reset(); }

void HostServer::forget_cursor_sent() { cursor_.last_cursor_sent.reset(); }

void HostServer::refill_shape_budget() {
    cursor_.shape_resend_budget = std::min<std::int64_t>(cursor_.shape_resend_budget + 8000, 80000);
}

void HostServer::resend_cursor_if_due(HostTime now) {
    if (!cursor_.current_cursor) return;
    const auto& sent = cursor_.last_cursor_sent;
    if (!sent || (now >= sent->at && elapsed_between(sent->at, now) >= CURSOR_RESEND))
        update_cursor_position(*cursor_.current_cursor, now);
}

}  // namespace sv::host
