// Clipboard synchronisation with the client: the session's text channel (a fresh one for
// every session, so one device's items are never resent to another nor swallow its ids),
// the time of the last resend sweep, and the client's recent items that a paste can name,
// with the item held back while a paste settles. Written only by clipboard.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "sv-host/time.hpp"
#include "sv-transfer/clipboard_channel.hpp"
#include "sv-transfer/clipboard_item.hpp"

namespace sv::host {

inline constexpr std::uint8_t CLIPBOARD_SOURCE_CHUNKS = 0;    // item_id is the item's id
inline constexpr std::uint8_t CLIPBOARD_SOURCE_TRANSFER = 1;  // item_id is the transfer id

struct ReceivedClipboardItem {
    std::uint32_t item_id = 0;
    std::uint8_t source = CLIPBOARD_SOURCE_CHUNKS;
    transfer::ClipboardItem item;
};

inline constexpr std::size_t RECEIVED_CLIPBOARD_ITEMS = 8;
inline constexpr std::size_t RECEIVED_CLIPBOARD_BYTES = 100'663'296;  // 96 MiB
inline constexpr Duration CLIPBOARD_RESEND_SWEEP{300'000'000};

struct ClipboardState {
    transfer::ClipboardChannel channel = transfer::clipboard_channel_new();
    std::optional<HostTime> clipboard_resent_at;
    std::deque<ReceivedClipboardItem> received_clipboard;  // oldest first
    std::size_t received_bytes = 0;                        // of every item in received_clipboard
    std::optional<transfer::ClipboardItem> held_clipboard_item;

    // The newest kept item with this source and id, or null.
    const ReceivedClipboardItem* find_received(std::uint8_t source, std::uint32_t item_id) const;
};

}  // namespace sv::host
