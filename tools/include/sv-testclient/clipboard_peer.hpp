// The client's side of the clipboard text protocol, written apart from the host's channel
// so that each checks the other: texts go out as 1000-byte chunks in any order the test
// chooses (shuffled, repeated, some held back) and are sent again, whole, until the host
// acknowledges them; the host's chunks are reassembled per item id and acknowledged.
// Pure state: the test sends what it returns and feeds it what arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sv-proto/wire.hpp"

namespace sv::testclient {

struct ClipboardSendPlan {
    // Order of the first sending by chunk index (empty: index order); indices may repeat.
    std::vector<std::uint16_t> order;
    // Indices left out of the first sending; the resends carry them.
    std::set<std::uint16_t> held_back;
};

class ClipboardPeer {
public:
    using Clock = std::chrono::steady_clock;

    explicit ClipboardPeer(std::chrono::milliseconds resend_every = std::chrono::milliseconds(300))
        : resend_every_(resend_every) {}

    // The chunks of a new item for their first sending.
    std::vector<proto::ClipboardChunk> start_text(std::uint32_t id, const std::string& text,
                                                  const ClipboardSendPlan& plan, Clock::time_point now);
    // Every chunk of every unacknowledged item, when its resend is due.
    std::vector<proto::ClipboardChunk> due_resends(Clock::time_point now);
    void on_ack(std::uint32_t id) { outgoing_.erase(id); }
    bool acknowledged(std::uint32_t id) const { return !outgoing_.contains(id) && started_.contains(id); }

    // A chunk from the host: the acknowledgement to send when its item is complete (now or
    // before).
    std::optional<proto::ClipboardAck> on_chunk(const proto::ClipboardChunk& chunk);
    // Completed texts in completion order, removed.
    std::vector<std::pair<std::uint32_t, std::string>> take_texts();

private:
    struct Outgoing {
        std::vector<proto::ClipboardChunk> chunks;
        Clock::time_point last_sent;
    };
    struct Incoming {
        std::uint16_t count = 0;
        std::map<std::uint16_t, proto::Bytes> chunks;
    };
    std::chrono::milliseconds resend_every_;
    std::map<std::uint32_t, Outgoing> outgoing_;
    std::set<std::uint32_t> started_;
    std::map<std::uint32_t, Incoming> incoming_;
    std::set<std::uint32_t> completed_;
    std::vector<std::pair<std::uint32_t, std::string>> texts_;
};

}  // namespace sv::testclient
