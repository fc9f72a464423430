#include "sv-testclient/clipboard_peer.hpp"

#include <algorithm>

namespace sv::testclient {

std::vector<proto::ClipboardChunk> ClipboardPeer::start_text(std::uint32_t id, const std::string& text,
                                                             const ClipboardSendPlan& plan, Clock::time_point now) {
    constexpr std::size_t chunk = 1000;
    const std::size_t length = std::min<std::size_t>(text.size(), 262'144);
    const std::size_t count = std::max<std::size_t>(1, (length + chunk - 1) / chunk);
    Outgoing item;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = i * chunk;
        const std::size_t n = std::min(chunk, length - std::min(at, length));
        proto::ClipboardChunk c;
        c.item_id = id;
        c.chunk_index = static_cast<std::uint16_t>(i);
        c.chunk_count = static_cast<std::uint16_t>(count);
        c.data.assign(text.begin() + static_cast<std::ptrdiff_t>(at),
                      text.begin() + static_cast<std::ptrdiff_t>(at + n));
        item.chunks.push_back(std::move(c));
    }
    std::vector<std::uint16_t> order = plan.order;
    if (order.empty())
        for (std::size_t i = 0; i < count; ++i) order.push_back(static_cast<std::uint16_t>(i));
    std::vector<proto::ClipboardChunk> first;
    for (std::uint16_t i : order)
        if (i < count && !plan.held_back.contains(i)) first.push_back(item.chunks[i]);
    item.last_sent = now;
    outgoing_[id] = std::move(item);
    started_.insert(id);
    return first;
}

std::vector<proto::ClipboardChunk> ClipboardPeer::due_resends(Clock::time_point now) {
    std::vector<proto::ClipboardChunk> out;
    for (auto& [id, item] : outgoing_) {
        if (now - item.last_sent < resend_every_) continue;
        item.last_sent = now;
        out.insert(out.end(), item.chunks.begin(), item.chunks.end());
    }
    return out;
}

std::optional<proto::ClipboardAck> ClipboardPeer::on_chunk(const proto::ClipboardChunk& chunk) {
    if (completed_.contains(chunk.item_id)) return proto::ClipboardAck{chunk.item_id};
    if (chunk.chunk_count == 0 || chunk.chunk_index >= chunk.chunk_count) return std::nullopt;
    Incoming& item = incoming_[chunk.item_id];
    if (item.count != chunk.chunk_count) {
        item.count = chunk.chunk_count;
        item.chunks.clear();
    }
    item.chunks[chunk.chunk_index] = chunk.data;
    if (item.chunks.size() < item.count) return std::nullopt;
    std::string text;
    for (const auto& [i, bytes] : item.chunks) text.append(bytes.begin(), bytes.end());
    incoming_.erase(chunk.item_id);
    completed_.insert(chunk.item_id);
    texts_.emplace_back(chunk.item_id, std::move(text));
    return proto::ClipboardAck{chunk.item_id};
}

std::vector<std::pair<std::uint32_t, std::string>> ClipboardPeer::take_texts() {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    out.swap(texts_);
    return out;
}

}  // namespace sv::testclient
