// The clipboard channel: clipboard text of one streaming session in both directions. An
// outgoing text is cut into numbered chunks of at most 1000 bytes and kept (the newest 4
// items, 10 s each) so that it can be sent again until the client acknowledges it; incoming
// chunks are reassembled into a text once all have arrived. Pure state: the caller passes
// the host time (nanoseconds of the host clock) and sends what comes back.
//
// An incoming item is complete when it holds every index of the chunk count its first
// chunk announced. A chunk announcing another count under the same id starts the item
// over with that count, so two items sharing an id never blend into one text.
//
// Resends do not repeat the push's order. A large item leaves as one burst of up to 263
// datagrams, more than a client's receive buffer holds when its reader is a little late,
// and the buffer then keeps the front of the burst and loses its tail. Resent in the same
// order, the same tail would be lost every time until the item's life ends. So each resend
// of an item starts at another chunk, moving on by about 0.618 of its count, which keeps
// splitting the largest stretch not yet at the front. Items still go oldest first. The
// client reassembles chunks in any order, so it sees only the same chunks in another order.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sv-proto/wire.hpp"

namespace sv::transfer {

inline constexpr std::size_t CLIPBOARD_CHUNK_BYTES = 1000;
inline constexpr std::size_t CLIPBOARD_MAX_ITEM_BYTES = 262'144;
inline constexpr std::size_t CLIPBOARD_KEPT_OUTGOING = 4;
inline constexpr std::uint64_t CLIPBOARD_RESEND_LIFE_NS = 10'000'000'000ULL;
inline constexpr std::size_t CLIPBOARD_INCOMPLETE_ITEMS = 4;
inline constexpr std::size_t CLIPBOARD_REMEMBERED_COMPLETED = 32;
inline constexpr std::uint16_t CLIPBOARD_MAX_CHUNK_COUNT = 263;

struct OutgoingClipboardItem {
    std::vector<proto::Bytes> chunks;
    std::uint64_t created_ns = 0;  // host time of the push
    std::uint32_t id = 0;
    std::uint16_t next_first = 0;  // the chunk the next resend starts at
};

struct PartialClipboardItem {
    std::uint32_t id = 0;
    std::uint16_t count = 0;  // the chunk count of the item's first chunk
    std::map<std::uint16_t, proto::Bytes> chunks;
};

struct ClipboardChannel {
    std::deque<OutgoingClipboardItem> outgoing;
    std::deque<std::uint32_t> partial_order;
    std::deque<std::uint32_t> completed;
    std::map<std::uint32_t, PartialClipboardItem> partial;
    std::uint32_t last_id = 0;
};

struct ClipboardReceiveResult {
    std::optional<proto::ClipboardAck> reply;
    std::optional<std::string> text;
};

// An empty channel whose ids start at a random place in 1..2,147,483,647.
ClipboardChannel clipboard_channel_new();
// The same with a given random value (tests; the value goes through the same rule).
ClipboardChannel clipboard_channel_with_seed(std::uint32_t random);

std::vector<proto::ClipboardChunk> clipboard_push_outgoing(ClipboardChannel& channel, proto::ByteView text,
                                                           std::uint64_t now_ns);
// Every chunk of every kept item, oldest item first, each starting at its next first chunk.
std::vector<proto::ClipboardChunk> clipboard_resend_pending(ClipboardChannel& channel, std::uint64_t now_ns);
void clipboard_acknowledge(ClipboardChannel& channel, std::uint32_t id);
ClipboardReceiveResult clipboard_receive_chunk(ClipboardChannel& channel, std::uint32_t id, std::uint16_t index,
                                               std::uint16_t count, proto::ByteView data);

}  // namespace sv::transfer
