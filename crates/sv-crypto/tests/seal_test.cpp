/*
 * These tests pin down the datagram format and the rules for opening it. A seal call writes a
 * 4-byte header, an 8-byte big-endian sequence number, the ciphertext and a 16-byte tag; the open
 * calls take that packet without its header, plus a ReplayWindow that carries the key and the
 * record of accepted numbers. A number has to pass the window's rules and the tag has to verify
 * before the window changes, so many tests copy the window first and compare it afterwards. The
 * last two tests cover the separate keys for each direction and the counter that supplies the
 * sequence numbers.
 */
#include "sv-crypto/seal.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "sv-crypto/keys.hpp"
#include "test_util.hpp"

namespace sv::crypto {
namespace {

using test::from_hex;
using test::range_bytes;
using test::text;

const std::string SUNSCREEN =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// Builds the key 0x80, 0x81, up to 0x9f, so the expected bytes in the tests that use it are
// reproducible.
SecretKey rfc_key() {
    Array32 k{};
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0x80 + i);
    return SecretKey(k);
}

// Calls libsodium directly, without the project's sealing code. If this test fails, the primitive
// or the test helpers are at fault rather than the datagram layout.
TEST(Aead, Rfc8439Vector) {
    const SecretKey key = rfc_key();
    const Bytes nonce = from_hex("070000004041424344454647");
    const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
    const Bytes want_cipher = from_hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
        "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
        "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116");
    const Bytes want_tag = from_hex("1ae10b594f09e26a7e902ecbd0600691");
    // The reference ciphertext is also 114 bytes, so an edit to the text that changes its length
    // stops the test here.
    ASSERT_EQ(SUNSCREEN.size(), 114u);

    Bytes cipher(SUNSCREEN.size());
    Bytes tag(16);
    unsigned long long tag_len = 0;
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt_detached(cipher.data(), tag.data(), &tag_len,
                                                                 text(SUNSCREEN).data(), SUNSCREEN.size(), aad.data(),
                                                                 aad.size(), nullptr, nonce.data(), key.data()),
              0);
    EXPECT_EQ(cipher, want_cipher);
    EXPECT_EQ(tag, want_tag);

    // Decryption is fed the reference ciphertext and tag, not the ones computed above, so the two
    // directions are checked independently.
    Bytes plain(cipher.size());
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, want_cipher.data(),
                                                                 want_cipher.size(), want_tag.data(), aad.data(),
                                                                 aad.size(), nonce.data(), key.data()),
              0);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), SUNSCREEN);
}

TEST(Seal, WireLayoutNonceAndAssociatedData) {
    // Built here independently: header, big-endian sequence number, then the
    // AEAD under nonce 00000000 | sequence and the 4 header bytes as AD.
    const SecretKey key = rfc_key();
    // Eight different byte values make a wrong byte order visible; a number such as 1 would leave
    // most positions zero.
    const std::uint64_t seq = 0x0102030405060708ull;
    const Bytes sealed = seal_datagram(key, seq, text(SUNSCREEN));
    // The 28 extra bytes are 4 of header, 8 of sequence number and 16 of tag.
    ASSERT_EQ(sealed.size(), SUNSCREEN.size() + 28);

    const Bytes header = {'T', 'L', 2, 0x30};
    const Bytes seq_bytes = from_hex("0102030405060708");
    EXPECT_TRUE(std::equal(header.begin(), header.end(), sealed.begin()));
    EXPECT_TRUE(std::equal(seq_bytes.begin(), seq_bytes.end(), sealed.begin() + 4));

    const Bytes nonce = from_hex("000000000102030405060708");
    Bytes cipher(SUNSCREEN.size());
    Bytes tag(16);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(cipher.data(), tag.data(), nullptr, text(SUNSCREEN).data(),
                                                       SUNSCREEN.size(), header.data(), header.size(), nullptr,
                                                       nonce.data(), key.data());
    EXPECT_TRUE(std::equal(cipher.begin(), cipher.end(), sealed.begin() + 12));
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), sealed.end() - 16));
}

// Holds one random key per instance. Two Sealers therefore stand for unrelated senders, and
// packets from one must not open under the other's key.
struct Sealer {
    SecretKey key;
    Sealer() {
        Array32 k{};
        fill_random(k);
        key = SecretKey(k);
    }
    // The body of a sealed datagram: everything after its header.
    Bytes body(std::uint64_t seq, ByteView plain = text("hello")) const {
        const Bytes d = seal_datagram(key, seq, plain);
        return Bytes(d.begin() + 4, d.end());
    }
};

TEST(Seal, RoundTripsEverySize) {
    const Sealer s;
    std::uint64_t seq = 0;
    // The sizes sit on and around the 16-byte Poly1305 block and the 64-byte ChaCha20 block, with
    // the empty message at one end and packet-sized ones at the other.
    for (std::size_t n : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 1144u, 1166u, 1400u}) {
        SCOPED_TRACE(n);
        const Bytes plain = range_bytes(0, static_cast<unsigned>(n));
        ReplayWindow w(s.key);
        // The increment comes before the call because number 0 is refused, so the first size is
        // sealed as number 1.
        const auto opened = open_datagram(w, s.body(++seq, plain));
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }
}

TEST(Seal, IntoCallerBuffers) {
    const Sealer s;
    const Bytes plain = range_bytes(10, 110);
    const Bytes owned = seal_datagram(s.key, 9, plain);

    Bytes exact(plain.size() + 28);
    EXPECT_EQ(seal_datagram_into(s.key, 9, plain, exact), plain.size() + 28);
    EXPECT_EQ(exact, owned);

    // One byte short of the required size. The call returns 0, and the 0xCC filling shows that it
    // wrote nothing before giving up.
    Bytes small(plain.size() + 27, 0xCC);
    EXPECT_EQ(seal_datagram_into(s.key, 9, plain, small), 0u);
    EXPECT_EQ(small, Bytes(small.size(), 0xCC));

    // The plaintext already in place at offset 12, and overlapping the header.
    for (std::size_t offset : {12u, 0u, 5u, 20u}) {
        SCOPED_TRACE(offset);
        // The 20 spare bytes make room for the plaintext at the largest offset. Offsets below 12
        // need the text moved forwards and offset 20 needs it moved backwards, so a plain copy in
        // a fixed direction, or writing the header first, could destroy input not yet read.
        Bytes buf(plain.size() + 28 + 20);
        std::copy(plain.begin(), plain.end(), buf.begin() + static_cast<std::ptrdiff_t>(offset));
        const std::size_t n = seal_datagram_into(s.key, 9, ByteView(buf).subspan(offset, plain.size()), buf);
        ASSERT_EQ(n, owned.size());
        EXPECT_TRUE(std::equal(owned.begin(), owned.end(), buf.begin()));
    }
}

TEST(Open, IntoCallerBuffers) {
    const Sealer s;
    const Bytes plain = range_bytes(0, 200);
    Bytes body = s.body(1, plain);

    ReplayWindow w(s.key);
    // A buffer one byte too small must fail without using up number 1, because the same body is
    // opened again below with the same window.
    Bytes small(plain.size() - 1);
    EXPECT_FALSE(open_datagram_into(w, body, small));
    EXPECT_EQ(w, ReplayWindow(s.key));

    // In place: the plaintext replaces the ciphertext at offset 8.
    std::span<std::uint8_t> in_place(body.data() + 8, plain.size());
    const auto n = open_datagram_into(w, body, in_place);
    ASSERT_EQ(n, plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), in_place.begin()));
    EXPECT_TRUE(w.started);
    EXPECT_EQ(w.highest, 1u);
}

TEST(Open, Lengths) {
    const Sealer s;
    const Bytes empty_body = s.body(1, ByteView{});
    // An empty message still carries 8 bytes of sequence number and 16 of tag, which makes 24 the
    // shortest body that can open.
    ASSERT_EQ(empty_body.size(), 24u);
    ReplayWindow w(s.key);
    const auto opened = open_datagram(w, empty_body);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());

    ReplayWindow fresh(s.key);
    for (std::size_t len = 0; len < 24; ++len) {
        EXPECT_FALSE(open_datagram(fresh, ByteView(empty_body).first(len))) << len;
    }
    EXPECT_EQ(fresh, ReplayWindow(s.key));
}

// Runs sequences of numbers through a new window per case. A number is in the window when it is
// less than 4096 below the highest accepted one: after 5000, number 905 is 4095 behind and still
// opens, while 904 is 4096 behind and does not.
TEST(ReplayWindowRules, Table) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    struct Step {
        std::uint64_t seq;
        bool accepted;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::uint64_t highest;
    };
    // Numbers 4096 apart share a bit, so a jump must clear the bits of the numbers it skips. After
    // 1 and then 4098, number 4097 reuses the bit of number 1 and must still open. Bits of numbers
    // still in the window must survive: after 1, 2, 3 and 4097, number 2 is 4095 behind and is
    // refused as a repeat.
    const Case cases[] = {
        {"zero is never accepted", {{0, false}, {1, true}, {0, false}}, 1},
        {"each number once", {{1, true}, {2, true}, {3, true}, {2, false}, {3, false}, {1, false}}, 3},
        {"out of order within the window", {{3, true}, {1, true}, {2, true}, {1, false}, {3, false}}, 3},
        {"first packet far ahead", {{5000, true}, {905, true}, {905, false}, {904, false}, {4999, true}}, 5000},
        {"skipped numbers stay open",
         {{10, true}, {20, true}, {15, true}, {15, false}, {11, true}, {19, true}, {20, false}},
         20},
        {"jump over 4096 forgets everything",
         {{1, true}, {4098, true}, {3, true}, {2, false}, {1, false}, {4097, true}},
         4098},
        {"jump of exactly 4095 past the base",
         {{100, true}, {4196, true}, {100, false}, {101, true}, {4195, true}},
         4196},
        {"accepted bits survive a jump within the window",
         {{1, true}, {2, true}, {3, true}, {4097, true}, {2, false}, {3, false}, {1, false}, {4096, true}},
         4097},
        {"a skipped number reusing an old bit", {{1, true}, {4097, true}, {2, true}, {1, false}}, 4097},
        {"a skipped number whose bit was set 4096 earlier",
         {{1, true}, {2, true}, {4098, true}, {4097, true}, {2, false}},
         4098},
        {"the largest number", {{MAX, true}, {MAX, false}, {MAX - 4095, true}, {MAX - 4096, false}}, MAX},
    };
    const Sealer s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayWindow w(s.key);
        for (const auto& step : c.steps) {
            // Key, number and plaintext fix the whole packet, so a repeated step presents an exact
            // copy of the earlier one. Each refusal in the table thus comes from the window's
            // rules, not from a bad tag.
            const auto opened = open_datagram(w, s.body(step.seq));
            EXPECT_EQ(opened.has_value(), step.accepted) << "sequence " << step.seq;
            if (opened) {
                EXPECT_EQ(*opened, Bytes(text("hello").begin(), text("hello").end()));
            }
        }
        EXPECT_TRUE(w.started);
        EXPECT_EQ(w.highest, c.highest);
    }
}

// Checks the reported reason for each refusal, and that the form returning its own buffer gives
// the same reason as the one writing into the caller's.
TEST(Open, SaysWhyItRefusedAndBothFormsAgree) {
    const Sealer s;
    const Sealer other;
    struct Case {
        const char* name;
        std::vector<std::uint64_t> accepted_first;
        Bytes body;
        std::size_t out_size;
        OpenFailure why;
    };
    Bytes flipped_tag = s.body(3);
    // The tag ends the body, so the last byte belongs to it, and index 8 below is the first
    // ciphertext byte after the sequence number.
    flipped_tag.back() ^= 0x01;
    Bytes flipped_cipher = s.body(3);
    flipped_cipher[8] ^= 0x80;
    Bytes flipped_sequence = s.body(3);
    flipped_sequence[7] ^= 0x01;  // now number 2: the nonce no longer matches
    Bytes short_body = s.body(1);
    short_body.resize(23);
    const Case cases[] = {
        {"shorter than a sequence number and a tag", {}, short_body, 64, OpenFailure::ShortPacket},
        {"number 0", {}, s.body(0), 64, OpenFailure::ZeroSequence},
        {"a replay", {5}, s.body(5), 64, OpenFailure::Replayed},
        {"older than the window", {5000}, s.body(904), 64, OpenFailure::TooOld},
        {"a buffer too small", {}, s.body(1), 4, OpenFailure::OutputTooSmall},
        {"a flipped tag bit", {}, flipped_tag, 64, OpenFailure::BadTag},
        {"a flipped ciphertext bit", {}, flipped_cipher, 64, OpenFailure::BadTag},
        {"a changed sequence number", {}, flipped_sequence, 64, OpenFailure::BadTag},
        {"another key", {}, other.body(1), 64, OpenFailure::BadTag},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayWindow w(s.key);
        // Brings the window to the state the case needs. With 5000 accepted, for example, number
        // 904 is exactly 4096 behind and so TooOld rather than Replayed.
        for (const auto q : c.accepted_first) ASSERT_TRUE(open_datagram(w, s.body(q)));
        const ReplayWindow before = w;
        Bytes out(c.out_size);
        const auto into = open_datagram_into(w, c.body, out);
        ASSERT_FALSE(into);
        EXPECT_EQ(into.error(), c.why);
        EXPECT_EQ(w, before);
        // The allocating form takes no output buffer, so this one reason cannot be compared
        // between the two.
        if (c.why != OpenFailure::OutputTooSmall) {
            const auto whole = open_datagram(w, c.body);
            ASSERT_FALSE(whole);
            EXPECT_EQ(whole.error(), c.why);
            EXPECT_EQ(w, before);
        }
    }
}

TEST(ReplayWindowRules, JumpClearsTheSkippedBitsAndNothingElse) {
    const Sealer s;
    ReplayWindow w(s.key);
    for (std::uint64_t q = 1; q <= 64; ++q) ASSERT_TRUE(open_datagram(w, s.body(q)));
    // base 65, jump to 4136: numbers 65..4135 are skipped, which clears
    // positions 65..4095 and 0..39 (left over from 1..39); 40..64 stay.
    ASSERT_TRUE(open_datagram(w, s.body(4136)));
    // Position 40 now stands for 4136, since 4136 - 4096 = 40, while 41 to 64 still stand for the
    // numbers accepted in the loop above.
    for (std::uint64_t pos = 0; pos < 4096; ++pos) EXPECT_EQ(w.bit(pos), pos >= 40 && pos <= 64) << pos;
    EXPECT_TRUE(open_datagram(w, s.body(4096 + 1)));  // its bit was one of the cleared
    EXPECT_TRUE(open_datagram(w, s.body(4135)));
    // Number 41 is 4095 behind 4136, so its bit decides. Number 40 below is 4096 behind and fails
    // on age, although the bit at its position is set.
    EXPECT_EQ(open_datagram(w, s.body(41)).error(), OpenFailure::Replayed);  // accepted before, still in the window
    EXPECT_EQ(open_datagram(w, s.body(40)).error(), OpenFailure::TooOld);
}

TEST(ReplayWindowRules, ReplayIsRejectedBeforeDecryption) {
    const Sealer s;
    ReplayWindow w(s.key);
    const Bytes body = s.body(7, range_bytes(0, 40));
    Bytes out(40);
    ASSERT_TRUE(open_datagram_into(w, body, out));
    // The first open left the plaintext in the buffer. Without this refill, a second decryption
    // would write the same bytes and go unnoticed.
    std::fill(out.begin(), out.end(), 0xAA);
    const ReplayWindow before = w;
    // A valid packet again: no decryption may write into the output.
    EXPECT_FALSE(open_datagram_into(w, body, out));
    EXPECT_EQ(out, Bytes(40, 0xAA));
    EXPECT_EQ(w, before);
}

TEST(Forgery, FailedTagLeavesTheWindowExactlyAsItWas) {
    const Sealer s;
    const Sealer other;
    ReplayWindow w(s.key);
    ASSERT_TRUE(open_datagram(w, s.body(100)));
    // Accepting 98 after 100 leaves 99 open inside the window, so the forged 99 below can only be
    // stopped by its tag.
    ASSERT_TRUE(open_datagram(w, s.body(98)));
    const ReplayWindow before = w;

    std::vector<std::pair<std::string, Bytes>> forged;
    forged.emplace_back("wrong key, far ahead", other.body(100000));
    forged.emplace_back("wrong key, in the window", other.body(99));
    // The ciphertext of one sequence number put under another.
    Bytes moved = s.body(101);
    // Overwrites only the leading 8 bytes. The receiver then derives the nonce from 102, while the
    // ciphertext and tag were made with 101.
    proto::store_u64_be(moved.data(), 102);
    forged.emplace_back("sequence number rewritten", moved);
    // Sealed with other associated data (a version 1 header).
    {
        const Bytes plain = range_bytes(0, 5);
        Bytes body(8 + plain.size() + 16);
        proto::store_u64_be(body.data(), 103);
        // Rebuilds the nonce by hand: four zero bytes, then the sequence number. Key and nonce are
        // right here, so the version byte in the associated data is the only difference from a
        // genuine packet.
        Bytes nonce(12, 0);
        std::copy(body.begin(), body.begin() + 8, nonce.begin() + 4);
        const std::uint8_t header_v1[4] = {'T', 'L', 1, 0x30};
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(body.data() + 8, body.data() + 8 + plain.size(), nullptr,
                                                           plain.data(), plain.size(), header_v1, 4, nullptr,
                                                           nonce.data(), s.key.data());
        forged.emplace_back("other header", body);
    }
    // Every single bit flip of a valid packet.
    const Bytes good = s.body(104, range_bytes(0, 20));
    for (std::size_t i = 0; i < good.size(); ++i) {
        for (int b = 0; b < 8; ++b) {
            Bytes flipped = good;
            flipped[i] ^= static_cast<std::uint8_t>(1u << b);
            forged.emplace_back("flip byte " + std::to_string(i) + " bit " + std::to_string(b), flipped);
        }
    }
    // With a byte gone, the last 16 bytes no longer line up with the tag that was written.
    Bytes truncated = good;
    truncated.pop_back();
    forged.emplace_back("one byte short", truncated);

    for (const auto& [name, body] : forged) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(open_datagram(w, body));
        // Stops at the first change, because a window altered by one forgery would make the
        // comparisons after it meaningless.
        ASSERT_EQ(w, before);
    }
    // The fresh window stays fresh too.
    ReplayWindow fresh(s.key);
    // A window that has accepted nothing takes numbers far ahead, so this would set its start flag
    // and highest number if state were stored before the tag was checked.
    EXPECT_FALSE(open_datagram(fresh, other.body(5000)));
    EXPECT_EQ(fresh, ReplayWindow(s.key));

    // And the untouched packet still opens afterwards.
    EXPECT_TRUE(open_datagram(w, good));
}

TEST(Session, EachDirectionOpensOnlyWithItsOwnKey) {
    const KeyPair ci = generate_key_pair(), ce = generate_key_pair(), hi = generate_key_pair(),
                  he = generate_key_pair();
    const TranscriptKeys keys{ci.public_key, ce.public_key, hi.public_key, he.public_key};
    // Both sides pass the same four public keys in the same order and differ only in their own two
    // secrets and their role.
    const auto host = derive_session_keys(keys, hi.secret, he.secret, Role::host);
    const auto client = derive_session_keys(keys, ci.secret, ce.secret, Role::client);
    ASSERT_TRUE(host && client);

    ReplayWindow host_rx(host->client_to_host_key);
    ReplayWindow client_rx(client->host_to_client_key);
    // Each side counts for itself, so both first packets carry number 1 and the same nonce. That
    // is acceptable only because the two directions use different keys.
    SendCounter host_tx, client_tx;

    const Bytes up = seal_datagram(client->client_to_host_key, client_tx.next(), text("to host"));
    const Bytes down = seal_datagram(host->host_to_client_key, host_tx.next(), text("to client"));
    ASSERT_TRUE(proto::is_sealed_datagram(up));
    const ByteView up_body = ByteView(up).subspan(4);
    const ByteView down_body = ByteView(down).subspan(4);

    // Reflected back to its sender, a packet does not open.
    EXPECT_FALSE(open_datagram(client_rx, up_body));
    EXPECT_FALSE(open_datagram(host_rx, down_body));
    const auto at_host = open_datagram(host_rx, up_body);
    const auto at_client = open_datagram(client_rx, down_body);
    ASSERT_TRUE(at_host && at_client);
    EXPECT_EQ(std::string(at_host->begin(), at_host->end()), "to host");
    EXPECT_EQ(std::string(at_client->begin(), at_client->end()), "to client");
    EXPECT_EQ(host_rx.highest, 1u);
}

TEST(SendCounters, StartAtOneAndNeverRepeatAcrossThreads) {
    SendCounter c;
    // The counter reports 0 before its first use, and next() starts at 1, which keeps it clear of
    // the number that receivers refuse.
    EXPECT_EQ(c.last(), 0u);
    EXPECT_EQ(c.next(), 1u);
    EXPECT_EQ(c.next(), 2u);

    SendCounter shared;
    constexpr int THREADS = 4, EACH = 2000;
    // The outer vector gets its full size before the threads start, so each thread appends only to
    // its own inner vector and the sole object they contend for is the counter.
    std::vector<std::vector<std::uint64_t>> got(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) got[static_cast<std::size_t>(t)].push_back(shared.next());
        });
    for (auto& t : threads) t.join();
    std::vector<std::uint64_t> all;
    for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), std::size_t{THREADS * EACH});
    // After sorting, the 8000 values must be exactly 1 to 8000. A duplicate or a gap would shift a
    // later value away from its index plus one.
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}

}  // namespace
}  // namespace sv::crypto
