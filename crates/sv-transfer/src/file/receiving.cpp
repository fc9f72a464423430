// The engine's receiving side: offers, chunks into the sink, acknowledgements, give-up, and
// the completed ids that late offers and chunks are answered from.
#include <algorithm>
#include <limits>

#include "sv-transfer/engine.hpp"
#include "sv-transfer/names.hpp"

namespace sv::transfer {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Bit k: chunk base + k exists and has arrived.
std::uint64_t received_bitmap(const IncomingTransfer& t, std::uint32_t base) noexcept {
    std::uint64_t bits = 0;
    for (unsigned k = 0; k < 64; ++k) {
        const std::uint64_t index = std::uint64_t{base} + k;
        if (index >= t.chunk_count) break;
        if (t.received[index]) bits |= std::uint64_t{1} << k;
    }
    return bits;
}

std::uint32_t reply_base(const IncomingTransfer& t) noexcept {
    // next missing + 1, wrapping as the u32 field does (only reachable with 2^32-1 chunks).
    return t.next_missing + 1;
}

std::uint64_t fnv1a(std::uint64_t h, std::uint8_t byte) noexcept { return (h ^ byte) * 0x100000001B3ull; }

}  // namespace

std::uint64_t offer_key_of(const proto::FileOffer& offer) noexcept {
    std::uint64_t h = 0xCBF29CE484222325ull;
    h = fnv1a(h, static_cast<std::uint8_t>(offer.kind));
    for (int shift = 56; shift >= 0; shift -= 8) h = fnv1a(h, static_cast<std::uint8_t>(offer.size >> shift));
    for (const char c : offer.name) h = fnv1a(h, static_cast<std::uint8_t>(c));
    return h;
}

void TransferEngine::queue_final_ack(std::uint32_t id, std::uint32_t chunk_count) {
    outbox_.emplace_back(proto::FileStatus{id, chunk_count, 0, 0});
}

void TransferEngine::forget_expired(TimeNs now) {
    while (!completed_order_.empty()) {
        const auto [answered, id] = *completed_order_.begin();
        if (!transfer_due(now, answered, COMPLETED_KEPT_FOR)) break;
        completed_order_.erase(completed_order_.begin());
        completed_.erase(id);
    }
}

void TransferEngine::remember_completed(const IncomingTransfer& t, TimeNs now) {
    if (auto old = completed_.find(t.id); old != completed_.end()) {
        completed_order_.erase({old->second.answered, t.id});
        completed_.erase(old);
    }
    completed_.emplace(t.id, CompletedIncoming{t.chunk_count, t.offer_key, now});
    completed_order_.emplace(now, t.id);
}

bool TransferEngine::answer_completed(std::uint32_t id, TimeNs now) {
    auto it = completed_.find(id);
    if (it == completed_.end()) return false;
    // Each answer gives its sender, should it miss this one too, its whole give-up time again.
    completed_order_.erase({it->second.answered, id});
    it->second.answered = std::max(it->second.answered, now);
    completed_order_.emplace(it->second.answered, id);
    queue_final_ack(id, it->second.chunk_count);
    return true;
}

void TransferEngine::send_transfer_ack(IncomingTransfer& t, std::uint32_t base, TimeNs now) {
    outbox_.emplace_back(proto::FileStatus{t.id, t.next_missing, base, received_bitmap(t, base)});
    t.unacknowledged = 0;
    t.last_ack = now;
}

void TransferEngine::push_receive_progress(IncomingTransfer& t, TimeNs now) {
    const std::uint64_t done = std::min<std::uint64_t>(t.size, std::uint64_t{t.received_count} * CHUNK_SIZE);
    events_.push_back(TransferEvent{TransferEvent::Type::Progress, t.id, t.kind, true, t.name, done, t.size, {}});
    t.last_progress = now;
}

void TransferEngine::handle_offer(const proto::FileOffer& offer, TimeNs now) {
    const std::uint32_t id = offer.transfer_id;
    forget_expired(now);
    const std::uint64_t key = offer_key_of(offer);
    if (auto done = completed_.find(id); done != completed_.end()) {
        if (done->second.offer_key == key) {
            answer_completed(id, now);
            return;
        }
        // Another item under an id used before: a new transfer.
        completed_order_.erase({done->second.answered, id});
        completed_.erase(done);
    }
    if (auto it = incoming_.find(id); it != incoming_.end()) {
        send_transfer_ack(it->second, reply_base(it->second), now);
        return;
    }
    const auto kind = static_cast<TransferKind>(offer.kind);
    std::string name = sanitize_file_name(offer.name);

    // Only a file goes to disk: every other kind, whatever its number, is held in memory.
    const std::uint64_t size_max = kind == TransferKind::File ? FILE_MAX : MEMORY_ITEM_MAX;
    std::uint64_t total = offer.size;
    std::uint64_t still_missing = offer.size;
    for (const auto& [other_id, other] : incoming_) {
        total = saturating_add(total, other.size);
        const std::uint64_t have = std::uint64_t{other.received_count} * CHUNK_SIZE;
        still_missing = saturating_add(still_missing, other.size > have ? other.size - have : 0);
    }
    const bool within_limits = offer.size <= size_max && total <= INCOMING_TOTAL_MAX &&
                               incoming_.size() < INCOMING_OPEN_MAX &&
                               completed_.size() + incoming_.size() < COMPLETED_MAX;
    if (!within_limits || !sink_->has_room(still_missing) || !sink_->begin(id, name, kind, offer.size)) {
        outbox_.emplace_back(proto::FileEnd{id});
        return;
    }

    IncomingTransfer t;
    t.name = std::move(name);
    t.size = offer.size;
    t.id = id;
    t.chunk_count = chunk_count_of(offer.size);
    t.received.assign(t.chunk_count, 0);
    t.last_data = now;
    t.kind = kind;
    t.offer_key = key;
    push_receive_progress(t, now);
    if (t.chunk_count == 0) {
        finish_incoming_transfer(t, now);
        return;
    }
    send_transfer_ack(t, reply_base(t), now);
    incoming_.emplace(id, std::move(t));
}

void TransferEngine::handle_chunk(const proto::FileChunk& chunk, TimeNs now) {
    const std::uint32_t id = chunk.transfer_id;
    forget_expired(now);
    if (answer_completed(id, now)) return;
    auto it = incoming_.find(id);
    if (it == incoming_.end()) return;
    IncomingTransfer& t = it->second;
    const std::uint32_t i = chunk.chunk_index;
    if (i >= t.chunk_count) return;
    const std::uint64_t offset = std::uint64_t{i} * CHUNK_SIZE;
    if (chunk.data.size() != std::min(CHUNK_SIZE, t.size - offset)) return;
    if (t.received[i]) {
        send_transfer_ack(t, i / 64 * 64, now);
        return;
    }
    if (!sink_->write_at(id, offset, chunk.data)) {
        abort_incoming_transfer(id, TransferError{TransferErrorKind::CouldNotWrite, {}});
        return;
    }
    t.received[i] = 1;
    ++t.received_count;
    t.last_data = now;
    while (t.next_missing < t.chunk_count && t.received[t.next_missing]) ++t.next_missing;
    if (t.received_count == t.chunk_count) {
        finish_incoming_transfer(t, now);
        return;
    }
    ++t.unacknowledged;
    t.last_index = i;
    if (t.unacknowledged >= ACK_EVERY_CHUNKS) send_transfer_ack(t, i / 64 * 64, now);
    if (transfer_due(now, t.last_progress, PROGRESS_SPACING)) push_receive_progress(t, now);
}

void TransferEngine::handle_incoming_end(std::uint32_t id) {
    auto it = incoming_.find(id);
    if (it == incoming_.end()) return;
    sink_->discard(id);
    events_.push_back(TransferEvent{TransferEvent::Type::Failed, id, it->second.kind, true, std::move(it->second.name),
                                    0, 0, TransferError{TransferErrorKind::CancelledOnDevice, {}}});
    incoming_.erase(it);
}

// `t` may be a record not yet inserted (an empty item); it is removed from the map when there.
void TransferEngine::finish_incoming_transfer(IncomingTransfer& t, TimeNs now) {
    const std::uint32_t id = t.id;
    const std::optional<std::uint64_t> held = sink_->finish(id);
    if (held && *held == t.size) {
        remember_completed(t, now);
        queue_final_ack(id, t.chunk_count);
        t.received_count = t.chunk_count;
        t.last_progress = now;
        const std::uint64_t done = std::min<std::uint64_t>(t.size, std::uint64_t{t.chunk_count} * CHUNK_SIZE);
        events_.push_back(TransferEvent{TransferEvent::Type::Progress, id, t.kind, true, t.name, done, t.size, {}});
        events_.push_back(TransferEvent{TransferEvent::Type::Received, id, t.kind, true, std::move(t.name), 0, 0, {}});
    } else {
        sink_->discard(id);
        outbox_.emplace_back(proto::FileEnd{id});
        events_.push_back(TransferEvent{TransferEvent::Type::Failed, id, t.kind, true, std::move(t.name), 0, 0,
                                        TransferError{TransferErrorKind::Incomplete, {}}});
    }
    incoming_.erase(id);  // `t` is gone from here on
}

void TransferEngine::abort_incoming_transfer(std::uint32_t id, TransferError error) {
    auto it = incoming_.find(id);
    if (it == incoming_.end()) return;
    sink_->discard(id);
    outbox_.emplace_back(proto::FileEnd{id});
    events_.push_back(TransferEvent{TransferEvent::Type::Failed, id, it->second.kind, true, std::move(it->second.name),
                                    0, 0, std::move(error)});
    incoming_.erase(it);
}

void TransferEngine::tick_incoming(TimeNs now) {
    forget_expired(now);
    std::vector<std::uint32_t> ids;
    ids.reserve(incoming_.size());
    for (const auto& [id, t] : incoming_) ids.push_back(id);
    for (const std::uint32_t id : ids) {
        auto it = incoming_.find(id);
        if (it == incoming_.end()) continue;
        IncomingTransfer& t = it->second;
        if (t.unacknowledged > 0 || transfer_due(now, t.last_ack, ACK_SPACING))
            send_transfer_ack(t, t.unacknowledged > 0 ? t.last_index / 64 * 64 : reply_base(t), now);
        if (transfer_due(now, t.last_data, RECEIVE_GIVE_UP))
            abort_incoming_transfer(id, TransferError{TransferErrorKind::Interrupted, {}});
    }
}

}  // namespace sv::transfer
