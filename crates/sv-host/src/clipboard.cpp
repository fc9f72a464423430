// Clipboard synchronisation with the client: PC texts out as chunks (resent until
// acknowledged), PC images out as in-memory transfers, the client's items in (texts from
// chunks, images from transfers), kept for pastes and handed to the ClipboardSink unless a
// paste is settling.
#include <algorithm>

#include "sv-host/server.hpp"
#include "sv-transfer/memory_reader.hpp"

namespace sv::host {

namespace {

void write_to(ClipboardSink& sink, const transfer::ClipboardItem& item) {
    if (const auto* text = std::get_if<transfer::ClipboardText>(&item)) {
        sink.set_text({reinterpret_cast<const std::uint8_t*>(text->text.data()), text->text.size()});
    } else {
        sink.set_image(std::get<transfer::ClipboardImage>(item).png);
    }
}

}  // namespace

// Searches from the newest item back, so a repeated id finds its latest arrival. The pointer leads
// into the store and must not be used after that item is evicted or the store cleared.
const ReceivedClipboardItem* ClipboardState::find_received(std::uint8_t source, std::uint32_t item_id) const {
    const auto it = std::find_if(received_clipboard.rbegin(), received_clipboard.rend(),
                                 [&](const auto& r) { return r.source == source && r.item_id == item_id; });
    return it == received_clipboard.rend() ? nullptr : &*it;
}

void HostServer::push_clipboard_text(const std::string& text, HostTime now) {
    // Without an approved peer the text is dropped, not kept for a later session.
    if (!approved_session_peer()) return;
    const auto chunks = transfer::clipboard_push_outgoing(
        clipboard_.channel, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, now.as_nanos());
    for (const auto& chunk : chunks) send_message(*session_.session_peer, chunk);
}

std::optional<std::uint32_t> HostServer::offer_clipboard_image(Bytes png, HostTime now) {
    if (!approved_session_peer()) return std::nullopt;
    // Only the newest image matters to the client; the older one would hold its bytes and
    // the link for nothing.
    if (clipboard_.outgoing_image) abort_outgoing_transfer(*clipboard_.outgoing_image, CLIPBOARD_IMAGE_REPLACED);
    // Read before the bytes are moved into the reader, since the move leaves the size of `png`
    // unreliable.
    const std::uint64_t size = png.size();
    clipboard_.outgoing_image = start_transfer(std::make_unique<transfer::MemoryFileReader>(std::move(png)), size,
                                               CLIPBOARD_IMAGE_NAME, TransferKind::Image, now);
    return clipboard_.outgoing_image;
}

void HostServer::handle_clipboard_chunk(const SocketAddress& from, const proto::ClipboardChunk& chunk, HostTime) {
    auto result = transfer::clipboard_receive_chunk(clipboard_.channel, chunk.item_id, chunk.chunk_index,
                                                    chunk.chunk_count, chunk.data);
    // The reply does not depend on a text being complete: a chunk may produce either one, both or
    // neither.
    if (result.reply) send_message(from, *result.reply);
    if (result.text)
        deliver_client_clipboard(transfer::ClipboardText{std::move(*result.text)}, CLIPBOARD_SOURCE_CHUNKS,
                                 chunk.item_id);
}

void HostServer::handle_clipboard_ack(std::uint32_t item_id) {
    transfer::clipboard_acknowledge(clipboard_.channel, item_id);
}

// Stores a copy for later pastes, then writes the item to the sink or holds it back, and last
// queues the event. The event step may move the text out of `item`, so it has to stay at the end.
void HostServer::deliver_client_clipboard(transfer::ClipboardItem item, std::uint8_t source, std::uint32_t item_id) {
    clipboard_.received_bytes += transfer::clipboard_item_size(item);
    clipboard_.received_clipboard.push_back(ReceivedClipboardItem{item_id, source, item});
    // Evicts the oldest first until both limits hold: with a limit of 100 bytes, items of 60 and
    // 50 make 110, so the 60 goes. An item larger than the whole limit evicts itself too, yet
    // still reaches the sink below from the local copy.
    while (!clipboard_.received_clipboard.empty() && (clipboard_.received_clipboard.size() > RECEIVED_CLIPBOARD_ITEMS ||
                                                      clipboard_.received_bytes > RECEIVED_CLIPBOARD_BYTES)) {
        clipboard_.received_bytes -= transfer::clipboard_item_size(clipboard_.received_clipboard.front().item);
        clipboard_.received_clipboard.pop_front();
    }
    if (!input_.last_paste_at) {
        if (io_.clipboard) write_to(*io_.clipboard, item);
    } else {
        // A write now could change the clipboard under the paste that is settling. There is one
        // slot, so a newer item replaces the one held before.
        clipboard_.held_clipboard_item = item;
    }
    if (auto* text = std::get_if<transfer::ClipboardText>(&item)) {
        queue_event(event::ClipboardTextReceived{std::move(text->text)});
    } else {
        queue_event(event::ClipboardImageReceived{std::get<transfer::ClipboardImage>(item).png.size()});
    }
}

// Writes at once, even while a paste is settling; the holding back is done only on delivery.
void HostServer::write_client_clipboard(const transfer::ClipboardItem& item) {
    if (io_.clipboard) write_to(*io_.clipboard, item);
}

void HostServer::write_held_clipboard_item() {
    // The slot is emptied before the write, so a held item is written at most once; without a sink
    // it is dropped.
    std::optional<transfer::ClipboardItem> held = std::exchange(clipboard_.held_clipboard_item, std::nullopt);
    if (held && io_.clipboard) write_to(*io_.clipboard, *held);
}

void HostServer::reset_clipboard_receive_state() {
    clipboard_.received_clipboard.clear();
    // The byte total must always match the stored items; a leftover total would make later
    // deliveries evict too early.
    clipboard_.received_bytes = 0;
    clipboard_.held_clipboard_item.reset();
    forget_paste();
}

void HostServer::renew_clipboard_channel() {
    clipboard_.channel = transfer::clipboard_channel_new();
    // With no last time set, the next resend check runs at once instead of waiting out the old
    // interval.
    clipboard_.clipboard_resent_at.reset();
    clipboard_.outgoing_image.reset();  // the session's transfers end with it
}

void HostServer::resend_clipboard_if_due(HostTime now) {
    if (!session_.session_peer) return;
    const auto& last = clipboard_.clipboard_resent_at;
    // Skips when the interval has not passed, and also when `now` lies before the last sweep.
    if (last && !(now >= *last && elapsed_between(*last, now) >= CLIPBOARD_RESEND_SWEEP)) return;
    // Noted even if nothing is pending, so the channel is asked at most once per interval.
    clipboard_.clipboard_resent_at = now;
    for (const auto& chunk : transfer::clipboard_resend_pending(clipboard_.channel, now.as_nanos())) {
        // Checked again for each chunk, because the peer is dereferenced each time and must still
        // be set after the previous send.
        if (!session_.session_peer) break;
        send_message(*session_.session_peer, chunk);
    }
}

}  // namespace sv::host
