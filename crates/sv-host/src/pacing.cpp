// Pacing, the sent-frame stores and retransmission. Fragments wait in the send queue and
// leave through a token bucket whose rate follows the bitrate; the data fragments of recent
// frames are kept so that the client can ask for lost ones, which are resent within their
// own byte budget, ahead of the fresh fragments still waiting.
#include <algorithm>
#include <cmath>

#include "sv-host/server.hpp"

namespace sv::host {

using namespace std::chrono_literals;

namespace {

constexpr Duration RECENT_FRAME_LIFETIME = 500ms;
constexpr Duration KEY_FRAME_LIFETIME = 2500ms;
constexpr double MIN_PUMP_WAIT_S = 0.0005;
// The bucket holds four frames' worth at 60 frames a second, and never less than this.
constexpr double BUCKET_FRAMES = 4.0;
constexpr double BUCKET_FRAME_RATE = 60.0;
constexpr double MIN_BUCKET_BYTES = 64000.0;
// It refills at three times the video rate, and never slower than 25 Mbit/s.
constexpr double REFILL_RATE_FACTOR = 3.0;
constexpr double MIN_REFILL_BYTES_PER_S = 3125000.0;

double seconds_of(Duration d) { return static_cast<double>(d.count()) / 1e9; }

Duration duration_of_seconds(double s) { return Duration{static_cast<Duration::rep>(std::ceil(s * 1e9))}; }

}  // namespace

std::pair<double, double> HostServer::refill_pacing_bucket(HostTime now) {
    const double rate = static_cast<double>(feedback_.current_bitrate) * BYTES_PER_S_PER_KBPS;
    const double capacity = std::max(rate / BUCKET_FRAME_RATE * BUCKET_FRAMES, MIN_BUCKET_BYTES);
    const double refill = std::max(REFILL_RATE_FACTOR * rate, MIN_REFILL_BYTES_PER_S);
    if (!pacing_.bucket_refilled_at || now < *pacing_.bucket_refilled_at) {
        pacing_.bucket_level = capacity;
    } else {
        const double elapsed = seconds_of(elapsed_between(*pacing_.bucket_refilled_at, now));
        pacing_.bucket_level = std::min(capacity, std::max(pacing_.bucket_level, -capacity) + elapsed * refill);
    }
    pacing_.bucket_refilled_at = now;
    return {refill, capacity};
}

void HostServer::pump_video_queue(HostTime now) {
    if (!session_.session_peer) {
        clear_send_queue();
        return;
    }
    if (pacing_.send_queue.empty()) {
        pacing_.next_pump_at.reset();
        return;
    }
    const auto [refill, capacity] = refill_pacing_bucket(now);
    (void)capacity;
    PeerHello* peer = approved_session_peer();
    while ((pacing_.bucket_level > 0 || !config_.pace_video) && !pacing_.send_queue.empty()) {
        if (!peer) {
            clear_send_queue();
            break;
        }
        SendQueueEntry entry = pacing_.send_queue.front();
        pacing_.send_queue.pop_front();
        SentFrame& frame = *entry.frame;
        const ByteView message = frame.batch.message(entry.index);
        const std::size_t length = message.size() + crypto::SEALED_OVERHEAD;
        Bytes& out = outbox_.push_sized(length, *session_.session_peer);
        crypto::seal_datagram_into(peer->send_key, peer->send_counter.next(), message, out);
        pacing_.bucket_level -= static_cast<double>(length);
        count_sent(length);
        pacing_.wire_bytes_sent += frame.batch.payload(entry.index).size() + proto::FRAGMENT_OVERHEAD;
        if (entry.last_of_frame) add_send_delay(elapsed_between(entry.queued_at, now));
        --frame.queued;
        pacing_.frame_pool.release_if_unused(&frame);
    }
    if (!pacing_.send_queue.empty()) {
        const double wait = std::max((1.0 - pacing_.bucket_level) / refill, MIN_PUMP_WAIT_S);
        pacing_.next_pump_at = now + duration_of_seconds(wait);
    } else {
        pacing_.next_pump_at.reset();
    }
}

SentFrame* HostServer::acquire_frame_record(std::size_t want) { return pacing_.frame_pool.acquire(want); }

void HostServer::release_frame_record(SentFrame* frame) { pacing_.frame_pool.release_if_unused(frame); }

void HostServer::queue_fragments(SentFrame* frame, bool key, HostTime now) {
    // The send queue names the record before the stores may evict it.
    const std::size_t n = frame->batch.size();
    frame->queued += static_cast<std::uint32_t>(n);
    store_sent_frame(frame, key, now);
    for (std::size_t i = 0; i < n; ++i) {
        SendQueueEntry& entry = pacing_.send_queue.emplace_slot();
        entry = SendQueueEntry{frame, static_cast<std::uint32_t>(i), now, i + 1 == n};
    }
    pump_video_queue(now);
}

void HostServer::store_sent_frame(SentFrame* frame, bool key, HostTime now) {
    // The recent-frame store: a number stored again replaces its fragments in place.
    bool replaced = false;
    for (std::size_t i = 0; i < pacing_.recent_frames.size(); ++i) {
        SentFrame*& slot = pacing_.recent_frames[i];
        if (slot->frame_number != frame->frame_number) continue;
        SentFrame* old = slot;
        pacing_.recent_frames_bytes -= old->data_payload_bytes();
        old->in_recent = false;
        slot = frame;
        if (old != frame) pacing_.frame_pool.release_if_unused(old);
        replaced = true;
        break;
    }
    if (!replaced) pacing_.recent_frames.push_back(frame);
    frame->in_recent = true;
    pacing_.recent_frames_bytes += frame->data_payload_bytes();
    while (!pacing_.recent_frames.empty() &&
           (pacing_.recent_frames.size() > RECENT_FRAMES_MAX || pacing_.recent_frames_bytes > RECENT_BYTES_MAX)) {
        SentFrame* oldest = pacing_.recent_frames.front();
        pacing_.recent_frames.pop_front();
        pacing_.recent_frames_bytes -= oldest->data_payload_bytes();
        oldest->in_recent = false;
        pacing_.frame_pool.release_if_unused(oldest);
    }

    if (!key) return;
    // The keyframe store: entries 2.5 s old go, then the earliest when four remain.
    const auto remove_at = [&](std::size_t i) {
        SentFrame* gone = pacing_.key_frames[i];
        pacing_.key_frames.erase(pacing_.key_frames.begin() + static_cast<std::ptrdiff_t>(i));
        gone->in_key = false;
        pacing_.frame_pool.release_if_unused(gone);
    };
    for (std::size_t i = pacing_.key_frames.size(); i-- > 0;)
        if (elapsed_between(pacing_.key_frames[i]->stored_at, now) >= KEY_FRAME_LIFETIME) remove_at(i);
    if (pacing_.key_frames.size() >= KEY_FRAMES_MAX) {
        std::size_t earliest = 0;
        for (std::size_t i = 1; i < pacing_.key_frames.size(); ++i)
            if (pacing_.key_frames[i]->stored_at < pacing_.key_frames[earliest]->stored_at) earliest = i;
        remove_at(earliest);
    }
    for (std::size_t i = 0; i < pacing_.key_frames.size(); ++i) {
        if (pacing_.key_frames[i]->frame_number != frame->frame_number) continue;
        if (pacing_.key_frames[i] != frame) remove_at(i);
        break;
    }
    if (std::find(pacing_.key_frames.begin(), pacing_.key_frames.end(), frame) == pacing_.key_frames.end()) {
        pacing_.key_frames.reserve(KEY_FRAMES_MAX + 1);
        pacing_.key_frames.push_back(frame);
    }
    frame->in_key = true;
}

SentFrame* HostServer::lookup_sent_frame(std::uint32_t frame_number, HostTime now) {
    for (SentFrame* f : pacing_.key_frames) {
        if (f->frame_number != frame_number) continue;
        // A stored time later than now counts as no time passed.
        return elapsed_between(f->stored_at, now) < KEY_FRAME_LIFETIME ? f : nullptr;
    }
    for (std::size_t i = 0; i < pacing_.recent_frames.size(); ++i) {
        SentFrame* f = pacing_.recent_frames[i];
        if (f->frame_number != frame_number) continue;
        return elapsed_between(f->stored_at, now) < RECENT_FRAME_LIFETIME ? f : nullptr;
    }
    return nullptr;
}

void HostServer::handle_fragment_nack(std::uint32_t frame_number, const std::vector<std::uint16_t>& indices,
                                      HostTime now) {
    SentFrame* frame = lookup_sent_frame(frame_number, now);
    if (!frame) return;

    RetransmitRequest* existing = nullptr;
    for (std::size_t i = 0; i < pacing_.retransmit_requests.size(); ++i)
        if (pacing_.retransmit_requests[i].frame_number == frame_number) {
            existing = &pacing_.retransmit_requests[i];
            break;
        }

    const auto add = [&](std::uint16_t index) {
        if (existing) {
            if (std::find(existing->indexes.begin(), existing->indexes.end(), index) != existing->indexes.end()) return;
            existing->indexes.push_back(index);
        } else {
            pacing_.retransmit_requests.back().indexes.push_back(index);
        }
        ++pacing_.retransmit_index_count;
    };
    if (!existing) {
        RetransmitRequest& fresh = pacing_.retransmit_requests.emplace_slot();
        fresh.frame_number = frame_number;
        fresh.indexes.clear();
    }
    // A first request is queued as sent (an index named twice is resent twice); a later one
    // for the same frame adds only what is not queued yet. An empty list asks for every
    // stored data fragment.
    if (indices.empty()) {
        for (std::size_t i = 0; i < frame->data_count(); ++i) add(static_cast<std::uint16_t>(i));
    } else {
        for (std::uint16_t index : indices) add(index);
    }

    while (pacing_.retransmit_index_count > RETRANSMIT_INDEXES_MAX && !pacing_.retransmit_requests.empty()) {
        pacing_.retransmit_index_count -= pacing_.retransmit_requests.front().indexes.size();
        pacing_.retransmit_requests.pop_front();
    }
    resend_budgeted(now);
}

std::optional<SealedBatch> HostServer::seal_outgoing_batch(SentFrame& frame, std::span<const std::uint16_t> indexes,
                                                           bool resent) {
    PeerHello* peer = approved_session_peer();
    if (!peer) return std::nullopt;
    // The retransmitted bit is set in the stored bytes only while they are sealed; the copy
    // that goes out is the sealed datagram.
    proto::FragmentBatch& batch = frame.batch;
    SealedBatch sealed;
    for (std::uint16_t index : indexes) {
        if (resent) batch.set_retransmitted(index, true);
        const ByteView message = batch.message(index);
        const std::size_t length = message.size() + crypto::SEALED_OVERHEAD;
        Bytes& out = outbox_.push_sized(length, *session_.session_peer);
        crypto::seal_datagram_into(peer->send_key, peer->send_counter.next(), message, out);
        if (resent) batch.set_retransmitted(index, false);
        ++sealed.datagrams;
        sealed.datagram_bytes += length;
        sealed.wire_bytes += batch.payload(index).size() + proto::FRAGMENT_OVERHEAD;
    }
    return sealed;
}

void HostServer::resend_budgeted(HostTime now) {
    if (pacing_.retransmit_requests.empty()) return;
    if (!approved_session_peer()) {
        clear_retransmit_requests();
        return;
    }
    refill_pacing_bucket(now);
    while (pacing_.retransmit_budget > 0 && !pacing_.retransmit_requests.empty()) {
        RetransmitRequest& request = pacing_.retransmit_requests.front();
        SentFrame* frame = lookup_sent_frame(request.frame_number, now);
        if (!frame) {
            pacing_.retransmit_index_count -= request.indexes.size();
            pacing_.retransmit_requests.pop_front();
            continue;
        }
        // Walk the indexes within an allowance of the budget; the walk ends as soon as the
        // allowance is spent, whether the last index was stored or not.
        std::int64_t allowance = pacing_.retransmit_budget;
        std::size_t walked = 0;
        pacing_.resend_scratch.clear();
        while (walked < request.indexes.size()) {
            const std::uint16_t index = request.indexes[walked++];
            if (index < frame->data_count()) {
                pacing_.resend_scratch.push_back(index);
                allowance -= static_cast<std::int64_t>(frame->batch.payload(index).size() + 50);
            }
            if (allowance <= 0) break;
        }
        const auto sealed = seal_outgoing_batch(*frame, pacing_.resend_scratch, true);
        if (!sealed) {
            clear_retransmit_requests();
            return;
        }
        pacing_.retransmit_budget -= static_cast<std::int64_t>(sealed->datagram_bytes);
        pacing_.bucket_level -= static_cast<double>(sealed->datagram_bytes);
        count_resent(sealed->datagrams, sealed->datagram_bytes);
        pacing_.wire_bytes_sent += sealed->wire_bytes;
        // What was not walked stays at the front, as a request for the same frame.
        pacing_.retransmit_index_count -= walked;
        if (walked == request.indexes.size()) {
            pacing_.retransmit_requests.pop_front();
        } else {
            request.indexes.erase(request.indexes.begin(),
                                  request.indexes.begin() + static_cast<std::ptrdiff_t>(walked));
        }
    }
}

void HostServer::refill_retransmit_budget(HostTime now) {
    // About 35 % of the video rate for resends, at most half a second of it saved up.
    const std::int64_t b = feedback_.current_bitrate;
    pacing_.retransmit_budget = std::min(pacing_.retransmit_budget + b * 4375 / 1000, b * 125 / 2);
    resend_budgeted(now);
}

void HostServer::reset_wire_bytes() { pacing_.wire_bytes_sent = 0; }

void HostServer::clear_send_queue() {
    while (!pacing_.send_queue.empty()) {
        SentFrame* frame = pacing_.send_queue.front().frame;
        pacing_.send_queue.pop_front();
        --frame->queued;
        pacing_.frame_pool.release_if_unused(frame);
    }
    pacing_.next_pump_at.reset();
}

void HostServer::clear_sent_frames() {
    while (!pacing_.recent_frames.empty()) {
        SentFrame* frame = pacing_.recent_frames.front();
        pacing_.recent_frames.pop_front();
        frame->in_recent = false;
        pacing_.frame_pool.release_if_unused(frame);
    }
    pacing_.recent_frames_bytes = 0;
    for (SentFrame* frame : pacing_.key_frames) {
        frame->in_key = false;
        pacing_.frame_pool.release_if_unused(frame);
    }
    pacing_.key_frames.clear();
}

void HostServer::clear_retransmit_requests() {
    pacing_.retransmit_requests.clear();
    pacing_.retransmit_index_count = 0;
}

}  // namespace sv::host
