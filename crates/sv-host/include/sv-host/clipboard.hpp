// Clipboard synchronisation with the client: the session's text channel (a fresh one for
// every session, so one device's items are never resent to another nor swallow its ids),
// the time of the last resend sweep, the PC image being offered, and the client's recent
// items that a paste can name, with the item held back while a paste settles. Written only
// by clipboard.cpp.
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
// The name under which PC images are offered to the client.
inline constexpr const char* CLIPBOARD_IMAGE_NAME = "Image.png";
// Why an image offer still running ends when the PC clipboard holds a newer one.
inline constexpr const char* CLIPBOARD_IMAGE_REPLACED = "replaced by a newer image";

struct ClipboardState {
    transfer::ClipboardChannel channel = transfer::clipboard_channel_new();
    std::optional<HostTime> clipboard_resent_at;
    // The transfer of the last PC image offered; a newer image ends it, so that only one
    // image (up to 50 MB held by its reader) is ever on its way.
    std::optional<std::uint32_t> outgoing_image;
    std::deque<ReceivedClipboardItem> received_clipboard;  // oldest first
    std::size_t received_bytes = 0;                        // of every item in received_clipboard
    std::optional<transfer::ClipboardItem> held_clipboard_item;

    // The newest kept item with this source and id, or null.
    const ReceivedClipboardItem* find_received(std::uint8_t source, std::uint32_t item_id) const;
};

}  // namespace sv::host
