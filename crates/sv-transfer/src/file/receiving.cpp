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

// Whether chunk i counts as received in what is sent: a finishing transfer holds back the
// chunk that completed it, so that no acknowledgement covers every chunk before the final one.
bool reported(const IncomingTransfer& t, std::uint64_t i) noexcept {
    return t.received[i] && !(t.stage == IncomingStage::Finishing && i == t.held);
}

// Bit k: chunk base + k exists and has arrived.
std::uint64_t received_bitmap(const IncomingTransfer& t, std::uint32_t base) noexcept {
    std::uint64_t bits = 0;
    for (unsigned k = 0; k < 64; ++k) {
        const std::uint64_t index = std::uint64_t{base} + k;
        if (index >= t.chunk_count) break;
        if (reported(t, index)) bits |= std::uint64_t{1} << k;
    }
    return bits;
}

std::uint32_t reported_next_missing(const IncomingTransfer& t) noexcept {
    return t.stage == IncomingStage::Finishing ? std::min(t.next_missing, t.held) : t.next_missing;
}

std::uint32_t reply_base(const IncomingTransfer& t) noexcept {
    // next missing + 1, wrapping as the u32 field does (only reachable with 2^32-1 chunks).
    return reported_next_missing(t) + 1;
}

// Whether anything may be sent for it now: not before the sink has begun it, not for one whose
// session is gone, and nothing for an empty item until its final acknowledgement (any status
// would tell its sender that all of its none chunks arrived).
bool answers(const IncomingTransfer& t) noexcept {
    return t.stage != IncomingStage::Opening && !t.orphaned &&
           !(t.stage == IncomingStage::Finishing && t.chunk_count == 0);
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
        const auto [answered, key] = *completed_order_.begin();
        if (!transfer_due(now, answered, COMPLETED_KEPT_FOR)) break;
        completed_order_.erase(completed_order_.begin());
        completed_.erase(key);
    }
}

void TransferEngine::forget_completed(const CompletedKey& key) {
    const auto it = completed_.find(key);
    if (it == completed_.end()) return;
    completed_order_.erase({it->second.answered, key});
    completed_.erase(it);
}

void TransferEngine::remember_completed(const IncomingTransfer& t, TimeNs now) {
    const CompletedKey key{t.device, t.id};
    forget_completed(key);
    completed_.emplace(key, CompletedIncoming{t.chunk_count, t.offer_key, now});
    completed_order_.emplace(now, key);
}

bool TransferEngine::answer_completed(std::uint32_t id, TimeNs now) {
    const CompletedKey key{device_, id};
    auto it = completed_.find(key);
    if (it == completed_.end()) return false;
    // Each answer gives its sender, should it miss this one too, its whole give-up time again.
    completed_order_.erase({it->second.answered, key});
    it->second.answered = std::max(it->second.answered, now);
    completed_order_.emplace(it->second.answered, key);
    queue_final_ack(id, it->second.chunk_count);
    return true;
}

void TransferEngine::send_transfer_ack(IncomingTransfer& t, std::uint32_t base, TimeNs now) {
    outbox_.emplace_back(proto::FileStatus{t.id, reported_next_missing(t), base, received_bitmap(t, base)});
    t.unacknowledged = 0;
    t.last_ack = now;
}

void TransferEngine::push_receive_progress(IncomingTransfer& t, TimeNs now) {
    const std::uint64_t done = std::min<std::uint64_t>(t.size, std::uint64_t{t.received_count} * CHUNK_SIZE);
    events_.push_back(TransferEvent{TransferEvent::Type::Progress, t.id, t.kind, true, t.name, done, t.size, {}});
    t.last_progress = now;
}

std::size_t TransferEngine::slots_in_use() const noexcept {
    std::size_t n = 0;
    for (const auto& [id, t] : incoming_)
        if (t.chunk_count > 0 && t.stage != IncomingStage::Finishing) ++n;
    return n;
}

std::size_t TransferEngine::sink_pending() const noexcept {
    std::size_t n = 0;
    for (const auto& [id, t] : incoming_)
        if (t.stage != IncomingStage::Receiving) ++n;
    return n;
}

void TransferEngine::decline_offer(std::uint32_t id, TransferKind kind, std::string name, std::uint64_t size,
                                   std::string reason) {
    outbox_.emplace_back(proto::FileEnd{id});
    declined_.push_back(DeclinedOffer{id, kind, std::move(name), size, std::move(reason)});
}

void TransferEngine::handle_offer(const proto::FileOffer& offer, TimeNs now) {
    const std::uint32_t id = offer.transfer_id;
    forget_expired(now);
    const std::uint64_t key = offer_key_of(offer);
    if (auto done = completed_.find(CompletedKey{device_, id}); done != completed_.end()) {
        if (done->second.offer_key == key) {
            answer_completed(id, now);
            return;
        }
        // Another item under an id used before: a new transfer.
        forget_completed(CompletedKey{device_, id});
    }
    if (auto it = incoming_.find(id); it != incoming_.end()) {
        if (answers(it->second)) send_transfer_ack(it->second, reply_base(it->second), now);
        return;
    }
    // The sink has as many items waiting as it may: no answer, the sender offers again.
    if (sink_pending() >= SINK_PENDING_MAX) return;
    const auto kind = static_cast<TransferKind>(offer.kind);
    std::string name = sanitize_file_name(offer.name);

    // Only a file goes to disk: every other kind, whatever its number, is held in memory.
    const std::uint64_t size_max = kind == TransferKind::File ? FILE_MAX : MEMORY_ITEM_MAX;
    std::uint64_t total = offer.size;
    for (const auto& [other_id, other] : incoming_) total = saturating_add(total, other.size);
    std::string refused;
    if (offer.size > size_max)
        refused = "larger than " + size_text(size_max);
    else if (total > INCOMING_TOTAL_MAX)
        refused = "more than " + size_text(INCOMING_TOTAL_MAX) + " at once";
    else if (slots_in_use() >= INCOMING_OPEN_MAX)
        refused = "more than " + std::to_string(INCOMING_OPEN_MAX) + " files at once";
    else if (completed_.size() + incoming_.size() >= COMPLETED_MAX)
        refused = "too many files in a short time";
    // Whether the item fits (the free space of the downloads folder) is the sink's answer.
    const SinkStatus begun = refused.empty() ? sink_->begin(id, name, kind, offer.size) : SinkStatus::Failed;
    if (begun == SinkStatus::Failed) {
        decline_offer(id, kind, std::move(name), offer.size,
                      refused.empty() ? std::string("refused by the downloads folder") : std::move(refused));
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
    t.device = device_;
    t.stage = begun == SinkStatus::Pending ? IncomingStage::Opening : IncomingStage::Receiving;
    auto& inserted = incoming_.emplace(id, std::move(t)).first->second;
    // Begun later: the offer is answered once the sink says so.
    if (inserted.stage == IncomingStage::Receiving) accept_incoming(inserted, now);
}

void TransferEngine::accept_incoming(IncomingTransfer& t, TimeNs now) {
    t.stage = IncomingStage::Receiving;
    t.last_data = now;
    push_receive_progress(t, now);
    if (t.chunk_count == 0) {
        finish_incoming_transfer(t, now);
        return;
    }
    send_transfer_ack(t, reply_base(t), now);
}

void TransferEngine::handle_chunk(const proto::FileChunk& chunk, TimeNs now) {
    const std::uint32_t id = chunk.transfer_id;
    forget_expired(now);
    if (answer_completed(id, now)) return;
    auto it = incoming_.find(id);
    if (it == incoming_.end()) return;
    IncomingTransfer& t = it->second;
    if (t.stage == IncomingStage::Opening) return;  // not accepted yet: no sender sends chunks
    const std::uint32_t i = chunk.chunk_index;
    if (i >= t.chunk_count) return;
    const std::uint64_t offset = std::uint64_t{i} * CHUNK_SIZE;
    if (chunk.data.size() != std::min(CHUNK_SIZE, t.size - offset)) return;
    if (t.received[i]) {
        if (answers(t)) send_transfer_ack(t, i / 64 * 64, now);
        return;
    }
    const WriteStatus wrote = sink_->write_at(id, offset, chunk.data);
    if (wrote == WriteStatus::Failed) {
        abort_incoming_transfer(id, TransferError{TransferErrorKind::CouldNotWrite, {}});
        return;
    }
    // The sender is there; the sink is not ready for the chunk, which it will send again.
    t.last_data = now;
    if (wrote == WriteStatus::Busy) return;
    t.received[i] = 1;
    ++t.received_count;
    while (t.next_missing < t.chunk_count && t.received[t.next_missing]) ++t.next_missing;
    if (t.received_count == t.chunk_count) {
        t.held = i;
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
    // One never accepted was never reported either: it goes as a declined offer does.
    if (it->second.stage != IncomingStage::Opening)
        events_.push_back(TransferEvent{TransferEvent::Type::Failed, id, it->second.kind, true,
                                        std::move(it->second.name), 0, 0,
                                        TransferError{TransferErrorKind::CancelledOnDevice, {}}});
    incoming_.erase(it);
}

// `t` is in the incoming map, and may be gone from it when this returns.
void TransferEngine::finish_incoming_transfer(IncomingTransfer& t, TimeNs now) {
    const FinishResult finished = sink_->finish(t.id);
    switch (finished.status) {
        case SinkStatus::Done:
            complete_incoming(t, finished.size, now);
            return;
        case SinkStatus::Pending:
            t.stage = IncomingStage::Finishing;
            return;
        case SinkStatus::Failed:
            abort_incoming_transfer(t.id, TransferError{finished.error, {}});
            return;
    }
}

void TransferEngine::complete_incoming(IncomingTransfer& t, std::uint64_t held, TimeNs now,
                                       std::optional<std::string> path) {
    const std::uint32_t id = t.id;
    if (held != t.size) {
        abort_incoming_transfer(id, TransferError{TransferErrorKind::Incomplete, {}});
        return;
    }
    remember_completed(t, now);
    if (!t.orphaned) queue_final_ack(id, t.chunk_count);
    t.received_count = t.chunk_count;
    t.last_progress = now;
    const std::uint64_t done = std::min<std::uint64_t>(t.size, std::uint64_t{t.chunk_count} * CHUNK_SIZE);
    events_.push_back(TransferEvent{TransferEvent::Type::Progress, id, t.kind, true, t.name, done, t.size, {}});
    events_.push_back(
        TransferEvent{TransferEvent::Type::Received, id, t.kind, true, std::move(t.name), 0, 0, {}, std::move(path)});
    incoming_.erase(id);  // `t` is gone from here on
}

void TransferEngine::abort_incoming_transfer(std::uint32_t id, TransferError error) {
    auto it = incoming_.find(id);
    if (it == incoming_.end()) return;
    sink_->discard(id);
    if (!it->second.orphaned) outbox_.emplace_back(proto::FileEnd{id});
    events_.push_back(TransferEvent{TransferEvent::Type::Failed, id, it->second.kind, true, std::move(it->second.name),
                                    0, 0, std::move(error)});
    incoming_.erase(it);
}

void TransferEngine::take_sink_outcomes(TimeNs now) {
    outcomes_.clear();
    sink_->take_outcomes(outcomes_);
    for (const SinkOutcome& o : outcomes_) {
        auto it = incoming_.find(o.transfer_id);
        if (it == incoming_.end()) continue;
        IncomingTransfer& t = it->second;
        if (o.step == SinkOutcome::Step::Begin && t.stage == IncomingStage::Opening) {
            if (o.ok) {
                accept_incoming(t, now);
            } else {
                // Declined as a refused begin is: FileEnd, and no transfer for the application.
                decline_offer(t.id, t.kind, std::move(t.name), t.size,
                              o.reason.empty() ? std::string("refused by the downloads folder") : o.reason);
                incoming_.erase(it);
            }
        } else if (o.step == SinkOutcome::Step::Finish && t.stage == IncomingStage::Finishing) {
            if (o.ok)
                complete_incoming(t, o.size, now, o.path.empty() ? std::nullopt : std::optional<std::string>(o.path));
            else
                abort_incoming_transfer(t.id, TransferError{o.error, {}});
        } else if (o.step == SinkOutcome::Step::Fail && t.stage == IncomingStage::Receiving) {
            // The sink gave the item up while its chunks arrive (a write failed, or the disk
            // does not answer): it ends now, not at its next chunk.
            abort_incoming_transfer(t.id, TransferError{o.error, {}});
        }
    }
}

void TransferEngine::tick_incoming(TimeNs now) {
    forget_expired(now);
    take_sink_outcomes(now);
    std::vector<std::uint32_t> ids;
    ids.reserve(incoming_.size());
    for (const auto& [id, t] : incoming_) ids.push_back(id);
    for (const std::uint32_t id : ids) {
        auto it = incoming_.find(id);
        if (it == incoming_.end()) continue;
        IncomingTransfer& t = it->second;
        if (!answers(t)) continue;
        if (t.unacknowledged > 0 || transfer_due(now, t.last_ack, ACK_SPACING))
            send_transfer_ack(t, t.unacknowledged > 0 ? t.last_index / 64 * 64 : reply_base(t), now);
        // A finishing transfer waits for the sink, however long the disk takes.
        if (t.stage == IncomingStage::Receiving && transfer_due(now, t.last_data, RECEIVE_GIVE_UP))
            abort_incoming_transfer(id, TransferError{TransferErrorKind::Interrupted, {}});
    }
}

}  // namespace sv::transfer
