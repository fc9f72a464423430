// The client's side of input: events are numbered, sent in InputBatch messages and sent
// again until a HostReport acknowledges them (the host applies each number once). Cursor
// shapes arrive in chunks and are put together; a position naming a shape the client does
// not have asks the host for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "sv-proto/wire.hpp"

namespace sv::testclient {

class InputSender {
public:
    using time_point = std::chrono::steady_clock::time_point;

    explicit InputSender(std::chrono::milliseconds resend = std::chrono::milliseconds(100)) : resend_(resend) {}

    // The number the next event gets (1 at first; tests may start anywhere, e.g. near 2^32).
    void set_next_sequence(std::uint32_t seq) noexcept { next_ = seq; }
    std::uint32_t next_sequence() const noexcept { return next_; }

    // Numbers the events and gives the batch of everything unacknowledged (at most 255).
    proto::InputBatch queue(std::span<const proto::InputEvent> events, time_point now);
    // The same batch again when it has been waiting for its acknowledgement too long.
    std::optional<proto::InputBatch> due(time_point now);
    // A HostReport's last applied number: every event up to it (serially) is acknowledged.
    void on_report(std::uint32_t last_applied);

    bool all_acknowledged() const noexcept { return waiting_.empty(); }
    std::size_t waiting() const noexcept { return waiting_.size(); }
    std::optional<std::uint32_t> last_acknowledged() const noexcept { return last_ack_; }
    std::uint64_t batches_sent() const noexcept { return batches_sent_; }

private:
    proto::InputBatch batch(time_point now);

    std::chrono::milliseconds resend_;
    std::uint32_t next_ = 1;
    std::deque<std::pair<std::uint32_t, proto::InputEvent>> waiting_;
    std::optional<time_point> sent_at_;
    std::optional<std::uint32_t> last_ack_;
    std::uint64_t batches_sent_ = 0;
};

struct AssembledShape {
    std::uint32_t shape_id = 0;
    std::uint16_t hotspot_x = 0;
    std::uint16_t hotspot_y = 0;
    std::vector<std::uint8_t> png;
};

class CursorShapes {
public:
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr std::size_t MAX_SHAPES = 64;

    void on_chunk(const proto::CursorShapeChunk& chunk);
    // A request when the update names a shape that is neither here nor coming in (asked at
    // most every 350 ms per shape).
    std::optional<proto::CursorShapeRequest> on_update(const proto::CursorUpdate& update, time_point now);

    std::optional<AssembledShape> shape(std::uint32_t shape_id) const;
    std::uint64_t requests_sent() const noexcept { return requests_; }
    // Forgets every shape (as a client does when it reconnects).
    void clear();

private:
    struct Partial {
        std::uint16_t hotspot_x = 0;
        std::uint16_t hotspot_y = 0;
        std::vector<std::optional<std::vector<std::uint8_t>>> pieces;
    };
    std::map<std::uint32_t, AssembledShape> done_;
    std::map<std::uint32_t, Partial> partial_;
    std::map<std::uint32_t, time_point> asked_at_;
    std::uint64_t requests_ = 0;
};

}  // namespace sv::testclient
