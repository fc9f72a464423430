/*
 * Splits clipboard text into numbered chunks for sending and joins received chunks back into text.
 * A pushed item stays in `outgoing`, and each clipboard_resend_pending call sends it again in full
 * until it is acknowledged, outlives its limit or is crowded out by newer items. On the receiving
 * side chunks collect per id in `partial`; the last missing one yields the text and an
 * acknowledgement, and the id moves to `completed`. The state sits in the ClipboardChannel the
 * caller passes in, and no function here takes a lock.
 */
#include "sv-transfer/clipboard_channel.hpp"

#include <algorithm>
#include <numeric>

#include "sv-crypto/secret.hpp"
#include "sv-platform/process.hpp"

namespace sv::transfer {

namespace {

// Every chunk of the item, in index order from `first` round to the one before it.
void append_chunks(std::vector<proto::ClipboardChunk>& out, const OutgoingClipboardItem& item, std::size_t first) {
    const std::size_t count = item.chunks.size();
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = (first + k) % count;
        out.push_back(proto::ClipboardChunk{item.id, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count),
                                            item.chunks[i]});
    }
}

// How far successive resends of an item of `count` chunks move their first chunk.
std::uint16_t resend_step(std::size_t count) {
    // A single chunk has nowhere to move to. For 10 chunks the step starts at 6, shares a factor
    // with 10 at 6, 5 and 4, and settles on 3, so the starts run 0, 3, 6, 9, 2 and on. The search
    // ends at 1 at the latest.
    if (count < 2) return 0;
    // 40,503 / 65,536 is 0.61803 to five places; the step must be prime to the count so
    // that the starts reach every chunk.
    std::size_t step = std::max<std::size_t>(1, count * 40'503 / 65'536);
    while (std::gcd(step, count) != 1) --step;
    return static_cast<std::uint16_t>(step);
}

// Both containers must drop the id together: one left in `partial_order` would still count toward
// the limit on incomplete items.
void forget_partial(ClipboardChannel& channel, std::uint32_t id) {
    channel.partial.erase(id);
    std::erase(channel.partial_order, id);
}

}  // namespace

ClipboardChannel clipboard_channel_with_seed(std::uint32_t random) {
    ClipboardChannel channel;
    // Gives 1 to 2,147,483,647, so ids start in the lower half of the 32-bit range.
    channel.last_id = random % 2'147'483'647u + 1;
    return channel;
}

ClipboardChannel clipboard_channel_new() {
    std::uint8_t b[4];
    std::uint32_t r = 0;
    if (crypto::fill_random(b)) {
        r = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    } else {
        // Without random bytes the starting id depends on the process id alone.
        r = sv::platform::process_id() ^ 0x5A5A5A5Au;
    }
    return clipboard_channel_with_seed(r);
}

std::vector<proto::ClipboardChunk> clipboard_push_outgoing(ClipboardChannel& channel, proto::ByteView text,
                                                           std::uint64_t now_ns) {
    const proto::ByteView kept = text.first(std::min(text.size(), CLIPBOARD_MAX_ITEM_BYTES));
    OutgoingClipboardItem item;
    if (kept.empty()) {
        // Empty text travels as one empty chunk: the receiver refuses a count of 0, and the resend
        // code takes a remainder by the chunk count.
        item.chunks.emplace_back();
    } else {
        for (std::size_t at = 0; at < kept.size(); at += CLIPBOARD_CHUNK_BYTES) {
            const auto piece = kept.subspan(at, std::min(CLIPBOARD_CHUNK_BYTES, kept.size() - at));
            item.chunks.emplace_back(piece.begin(), piece.end());
        }
    }
    item.created_ns = now_ns;
    item.id = ++channel.last_id;
    // This push sends from chunk 0, so the first resend starts one step further on.
    item.next_first = resend_step(item.chunks.size());
    std::vector<proto::ClipboardChunk> out;
    out.reserve(item.chunks.size());
    append_chunks(out, item, 0);
    channel.outgoing.push_back(std::move(item));
    while (channel.outgoing.size() > CLIPBOARD_KEPT_OUTGOING) channel.outgoing.pop_front();
    return out;
}

std::vector<proto::ClipboardChunk> clipboard_resend_pending(ClipboardChannel& channel, std::uint64_t now_ns) {
    std::erase_if(channel.outgoing, [now_ns](const OutgoingClipboardItem& item) {
        // The first test keeps the unsigned subtraction from wrapping when the clock reads earlier
        // than the creation time.
        return now_ns > item.created_ns && now_ns - item.created_ns > CLIPBOARD_RESEND_LIFE_NS;
    });
    std::vector<proto::ClipboardChunk> out;
    std::size_t total = 0;
    for (const auto& item : channel.outgoing) total += item.chunks.size();
    out.reserve(total);
    for (OutgoingClipboardItem& item : channel.outgoing) {
        append_chunks(out, item, item.next_first);
        item.next_first =
            static_cast<std::uint16_t>((item.next_first + resend_step(item.chunks.size())) % item.chunks.size());
    }
    return out;
}

void clipboard_acknowledge(ClipboardChannel& channel, std::uint32_t id) {
    std::erase_if(channel.outgoing, [id](const OutgoingClipboardItem& item) { return item.id == id; });
}

ClipboardReceiveResult clipboard_receive_chunk(ClipboardChannel& channel, std::uint32_t id, std::uint16_t index,
                                               std::uint16_t count, proto::ByteView data) {
    // A finished item is acknowledged again but not delivered again, so a sender that missed the
    // first acknowledgement can stop resending.
    if (std::find(channel.completed.begin(), channel.completed.end(), id) != channel.completed.end())
        return {proto::ClipboardAck{id}, std::nullopt};
    if (count < 1 || count > CLIPBOARD_MAX_CHUNK_COUNT || index >= count || data.size() > CLIPBOARD_CHUNK_BYTES)
        return {};

    auto found = channel.partial.find(id);
    if (found == channel.partial.end()) {
        channel.partial_order.push_back(id);
        // The id that arrived first is evicted, however recently it got a chunk.
        if (channel.partial_order.size() > CLIPBOARD_INCOMPLETE_ITEMS) {
            channel.partial.erase(channel.partial_order.front());
            channel.partial_order.pop_front();
        }
        found = channel.partial.emplace(id, PartialClipboardItem{id, count, {}}).first;
    } else if (found->second.count != count) {
        // Another item under the same id: what was stored belongs to the other one.
        found->second.chunks.clear();
        found->second.count = count;
    }
    PartialClipboardItem& item = found->second;
    item.chunks.insert_or_assign(index, proto::Bytes(data.begin(), data.end()));
    // Indexes are below the count and a repeated one overwrites itself, so equal sizes mean that
    // no chunk is missing.
    if (item.chunks.size() != item.count) return {};

    proto::Bytes joined;
    for (const auto& [i, bytes] : item.chunks) joined.insert(joined.end(), bytes.begin(), bytes.end());
    // This destroys what `item` refers to, so it has to follow the join.
    forget_partial(channel, id);
    channel.completed.push_back(id);
    while (channel.completed.size() > CLIPBOARD_REMEMBERED_COMPLETED) channel.completed.pop_front();
    return {proto::ClipboardAck{id}, proto::read_lossy_string(joined)};
}

}  // namespace sv::transfer
