#include "sv-crypto/seal.hpp"

#include <sodium.h>

#include <cstring>

#include "internal.hpp"

namespace sv::crypto {

namespace {

constexpr const char* LENGTH_ERROR = "a datagram is far below ChaCha20-Poly1305's limits";

static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == SecretKey::size());
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == TAG_BYTES);

// The nonce is four zero bytes and the sequence number as it stands on the wire.
void make_nonce(unsigned char (&nonce)[12], const std::uint8_t* sequence_bytes) noexcept {
    std::memset(nonce, 0, 4);
    std::memcpy(nonce + 4, sequence_bytes, SEQUENCE_BYTES);
}

void set_bit(ReplayWindow& w, std::uint64_t s) noexcept { w.bitmap[(s / 64) % 64] |= std::uint64_t{1} << (s % 64); }

void clear_bit(ReplayWindow& w, std::uint64_t s) noexcept {
    w.bitmap[(s / 64) % 64] &= ~(std::uint64_t{1} << (s % 64));
}

// The test that runs before any cryptographic work: false for a replay or a
// packet older than the window.
// Why the window turns `s` away, if it does.
std::optional<OpenFailure> refusal(const ReplayWindow& w, std::uint64_t s) noexcept {
    if (s == 0) return OpenFailure::ZeroSequence;
    if (w.started && s <= w.highest) {
        if (w.highest - s > REPLAY_WINDOW_SPAN - 1) return OpenFailure::TooOld;
        if (w.bit(s)) return OpenFailure::Replayed;
    }
    return std::nullopt;
}

// Records an authenticated sequence number.
void accept(ReplayWindow& w, std::uint64_t s) noexcept {
    if (w.started && s <= w.highest) {
        set_bit(w, s);
        return;
    }
    // The numbers skipped between the old highest and s may still arrive
    // late, so their bits (left over from 4096 numbers earlier) are cleared.
    const std::uint64_t base = w.started ? w.highest + 1 : s;
    if (s - base > REPLAY_WINDOW_SPAN - 1) {
        w.bitmap.fill(0);
    } else {
        for (std::uint64_t q = base; q < s; ++q) clear_bit(w, q);
    }
    w.highest = s;
    w.started = true;
    set_bit(w, s);
}

}  // namespace

std::size_t seal_datagram_into(const SecretKey& key, std::uint64_t sequence, ByteView plaintext,
                               std::span<std::uint8_t> out) noexcept {
    const std::size_t n = plaintext.size();
    if (n > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) detail::fatal(LENGTH_ERROR);
    if (out.size() < SEALED_OVERHEAD || out.size() - SEALED_OVERHEAD < n) return 0;
    init_sodium();

    std::uint8_t* p = out.data();
    std::uint8_t* text = p + HEADER_BYTES + SEQUENCE_BYTES;
    // Move the plaintext first: it may overlap the header's place in `out`.
    if (n != 0 && plaintext.data() != text) std::memmove(text, plaintext.data(), n);
    std::memcpy(p, proto::SEALED_HEADER.data(), HEADER_BYTES);
    proto::store_u64_be(p + HEADER_BYTES, sequence);

    unsigned char nonce[12];
    make_nonce(nonce, p + HEADER_BYTES);
    unsigned long long tag_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(text, text + n, &tag_len, text, n, p, HEADER_BYTES, nullptr,
                                                           nonce, key.data()) != 0 ||
        tag_len != TAG_BYTES) {
        detail::fatal(LENGTH_ERROR);
    }
    return n + SEALED_OVERHEAD;
}

Bytes seal_datagram(const SecretKey& key, std::uint64_t sequence, ByteView plaintext) {
    Bytes datagram(plaintext.size() + SEALED_OVERHEAD);
    seal_datagram_into(key, sequence, plaintext, datagram);
    return datagram;
}

sv::expected<std::size_t, OpenFailure> open_datagram_into(ReplayWindow& window, ByteView body,
                                                          std::span<std::uint8_t> out) noexcept {
    if (body.size() < SEALED_BODY_MIN) return sv::unexpected(OpenFailure::ShortPacket);
    const std::uint64_t s = proto::load_u64_be(body.data());
    if (const auto refused = refusal(window, s)) return sv::unexpected(*refused);
    const std::size_t n = body.size() - SEALED_BODY_MIN;
    if (out.size() < n) return sv::unexpected(OpenFailure::OutputTooSmall);
    init_sodium();

    unsigned char nonce[12];
    make_nonce(nonce, body.data());
    const std::uint8_t* cipher = body.data() + SEQUENCE_BYTES;
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(n != 0 ? out.data() : nullptr, nullptr, cipher, n,
                                                           cipher + n, proto::SEALED_HEADER.data(), HEADER_BYTES, nonce,
                                                           window.key.data()) != 0) {
        return sv::unexpected(OpenFailure::BadTag);
    }
    accept(window, s);
    return n;
}

sv::expected<Bytes, OpenFailure> open_datagram(ReplayWindow& window, ByteView body) {
    // Reject what the window or the length rules out before allocating.
    if (body.size() < SEALED_BODY_MIN) return sv::unexpected(OpenFailure::ShortPacket);
    if (const auto refused = refusal(window, proto::load_u64_be(body.data()))) return sv::unexpected(*refused);
    Bytes plain(body.size() - SEALED_BODY_MIN);
    const auto n = open_datagram_into(window, body, plain);
    if (!n) return sv::unexpected(n.error());
    return plain;
}

}  // namespace sv::crypto
