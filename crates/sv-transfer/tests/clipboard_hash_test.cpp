/*
 * Pins a SipHash implementation to fixed expected values, with 2-4 rounds and then 1-3, and checks
 * that splitting a message leaves its hash unchanged. The clipboard tests build on that: they fix
 * the exact bytes that go into an item's hash, and show that a text's echo hash is the item hash
 * of the same text cut at its first NUL.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "sv-transfer/clipboard_item.hpp"

namespace sv::transfer {
namespace {

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // The counter is a uint8_t, so beyond 256 bytes the values would start again at 0; the longest
    // message here has 64.
    std::iota(v.begin(), v.end(), std::uint8_t{0});
    return v;
}

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, int c, int d, std::span<const std::uint8_t> m) {
    SipHasher h(k0, k1, c, d);
    h.update(m);
    return h.finish();
}

// The key 00 01 .. 0f as the two little-endian words of the published vectors.
constexpr std::uint64_t K0 = 0x0706050403020100ULL;
constexpr std::uint64_t K1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash, CoreMatchesThePublishedTwoFourVectors) {
    struct Case {
        std::size_t length;
        std::uint64_t expected;
    };
    // Messages 00 01 .. (length-1) under the key 00 .. 0f; the 15-byte one is the worked
    // example of the algorithm's paper.
    for (const Case c :
         {Case{0, 0x726fdb47dd0e0e31ULL}, Case{1, 0x74f839c593dc67fdULL}, Case{15, 0xa129ca6149be45e5ULL}}) {
        EXPECT_EQ(siphash(K0, K1, 2, 4, counting_bytes(c.length)), c.expected) << c.length;
    }
}

TEST(SipHash, OneThreeWithZeroKeysMatchesAnIndependentImplementation) {
    // Values of CPython 3.11's bytes hash with PYTHONHASHSEED=0 (SipHash-1-3, keys 0).
    struct Case {
        std::vector<std::uint8_t> message;
        std::uint64_t expected;
    };
    // SipHash reads 8-byte words: 1 byte leaves only a partial word, 8 fill one exactly, 15 leave
    // 7 over and 64 fill eight.
    const std::vector<Case> cases{
        {{0x00}, 0x68a914128e01e473ULL},
        {counting_bytes(8), 0xead411e67ebe2eeaULL},
        {counting_bytes(15), 0xf30eb725bb91c9eaULL},
        {counting_bytes(64), 0x75e05fd5bbc870c6ULL},
    };
    for (const auto& c : cases) EXPECT_EQ(siphash(0, 0, 1, 3, c.message), c.expected) << c.message.size();
}

TEST(SipHash, FeedingInPiecesGivesTheSameHash) {
    const auto m = counting_bytes(64);
    const std::uint64_t whole = siphash(0, 0, 1, 3, m);
    // Cuts at 1, 3 and 7 leave a partial word for the second update to complete, 8 falls on a word
    // boundary, 9 and 63 carry over 1 and 7 bytes.
    for (std::size_t split : {1u, 3u, 7u, 8u, 9u, 63u}) {
        SipHasher h(0, 0, 1, 3);
        h.update(std::span(m).first(split));
        h.update(std::span(m).subspan(split));
        EXPECT_EQ(h.finish(), whole) << split;
    }
}

TEST(ClipboardItemHash, HashesTagContentAndTerminator) {
    const std::uint64_t text_a = clipboard_item_hash(ClipboardText{"A"});
    const std::uint64_t image_a = clipboard_item_hash(ClipboardImage{{'A'}});
    // 00 'A' ff, and 01, the length 1 as little-endian u64, 'A' (CPython's values).
    EXPECT_EQ(text_a, 0x2d82b6767ffc8b82ULL);
    EXPECT_EQ(image_a, 0xec9e9133d93aca22ULL);
    EXPECT_NE(text_a, image_a);
    EXPECT_EQ(clipboard_item_hash(ClipboardText{"A"}), text_a);
    EXPECT_NE(clipboard_item_hash(ClipboardText{"B"}), text_a);
}

TEST(ClipboardItemHash, EchoHashIsTheTextUpToItsFirstNul) {
    using namespace std::string_literals;
    EXPECT_EQ(clipboard_echo_hash(ClipboardText{"A\0B"s}), clipboard_item_hash(ClipboardText{"A"}));
    EXPECT_NE(clipboard_item_hash(ClipboardText{"A\0B"s}), clipboard_item_hash(ClipboardText{"A"}));
    EXPECT_EQ(clipboard_echo_hash(ClipboardText{"AB"}), clipboard_item_hash(ClipboardText{"AB"}));
    // The NUL rule is for text only: cut at its leading zero byte, this image would hash as empty.
    const ClipboardItem image = ClipboardImage{{0x00, 0x41}};
    EXPECT_EQ(clipboard_echo_hash(image), clipboard_item_hash(image));
}

}  // namespace
}  // namespace sv::transfer
