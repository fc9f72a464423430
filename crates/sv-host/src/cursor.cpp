// The cursor as the client sees it: position updates that do not undo the client's own
// pointer, and (once the shape cache lives here) the shapes.
#include <algorithm>

#include "sv-host/server.hpp"

namespace sv::host {

using namespace std::chrono_literals;

namespace {

// The position goes out again at least this often.
constexpr Duration CURSOR_RESEND = 500ms;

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

// The cursor-shape cache is not in the server yet.
void HostServer::set_cursor_shape(std::uint32_t, std::uint16_t, std::uint16_t, ByteView) {}
void HostServer::handle_cursor_shape_request(std::uint32_t, HostTime) {}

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
