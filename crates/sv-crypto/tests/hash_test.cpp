/*
 * Checks the hash, HMAC and HKDF functions against published answers, then tests what fixed
 * vectors do not reach: streaming in pieces, reuse after finalizing, and the limit on HKDF output.
 * Results are turned into plain byte vectors so that they compare directly with decoded hex. The
 * HKDF vectors run as a chain, with the extracted key checked first and then used for the
 * expansion.
 */
#include "sv-crypto/hash.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sv-crypto/keys.hpp"
#include "test_util.hpp"

namespace sv::crypto {
namespace {

using test::from_hex;
using test::range_bytes;
using test::text;

Bytes to_bytes(const Array32& a) { return Bytes(a.begin(), a.end()); }

TEST(Sha256, KnownAnswers) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // The third message is 56 bytes long. With the padding byte and the 8-byte length it needs 65
    // bytes, so the padding spills into a second 64-byte block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(to_bytes(sha256(text(c.message))), from_hex(c.digest));
        // The same answer must come from the streaming path, here through the text overload of
        // update.
        Sha256 h;
        h.update(c.message);
        EXPECT_EQ(to_bytes(sha256_finalize(h)), from_hex(c.digest));
    }
}

TEST(Sha256, StreamingMatchesOneShotAtEverySplit) {
    // A million 'a' in uneven pieces crosses every block boundary position.
    Sha256 h;
    // 997 is odd, so the starting offset within a 64-byte block moves through all 64 positions.
    // The total is 1003 full pieces (999,991 bytes) and a last one of 9.
    const std::string piece(997, 'a');
    std::size_t left = 1000000;
    while (left > 0) {
        const std::size_t n = std::min(left, piece.size());
        h.update(std::string_view(piece.data(), n));
        left -= n;
    }
    EXPECT_EQ(to_bytes(sha256_finalize(h)),
              from_hex("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));

    const Bytes msg = range_bytes(0, 150);
    const Array32 whole = sha256(msg);
    // The cuts at 0 and 150 give an empty piece on one side, and those at 64 and 128 fall exactly
    // between blocks.
    for (std::size_t cut = 0; cut <= msg.size(); ++cut) {
        Sha256 s;
        s.update(ByteView(msg).first(cut)).update(ByteView(msg).subspan(cut));
        ASSERT_EQ(sha256_finalize(s), whole) << "cut at " << cut;
    }
}

TEST(Sha256, FinalizeStartsOver) {
    Sha256 h;
    // If finalizing did not reset the state, these bytes would leak into the next digest.
    h.update(std::string_view("something else first"));
    (void)sha256_finalize(h);
    h.update(std::string_view("abc"));
    EXPECT_EQ(to_bytes(sha256_finalize(h)),
              from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // Nothing fed since: the digest of the empty message.
    EXPECT_EQ(to_bytes(sha256_finalize(h)),
              from_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(HmacSha256, Rfc4231Vectors) {
    struct Case {
        Bytes key;
        std::string data;
        const char* mac;
    };
    // The keys are 20, 4 and 131 bytes long; the block is 64 bytes.
    const Case cases[] = {
        {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the block is hashed first.
        {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(to_bytes(hmac_sha256(c.key, text(c.data))), from_hex(c.mac));
    }
}

TEST(HkdfSha256, Rfc5869Vectors) {
    struct Case {
        const char* name;
        Bytes ikm, salt, info;
        const char* prk;
        const char* okm;
    };
    // The outputs are 42, 82 and 42 bytes long, so each ends in a partial block: 10, 18 and 10
    // bytes after the full ones.
    const Case cases[] = {
        {"basic", Bytes(22, 0x0b), range_bytes(0x00, 0x0d), range_bytes(0xf0, 0xfa),
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"longer inputs", range_bytes(0x00, 0x50), range_bytes(0x60, 0xb0), range_bytes(0xb0, 0x100),
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
         "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
         "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"empty salt and info", Bytes(22, 0x0b), Bytes{}, Bytes{},
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Salt comes before the input material here, while the case lists them the other way
        // round.
        const SecretKey prk = hkdf_sha256_extract(c.salt, c.ikm);
        EXPECT_EQ(to_bytes(prk.bytes()), from_hex(c.prk));
        const Bytes want = from_hex(c.okm);
        // The filler makes any byte that expand leaves unwritten show up as a mismatch.
        Bytes okm(want.size(), 0xEE);
        ASSERT_TRUE(hkdf_sha256_expand(prk.view(), c.info, okm));
        EXPECT_EQ(okm, want);
    }
}

TEST(HkdfSha256, OutputLengthLimit) {
    const Bytes prk(32, 0x42);
    const Bytes info = range_bytes(1, 9);
    // The longest output allowed takes the one-byte block counter to its highest value.
    Bytes full(HKDF_SHA256_MAX_OUTPUT);
    ASSERT_TRUE(hkdf_sha256_expand(prk, info, full));
    // A shorter output is a prefix of a longer one.
    Bytes part(70);
    // 70 bytes are two full blocks and 6 bytes of a third. The requested length never enters the
    // HMAC, so the blocks match those of the long output.
    ASSERT_TRUE(hkdf_sha256_expand(prk, info, part));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin()));

    // The filler is not zero, so the check below proves that the refusal wiped the whole buffer.
    Bytes too_long(HKDF_SHA256_MAX_OUTPUT + 1, 0x55);
    EXPECT_FALSE(hkdf_sha256_expand(prk, info, too_long));
    EXPECT_EQ(too_long, Bytes(too_long.size(), 0));

    Bytes empty;
    // Nothing to produce is a success, not an error.
    EXPECT_TRUE(hkdf_sha256_expand(prk, info, empty));
}

}  // namespace
}  // namespace sv::crypto
