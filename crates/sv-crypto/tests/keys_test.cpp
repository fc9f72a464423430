#include "sv-crypto/keys.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <set>

#include "sv-crypto/hash.hpp"
#include "test_util.hpp"

namespace sv::crypto {
namespace {

using test::array32;
using test::text;

SecretKey secret_of(std::string_view hex) { return SecretKey(array32(hex)); }

const char* const ALICE_SECRET = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char* const ALICE_PUBLIC = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char* const BOB_SECRET = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const char* const BOB_PUBLIC = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
const char* const ALICE_BOB_SHARED = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(Labels, ArePrintableAsciiAndDistinct) {
    const std::string_view labels[] = {TRANSCRIPT_LABEL, HKDF_SALT, COMMIT_LABEL, PAIRING_LABEL};
    std::set<std::string_view> seen;
    for (auto l : labels) {
        for (char c : l) EXPECT_TRUE(c > 0x20 && c < 0x7f) << l;
        seen.insert(l);
    }
    EXPECT_EQ(seen.size(), 4u);
}

TEST(X25519, Rfc7748Vectors) {
    struct Case {
        const char *scalar, *u, *out;
    };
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
    EXPECT_EQ(x25519_public_key(secret_of(ALICE_SECRET)), array32(ALICE_PUBLIC));
    EXPECT_EQ(x25519_public_key(secret_of(BOB_SECRET)), array32(BOB_PUBLIC));
}

TEST(X25519, Rfc7748Iterated) {
    // k = X25519(k, u), u = old k, starting from k = u = 9.
    Array32 k{};
    k[0] = 9;
    Array32 u = k;
    for (int i = 1; i <= 1000; ++i) {
        const auto r = x25519(SecretKey(k), u);
        ASSERT_TRUE(r.has_value());
        u = k;
        k = r->bytes();
        if (i == 1) {
            EXPECT_EQ(k, array32("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
        }
    }
    EXPECT_EQ(k, array32("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

bool fill_with_alice(std::span<std::uint8_t> out) noexcept {
    const Array32 a = array32(ALICE_SECRET);
    std::memcpy(out.data(), a.data(), out.size());
    return true;
}
bool fill_with_unclamped(std::span<std::uint8_t> out) noexcept {
    std::memset(out.data(), 0xFF, out.size());
    return true;
}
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
    clamped[0] &= 248;
    clamped[31] = static_cast<std::uint8_t>((clamped[31] & 127) | 64);
    EXPECT_EQ(ff.public_key, x25519_public_key(SecretKey(clamped)));
}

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
    EXPECT_NE(a.secret, b.secret);
    EXPECT_EQ(a.public_key, x25519_public_key(a.secret));
    EXPECT_EQ(b.public_key, x25519_public_key(b.secret));
}

TEST(SecretKeys, AreWipedOnClearAndDestruction) {
    SecretKey k(array32(ALICE_SECRET));
    k.clear();
    EXPECT_EQ(k.bytes(), Array32{});

    alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
    auto* held = new (storage) SecretKey(array32(BOB_SECRET));
    ASSERT_EQ(held->bytes(), array32(BOB_SECRET));
    held->~SecretKey();
    for (unsigned char c : storage) EXPECT_EQ(c, 0);
}

struct Device {
    KeyPair identity = generate_key_pair();
    KeyPair ephemeral = generate_key_pair();
};

TranscriptKeys transcript_keys(const Device& client, const Device& host) {
    return {client.identity.public_key, client.ephemeral.public_key, host.identity.public_key,
            host.ephemeral.public_key};
}

TEST(SessionKeyAgreement, BothRolesAgree) {
    const Device client, host;
    const TranscriptKeys keys = transcript_keys(client, host);
    const auto on_host = derive_session_keys(keys, host.identity.secret, host.ephemeral.secret, Role::host);
    const auto on_client = derive_session_keys(keys, client.identity.secret, client.ephemeral.secret, Role::client);
    ASSERT_TRUE(on_host && on_client);
    EXPECT_EQ(*on_host, *on_client);
    EXPECT_NE(on_host->client_to_host_key, on_host->host_to_client_key);
    EXPECT_EQ(on_host->transcript, transcript_hash(keys));

    // A new ephemeral key on either side gives other keys.
    Device client2 = client;
    client2.ephemeral = generate_key_pair();
    const auto again =
        derive_session_keys(transcript_keys(client2, host), host.identity.secret, host.ephemeral.secret, Role::host);
    ASSERT_TRUE(again);
    EXPECT_NE(again->client_to_host_key, on_host->client_to_host_key);
    EXPECT_NE(again->transcript, on_host->transcript);
}

TEST(SessionKeyAgreement, FollowsTheAgreedConstruction) {
    // A separately written client must reach the same keys: DH1 ephemeral with
    // ephemeral, DH2 host ephemeral with client identity, DH3 host identity
    // with client ephemeral, then HKDF over the transcript.
    const Device client, host;
    const TranscriptKeys keys = transcript_keys(client, host);

    Bytes transcript_input(TRANSCRIPT_LABEL.begin(), TRANSCRIPT_LABEL.end());
    for (const Array32* k :
         {&keys.client_identity_key, &keys.client_ephemeral_key, &keys.host_identity_key, &keys.host_ephemeral_key})
        transcript_input.insert(transcript_input.end(), k->begin(), k->end());
    ASSERT_EQ(transcript_input.size(), 147u);
    const Array32 transcript = sha256(transcript_input);

    Bytes ikm;
    for (const auto& [secret, point] : {std::pair{&host.ephemeral.secret, &client.ephemeral.public_key},
                                        std::pair{&host.ephemeral.secret, &client.identity.public_key},
                                        std::pair{&host.identity.secret, &client.ephemeral.public_key}}) {
        const auto dh = x25519(*secret, *point);
        ASSERT_TRUE(dh);
        ikm.insert(ikm.end(), dh->bytes().begin(), dh->bytes().end());
    }
    const SecretKey prk = hkdf_sha256_extract(text(HKDF_SALT), ikm);
    Bytes okm(64);
    ASSERT_TRUE(hkdf_sha256_expand(prk.view(), transcript, okm));

    const auto derived = derive_session_keys(keys, host.identity.secret, host.ephemeral.secret, Role::host);
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived->transcript, transcript);
    EXPECT_TRUE(std::equal(okm.begin(), okm.begin() + 32, derived->client_to_host_key.bytes().begin()));
    EXPECT_TRUE(std::equal(okm.begin() + 32, okm.end(), derived->host_to_client_key.bytes().begin()));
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
    const Device client, host;
    for (const char* hex : small_order) {
        SCOPED_TRACE(hex);
        const Array32 bad = array32(hex);
        EXPECT_FALSE(x25519(host.ephemeral.secret, bad).has_value());

        // On the host: either of the client's keys.
        for (Array32 TranscriptKeys::*field :
             {&TranscriptKeys::client_identity_key, &TranscriptKeys::client_ephemeral_key}) {
            TranscriptKeys keys = transcript_keys(client, host);
            keys.*field = bad;
            EXPECT_FALSE(derive_session_keys(keys, host.identity.secret, host.ephemeral.secret, Role::host));
        }
        // On the client: either of the host's keys.
        for (Array32 TranscriptKeys::*field :
             {&TranscriptKeys::host_identity_key, &TranscriptKeys::host_ephemeral_key}) {
            TranscriptKeys keys = transcript_keys(client, host);
            keys.*field = bad;
            EXPECT_FALSE(derive_session_keys(keys, client.identity.secret, client.ephemeral.secret, Role::client));
        }
    }
}

TEST(Commitment, HashesLabelNonceAndTranscript) {
    Array16 nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Array32 transcript = sha256(text("transcript"));

    Bytes input(COMMIT_LABEL.begin(), COMMIT_LABEL.end());
    input.insert(input.end(), nonce.begin(), nonce.end());
    input.insert(input.end(), transcript.begin(), transcript.end());
    ASSERT_EQ(input.size(), 60u);
    const Array32 c = commitment(nonce, transcript);
    EXPECT_EQ(c, sha256(input));

    Array16 other_nonce = nonce;
    other_nonce[15] ^= 1;
    EXPECT_NE(commitment(other_nonce, transcript), c);
    Array32 other_transcript = transcript;
    other_transcript[0] ^= 0x80;
    EXPECT_NE(commitment(nonce, other_transcript), c);
}

TEST(PairingCodes, FormatOfTheDigestValue) {
    struct Case {
        std::array<std::uint8_t, 4> head;
        const char* code;
    };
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
        EXPECT_EQ(code.str().size(), 7u);
        EXPECT_EQ(PairingCode::from_value(proto::load_u32_be(c.head.data())), code);
    }
}

TEST(PairingCodes, DependOnEveryInputInOrder) {
    const Device client, host;
    const TranscriptKeys keys = transcript_keys(client, host);
    const Array32 transcript = transcript_hash(keys);
    Array16 cn{}, hn{};
    for (std::size_t i = 0; i < 16; ++i) {
        cn[i] = static_cast<std::uint8_t>(i);
        hn[i] = static_cast<std::uint8_t>(0xF0 + i);
    }
    const PairingCode code = pairing_code(transcript, cn, hn);

    Bytes input(PAIRING_LABEL.begin(), PAIRING_LABEL.end());
    input.insert(input.end(), transcript.begin(), transcript.end());
    input.insert(input.end(), cn.begin(), cn.end());
    input.insert(input.end(), hn.begin(), hn.end());
    ASSERT_EQ(input.size(), 73u);
    EXPECT_EQ(code, PairingCode::from_digest(sha256(input)));

    EXPECT_NE(pairing_code(transcript, hn, cn), code) << "swapped nonces";
    for (Array32 TranscriptKeys::*field : {&TranscriptKeys::client_identity_key, &TranscriptKeys::client_ephemeral_key,
                                           &TranscriptKeys::host_identity_key, &TranscriptKeys::host_ephemeral_key}) {
        TranscriptKeys changed = keys;
        (changed.*field)[5] ^= 0x10;
        EXPECT_NE(pairing_code(transcript_hash(changed), cn, hn), code);
    }
}

TEST(HexUpper, Cases) {
    struct Case {
        Bytes in;
        const char* out;
    };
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
