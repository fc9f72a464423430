/*
 * Moves one item at a time between the Windows clipboard and memory. A read opens the clipboard,
 * respects the formats that ask to be left alone, then looks for Unicode text, PNG and a bitmap in
 * that order, and converts a bitmap to PNG after closing. A write has two stages:
 * prepare_clipboard_item builds the data while the clipboard is closed, and place_clipboard_item
 * opens it, empties it and hands the blocks over. The directions share placed_sequence, which a
 * successful write stores and read_clipboard_change compares, so that the process doesn't read
 * back its own item.
 */
#include "clipboard/access.hpp"

#include <atomic>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <thread>
#include <utility>

#include "clipboard/images.hpp"
#include "sv-platform/system_error.hpp"
#include "text_utf.hpp"

namespace sorvala {

namespace plat = sv::platform;
using sv::transfer::ClipboardImage;
using sv::transfer::ClipboardItem;
using sv::transfer::ClipboardText;

namespace {

// Call this straight after the failing call, before another system call can replace the last
// error.
std::string last_error_text() { return plat::windows_error_text(plat::clipboard_last_error()); }

// The clipboard's sequence number right after this process last placed an item, 0 for none.
std::atomic<std::uint32_t> placed_sequence{0};

// Closes the clipboard when it goes out of scope; a failing close is of no interest.
struct OpenedClipboard {
    // Starts as true, so create one only after open_clipboard has succeeded.
    bool open = true;
    // May be called early; the destructor then does nothing, and a clipboard opened by someone
    // else meanwhile isn't touched.
    void close() {
        if (open) plat::close_clipboard();
        open = false;
    }
    ~OpenedClipboard() { close(); }
};

// Registering a name again gives the same number, so callers can look it up on each read. A
// failure gives 0, which available() takes as absent.
std::uint32_t registered(std::u16string_view name) { return plat::register_clipboard_format(name); }

bool available(std::uint32_t format) { return format != 0 && plat::is_clipboard_format_available(format); }

// Joins the bytes in pairs, low byte first, and ignores an odd last byte.
std::string utf16_bytes_to_text(const std::vector<std::uint8_t>& bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        // A global block can be larger than the text in it, so the text ends at the first NUL: 41
        // 00 42 00 00 00 and whatever follows gives "AB".
        if (unit == 0) break;
        units.push_back(unit);
    }
    return utf16_to_utf8_lossy(units);
}

}  // namespace

ClipboardWindow create_clipboard_window() {
    return ClipboardWindow{plat::create_clipboard_window(), registered(u"PNG")};
}

void destroy_clipboard_window(ClipboardWindow& window) {
    if (window.window != 0) plat::destroy_clipboard_window(window.window);
    // Makes a second call do nothing.
    window.window = 0;
}

// On success the caller must close the clipboard again. When it stays busy, the calling thread is
// held for at least 200 ms, since the last failed attempt is followed by a sleep too.
std::expected<void, Error> open_clipboard(plat::WindowHandle owner) {
    for (int attempt = 0; attempt < CLIPBOARD_OPEN_ATTEMPTS; ++attempt) {
        if (plat::open_clipboard(owner)) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::unexpected(Error{"the clipboard is busy"});
}

// The source is left with no block and no lock, so its destructor can't free what has moved here.
DibBlock::DibBlock(DibBlock&& other) noexcept
    : handle(std::exchange(other.handle, 0)), locked(std::exchange(other.locked, false)) {}

DibBlock& DibBlock::operator=(DibBlock&& other) noexcept {
    if (this != &other) {
        // The block held so far is released first, or its handle would be lost. The self-check
        // above keeps an object from freeing the block it is about to keep.
        free();
        handle = std::exchange(other.handle, 0);
        locked = std::exchange(other.locked, false);
    }
    return *this;
}

void DibBlock::unlock() {
    if (locked) plat::global_unlock(handle);
    locked = false;
}

void DibBlock::free() {
    // The lock goes before the memory. Both steps reset their field, so free() can be repeated and
    // the destructor can follow an explicit call.
    unlock();
    if (handle != 0) plat::global_free(handle);
    handle = 0;
}

// The clipboard must be open. The handle still belongs to the clipboard, so it is locked for the
// copy and unlocked, but not freed.
bool copy_clipboard_bytes(std::uint32_t format, std::size_t limit, std::vector<std::uint8_t>& out) {
    const plat::GlobalHandle handle = plat::get_clipboard_data(format);
    if (handle == 0) return false;
    const std::size_t size = plat::global_size(handle);
    // The size is that of the whole block, which can exceed the data in it. It is checked before
    // anything is locked or allocated.
    if (size == 0 || size > limit) return false;
    const void* p = plat::global_lock(handle);
    if (p == nullptr) return false;
    out.assign(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + size);
    plat::global_unlock(handle);
    return true;
}

std::optional<std::vector<std::uint8_t>> get_clipboard_bytes(std::uint32_t format, std::size_t limit) {
    std::vector<std::uint8_t> copy;
    if (!copy_clipboard_bytes(format, limit, copy)) return std::nullopt;
    return copy;
}

// Needs the clipboard open. The block is ours until the system accepts it, so each failure after
// the allocation frees it.
std::expected<void, Error> set_clipboard_bytes(std::uint32_t format, std::span<const std::uint8_t> bytes) {
    // An empty input still gets one byte, because a moveable block of size 0 comes back discarded
    // and can't be locked.
    const plat::GlobalHandle block = plat::global_alloc(plat::kGmemMoveable, bytes.empty() ? 1 : bytes.size());
    if (block == 0) return std::unexpected(Error{last_error_text()});
    void* p = plat::global_lock(block);
    if (p == nullptr) {
        plat::global_free(block);
        return std::unexpected(Error{"GlobalLock"});
    }
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    plat::global_unlock(block);
    if (plat::set_clipboard_data(format, block) == 0) {
        // Taken before the block is freed, since that call could change the last error.
        std::string error = last_error_text();
        plat::global_free(block);
        return std::unexpected(Error{std::move(error)});
    }
    // The system owns the block from here on, so it must not be freed.
    return {};
}

// The report of an oversized item goes away with the local buffer; use the other overload when it
// has to be logged.
std::optional<ClipboardItem> read_clipboard() {
    ClipboardReadBuffer buffer;
    return read_clipboard(buffer);
}

// Sequence number 0 stands for "unknown" on both sides, so it never counts as our own write. Only
// the number is compared: the same text copied again by another program is read as new.
std::optional<ClipboardItem> read_clipboard_change(ClipboardReadBuffer& buffer) {
    // The echo of our own write holds nothing new; reading it would only keep the clipboard
    // open when another program may want it.
    if (const std::uint32_t now = plat::clipboard_sequence_number(); now != 0 && now == placed_sequence.load())
        return std::nullopt;
    return read_clipboard(buffer);
}

namespace {

// The size of the format's block, 0 when there is none.
std::size_t clipboard_block_size(std::uint32_t format) {
    const plat::GlobalHandle handle = plat::get_clipboard_data(format);
    return handle == 0 ? 0 : plat::global_size(handle);
}

std::string mebibytes(std::size_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0); }

}  // namespace

std::string clipboard_drop_line(const ClipboardDrop& drop) {
    switch (drop.kind) {
        case ClipboardDrop::Kind::Text:
            // Shifting by 20 turns bytes into whole MiB: 8,388,608 >> 20 = 8.
            return fmt::format("Clipboard: a text of {} is over the {} MiB sent to the device; not sent",
                               mebibytes(drop.bytes), CLIPBOARD_TEXT_MAX_BYTES >> 20);
        case ClipboardDrop::Kind::Utf16Text:
            return fmt::format("Clipboard: a text of {} in UTF-16 is over the {} MiB read from the clipboard; not sent",
                               mebibytes(drop.bytes), CLIPBOARD_TEXT_READ_MAX_BYTES >> 20);
        case ClipboardDrop::Kind::Image:
            // The limit as the documents write it.
            static_assert(CLIPBOARD_PNG_MAX_BYTES == 50'000'000);
            return fmt::format(
                "Clipboard: an image of {} bytes as PNG is over the 50,000,000 bytes sent to the device; not sent",
                drop.bytes);
        case ClipboardDrop::Kind::Bitmap:
            return fmt::format("Clipboard: a bitmap of {} is over the {} MiB read from the clipboard; not sent",
                               mebibytes(drop.bytes), CLIPBOARD_DIB_MAX_BYTES >> 20);
    }
    return {};
}

// Once a format is found, the result depends on it alone: if its block can't be read, the later
// formats aren't tried. No item can mean busy, excluded, unsupported, unreadable or too large;
// only the last sets buffer.dropped.
std::optional<ClipboardItem> read_clipboard(ClipboardReadBuffer& buffer) {
    buffer.dropped.reset();
    if (!open_clipboard(0)) return std::nullopt;
    OpenedClipboard opened;
    // The presence of either format is enough; its content isn't looked at.
    if (available(registered(u"ExcludeClipboardContentFromMonitorProcessing")) ||
        available(registered(u"Clipboard Viewer Ignore")))
        return std::nullopt;
    if (const std::uint32_t history = registered(u"CanIncludeInClipboardHistory"); available(history)) {
        const auto flag = get_clipboard_bytes(history, CLIPBOARD_HISTORY_FLAG_MAX_BYTES);
        // The flag is a 32-bit number, and 0 asks for the item to be left out. Joining the four
        // bytes with OR tests for zero in either byte order. A flag that is too short or
        // unreadable doesn't stop the read.
        if (flag && flag->size() >= 4 && ((*flag)[0] | (*flag)[1] | (*flag)[2] | (*flag)[3]) == 0) return std::nullopt;
    }
    // An item over a limit is not read at all; the drop is told so that it is not silent.
    const auto over = [&](std::uint32_t format, std::size_t limit, ClipboardDrop::Kind kind) {
        const std::size_t size = clipboard_block_size(format);
        // A missing block counts as size 0 and passes here; the copy that follows then fails,
        // without a drop being reported.
        if (size <= limit) return false;
        buffer.dropped = ClipboardDrop{kind, size};
        return true;
    };
    if (available(plat::kCfUnicodeText)) {
        if (over(plat::kCfUnicodeText, CLIPBOARD_TEXT_READ_MAX_BYTES, ClipboardDrop::Kind::Utf16Text))
            return std::nullopt;
        const auto bytes = get_clipboard_bytes(plat::kCfUnicodeText, CLIPBOARD_TEXT_READ_MAX_BYTES);
        if (!bytes) return std::nullopt;
        // The limit on UTF-8 isn't checked here. A text within the UTF-16 limit can grow: about
        // 8.4 million units of three UTF-8 bytes each come to some 24 MiB.
        return ClipboardItem{ClipboardText{utf16_bytes_to_text(*bytes)}};
    }
    if (const std::uint32_t png = registered(u"PNG"); available(png)) {
        if (over(png, CLIPBOARD_PNG_MAX_BYTES, ClipboardDrop::Kind::Image)) return std::nullopt;
        auto bytes = get_clipboard_bytes(png, CLIPBOARD_PNG_MAX_BYTES);
        if (!bytes) return std::nullopt;
        // The PNG bytes are passed on as they are, without decoding them.
        return ClipboardItem{ClipboardImage{std::move(*bytes)}};
    }
    std::uint32_t bitmap = 0;
    // The V5 form comes first because its longer header has a field for an alpha mask, which the
    // 40-byte header lacks.
    if (available(plat::kCfDibV5)) {
        bitmap = plat::kCfDibV5;
    } else if (available(plat::kCfDib)) {
        bitmap = plat::kCfDib;
    } else {
        return std::nullopt;
    }
    if (over(bitmap, CLIPBOARD_DIB_MAX_BYTES, ClipboardDrop::Kind::Bitmap)) return std::nullopt;
    const bool copied = copy_clipboard_bytes(bitmap, CLIPBOARD_DIB_MAX_BYTES, buffer.dib);
    opened.close();  // other programs need not wait while the bitmap is converted
    if (!copied) return std::nullopt;
    auto png = dib_to_png(buffer.dib);
    // Swapping with an empty vector gives the memory back, where clear() would keep it. This comes
    // before the result is checked, so a failed conversion doesn't hold on to a huge buffer
    // either.
    if (buffer.dib.capacity() > CLIPBOARD_READ_BUFFER_KEEP_BYTES) std::vector<std::uint8_t>().swap(buffer.dib);
    if (!png) return std::nullopt;
    // The PNG's size is known only after encoding, so this second limit can't be checked before
    // the conversion.
    if (!clipboard_payload_within_limit(png->size())) {
        buffer.dropped = ClipboardDrop{ClipboardDrop::Kind::Image, png->size()};
        return std::nullopt;
    }
    return ClipboardItem{ClipboardImage{std::move(*png)}};
}

// Two kinds of failure are kept apart for a picture: a block that can't be allocated or locked
// becomes block_error and fails the write, while a picture that can't be decoded leaves a note and
// goes out as PNG alone.
PreparedClipboardItem prepare_clipboard_item(const ClipboardItem& item) {
    // Everything slow happens before the clipboard is opened, so no other program waits on it.
    // A picture is decoded straight into the block the clipboard will hold as the bitmap.
    PreparedClipboardItem prepared;
    if (const auto* text = std::get_if<ClipboardText>(&item)) {
        const std::u16string units = utf8_to_utf16_lossy(text->text);
        // One unit more than the text, left at 0 as the terminating NUL: "A" becomes 41 00 00 00.
        prepared.text.resize((units.size() + 1) * 2, 0);
        for (std::size_t i = 0; i < units.size(); ++i) {
            prepared.text[2 * i] = static_cast<std::uint8_t>(units[i]);
            prepared.text[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
        }
        return prepared;
    }
    const auto& png = std::get<ClipboardImage>(item).png;
    prepared.image = true;
    prepared.png = png;
    std::string why;
    // Called by the decoder side once the picture's size is known.
    const auto into_block = [&](std::size_t bytes) -> std::uint8_t* {
        // Stored in prepared at once, so that dib.free() below also releases it when locking or
        // decoding fails.
        prepared.dib.handle = plat::global_alloc(plat::kGmemMoveable, bytes);
        if (prepared.dib.handle == 0) {
            prepared.block_error = last_error_text();
            return nullptr;
        }
        void* p = plat::global_lock(prepared.dib.handle);
        if (p == nullptr) {
            prepared.block_error = "GlobalLock";
            return nullptr;
        }
        prepared.dib.locked = true;
        return static_cast<std::uint8_t*>(p);
    };
    const bool decoded = png_to_dib_into(png, into_block, &why);
    if (decoded) {
        // The clipboard must be given an unlocked block.
        prepared.dib.unlock();
    } else {
        prepared.dib.free();
        if (!prepared.block_error) prepared.note = why + ", placed as PNG only";
    }
    return prepared;
}

namespace {

ClipboardWriteResult place_on_open_clipboard(const ClipboardWindow& window, PreparedClipboardItem& prepared) {
    if (auto opened = open_clipboard(window.window); !opened) return std::unexpected(opened.error());
    OpenedClipboard opened;
    // Emptying makes our window the clipboard's owner and must come before any data is set. The
    // earlier content is gone from here on, even if a later step fails.
    if (!plat::empty_clipboard()) return std::unexpected(Error{last_error_text()});
    if (!prepared.image) {
        if (auto placed = set_clipboard_bytes(plat::kCfUnicodeText, prepared.text); !placed)
            return std::unexpected(placed.error());
        return std::optional<std::string>{};
    }
    if (auto placed = set_clipboard_bytes(window.png_format, prepared.png); !placed)
        return std::unexpected(placed.error());
    // Checked after the PNG is placed, so a write that ends here reports an error with the PNG
    // already on the clipboard.
    if (prepared.block_error) return std::unexpected(Error{std::move(*prepared.block_error)});
    // No block and no block_error means the picture couldn't be decoded; the note says why.
    if (prepared.dib.handle == 0) return prepared.note;
    if (plat::set_clipboard_data(plat::kCfDib, prepared.dib.handle) == 0)
        return std::unexpected(Error{last_error_text()});
    // Without this the destructor of DibBlock would free memory that the clipboard owns. When the
    // call above fails, the handle stays and is freed there.
    prepared.dib.handle = 0;  // the clipboard's now
    return std::optional<std::string>{};
}

}  // namespace

// Place a prepared picture once only: its bitmap block is handed over and its error text moved
// out. A failed write leaves the stored sequence number as it was.
ClipboardWriteResult place_clipboard_item(const ClipboardWindow& window, PreparedClipboardItem& prepared) {
    ClipboardWriteResult placed = place_on_open_clipboard(window, prepared);
    // Read after the clipboard is closed: the number its listeners' update then carries.
    if (placed) placed_sequence.store(plat::clipboard_sequence_number());
    return placed;
}

ClipboardWriteResult write_clipboard_item(const ClipboardWindow& window, const ClipboardItem& item) {
    PreparedClipboardItem prepared = prepare_clipboard_item(item);
    return place_clipboard_item(window, prepared);
}

}  // namespace sorvala
