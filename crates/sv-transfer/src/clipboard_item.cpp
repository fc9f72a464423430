/*
 * Measures and hashes clipboard items, which are either text or a PNG image. The hashes come from
 * a streaming SipHash with one compression round and three final rounds, fed a kind tag, the
 * content and an end mark or length. clipboard_item_hash covers the whole item, while
 * clipboard_echo_hash stops text at its first NUL.
 */
#include "sv-transfer/clipboard_item.hpp"

#include <algorithm>
#include <cstring>

namespace sv::transfer {

namespace {

// `b` must stay between 1 and 63, since a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

std::uint64_t load_le64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    // Starting from the highest byte leaves p[0] lowest on any machine: bytes 01 02 followed by
    // zeros give 0x0201.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

std::uint64_t hash_text(std::span<const std::uint8_t> bytes) noexcept {
    SipHasher h(0, 0, 1, 3);
    // Images are tagged 1, so text and an image with equal bytes feed the hasher different input.
    const std::uint8_t tag = 0;
    const std::uint8_t end = 0xFF;
    h.update({&tag, 1});
    h.update(bytes);
    h.update({&end, 1});
    return h.finish();
}

std::span<const std::uint8_t> text_bytes(const std::string& s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_(c_rounds),
      d_(d_rounds) {}

void SipHasher::compress(std::uint64_t m) noexcept {
    v3_ ^= m;
    for (int i = 0; i < c_; ++i) sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
}

// Input may arrive in pieces of any length with the same result, because up to 7 leftover bytes
// wait in `tail_`. With 3 waiting and 10 arriving, 5 complete a word and the other 5 become the
// new tail.
void SipHasher::update(std::span<const std::uint8_t> bytes) noexcept {
    total_ += bytes.size();
    std::size_t i = 0;
    if (tail_len_ > 0) {
        const std::size_t take = std::min(8 - tail_len_, bytes.size());
        std::memcpy(tail_ + tail_len_, bytes.data(), take);
        tail_len_ += take;
        i = take;
        // Still short of a full word; going on would overwrite the tail just extended.
        if (tail_len_ < 8) return;
        compress(load_le64(tail_));
        tail_len_ = 0;
    }
    for (; i + 8 <= bytes.size(); i += 8) compress(load_le64(bytes.data() + i));
    tail_len_ = bytes.size() - i;
    if (tail_len_ > 0) std::memcpy(tail_, bytes.data() + i, tail_len_);
}

// Works on copies of the state, so the hasher itself is left unchanged.
std::uint64_t SipHasher::finish() const noexcept {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // Only the low eight bits of the length survive the shift (259 bytes leave 3), and the tail of
    // at most 7 bytes fills the space below them.
    std::uint64_t b = total_ << 56;
    for (std::size_t i = 0; i < tail_len_; ++i) b |= std::uint64_t{tail_[i]} << (8 * i);
    v3 ^= b;
    for (int i = 0; i < c_; ++i) sip_round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < d_; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::size_t clipboard_item_size(const ClipboardItem& item) noexcept {
    if (const auto* t = std::get_if<ClipboardText>(&item)) return t->text.size();
    return std::get<ClipboardImage>(item).png.size();
}

std::uint64_t clipboard_item_hash(const ClipboardItem& item) noexcept {
    if (const auto* t = std::get_if<ClipboardText>(&item)) return hash_text(text_bytes(t->text));
    const auto& png = std::get<ClipboardImage>(item).png;
    SipHasher h(0, 0, 1, 3);
    std::uint8_t head[9];
    head[0] = 1;
    const std::uint64_t n = png.size();
    // The length is written lowest byte first and goes ahead of the image data.
    for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    h.update(head);
    h.update(png);
    return h.finish();
}

std::uint64_t clipboard_echo_hash(const ClipboardItem& item) noexcept {
    if (const auto* t = std::get_if<ClipboardText>(&item)) {
        // "ab", NUL, "cd" hashes like plain "ab", so a copy that was cut at the NUL still matches.
        const std::size_t nul = t->text.find('\0');
        return hash_text(text_bytes(t->text).first(nul == std::string::npos ? t->text.size() : nul));
    }
    return clipboard_item_hash(item);
}

}  // namespace sv::transfer
