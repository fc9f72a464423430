// The clipboard content that crosses the host: the server, the application, the user
// interface and the clipboard synchronisation pass it between them. The variant's index is
// the item's tag: 0 text (UTF-8), 1 image (the bytes of a PNG file).
//
// `clipboard_item_hash` is the content hash by which the host recognises its own echoes:
// SipHash-1-3 with both keys 0 over the tag, the content and a terminator (text: 0, the
// bytes, 0xFF; image: 1, the length as little-endian u64, the bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace sv::transfer {

struct ClipboardText {
    std::string text;
    friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};

struct ClipboardImage {
    std::vector<std::uint8_t> png;
    friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};

using ClipboardItem = std::variant<ClipboardText, ClipboardImage>;

// The byte length of the item's content (text bytes or PNG bytes).
std::size_t clipboard_item_size(const ClipboardItem& item) noexcept;

std::uint64_t clipboard_item_hash(const ClipboardItem& item) noexcept;

// The hash the item has once it has been written to the PC clipboard and read back: a text
// comes back only up to its first NUL character (the clipboard's text is NUL-terminated),
// an image unchanged. The echo suppression records this one for what it writes.
std::uint64_t clipboard_echo_hash(const ClipboardItem& item) noexcept;

// SipHash with `c` compression and `d` finalisation rounds, 64-bit result, fed in pieces.
class SipHasher {
public:
    SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) noexcept;
    void update(std::span<const std::uint8_t> bytes) noexcept;
    std::uint64_t finish() const noexcept;

private:
    void compress(std::uint64_t m) noexcept;
    std::uint64_t v0_, v1_, v2_, v3_;
    int c_, d_;
    std::uint8_t tail_[8]{};
    std::size_t tail_len_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace sv::transfer
