/*
 * Tests the handshake from its smallest parts up to sealed packets. Published X25519 vectors come
 * first, followed by key generation with substituted random sources, agreement between two random
 * devices, and one complete handshake with fixed inputs and known outputs. That handshake feeds
 * its own results forward: the transcript goes into the commitment and the pairing code, and the
 * session keys seal the sample datagrams. The remaining tests rebuild hash inputs by hand to pin
 * their order, and check that changed or refused inputs are noticed.
 */
#include "sv-crypto/keys.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "sv-crypto/hash.hpp"
#include "sv-crypto/seal.hpp"
#include "test_util.hpp"

namespace sv::crypto {
namespace {

using test::array32;
using test::text;

SecretKey secret_of(std::string_view hex) { return SecretKey(array32(hex)); }

// One matched set: either secret combined with the other side's public key gives the shared value
// below.
const char* const ALICE_SECRET = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
const char* const ALICE_PUBLIC = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char* const BOB_SECRET = "5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6";
const char* const BOB_PUBLIC = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
const char* const ALICE_BOB_SHARED = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// The labels are the wire contract with every client: a label changed to any
// other string, even one of the same length, must fail here.
TEST(Labels, AreTheAgreedBytes) {
    // The expected side is written as hex, so replacing a label's text throughout the sources
    // would not change it as well.
    const struct {
        std::string_view label;
        const char* hex;
    } cases[] = {
        {TRANSCRIPT_LABEL, "736f7276616c612d7472616e73637269707432"},  // "sorvala-transcript2"
        {HKDF_SALT, "736f7276616c6132"},                               // "sorvala2"
        {COMMIT_LABEL, "736f7276616c612d636d7432"},                    // "sorvala-cmt2"
        {PAIRING_LABEL, "73762d706169722d32"},                         // "sv-pair-2"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        // The label's own length is compared too, so an extra terminating zero would fail.
        EXPECT_EQ(Bytes(c.label.begin(), c.label.end()), test::from_hex(c.hex));
    }
}

TEST(X25519, Rfc7748Vectors) {
    struct Case {
        // `u` is the peer's point as 32 bytes and `out` the shared secret.
        const char *scalar, *u, *out;
    };
    // The last two rows are one exchange seen from both ends, and they must give the same secret.
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // The top bit of this u-coordinate is set and must be ignored.
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        {ALICE_SECRET, BOB_PUBLIC, ALICE_BOB_SHARED},
        {BOB_SECRET, ALICE_PUBLIC, ALICE_BOB_SHARED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scalar);
        const auto shared = x25519(secret_of(c.scalar), array32(c.u));
        ASSERT_TRUE(shared.has_value());
        EXPECT_EQ(shared->bytes(), array32(c.out));
    }
    // A public key is the same multiplication with the fixed base point.
    EXPECT_EQ(x25519_public_key(secret_of(ALICE_SECRET)), array32(ALICE_PUBLIC));
    EXPECT_EQ(x25519_public_key(secret_of(BOB_SECRET)), array32(BOB_PUBLIC));
}

TEST(X25519, Rfc7748Iterated) {
    // k = X25519(k, u), u = old k, starting from k = u = 9.
    Array32 k{};
    k[0] = 9;
    Array32 u = k;
    // Counting from 1 makes `i` the number of rounds finished, which is how the known answers for
    // 1 and 1000 rounds are given.
    for (int i = 1; i <= 1000; ++i) {
        const auto r = x25519(SecretKey(k), u);
        ASSERT_TRUE(r.has_value());
        // This must come before `k` is replaced, because the next point is the old scalar. Every
        // round depends on the one before, so a single wrong result spoils the final value.
        u = k;
        k = r->bytes();
        if (i == 1) {
            EXPECT_EQ(k, array32("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
        }
    }
    EXPECT_EQ(k, array32("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

// Works for requests up to 32 bytes, which is the size that generate_key_pair asks for.
bool fill_with_alice(std::span<std::uint8_t> out) noexcept {
    const Array32 a = array32(ALICE_SECRET);
    std::memcpy(out.data(), a.data(), out.size());
    return true;
}
// All bits set is a value that clamping would visibly change, in its first and last bytes.
bool fill_with_unclamped(std::span<std::uint8_t> out) noexcept {
    std::memset(out.data(), 0xFF, out.size());
    return true;
}
// Writes bytes before it reports failure, so the test can tell whether they are cleared.
bool failing_source(std::span<std::uint8_t> out) noexcept {
    std::memset(out.data(), 0x77, out.size());
    return false;
}

TEST(KeyPairs, SecretIsKeptAsDrawnAndPublicMatches) {
    const KeyPair alice = generate_key_pair(&fill_with_alice);
    EXPECT_FALSE(alice.failed);
    EXPECT_EQ(alice.secret.bytes(), array32(ALICE_SECRET));
    EXPECT_EQ(alice.public_key, array32(ALICE_PUBLIC));

    // The stored secret is not clamped; only its use is.
    const KeyPair ff = generate_key_pair(&fill_with_unclamped);
    Array32 all_ff;
    all_ff.fill(0xFF);
    EXPECT_EQ(ff.secret.bytes(), all_ff);
    Array32 clamped = all_ff;
    // The clamp that X25519 applies: the three lowest bits are cleared, so 0xFF becomes 0xF8.
    clamped[0] &= 248;
    // The top bit is cleared and the next one set: 0xFF becomes 0x7F, where bit 6 is already on.
    clamped[31] = static_cast<std::uint8_t>((clamped[31] & 127) | 64);
    // An equal public key shows that the unclamped secret was clamped during the multiplication.
    EXPECT_EQ(ff.public_key, x25519_public_key(SecretKey(clamped)));
}

// The 0x77 bytes of the failing source must be gone, and no public key may have been computed from
// them.
TEST(KeyPairs, FailingSourceIsReported) {
    const KeyPair p = generate_key_pair(&failing_source);
    EXPECT_TRUE(p.failed);
    EXPECT_EQ(p.secret.bytes(), Array32{});
    EXPECT_EQ(p.public_key, Array32{});
}

TEST(KeyPairs, SystemSourceGivesFreshPairs) {
    const KeyPair a = generate_key_pair();
    const KeyPair b = generate_key_pair();
    ASSERT_FALSE(a.failed);
    ASSERT_FALSE(b.failed);
    // Two equal 32-byte draws from a working source are not a realistic chance.
    EXPECT_NE(a.secret, b.secret);
    EXPECT_EQ(a.public_key, x25519_public_key(a.secret));
    EXPECT_EQ(b.public_key, x25519_public_key(b.secret));
}

TEST(SecretKeys, AreWipedOnClearAndDestruction) {
    SecretKey k(array32(ALICE_SECRET));
    k.clear();
    EXPECT_EQ(k.bytes(), Array32{});

    // The key is built in a local buffer, so its bytes can still be looked at after the object is
    // destroyed.
    alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
    auto* held = new (storage) SecretKey(array32(BOB_SECRET));
    ASSERT_EQ(held->bytes(), array32(BOB_SECRET));
    // Called by hand because placement new has no matching automatic destruction.
    held->~SecretKey();
    // The 32 key bytes are the object's only member, so the whole buffer must be zero.
    for (unsigned char c : storage) EXPECT_EQ(c, 0);
}

// Each new object draws two fresh pairs from the system source, while a copy keeps the same ones.
struct Device {
    KeyPair identity = generate_key_pair();
    KeyPair ephemeral = generate_key_pair();
};

// The initialisers follow the field order: client identity, client ephemeral, host identity, host
// ephemeral. All four have one type, so the compiler would not notice a swap.
TranscriptKeys transcript_keys(const Device& client, const Device& host) {
    return {client.identity.public_key, client.ephemeral.public_key, host.identity.public_key,
            host.ephemeral.public_key};
}

TEST(SessionKeyAgreement, BothRolesAgree) {
    const Device client, host;
    const TranscriptKeys keys = transcript_keys(client, host);
    // Each side passes only its own two secrets; all it has of the other is the public keys.
    const auto on_host = derive_session_keys(keys, host.identity.secret, host.ephemeral.secret, Role::host);
    const auto on_client = derive_session_keys(keys, client.identity.secret, client.ephemeral.secret, Role::client);
    ASSERT_TRUE(on_host && on_client);
    // Compares the complete results, both directions and the transcript included.
    EXPECT_EQ(*on_host, *on_client);
    EXPECT_NE(on_host->client_to_host_key, on_host->host_to_client_key);
    EXPECT_EQ(on_host->transcript, transcript_hash(keys));

    // A new ephemeral key on either side gives other keys.
    Device client2 = client;
    // The identity stays. DH1, DH3 and the transcript change, while DH2, made from the host
    // ephemeral and the client identity, remains the same.
    client2.ephemeral = generate_key_pair();
    // Deriving on the host alone is enough here, since the agreement of both roles was checked
    // above.
    const auto again =
        derive_session_keys(transcript_keys(client2, host), host.identity.secret, host.ephemeral.secret, Role::host);
    ASSERT_TRUE(again);
    EXPECT_NE(again->client_to_host_key, on_host->client_to_host_key);
    EXPECT_NE(again->transcript, on_host->transcript);
}

// Known answers for one whole handshake with fixed keys and nonces, computed
// once by a separate implementation (handshake_vectors.py beside this file,
// over python3-cryptography) and pasted here. A client written apart from this
// code must reach exactly these bytes.
namespace vectors {
// N bytes counting up from `first`.
template <std::size_t N>
std::array<std::uint8_t, N> run(std::uint8_t first) {
    std::array<std::uint8_t, N> a{};
    // run<16>(0xB0), for example, gives the bytes B0 to BF.
    for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(first + i);
    return a;
}
// None of these secrets is clamped as drawn: clamping must happen on use.
const SecretKey CLIENT_IDENTITY_SECRET(run<32>(0x01));
// The four secrets cover 01 to 20, 21 to 40, 41 to 60 and 61 to 80 in hex. No byte value is
// shared, so a mix-up between them changes the result.
const SecretKey CLIENT_EPHEMERAL_SECRET(run<32>(0x21));
const SecretKey HOST_IDENTITY_SECRET(run<32>(0x41));
const SecretKey HOST_EPHEMERAL_SECRET(run<32>(0x61));
// The two nonces share no byte value either, so taking one for the other shows up in the pairing
// code.
const Array16 CLIENT_NONCE = run<16>(0xA0);
const Array16 HOST_NONCE = run<16>(0xB0);

const char* const CLIENT_IDENTITY_PUBLIC = "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c";
const char* const CLIENT_EPHEMERAL_PUBLIC = "5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b";
const char* const HOST_IDENTITY_PUBLIC = "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466";
const char* const HOST_EPHEMERAL_PUBLIC = "244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad49";
// These intermediate secrets help to locate an error: if they match and the session keys do not,
// the fault lies in the hashing or in the order of the parts.
const char* const DH1 = "c84ff380f2f65070b8b9abbc433814d11a6f6614a045d86785a9dbb608fc9848";
const char* const DH2 = "f14f39609e38389ffdbbd30e7f789ef10ba2d111f891063485de45fcb2700f58";
const char* const DH3 = "b6ddcb217f2edb78fe01f0d967925f1e3fda132789e4566ddc2abcd3e2fd9526";
const char* const TRANSCRIPT = "833d21f31b14e06cfdb60dd8da3600a824e22f8621779780a5ca39eb329c01d9";
const char* const CLIENT_TO_HOST_KEY = "3a8b635d89806f57180c6b9c48765c501b1c8c7b1b56e798f845f379350c4be4";
const char* const HOST_TO_CLIENT_KEY = "2e0ab5db795a350f25755ed792042f4613eb6a0dd2c4b07cbac92be2ea0fe953";
const char* const COMMITMENT = "202b1d2a384dd9d5bb926e153ac672c8fffec4336f67604efef5650cc5a2bba8";
// The leading zero is part of the code, and so is the blank in the middle.
const char* const PAIRING_CODE = "028 303";

// Built from the listed constants and not from the secrets, so the tests that use it do not depend
// on public key computation.
TranscriptKeys public_keys() {
    return {array32(CLIENT_IDENTITY_PUBLIC), array32(CLIENT_EPHEMERAL_PUBLIC), array32(HOST_IDENTITY_PUBLIC),
            array32(HOST_EPHEMERAL_PUBLIC)};
}
}  // namespace vectors

TEST(HandshakeVectors, PublicKeysAndSharedSecrets) {
    using namespace vectors;
    // The secrets are held by reference to the constants above, so no further copies are made.
    const struct {
        const SecretKey& secret;
        const char* public_key;
    } keys[] = {
        {CLIENT_IDENTITY_SECRET, CLIENT_IDENTITY_PUBLIC},
        {CLIENT_EPHEMERAL_SECRET, CLIENT_EPHEMERAL_PUBLIC},
        {HOST_IDENTITY_SECRET, HOST_IDENTITY_PUBLIC},
        {HOST_EPHEMERAL_SECRET, HOST_EPHEMERAL_PUBLIC},
    };
    // The expected key is printed on failure, since the loop itself does not tell which row
    // failed.
    for (const auto& k : keys) EXPECT_EQ(x25519_public_key(k.secret), array32(k.public_key)) << k.public_key;

    // Each shared secret as the host and as the client computes it.
    const struct {
        // A row pairs one host secret with a client public key, and the matching client secret
        // with the matching host public key. Both products must equal `shared`.
        const char* name;
        const SecretKey& host_secret;
        const char* client_public;
        const SecretKey& client_secret;
        const char* host_public;
        const char* shared;
    } shared[] = {
        {"DH1", HOST_EPHEMERAL_SECRET, CLIENT_EPHEMERAL_PUBLIC, CLIENT_EPHEMERAL_SECRET, HOST_EPHEMERAL_PUBLIC, DH1},
        {"DH2", HOST_EPHEMERAL_SECRET, CLIENT_IDENTITY_PUBLIC, CLIENT_IDENTITY_SECRET, HOST_EPHEMERAL_PUBLIC, DH2},
        {"DH3", HOST_IDENTITY_SECRET, CLIENT_EPHEMERAL_PUBLIC, CLIENT_EPHEMERAL_SECRET, HOST_IDENTITY_PUBLIC, DH3},
    };
    for (const auto& c : shared) {
        SCOPED_TRACE(c.name);
        // The host's view first, then the client's. In the DH2 row the host uses its ephemeral
        // secret, and the client its identity secret.
        const auto on_host = x25519(c.host_secret, array32(c.client_public));
        const auto on_client = x25519(c.client_secret, array32(c.host_public));
        ASSERT_TRUE(on_host && on_client);
        EXPECT_EQ(on_host->bytes(), array32(c.shared));
        EXPECT_EQ(on_client->bytes(), array32(c.shared));
    }
}

TEST(HandshakeVectors, TranscriptSessionKeysCommitmentAndCode) {
    using namespace vectors;
    const TranscriptKeys keys = public_keys();
    EXPECT_EQ(transcript_hash(keys), array32(TRANSCRIPT));

    // Only the role and the secrets differ between the rows; the expected values are the same for
    // both.
    const struct {
        Role role;
        const SecretKey& identity;
        const SecretKey& ephemeral;
    } sides[] = {
        {Role::host, HOST_IDENTITY_SECRET, HOST_EPHEMERAL_SECRET},
        {Role::client, CLIENT_IDENTITY_SECRET, CLIENT_EPHEMERAL_SECRET},
    };
    for (const auto& side : sides) {
        SCOPED_TRACE(side.role == Role::host ? "host" : "client");
        const auto derived = derive_session_keys(keys, side.identity, side.ephemeral, side.role);
        ASSERT_TRUE(derived);
        EXPECT_EQ(derived->transcript, array32(TRANSCRIPT));
        // The keys are named by direction, so a side that swapped them for its own role would fail
        // here.
        EXPECT_EQ(derived->client_to_host_key.bytes(), array32(CLIENT_TO_HOST_KEY));
        EXPECT_EQ(derived->host_to_client_key.bytes(), array32(HOST_TO_CLIENT_KEY));
    }

    // The commitment takes the host's nonce only, while the code below takes both, the client's
    // first.
    EXPECT_EQ(commitment(HOST_NONCE, array32(TRANSCRIPT)), array32(COMMITMENT));
    EXPECT_EQ(pairing_code(array32(TRANSCRIPT), CLIENT_NONCE, HOST_NONCE).text(), PAIRING_CODE);
}

TEST(HandshakeVectors, SealedDatagrams) {
    using namespace vectors;
    const SecretKey host_to_client(array32(HOST_TO_CLIENT_KEY));
    const SecretKey client_to_host(array32(CLIENT_TO_HOST_KEY));
    // A datagram is 4 header bytes, the 8-byte big-endian sequence number, a ciphertext as long as
    // the plaintext, and a 16-byte tag. A 5-byte plaintext therefore gives 33 bytes.
    const struct {
        const char* name;
        // Must stay a reference: the choice of the wrong key further down compares addresses.
        const SecretKey& key;
        std::uint64_t sequence;
        const char* plaintext;
        const char* datagram;
    } cases[] = {
        // The host's first packet: PairingDecision, accepted.
        {"host, 1", host_to_client, 1, "544c020801",
         "544c02300000000000000001 9f1eff679b f4b02c8aad012b5340ca1a4d85670f3c"},
        // The client's first packet: Ping.
        {"client, 1", client_to_host, 1, "544c0219",
         "544c02300000000000000001 e626509b 87a59d69614c9ef5174338d372b6b813"},
        // Pong at a sequence number whose every byte differs, for the nonce's byte order.
        {"host, 0x0102030405060708", host_to_client, 0x0102030405060708ull, "544c021a",
         "544c02300102030405060708 fc0f4905 39e494c7f72f1c546b140ec24b3e3bc0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes plaintext = test::from_hex(c.plaintext);
        const Bytes datagram = test::from_hex(c.datagram);
        // Sealing has no random part, because the nonce is made from the sequence number, so an
        // exact comparison is possible.
        EXPECT_EQ(seal_datagram(c.key, c.sequence, plaintext), datagram);

        // The receiving side opens it with the same direction's key, and only with that one.
        ReplayWindow window(c.key);
        // Opening expects the bytes after the header and adds the header itself as authenticated
        // data.
        const ByteView body = ByteView(datagram).subspan(HEADER_BYTES);
        const auto opened = open_datagram(window, body);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plaintext);
        // Picks the key of the other direction by comparing addresses. If the row held a copy, the
        // test would never be true, and the host rows would be opened with their correct key.
        ReplayWindow other(&c.key == &host_to_client ? client_to_host : host_to_client);
        // This window has accepted nothing yet and the sequence number is not zero, so the refusal
        // comes from the tag and not from the replay check.
        EXPECT_EQ(open_datagram(other, body).error(), OpenFailure::BadTag);
    }
}

TEST(SessionKeyAgreement, RefusesSmallOrderKeys) {
    // Points of small order on Curve25519 (and their non-canonical forms):
    // X25519 with any of them gives an all-zero secret.
    const char* const small_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",  // order 4 (u = 0)
        "0100000000000000000000000000000000000000000000000000000000000000",  // order 1 (u = 1)
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1, order 2
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p, same as 0
    };
    // Everything except the one replaced key is valid, so a refusal can only come from that key.
    const Device client, host;
    for (const char* hex : small_order) {
        SCOPED_TRACE(hex);
        const Array32 bad = array32(hex);
        // The multiplication alone must already refuse the point.
        EXPECT_FALSE(x25519(host.ephemeral.secret, bad).has_value());

        // On the host: either of the client's keys.
        for (Array32 TranscriptKeys::*field :
             {&TranscriptKeys::client_identity_key, &TranscriptKeys::client_ephemeral_key}) {
            // Built again for each field, so exactly one key is bad at a time.
            TranscriptKeys keys = transcript_keys(client, host);
            keys.*field = bad;
            // The client identity is used only in DH2, the client ephemeral in DH1 and DH3. A
            // refusal in any of the three must empty the whole result.
            EXPECT_FALSE(derive_session_keys(keys, host.identity.secret, host.ephemeral.secret, Role::host));
        }
        // On the client: either of the host's keys.
        for (Array32 TranscriptKeys::*field :
             {&TranscriptKeys::host_identity_key, &TranscriptKeys::host_ephemeral_key}) {
            TranscriptKeys keys = transcript_keys(client, host);
            keys.*field = bad;
            // For the client the host identity appears only in DH3, so this case also needs the
            // last multiplication to be checked. The host ephemeral appears in DH1 and DH2.
            EXPECT_FALSE(derive_session_keys(keys, client.identity.secret, client.ephemeral.secret, Role::client));
        }
    }
}

TEST(Commitment, HashesLabelNonceAndTranscript) {
    Array16 nonce{};
    // Gives 1, 8, 15 and so on up to 106. All bytes differ, so a reordered nonce would change the
    // hash.
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The function hashes whatever 32 bytes it is given, so no real handshake is needed here.
    Array32 transcript = sha256(text("transcript"));

    Bytes input(COMMIT_LABEL.begin(), COMMIT_LABEL.end());
    input.insert(input.end(), nonce.begin(), nonce.end());
    input.insert(input.end(), transcript.begin(), transcript.end());
    // 12 label bytes, 16 nonce bytes and 32 transcript bytes. This also guards the label's length.
    ASSERT_EQ(input.size(), 60u);
    const Array32 c = commitment(nonce, transcript);
    EXPECT_EQ(c, sha256(input));

    Array16 other_nonce = nonce;
    // One flipped bit in the last nonce byte, and below one in the first transcript byte, must
    // each give another commitment.
    other_nonce[15] ^= 1;
    EXPECT_NE(commitment(other_nonce, transcript), c);
    Array32 other_transcript = transcript;
    other_transcript[0] ^= 0x80;
    EXPECT_NE(commitment(nonce, other_transcript), c);
}

TEST(PairingCodes, FormatOfTheDigestValue) {
    struct Case {
        // The first four digest bytes, which are the only ones that enter the code.
        std::array<std::uint8_t, 4> head;
        const char* code;
    };
    // The values lie around the modulus: 999,999 is the last to pass unchanged, 1,000,000 wraps to
    // zero, and the largest 32-bit number leaves 967,295. Small values show the leading zeros.
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x07}, "000 007"}, {{0x00, 0x0F, 0x42, 0x3F}, "999 999"},  // 999,999
        {{0x00, 0x0F, 0x42, 0x40}, "000 000"},                                         // 1,000,000
        {{0xFF, 0xFF, 0xFF, 0xFF}, "967 295"},                                         // 4,294,967,295
        {{0x07, 0x5B, 0xCD, 0x15}, "456 789"},                                         // 123,456,789
        {{0x00, 0x00, 0x30, 0x39}, "012 345"},                                         // 12,345
    };
    for (const auto& c : cases) {
        Array32 digest;
        digest.fill(0xA5);  // bytes past the fourth do not count
        std::copy(c.head.begin(), c.head.end(), digest.begin());
        const PairingCode code = PairingCode::from_digest(digest);
        EXPECT_EQ(code.text(), c.code);
        // Three digits, a blank and three digits, whatever the value.
        EXPECT_EQ(code.str().size(), 7u);
        // The same number passed directly must give the same code, so the digest form adds nothing
        // but the big-endian read.
        EXPECT_EQ(PairingCode::from_value(proto::load_u32_be(c.head.data())), code);
    }
}

TEST(PairingCodes, DependOnEveryInputInOrder) {
    const Device client, host;
    const TranscriptKeys keys = transcript_keys(client, host);
    const Array32 transcript = transcript_hash(keys);
    Array16 cn{}, hn{};
    for (std::size_t i = 0; i < 16; ++i) {
        // The client nonce runs from 00 to 0F and the host nonce from F0 to FF, so they have no
        // byte in common.
        cn[i] = static_cast<std::uint8_t>(i);
        hn[i] = static_cast<std::uint8_t>(0xF0 + i);
    }
    const PairingCode code = pairing_code(transcript, cn, hn);

    Bytes input(PAIRING_LABEL.begin(), PAIRING_LABEL.end());
    input.insert(input.end(), transcript.begin(), transcript.end());
    input.insert(input.end(), cn.begin(), cn.end());
    input.insert(input.end(), hn.begin(), hn.end());
    // 9 label bytes, 32 transcript bytes and two nonces of 16 bytes each.
    ASSERT_EQ(input.size(), 73u);
    EXPECT_EQ(code, PairingCode::from_digest(sha256(input)));

    // Both nonces have the same type, so a swapped call would compile; it must at least show in
    // the code.
    EXPECT_NE(pairing_code(transcript, hn, cn), code) << "swapped nonces";
    for (Array32 TranscriptKeys::*field : {&TranscriptKeys::client_identity_key, &TranscriptKeys::client_ephemeral_key,
                                           &TranscriptKeys::host_identity_key, &TranscriptKeys::host_ephemeral_key}) {
        // A fresh copy for each field, so the changes do not add up.
        TranscriptKeys changed = keys;
        (changed.*field)[5] ^= 0x10;
        // The code never sees the public keys directly. A changed key reaches it only through the
        // transcript, which is why the hash is computed again here.
        EXPECT_NE(pairing_code(transcript_hash(changed), cn, hn), code);
    }
}

TEST(HexUpper, Cases) {
    struct Case {
        Bytes in;
        const char* out;
    };
    // Covers empty input, a byte below 0x10 that must keep its leading zero, every digit from 1 to
    // F in order, and the highest byte value.
    const Case cases[] = {
        {{}, ""},
        {{0x00, 0xAB, 0x0F}, "00AB0F"},
        {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, "123456789ABCDEF0"},
        {{0xFF}, "FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_upper(c.in), c.out);
}

}  // namespace
}  // namespace sv::crypto
