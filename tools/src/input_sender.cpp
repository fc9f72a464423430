/*
 * Resends numbered input events until the host reports them applied, and assembles cursor pictures
 * from chunks. InputSender keeps unacknowledged events in order in waiting_; queue and due both
 * send from its front through batch, and on_report removes what was applied. CursorShapes collects
 * pieces per shape id in partial_, moves a complete picture to done_, and asks for an unknown
 * shape when an update names it.
 */
#include "sv-testclient/input_sender.hpp"

namespace sv::testclient {

namespace {
// a is at or before b in 32-bit serial order.
bool serially_at_or_before(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint32_t>(b - a) < 0x80000000u; }
}  // namespace

proto::InputBatch InputSender::batch(time_point now) {
    proto::InputBatch b;
    // With nothing waiting, the batch is empty and carries the number the next event will get.
    b.base_seq = waiting_.empty() ? next_ : waiting_.front().first;
    for (const auto& [seq, event] : waiting_) {
        // A batch takes at most 255 events. With 300 waiting, the last 45 stay queued until
        // reports free the front.
        if (b.events.size() == 255) break;
        b.events.push_back(event);
    }
    sent_at_ = now;
    ++batches_sent_;
    return b;
}

proto::InputBatch InputSender::queue(std::span<const proto::InputEvent> events, time_point now) {
    for (const proto::InputEvent& e : events) waiting_.emplace_back(next_++, e);
    return batch(now);
}

std::optional<proto::InputBatch> InputSender::due(time_point now) {
    // An unset sent_at_ means no wait: on_report clears it after partial progress, so the next
    // call sends the remainder.
    if (waiting_.empty() || (sent_at_ && now - *sent_at_ < resend_)) return std::nullopt;
    return batch(now);
}

void InputSender::on_report(std::uint32_t last_applied) {
    // Only numbers the client has handed out acknowledge anything.
    bool acknowledged = false;
    if (!waiting_.empty()) {
        // Unsigned differences keep the window test right across wraparound. With 10 to 12 waiting
        // and next_ at 13, before_first is 9 and the window is 3: report 12 gives 3 and is
        // accepted, 13 gives 4 and is ignored, and 8 wraps to a huge value and is ignored.
        const std::uint32_t before_first = waiting_.front().first - 1;
        if (static_cast<std::uint32_t>(last_applied - before_first) >
            static_cast<std::uint32_t>(next_ - 1 - before_first))
            return;
        while (!waiting_.empty() && serially_at_or_before(waiting_.front().first, last_applied)) {
            waiting_.pop_front();
            acknowledged = true;
        }
    }
    last_ack_ = last_applied;
    if (acknowledged && !waiting_.empty()) sent_at_.reset();  // the rest goes at once
}

void CursorShapes::on_chunk(const proto::CursorShapeChunk& chunk) {
    if (chunk.chunk_count == 0 || chunk.chunk_index >= chunk.chunk_count) return;
    Partial& p = partial_[chunk.shape_id];
    // A changed chunk count discards the pieces collected so far, which also keeps the index below
    // in range.
    if (p.pieces.size() != chunk.chunk_count) p.pieces.assign(chunk.chunk_count, std::nullopt);
    p.hotspot_x = chunk.hotspot_x;
    p.hotspot_y = chunk.hotspot_y;
    p.pieces[chunk.chunk_index] = chunk.png;
    for (const auto& piece : p.pieces) {
        if (!piece) return;
    }
    AssembledShape shape{chunk.shape_id, p.hotspot_x, p.hotspot_y, {}};
    for (const auto& piece : p.pieces) shape.png.insert(shape.png.end(), piece->begin(), piece->end());
    partial_.erase(chunk.shape_id);
    if (done_.size() >= MAX_SHAPES && !done_.contains(shape.shape_id)) done_.erase(done_.begin());
    done_[shape.shape_id] = std::move(shape);
}

std::optional<proto::CursorShapeRequest> CursorShapes::on_update(const proto::CursorUpdate& update, time_point now) {
    if (done_.contains(update.shape_id)) return std::nullopt;
    const auto asked = asked_at_.find(update.shape_id);
    // Repeated updates for a missing shape ask again only after 350 ms, leaving time for the
    // chunks to arrive.
    if (asked != asked_at_.end() && now - asked->second < std::chrono::milliseconds(350)) return std::nullopt;
    if (asked_at_.size() >= MAX_SHAPES * 4) asked_at_.clear();
    asked_at_[update.shape_id] = now;
    ++requests_;
    return proto::CursorShapeRequest{update.shape_id};
}

std::optional<AssembledShape> CursorShapes::shape(std::uint32_t shape_id) const {
    const auto it = done_.find(shape_id);
    if (it == done_.end()) return std::nullopt;
    return it->second;
}

void CursorShapes::clear() {
    done_.clear();
    partial_.clear();
    asked_at_.clear();
}

}  // namespace sv::testclient
