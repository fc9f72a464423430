// The host's only contact with the Windows clipboard: reading the current content as one
// item (honouring the formats by which other programs ask monitors to leave it alone) and
// writing one item so that ordinary programs can paste it (text as Unicode text, an image
// as the registered "PNG" format plus a bitmap). Neither keeps the clipboard open between
// operations, and the slow conversions run while it is closed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sv-platform/clipboard.hpp"
#include "sv-transfer/clipboard_item.hpp"
#include "result.hpp"

namespace sorvala {

struct ClipboardWindow {
    sv::platform::WindowHandle window = 0;  // may be 0 when creation failed
    std::uint32_t png_format = 0;
};

// Size limits of what is read.
inline constexpr std::size_t CLIPBOARD_HISTORY_FLAG_MAX_BYTES = 64;
inline constexpr std::size_t CLIPBOARD_TEXT_READ_MAX_BYTES = 16'777'216;
// The size limit of a text sent to the device, as UTF-8 (an image's is CLIPBOARD_PNG_MAX_BYTES).
inline constexpr std::size_t CLIPBOARD_TEXT_MAX_BYTES = 8'388'608;

// A PC clipboard item left out for its size: what it was and how large.
struct ClipboardDrop {
    enum class Kind : std::uint8_t {
        Text,       // UTF-8 over CLIPBOARD_TEXT_MAX_BYTES
        Utf16Text,  // the clipboard's UTF-16 over CLIPBOARD_TEXT_READ_MAX_BYTES
        Image,      // PNG over CLIPBOARD_PNG_MAX_BYTES
        Bitmap,     // a bitmap over CLIPBOARD_DIB_MAX_BYTES
    };
    Kind kind = Kind::Text;
    std::size_t bytes = 0;
    friend bool operator==(const ClipboardDrop&, const ClipboardDrop&) = default;
};

// Its log line: "Clipboard: a text of 12.0 MiB is over the 8 MiB sent to the device; not sent"
// and the like for the other kinds.
std::string clipboard_drop_line(const ClipboardDrop& drop);
inline constexpr int CLIPBOARD_OPEN_ATTEMPTS = 20;

ClipboardWindow create_clipboard_window();
// Destroys the window (the content it placed stays) and leaves `window` without one.
void destroy_clipboard_window(ClipboardWindow& window);

// Up to 20 attempts 10 ms apart; "the clipboard is busy" after the last.
std::expected<void, Error> open_clipboard(sv::platform::WindowHandle owner);
std::optional<std::vector<std::uint8_t>> get_clipboard_bytes(std::uint32_t format, std::size_t limit);
std::expected<void, Error> set_clipboard_bytes(std::uint32_t format, std::span<const std::uint8_t> bytes);

// The reader's copy of a bitmap, kept from one read to the next: a 4K bitmap is 33 MB, and
// memory the process touches for the first time costs several times the copy itself. A copy
// larger than CLIPBOARD_READ_BUFFER_KEEP_BYTES is let go after its read.
struct ClipboardReadBuffer {
    std::vector<std::uint8_t> dib;
    // Set by a read that left the clipboard's item out for its size, cleared by every read.
    std::optional<ClipboardDrop> dropped;
};
inline constexpr std::size_t CLIPBOARD_READ_BUFFER_KEEP_BYTES = 67'108'864;

// The block of `format` copied into `out` (its memory reused); false when there is none, it
// is empty or larger than `limit`, or it cannot be locked.
bool copy_clipboard_bytes(std::uint32_t format, std::size_t limit, std::vector<std::uint8_t>& out);

std::optional<sv::transfer::ClipboardItem> read_clipboard(ClipboardReadBuffer& buffer);
// The same with a buffer of its own, for a single read.
std::optional<sv::transfer::ClipboardItem> read_clipboard();
// The read after a change was told: none, without opening the clipboard, while it still holds
// what this process placed there last (its sequence number unchanged since), so that another
// program taking the clipboard right then finds it free (under Wine, an X program's copy made
// while the host read its own write back never reached the clipboard's listeners).
std::optional<sv::transfer::ClipboardItem> read_clipboard_change(ClipboardReadBuffer& buffer);

// Success can carry a note for the log: an image whose bitmap could not be made is on the
// clipboard as "PNG" only, and the note says why.
using ClipboardWriteResult = std::expected<std::optional<std::string>, Error>;
ClipboardWriteResult write_clipboard_item(const ClipboardWindow& window, const sv::transfer::ClipboardItem& item);

// A bitmap block of ours until the clipboard takes it: unlocked and freed unless placed.
struct DibBlock {
    sv::platform::GlobalHandle handle = 0;
    bool locked = false;
    DibBlock() = default;
    DibBlock(DibBlock&& other) noexcept;
    DibBlock& operator=(DibBlock&& other) noexcept;
    ~DibBlock() { free(); }
    void unlock();
    void free();
};

// The two halves of write_clipboard_item: what is made before the clipboard is opened (the
// text as UTF-16, an image's bitmap decoded into the block the clipboard will hold, which
// takes long for a large picture), and the clipboard calls that place it. An image's PNG
// bytes are the item's own: the item must outlive what was prepared from it.
struct PreparedClipboardItem {
    bool image = false;
    std::vector<std::uint8_t> text;          // UTF-16 with its NUL
    std::span<const std::uint8_t> png;       // an image's bytes
    DibBlock dib;                            // an image's bitmap; none when it could not be made
    std::optional<std::string> note;         // why an image goes as "PNG" only
    std::optional<std::string> block_error;  // the bitmap's block failed: the write's result
};
PreparedClipboardItem prepare_clipboard_item(const sv::transfer::ClipboardItem& item);
ClipboardWriteResult place_clipboard_item(const ClipboardWindow& window, PreparedClipboardItem& prepared);

}  // namespace sorvala
