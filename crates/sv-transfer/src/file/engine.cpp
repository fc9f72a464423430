// The engine's model and its sending side.
#include "sv-transfer/engine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "sv-crypto/secret.hpp"
#include "sv-platform/process.hpp"

namespace sv::transfer {

namespace {

// Puts the first byte highest; if no random bytes can be had, the base comes from the process id
// alone.
std::uint32_t draw_random_base() {
    std::array<std::uint8_t, 4> bytes{};
    if (!crypto::fill_random(bytes)) return sv::platform::process_id() ^ 0x5A5A5A5Au;
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// A clock reading earlier than `since` counts as no time passed instead of wrapping to a huge
// value.
TimeNs elapsed(TimeNs since, TimeNs now) noexcept { return now > since ? now - since : 0; }

}  // namespace

// Something that has never happened is due at once. A wait of exactly the interval is not yet due.
bool transfer_due(TimeNs now, std::optional<TimeNs> since, TimeNs interval) noexcept {
    if (!since) return true;
    return elapsed(*since, now) > interval;
}

std::uint32_t chunk_count_of(std::uint64_t size) noexcept {
    // Rounds up without adding to `size`, which could overflow near the top of the range. An empty
    // file has 0 chunks.
    const std::uint64_t chunks = size / CHUNK_SIZE + (size % CHUNK_SIZE != 0 ? 1 : 0);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(chunks, std::numeric_limits<std::uint32_t>::max()));
}

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // text[end] is the first byte left out and exists because the text is longer than the limit.
    // For "aé" (61 C3 A9) and a limit of 2, A9 is a continuation byte, so `end` drops to 1 and "a"
    // remains.
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the start of the character that would be split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

std::string transfer_error_text(const TransferError& error) {
    switch (error.kind) {
        case TransferErrorKind::DeclinedByDevice:
            return "declined by the device";
        case TransferErrorKind::CancelledOnDevice:
            return "cancelled on the device";
        case TransferErrorKind::NoAnswer:
            return "no answer";
        case TransferErrorKind::Interrupted:
            return "interrupted";
        case TransferErrorKind::CouldNotWrite:
            return "couldn't write";
        case TransferErrorKind::FileChanged:
            return "the file changed while sending";
        case TransferErrorKind::Incomplete:
            return "incomplete";
        case TransferErrorKind::CouldNotRead:
            return "couldn't read";
        case TransferErrorKind::FreeText:
            // Free text carries its own wording, returned below the switch.
            break;
    }
    return error.text;
}

std::string size_text(std::uint64_t bytes) {
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    std::size_t unit = 0;
    std::uint64_t scale = 1024;
    // Stops at EiB, where the scale is 2^60; one more step would not fit in 64 bits.
    while (unit + 1 < std::size(UNITS) && bytes / scale >= 1024) {
        scale *= 1024;
        ++unit;
    }
    // Exact multiples are shown without a decimal: 2048 gives "2 KiB". For 1536 the tenths below
    // are 10 + (5120 + 512) / 1024 = 15, shown as "1.5 KiB".
    if (bytes % scale == 0) return std::to_string(bytes / scale) + " " + UNITS[unit];
    // Tenths, rounded half up; 1023.96 KiB reads as 1024.0 KiB rather than jumping a unit.
    const std::uint64_t tenths = (bytes / scale) * 10 + ((bytes % scale) * 10 + scale / 2) / scale;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + UNITS[unit];
}

TransferEngine::TransferEngine(TransferSink& sink) : TransferEngine(sink, draw_random_base()) {}

// Keeps the last id between 1 and 2,147,483,647; the first transfer takes the next one.
TransferEngine::TransferEngine(TransferSink& sink, std::uint32_t random)
    : sink_(&sink), last_id_(random % 2'147'483'647u + 1) {}

// Queues the offer and a progress event at zero. No chunk goes out until a status from the device
// marks the transfer as accepted.
std::uint32_t TransferEngine::start_outgoing_transfer(std::unique_ptr<FileReader> reader, std::uint64_t size,
                                                      std::string name, TransferKind kind, TimeNs now) {
    const std::uint32_t id = ++last_id_;
    OutgoingTransfer t;
    t.name = std::move(name);
    t.chunk_count = chunk_count_of(size);
    // One flag per chunk, so that a chunk acknowledged twice is counted once.
    t.acknowledged.assign(t.chunk_count, 0);
    // The start counts as the last sign of life, so the give-up time for an unanswered offer runs
    // from here.
    t.last_heard = t.last_offer = t.last_progress = now;
    t.reader = std::move(reader);
    t.size = size;
    t.id = id;
    t.kind = kind;
    // The offer carries a bounded name, cut where a character begins.
    outbox_.emplace_back(
        proto::FileOffer{id, static_cast<proto::FileOfferKind>(kind), size, cut_utf8(t.name, OFFER_NAME_MAX_BYTES)});
    events_.push_back(TransferEvent{TransferEvent::Type::Progress, id, kind, false, t.name, 0, size, {}});
    // An id still held from 2^32 transfers ago is replaced; its reader closes with it.
    if (auto old = outgoing_.find(id); old != outgoing_.end()) {
        if (old->second.reader) old->second.reader->close();
        outgoing_.erase(old);
    }
    // emplace would leave an existing entry untouched, which is why the old one is erased first.
    outgoing_.emplace(id, std::move(t));
    return id;
}

// Offers and chunks belong to receiving, statuses to sending, and an end to either. Other message
// kinds are ignored. An end for an outgoing transfer is not answered with another end.
void TransferEngine::handle_transfer_message(const proto::WireMessage& message, TimeNs now) {
    if (const auto* offer = std::get_if<proto::FileOffer>(&message)) {
        handle_offer(*offer, now);
    } else if (const auto* chunk = std::get_if<proto::FileChunk>(&message)) {
        handle_chunk(*chunk, now);
    } else if (const auto* status = std::get_if<proto::FileStatus>(&message)) {
        handle_status(*status, now);
    } else if (const auto* end = std::get_if<proto::FileEnd>(&message)) {
        // The outgoing transfers are searched first: an id can be both.
        if (outgoing_.contains(end->transfer_id))
            fail_outgoing(end->transfer_id, TransferError{TransferErrorKind::DeclinedByDevice, {}}, false);
        else
            handle_incoming_end(end->transfer_id);
    }
}

// Sends one chunk, or reports NotReady with the transfer unchanged. On failure it closes the
// reader and queues the end message and the event, but leaves the entry in the map, because the
// caller still holds a reference to it and has to erase it.
ChunkSend TransferEngine::send_transfer_chunk(OutgoingTransfer& t, std::uint32_t index, TimeNs now) {
    // Widened before multiplying, so offsets beyond 4 GiB do not wrap.
    const std::uint64_t offset = std::uint64_t{index} * CHUNK_SIZE;
    // The last chunk may be short: in a file of two and a half chunks, index 2 gets half a chunk.
    const std::uint64_t length = offset >= t.size ? 0 : std::min(CHUNK_SIZE, t.size - offset);
    if (t.reader && !t.reader->ready(offset, static_cast<std::size_t>(length))) return ChunkSend::NotReady;
    proto::FileChunk chunk{t.id, index, Bytes(static_cast<std::size_t>(length))};
    if (!t.reader || !t.reader->read_at(offset, chunk.data)) {
        const TransferErrorKind why = t.reader ? t.reader->failure() : TransferErrorKind::FileChanged;
        if (t.reader) t.reader->close();
        outbox_.emplace_back(proto::FileEnd{t.id});
        events_.push_back(
            TransferEvent{TransferEvent::Type::Failed, t.id, t.kind, false, t.name, 0, 0, TransferError{why, {}}});
        return ChunkSend::Failed;
    }
    outbox_.emplace_back(std::move(chunk));
    // A resend overwrites the old time, so loss detection measures from the latest sending.
    t.in_flight[index] = now;
    return ChunkSend::Sent;
}

// Fills the free part of the window, lost chunks first and new ones after. False means that a read
// failed and was already reported; the caller must then erase the transfer and not touch it again.
bool TransferEngine::pump_transfer_window(OutgoingTransfer& t, TimeNs now) {
    if (!t.accepted) return true;
    // Signed: after a halving more chunks can be in flight than the window allows.
    const double whole = std::trunc(t.window);
    // A window of 10.7 with 12 chunks in flight gives a budget of -2, and nothing is sent until
    // enough of them are acknowledged or time out.
    std::int64_t budget = static_cast<std::int64_t>(whole) - static_cast<std::int64_t>(t.in_flight.size());
    // A chunk whose bytes the reader has not read yet ends the pump; it stays where it was
    // (in the retransmit set, or next) for the next pump.
    for (auto it = t.retransmit.begin(); budget > 0 && it != t.retransmit.end();) {
        const std::uint32_t index = *it;
        // A chunk can be acknowledged after it was judged lost; it leaves the set without using
        // budget.
        if (index < t.chunk_count && t.acknowledged[index]) {
            it = t.retransmit.erase(it);
            continue;
        }
        const ChunkSend sent = send_transfer_chunk(t, index, now);
        if (sent == ChunkSend::NotReady) return true;
        it = t.retransmit.erase(it);
        if (sent == ChunkSend::Failed) return false;
        --budget;
    }
    while (budget > 0 && t.next_chunk < t.chunk_count) {
        const ChunkSend sent = send_transfer_chunk(t, t.next_chunk, now);
        if (sent == ChunkSend::NotReady) return true;
        if (sent == ChunkSend::Failed) return false;
        // Moves on only after a successful send, so a chunk that was not ready is tried again
        // later.
        ++t.next_chunk;
        --budget;
    }
    return true;
}

// The index is 64 bits wide because a bitmap base plus an offset can pass the 32-bit range;
// anything beyond the last chunk is ignored.
void TransferEngine::mark_chunk_acked(OutgoingTransfer& t, std::uint64_t index) {
    if (index >= t.chunk_count || t.acknowledged[index]) return;
    t.acknowledged[index] = 1;
    ++t.acknowledged_count;
    // A chunk already moved to the retransmit set still counts as delivered but does not widen the
    // window.
    if (t.in_flight.erase(static_cast<std::uint32_t>(index)) == 0) return;
    // Below the threshold each acknowledgement adds 1, which about doubles a full window per round
    // trip. Above it the gain shrinks: at twice the threshold each one adds 0.5.
    t.window += t.window < WINDOW_GROWTH_THRESHOLD ? 1.0 : WINDOW_GROWTH_THRESHOLD / t.window;
    t.window = std::min(t.window, WINDOW_MAX);
}

// Closes the reader, reports the failure and erases the entry, so references and iterators to this
// transfer are invalid afterwards. An unknown id does nothing.
void TransferEngine::fail_outgoing(std::uint32_t id, TransferError reason, bool tell_device) {
    auto it = outgoing_.find(id);
    if (it == outgoing_.end()) return;
    OutgoingTransfer& t = it->second;
    if (t.reader) t.reader->close();
    if (tell_device) outbox_.emplace_back(proto::FileEnd{id});
    events_.push_back(
        TransferEvent{TransferEvent::Type::Failed, id, t.kind, false, std::move(t.name), 0, 0, std::move(reason)});
    outgoing_.erase(it);
}

// Returns false if the id is not being sent, for instance because it has already finished.
bool TransferEngine::abort_outgoing_transfer(std::uint32_t id, TransferError reason) {
    if (!outgoing_.contains(id)) return false;
    fail_outgoing(id, std::move(reason), true);
    return true;
}

void TransferEngine::push_send_progress(OutgoingTransfer& t, TimeNs now) {
    // Counts whole chunks, so a short last chunk would push the sum past the file size without the
    // cap.
    const std::uint64_t done = std::min<std::uint64_t>(std::uint64_t{t.acknowledged_count} * CHUNK_SIZE, t.size);
    events_.push_back(TransferEvent{TransferEvent::Type::Progress, t.id, t.kind, false, t.name, done, t.size, {}});
    t.last_progress = now;
}

void TransferEngine::handle_status(const proto::FileStatus& status, TimeNs now) {
    auto it = outgoing_.find(status.transfer_id);
    if (it == outgoing_.end()) return;
    OutgoingTransfer& t = it->second;
    // Any status for the transfer accepts the offer; there is no separate message for it.
    t.accepted = true;
    t.last_heard = now;

    // Keeps a reported position beyond the end from running past the flags.
    const std::uint32_t up_to = std::min(status.next_missing, t.chunk_count);
    // Chunks below the cumulative point are already marked. A status that arrives late with a
    // lower position leaves it where it is.
    if (up_to > t.cumulative_point) {
        for (std::uint32_t i = t.cumulative_point; i < up_to; ++i) mark_chunk_acked(t, i);
        t.cumulative_point = up_to;
    }
    // Bit k stands for chunk bitmap_base + k: a base of 10 with bits 0 and 2 set acknowledges
    // chunks 10 and 12.
    for (unsigned k = 0; k < 64; ++k)
        if (status.received_bitmap & (std::uint64_t{1} << k))
            mark_chunk_acked(t, std::uint64_t{status.bitmap_base} + k);

    // Chunks after the missing one arrived: the missing one is likely lost, do not wait for
    // its timeout.
    if (status.next_missing < t.chunk_count && status.received_bitmap != 0) {
        if (auto sent = t.in_flight.find(status.next_missing); sent != t.in_flight.end()) {
            const double waited_s = static_cast<double>(elapsed(sent->second, now)) / 1e9;
            // At a round trip of 40 ms the chunk must have been out for more than 60 ms. Without
            // this wait, each status arriving just after a resend would trigger another one.
            if (waited_s > 1.5 * (static_cast<double>(rtt_) / 1e9)) {
                // Leaving the in-flight set frees a place in the window for the pump below. The
                // window is not halved here, only on a timeout in tick_outgoing.
                t.in_flight.erase(sent);
                t.retransmit.insert(status.next_missing);
            }
        }
    }

    // Also true for an empty file on its first status, as both counts are 0.
    if (t.acknowledged_count == t.chunk_count) {
        if (t.reader) t.reader->close();
        // Must precede the Sent event, which moves the name out of the transfer.
        push_send_progress(t, now);
        events_.push_back(TransferEvent{TransferEvent::Type::Sent, t.id, t.kind, false, std::move(t.name), 0, 0, {}});
        outgoing_.erase(it);
        return;
    }
    if (!pump_transfer_window(t, now)) outgoing_.erase(it);
}

void TransferEngine::tick_outgoing(TimeNs now) {
    // Three round trips, but no less than the fixed minimum, so a very short round trip does not
    // cause needless resends.
    const TimeNs timeout = std::max(3 * rtt_, RETRANSMIT_TIMEOUT_MIN);
    const TimeNs halving_spacing = std::max(rtt_, HALVING_SPACING_MIN);
    // The loop erases transfers as it goes, so it walks a copy of the ids rather than the map.
    std::vector<std::uint32_t> ids;
    ids.reserve(outgoing_.size());
    for (const auto& [id, t] : outgoing_) ids.push_back(id);
    for (const std::uint32_t id : ids) {
        auto it = outgoing_.find(id);
        if (it == outgoing_.end()) continue;
        OutgoingTransfer& t = it->second;
        // Before acceptance only the offer is repeated, until the device has been silent for too
        // long.
        if (!t.accepted) {
            if (transfer_due(now, t.last_offer, OFFER_RESEND)) {
                outbox_.emplace_back(proto::FileOffer{t.id, static_cast<proto::FileOfferKind>(t.kind), t.size,
                                                      cut_utf8(t.name, OFFER_NAME_MAX_BYTES)});
                t.last_offer = now;
            }
            if (transfer_due(now, t.last_heard, SEND_GIVE_UP))
                fail_outgoing(id, TransferError{TransferErrorKind::NoAnswer, {}}, true);
            continue;
        }
        // Chunks in flight do not count as a sign of life; only a status moves `last_heard`.
        if (transfer_due(now, t.last_heard, SEND_GIVE_UP)) {
            fail_outgoing(id, TransferError{TransferErrorKind::NoAnswer, {}}, true);
            continue;
        }
        bool lost = false;
        for (auto sent = t.in_flight.begin(); sent != t.in_flight.end();) {
            if (transfer_due(now, sent->second, timeout)) {
                // Timed-out chunks move to the retransmit set, which makes room in the window for
                // the pump further down to resend them in this same tick.
                t.retransmit.insert(sent->first);
                sent = t.in_flight.erase(sent);
                lost = true;
            } else {
                ++sent;
            }
        }
        // Chunks lost together may time out over several ticks. The spacing keeps one such burst
        // from halving the window again and again, and the minimum keeps sending alive.
        if (lost && transfer_due(now, t.last_halving, halving_spacing)) {
            t.window = std::max(t.window * 0.5, WINDOW_MIN);
            t.last_halving = now;
        }
        if (!pump_transfer_window(t, now)) {
            // The failed read has already queued its end message and event, so only the entry is
            // left to remove.
            outgoing_.erase(it);
            continue;
        }
        if (transfer_due(now, t.last_progress, PROGRESS_SPACING)) push_send_progress(t, now);
    }
}

// Has to be called regularly: timeouts and repeated offers are handled only from here, and chunks
// whose bytes were not ready may depend on it for another try.
void TransferEngine::transfers_tick(TimeNs now) {
    tick_outgoing(now);
    tick_incoming(now);
}

// Ends the session's transfers with the given reason. No end messages are queued for the device,
// and received files whose bytes are all in are kept.
void TransferEngine::transfers_reset(const std::string& reason) {
    for (auto& [id, t] : outgoing_) {
        if (t.reader) t.reader->close();
        events_.push_back(TransferEvent{TransferEvent::Type::Failed, id, t.kind, false, std::move(t.name), 0, 0,
                                        TransferError::free_text(reason)});
    }
    outgoing_.clear();
    for (auto it = incoming_.begin(); it != incoming_.end();) {
        IncomingTransfer& t = it->second;
        if (t.stage == IncomingStage::Finishing) {
            // Every byte of it is in: it lands, and a device that reconnects and sends its
            // offer or a chunk again is answered from the completed ids. Its final answer goes
            // to no one: whoever holds the next session did not send it.
            t.orphaned = true;
            ++it;
            continue;
        }
        // Drops what the sink holds for an unfinished file before the entry and its id go.
        sink_->discard(it->first);
        // One not accepted yet was never reported: nothing to end.
        if (t.stage != IncomingStage::Opening)
            events_.push_back(TransferEvent{TransferEvent::Type::Failed, it->first, t.kind, true, std::move(t.name), 0,
                                            0, TransferError::free_text(reason)});
        // erase returns the next entry, so the walk goes on with a valid iterator.
        it = incoming_.erase(it);
    }
}

}  // namespace sv::transfer
