#include "sv-testclient/file_exchange.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace sv::testclient {

using proto::Bytes;

namespace {

std::uint32_t chunks_of(std::uint64_t size) { return static_cast<std::uint32_t>((size + FILE_CHUNK - 1) / FILE_CHUNK); }

std::size_t chunk_length(std::uint64_t size, std::uint32_t index) {
    const std::uint64_t offset = std::uint64_t{index} * FILE_CHUNK;
    return static_cast<std::size_t>(std::min<std::uint64_t>(FILE_CHUNK, size - offset));
}

}  // namespace

std::uint32_t FileExchange::send(std::string name, std::uint64_t size, Source source, Clock::time_point now,
                                 proto::FileOfferKind kind) {
    const std::uint32_t id = next_id_++;
    Outgoing t;
    t.file = SentFile{id, std::move(name), size, SendState::offered, 0, 0};
    t.kind = kind;
    t.source = std::move(source);
    t.chunks = chunks_of(size);
    t.acked.assign(t.chunks, false);
    t.last_heard = t.last_offer = now;
    outgoing_.emplace_back(proto::FileOffer{id, kind, size, t.file.name});
    outgoing_items_.emplace(id, std::move(t));
    return id;
}

std::uint32_t FileExchange::send_bytes(std::string name, Bytes bytes, Clock::time_point now,
                                       proto::FileOfferKind kind) {
    const std::uint64_t size = bytes.size();
    auto shared = std::make_shared<Bytes>(std::move(bytes));
    return send(
        std::move(name), size,
        [shared](std::uint64_t offset, std::span<std::uint8_t> out) {
            std::memcpy(out.data(), shared->data() + offset, out.size());
        },
        now, kind);
}

void FileExchange::cancel_receive(std::uint32_t id) {
    auto it = incoming_items_.find(id);
    if (it == incoming_items_.end() || it->second.file.state != ReceiveState::receiving) return;
    it->second.file.state = ReceiveState::cancelled;
    outgoing_.emplace_back(proto::FileEnd{id});
}

void FileExchange::send_chunk(Outgoing& t, std::uint32_t index, Clock::time_point now) {
    const std::size_t length = chunk_length(t.file.size, index);
    proto::FileChunk chunk{t.file.id, index, Bytes(length)};
    t.source(std::uint64_t{index} * FILE_CHUNK, chunk.data);
    outgoing_.emplace_back(std::move(chunk));
    t.in_flight[index] = now;
}

void FileExchange::pump(Outgoing& t, Clock::time_point now) {
    if (t.file.state != SendState::sending) return;
    while (t.in_flight.size() < config_.window_chunks && !t.resend.empty()) {
        const std::uint32_t index = *t.resend.begin();
        t.resend.erase(t.resend.begin());
        if (t.acked[index]) continue;
        ++t.file.chunks_resent;
        send_chunk(t, index, now);
    }
    while (t.in_flight.size() < config_.window_chunks && t.next_new < t.chunks) send_chunk(t, t.next_new++, now);
}

void FileExchange::on_status(const proto::FileStatus& status, Clock::time_point now) {
    auto it = outgoing_items_.find(status.transfer_id);
    Outgoing& t = it->second;
    if (t.file.state != SendState::offered && t.file.state != SendState::sending) return;
    const bool final_ack = status.next_missing >= t.chunks && status.bitmap_base == 0 && status.received_bitmap == 0;
    if (final_ack && config_.lose_final_acks > 0) {
        --config_.lose_final_acks;
        return;
    }
    t.last_heard = now;
    t.file.state = SendState::sending;
    auto mark = [&](std::uint64_t index) {
        if (index >= t.chunks || t.acked[index]) return;
        t.acked[index] = true;
        ++t.acked_count;
        t.in_flight.erase(static_cast<std::uint32_t>(index));
    };
    // Everything below the watermark is acknowledged already: each status walks only the
    // chunks its next_missing newly covers (walking from 0 made a long file quadratic).
    const std::uint32_t below = std::min(status.next_missing, t.chunks);
    for (std::uint32_t i = t.acked_below; i < below; ++i) mark(i);
    t.acked_below = std::max(t.acked_below, below);
    for (unsigned k = 0; k < 64; ++k)
        if (status.received_bitmap >> k & 1) mark(std::uint64_t{status.bitmap_base} + k);
    if (t.acked_count == t.chunks) {
        t.file.state = SendState::done;
        t.in_flight.clear();
        t.resend.clear();
        return;
    }
    pump(t, now);
}

void FileExchange::on_offer(const proto::FileOffer& offer, Clock::time_point now) {
    auto it = incoming_items_.find(offer.transfer_id);
    if (it != incoming_items_.end()) {
        Incoming& t = it->second;
        if (t.file.state == ReceiveState::done)
            outgoing_.emplace_back(proto::FileStatus{t.file.id, t.chunks, 0, 0});
        else if (t.file.state == ReceiveState::receiving)
            ack(t, t.next_missing + 1);
        return;
    }
    if (config_.decline_offers) {
        outgoing_.emplace_back(proto::FileEnd{offer.transfer_id});
        return;
    }
    Incoming t;
    t.file = ReceivedFile{offer.transfer_id, offer.kind, offer.name, offer.size, ReceiveState::receiving, 0, {}};
    t.chunks = chunks_of(offer.size);
    t.have.assign(t.chunks, false);
    if (config_.keep_received) t.file.data.assign(static_cast<std::size_t>(offer.size), 0);
    if (t.chunks == 0) {
        t.file.state = ReceiveState::done;
        outgoing_.emplace_back(proto::FileStatus{t.file.id, 0, 0, 0});
    } else {
        ack(t, 1);
    }
    (void)now;
    incoming_items_.emplace(offer.transfer_id, std::move(t));
}

void FileExchange::ack(Incoming& t, std::uint32_t base) {
    std::uint64_t bits = 0;
    for (unsigned k = 0; k < 64; ++k) {
        const std::uint64_t index = std::uint64_t{base} + k;
        if (index < t.chunks && t.have[index]) bits |= std::uint64_t{1} << k;
    }
    outgoing_.emplace_back(proto::FileStatus{t.file.id, t.next_missing, base, bits});
    t.unacked = 0;
    t.ack_due.reset();
}

bool FileExchange::on_chunk(const proto::FileChunk& chunk, Clock::time_point now) {
    auto it = incoming_items_.find(chunk.transfer_id);
    if (it == incoming_items_.end()) return false;
    Incoming& t = it->second;
    if (t.file.state == ReceiveState::done) {
        outgoing_.emplace_back(proto::FileStatus{t.file.id, t.chunks, 0, 0});
        return true;
    }
    if (t.file.state != ReceiveState::receiving) return true;
    const std::uint32_t i = chunk.chunk_index;
    if (i >= t.chunks || chunk.data.size() != chunk_length(t.file.size, i)) return true;
    if (t.have[i]) {
        ack(t, i / 64 * 64);
        return true;
    }
    const std::uint64_t offset = std::uint64_t{i} * FILE_CHUNK;
    if (config_.keep_received) std::memcpy(t.file.data.data() + offset, chunk.data.data(), chunk.data.size());
    if (on_chunk_) on_chunk_(t.file.id, offset, chunk.data);
    t.have[i] = true;
    ++t.have_count;
    ++t.file.chunks_received;
    while (t.next_missing < t.chunks && t.have[t.next_missing]) ++t.next_missing;
    if (t.have_count == t.chunks) {
        t.file.state = ReceiveState::done;
        outgoing_.emplace_back(proto::FileStatus{t.file.id, t.chunks, 0, 0});
        return true;
    }
    t.last_index = i;
    if (++t.unacked >= 16) {
        ack(t, i / 64 * 64);
    } else if (!t.ack_due) {
        t.ack_due = now + config_.ack_delay;
    }
    return true;
}

bool FileExchange::on_message(const proto::WireMessage& message, Clock::time_point now) {
    if (const auto* offer = std::get_if<proto::FileOffer>(&message)) {
        on_offer(*offer, now);
        return true;
    }
    if (const auto* chunk = std::get_if<proto::FileChunk>(&message)) return on_chunk(*chunk, now);
    if (const auto* status = std::get_if<proto::FileStatus>(&message)) {
        if (!outgoing_items_.contains(status->transfer_id)) return false;
        on_status(*status, now);
        return true;
    }
    if (const auto* end = std::get_if<proto::FileEnd>(&message)) {
        if (auto it = outgoing_items_.find(end->transfer_id); it != outgoing_items_.end()) {
            SentFile& f = it->second.file;
            if (f.state == SendState::offered || f.state == SendState::sending) f.state = SendState::declined;
            return true;
        }
        if (auto it = incoming_items_.find(end->transfer_id); it != incoming_items_.end()) {
            if (it->second.file.state == ReceiveState::receiving) it->second.file.state = ReceiveState::cancelled;
            return true;
        }
        return false;
    }
    return false;
}

void FileExchange::on_timer(Clock::time_point now) {
    for (auto& [id, t] : outgoing_items_) {
        SentFile& f = t.file;
        if (f.state != SendState::offered && f.state != SendState::sending) continue;
        if (now - t.last_heard > config_.give_up) {
            f.state = SendState::gave_up;
            outgoing_.emplace_back(proto::FileEnd{id});
            continue;
        }
        if (f.state == SendState::offered) {
            if (now - t.last_offer > config_.offer_resend) {
                outgoing_.emplace_back(proto::FileOffer{id, t.kind, f.size, f.name});
                t.last_offer = now;
                ++f.offers_resent;
            }
            continue;
        }
        for (auto sent = t.in_flight.begin(); sent != t.in_flight.end();) {
            if (now - sent->second > config_.chunk_timeout) {
                t.resend.insert(sent->first);
                sent = t.in_flight.erase(sent);
            } else {
                ++sent;
            }
        }
        pump(t, now);
    }
    for (auto& [id, t] : incoming_items_)
        if (t.file.state == ReceiveState::receiving && t.ack_due && now >= *t.ack_due) ack(t, t.last_index / 64 * 64);
}

std::optional<Clock::time_point> FileExchange::next_deadline(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    auto earliest = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    for (const auto& [id, t] : outgoing_items_)
        if (t.file.state == SendState::offered || t.file.state == SendState::sending)
            earliest(now + std::chrono::milliseconds(10));
    for (const auto& [id, t] : incoming_items_)
        if (t.file.state == ReceiveState::receiving && t.ack_due) earliest(*t.ack_due);
    return next;
}

std::optional<SentFile> FileExchange::sent(std::uint32_t id) const {
    auto it = outgoing_items_.find(id);
    if (it == outgoing_items_.end()) return std::nullopt;
    return it->second.file;
}

std::optional<ReceivedFile> FileExchange::received(std::uint32_t id) const {
    auto it = incoming_items_.find(id);
    if (it == incoming_items_.end()) return std::nullopt;
    ReceivedFile f = it->second.file;
    f.data.clear();  // a copy of the state; take_received() gives the bytes
    return f;
}

std::vector<std::uint32_t> FileExchange::received_ids() const {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, t] : incoming_items_) ids.push_back(id);
    return ids;
}

std::optional<Bytes> FileExchange::take_received(std::uint32_t id) {
    auto it = incoming_items_.find(id);
    if (it == incoming_items_.end() || it->second.file.state != ReceiveState::done) return std::nullopt;
    return std::move(it->second.file.data);
}

bool FileExchange::busy() const {
    for (const auto& [id, t] : outgoing_items_)
        if (t.file.state == SendState::offered || t.file.state == SendState::sending) return true;
    for (const auto& [id, t] : incoming_items_)
        if (t.file.state == ReceiveState::receiving) return true;
    return false;
}

}  // namespace sv::testclient
