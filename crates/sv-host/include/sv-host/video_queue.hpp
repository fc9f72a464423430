// The containers of the video send path. Each keeps its storage once it has grown, so that a
// warm stream moves fragments through them without touching the allocator: a FIFO ring, the
// outbox whose datagram buffers are reused from slot to slot, and the record of one encoded
// frame's fragments that the send queue and the two sent-frame stores share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "sv-host/address.hpp"
#include "sv-host/time.hpp"
#include "sv-proto/bytes.hpp"
#include "sv-proto/video.hpp"

namespace sv::host {

// A FIFO over a power-of-two array that doubles when full and never shrinks. Popped slots keep
// their values (and whatever storage those hold) until they are written again.
template <class T>
class Ring {
public:
    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }

    T& front() noexcept { return slots_[head_]; }
    const T& front() const noexcept { return slots_[head_]; }
    T& back() noexcept { return (*this)[count_ - 1]; }
    T& operator[](std::size_t i) noexcept { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    const T& operator[](std::size_t i) const noexcept { return slots_[(head_ + i) & (slots_.size() - 1)]; }

    // The slot behind the last element, made part of the ring; its old value is still there.
    T& emplace_slot() {
        if (count_ == slots_.size()) grow();
        ++count_;
        return back();
    }
    void push_back(T value) { emplace_slot() = std::move(value); }
    // Puts a value in front of the first element.
    void push_front(T value) {
        if (count_ == slots_.size()) grow();
        head_ = (head_ + slots_.size() - 1) & (slots_.size() - 1);
        ++count_;
        slots_[head_] = std::move(value);
    }
    void pop_front() noexcept {
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
    }
    void clear() noexcept {
        head_ = 0;
        count_ = 0;
    }
    // Removes element i, keeping the order of the others.
    void erase(std::size_t i) {
        for (std::size_t k = i; k + 1 < count_; ++k) std::swap((*this)[k], (*this)[k + 1]);
        --count_;
    }
    void reserve(std::size_t n) {
        while (slots_.size() < n) grow();
    }
    std::size_t capacity() const noexcept { return slots_.size(); }

private:
    void grow() {
        const std::size_t n = slots_.empty() ? 16 : slots_.size() * 2;
        std::vector<T> bigger(n);
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move((*this)[i]);
        // The slots beyond the elements carry their old values over too, so no buffer is lost.
        for (std::size_t i = count_; i < slots_.size(); ++i) bigger[i] = std::move((*this)[i]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// One queued datagram: complete bytes and destination.
struct OutgoingDatagram {
    proto::Bytes bytes;
    SocketAddress to;
};

// The datagrams waiting for the flush. A slot's byte buffer stays with the slot after it is
// popped, so a reader that takes `front()` by reference and then pops lets the next datagram
// reuse the buffer; a reader that moves the bytes out simply takes the buffer with it.
class DatagramQueue {
public:
    bool empty() const noexcept { return ring_.empty(); }
    std::size_t size() const noexcept { return ring_.size(); }
    OutgoingDatagram& front() noexcept { return ring_.front(); }
    const OutgoingDatagram& front() const noexcept { return ring_.front(); }
    const OutgoingDatagram& operator[](std::size_t i) const noexcept { return ring_[i]; }
    void pop_front() noexcept { ring_.pop_front(); }
    void clear() noexcept { ring_.clear(); }

    // A new datagram of `size` bytes for `to`, its buffer ready to be written.
    proto::Bytes& push_sized(std::size_t size, const SocketAddress& to) {
        OutgoingDatagram& slot = ring_.emplace_slot();
        slot.to = to;
        slot.bytes.resize(size);
        return slot.bytes;
    }
    void push_back(OutgoingDatagram datagram) {
        OutgoingDatagram& slot = ring_.emplace_slot();
        slot.to = datagram.to;
        std::swap(slot.bytes, datagram.bytes);
    }
    // Drops the last datagram again (a seal that did not happen).
    void drop_back() noexcept {
        // Only ever called right after a push, so the ring is not empty.
        OutgoingDatagram& last = ring_.back();
        last.bytes.clear();
        ring_erase_last();
    }

private:
    void ring_erase_last() noexcept { ring_.erase(ring_.size() - 1); }
    Ring<OutgoingDatagram> ring_;
};

// The fragments of one queued encoded frame, data then parity, as complete encoded messages.
// The send queue refers to it until its last fragment has left; the recent-frame store and
// the keyframe store hold it for retransmission (only its data fragments are ever resent).
struct SentFrame {
    proto::FragmentBatch batch;
    std::uint32_t frame_number = 0;
    HostTime stored_at;
    std::uint32_t queued = 0;  // send-queue entries still naming it
    bool in_recent = false;
    bool in_key = false;

    bool in_use() const noexcept { return queued != 0 || in_recent || in_key; }
    std::size_t data_count() const noexcept { return batch.data_count(); }
    std::size_t data_payload_bytes() const noexcept { return batch.data_payload_bytes(); }
};

// One fragment waiting to be sent.
struct SendQueueEntry {
    SentFrame* frame = nullptr;
    std::uint32_t index = 0;  // into the frame's fragments
    HostTime queued_at;
    bool last_of_frame = false;
};

// A request to resend some data fragments of one frame.
struct RetransmitRequest {
    std::uint32_t frame_number = 0;
    std::vector<std::uint16_t> indexes;
};

// The frames whose fragments may be asked for again.
inline constexpr std::size_t RECENT_FRAMES_MAX = 90;
inline constexpr std::size_t RECENT_BYTES_MAX = 12'000'000;
inline constexpr std::size_t KEY_FRAMES_MAX = 4;
inline constexpr std::size_t RETRANSMIT_INDEXES_MAX = 20'000;
inline constexpr std::size_t SEND_DELAY_SAMPLES_MAX = 1000;

// A pool of frame records: a record comes back once nothing names it, keeping its storage,
// unless the free records already keep more than `retain_bytes` between them.
class SentFramePool {
public:
    explicit SentFramePool(std::size_t retain_bytes = 24u << 20) : retain_bytes_(retain_bytes) {}

    // A record for a frame that needs `want` bytes of storage: the free record that holds the
    // least storage of at least that size, else the one that holds the most. A small frame
    // does not take a record more than twice its size (kept for the next keyframe) while the
    // pool may still grow: it gets a new record, so that a warm pool has records of both kinds.
    SentFrame* acquire(std::size_t want = 0) {
        if (free_.empty()) return fresh();
        std::size_t pick = 0;
        for (std::size_t i = 1; i < free_.size(); ++i) {
            const std::size_t have = free_[i]->batch.storage_capacity();
            const std::size_t best = free_[pick]->batch.storage_capacity();
            const bool fits = have >= want;
            const bool best_fits = best >= want;
            if ((fits && (!best_fits || have < best)) || (!fits && !best_fits && have > best)) pick = i;
        }
        const std::size_t picked = free_[pick]->batch.storage_capacity();
        if (picked > 2 * want + 4096 && all_.size() < MAX_RECORDS) return fresh();
        SentFrame* f = free_[pick];
        free_[pick] = free_.back();
        free_.pop_back();
        free_bytes_ -= f->batch.storage_capacity();
        return f;
    }
    // Returns the record when nothing names it any more.
    void release_if_unused(SentFrame* f) {
        if (f == nullptr || f->in_use()) return;
        f->batch.clear();
        if (free_bytes_ + f->batch.storage_capacity() > retain_bytes_) f->batch = proto::FragmentBatch{};
        free_bytes_ += f->batch.storage_capacity();
        free_.push_back(f);
    }
    std::size_t records() const noexcept { return all_.size(); }
    // Beyond this many records the pool only reuses.
    static constexpr std::size_t MAX_RECORDS = 256;
    std::size_t free_records() const noexcept { return free_.size(); }

private:
    SentFrame* fresh() {
        all_.push_back(std::make_unique<SentFrame>());
        free_.reserve(all_.size());
        return all_.back().get();
    }

    std::vector<std::unique_ptr<SentFrame>> all_;
    std::vector<SentFrame*> free_;
    std::size_t free_bytes_ = 0;
    std::size_t retain_bytes_;
};

// One sample of the delay control: when, bytes in flight, bytes the client reported.
struct DelaySample {
    HostTime at;
    std::uint64_t in_flight = 0;
    std::uint64_t bytes_received = 0;
};

// One entry of the back-pressure window: when a frame was queued and its wire bytes.
struct SendWindowEntry {
    HostTime at;
    std::uint64_t wire_bytes = 0;
};

}  // namespace sv::host
