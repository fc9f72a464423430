/*
 * Reads and writes the primitive fields of wire messages. ByteReader walks a borrowed view with a
 * cursor: a sized read checks what remains, takes its bytes and moves the cursor, while a failed
 * read returns nullopt and leaves the cursor where it was. The put functions append to the end of
 * a growable buffer, and read_lossy_string turns raw bytes into well-formed UTF-8.
 */
#include "sv-proto/bytes.hpp"

#include <cstring>

namespace sv::proto {

bool is_sealed_datagram(ByteView datagram) noexcept {
    if (datagram.size() < 4) return false;
    std::uint32_t word;
    std::uint32_t sealed;
    // Copying both sides into words compares four bytes at once without any alignment demand on
    // the datagram; equality comes out the same on either byte order.
    std::memcpy(&word, datagram.data(), 4);
    std::memcpy(&sealed, SEALED_HEADER.data(), 4);
    return word == sealed;
}

std::optional<std::uint8_t> ByteReader::read_u8() noexcept {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
}

std::optional<std::uint16_t> ByteReader::read_u16_be() noexcept {
    if (remaining() < 2) return std::nullopt;
    auto v = load_u16_be(data_.data() + pos_);
    pos_ += 2;
    return v;
}

std::optional<std::uint32_t> ByteReader::read_u32_be() noexcept {
    if (remaining() < 4) return std::nullopt;
    auto v = load_u32_be(data_.data() + pos_);
    pos_ += 4;
    return v;
}

std::optional<std::uint64_t> ByteReader::read_u64_be() noexcept {
    if (remaining() < 8) return std::nullopt;
    auto v = load_u64_be(data_.data() + pos_);
    pos_ += 8;
    return v;
}

std::optional<Array16> ByteReader::read_array16() noexcept {
    if (remaining() < 16) return std::nullopt;
    Array16 a;
    std::memcpy(a.data(), data_.data() + pos_, 16);
    pos_ += 16;
    return a;
}

std::optional<Array32> ByteReader::read_array32() noexcept {
    if (remaining() < 32) return std::nullopt;
    Array32 a;
    std::memcpy(a.data(), data_.data() + pos_, 32);
    pos_ += 32;
    return a;
}

std::optional<ByteView> ByteReader::read_bytes(std::size_t n) noexcept {
    // Comparing n with what remains, rather than pos_ + n with the size, cannot overflow for a
    // huge n. The view returned points into the reader's data, so it must not outlive that buffer.
    if (remaining() < n) return std::nullopt;
    auto v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
}

// Has no failure case: with the cursor already at the end it returns an empty view.
ByteView ByteReader::read_rest() noexcept {
    auto v = data_.subspan(pos_);
    pos_ = data_.size();
    return v;
}

void put_u16_be(Bytes& out, std::uint16_t v) {
    std::uint8_t b[2];
    store_u16_be(b, v);
    out.insert(out.end(), b, b + 2);
}

void put_u32_be(Bytes& out, std::uint32_t v) {
    std::uint8_t b[4];
    store_u32_be(b, v);
    out.insert(out.end(), b, b + 4);
}

void put_u64_be(Bytes& out, std::uint64_t v) {
    std::uint8_t b[8];
    store_u64_be(b, v);
    out.insert(out.end(), b, b + 8);
}

// Decodes UTF-8 as the Unicode standard's "maximal subpart" rule replaces ill-formed
// sequences: each maximal prefix of a valid sequence that is cut short becomes one U+FFFD.
std::string read_lossy_string(ByteView bytes) {
    static constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t b0 = bytes[i];
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        std::size_t need = 0;
        // lo and hi bound the first continuation byte only. E0 and F0 raise lo to shut out
        // overlong forms, ED lowers hi to shut out surrogates, and F4 lowers hi to stop at
        // U+10FFFF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t got = 0;
        while (got < need && j < n) {
            const std::uint8_t b = bytes[j];
            const std::uint8_t l = got == 0 ? lo : 0x80;
            const std::uint8_t h = got == 0 ? hi : 0xBF;
            if (b < l || b > h) break;
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
        } else {
            out += REPLACEMENT;
        }
        // j stopped at the first byte not accepted, which is then examined afresh as a lead byte:
        // E2 82 41 gives one U+FFFD for E2 82, then 'A'.
        i = j;
    }
    return out;
}

}  // namespace sv::proto
