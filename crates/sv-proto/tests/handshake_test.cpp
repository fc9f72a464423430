/*
 * Pins the handshake datagrams to exact bytes in both directions, then checks how the decoder
 * treats bad, overlong and unusual input. One table of messages with hand-written wire forms
 * drives the encoder and the decoder separately, so matching mistakes in the two cannot cancel
 * out. The other tests encode a good message, alter bytes at known offsets and decode the result.
 */
#include "sv-proto/handshake.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

using namespace sv::proto;
using sv::proto::test::concat;
using sv::proto::test::hex;

namespace {

// Fills with consecutive values from start, wrapping past 0xFF. fill32(0x10) gives 0x10 to 0x2F,
// so swapped or shifted fields no longer match the expected bytes.
Array32 fill32(std::uint8_t start) {
    Array32 a;
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(start + i);
    return a;
}

Array16 fill16(std::uint8_t start) {
    Array16 a;
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(start + i);
    return a;
}

Bytes bytes_of(const Array32& a) { return Bytes(a.begin(), a.end()); }
Bytes bytes_of(const Array16& a) { return Bytes(a.begin(), a.end()); }

// One message with the exact datagram it must encode to; name labels the failure trace.
struct RoundTrip {
    const char* name;
    HandshakeMessage message;
    Bytes wire;
};

std::vector<RoundTrip> round_trips() {
    // The wire forms share the prefix 54 4C 02, followed by the kind byte and then the body. The
    // client hello puts a length byte before the name: 05, then the five letters.
    return {
        {"client hello", ClientHello{fill32(0x10), fill32(0x40), "Pixel"},
         concat(concat(concat(hex("544C0220"), bytes_of(fill32(0x10))), bytes_of(fill32(0x40))), hex("05 506978656C"))},
        {"host hello", HostHello{fill32(1), fill32(2), true, fill32(3)},
         concat(concat(concat(concat(hex("544C0221"), bytes_of(fill32(1))), bytes_of(fill32(2))), hex("01")),
                bytes_of(fill32(3)))},
        {"client nonce", ClientNonce{fill16(0xA0)}, concat(hex("544C0222"), bytes_of(fill16(0xA0)))},
        {"host nonce", HostNonce{fill16(0x0B)}, concat(hex("544C0223"), bytes_of(fill16(0x0B)))},
        {"handshake byte", HandshakeByte{0x7F}, hex("544C0224 7F")},
        {"sealed", SealedPacket{hex("0000000000000001 AABB")}, hex("544C0230 0000000000000001 AABB")},
        {"sealed empty", SealedPacket{}, hex("544C0230")},
    };
}

}  // namespace

TEST(Handshake, EncodesExactBytesAndDecodesThemBack) {
    for (const auto& c : round_trips()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_handshake(c.message), c.wire);
        EXPECT_EQ(decode_handshake(c.wire), c.message);
    }
}

TEST(Handshake, DatagramSizesMatchTheirKinds) {
    // 69 is the 4-byte header, two 32-byte fields and the name's length byte; the 3 letters
    // follow.
    EXPECT_EQ(encode_handshake(ClientHello{{}, {}, "abc"}).size(), 69u + 3);
    // 4 + 32 + 32 + 1 for the boolean + 32 = 101.
    EXPECT_EQ(encode_handshake(HostHello{}).size(), 101u);
    EXPECT_EQ(encode_handshake(ClientNonce{}).size(), 20u);
    EXPECT_EQ(encode_handshake(HostNonce{}).size(), 20u);
    EXPECT_EQ(encode_handshake(HandshakeByte{}).size(), 5u);
}

TEST(Handshake, RejectsMalformedDatagrams) {
    const Bytes host_hello = encode_handshake(HostHello{fill32(1), fill32(2), false, fill32(3)});
    // Drops the last byte of the third 32-byte field: 100 bytes where 101 are needed.
    Bytes hello_100(host_hello.begin(), host_hello.end() - 1);
    Bytes client_hello = encode_handshake(ClientHello{{}, {}, "0123456789"});
    client_hello.pop_back();  // name length says 10, 9 bytes follow
    // Each case breaks one rule. The 68-byte prefix of the client hello ends right after its two
    // 32-byte fields, so even the length byte is absent.
    const struct {
        const char* name;
        Bytes wire;
    } cases[] = {
        {"empty", {}},
        {"one byte", hex("54")},
        {"magic reversed", hex("4C540230")},
        {"version 1", hex("544C0130")},
        {"version 3", hex("544C0330")},
        {"no kind", hex("544C02")},
        {"kind 0x25", hex("544C0225 00")},
        {"kind 0x2F", hex("544C022F 00")},
        {"kind 0x31", hex("544C0231 00")},
        {"kind 0x1F", hex("544C021F 00")},
        {"handshake byte without its byte", hex("544C0224")},
        {"host hello of 100 bytes", hello_100},
        {"client hello name cut short", client_hello},
        {"client hello without name length", Bytes(client_hello.begin(), client_hello.begin() + 68)},
        {"client hello with half a key", hex("544C0220 0102030405")},
        {"client nonce of 15 bytes", hex("544C0222 000102030405060708090A0B0C0D0E")},
        {"host nonce without body", hex("544C0223")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_handshake(c.wire), std::nullopt);
    }
}

TEST(Handshake, IgnoresTrailingBytesAndReadsBooleansLeniently) {
    Bytes hello = encode_handshake(HostHello{fill32(1), fill32(2), false, fill32(3)});
    // Offset 68 is the header plus two 32-byte fields. The message was encoded with false, so the
    // true expected below can come only from this 2 being read as true.
    hello[68] = 2;  // already_paired
    hello.push_back(0xEE);
    ASSERT_EQ(hello.size(), 102u);
    auto decoded = decode_handshake(hello);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (HandshakeMessage{HostHello{fill32(1), fill32(2), true, fill32(3)}}));

    // The first 16 bytes after the header make the nonce; the four behind them are ignored.
    auto nonce = decode_handshake(hex("544C0222 000102030405060708090A0B0C0D0E0F 10111213"));
    EXPECT_EQ(nonce, (HandshakeMessage{ClientNonce{fill16(0)}}));
}

TEST(Handshake, ClientHelloNameIsCutAt64BytesAndReadLossily) {
    const std::string long_name(70, 'x');
    const Bytes wire = encode_handshake(ClientHello{{}, {}, long_name});
    // The 70-letter name is cut to 64, and 69 + 64 = 133. The length byte at offset 68 must hold
    // the cut length, not 70.
    EXPECT_EQ(wire.size(), 133u);
    EXPECT_EQ(wire[68], 64);
    auto decoded = decode_handshake(wire);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<ClientHello>(*decoded).device_name, std::string(64, 'x'));

    // A cut inside a two-byte sequence leaves a lone lead byte, shown as U+FFFD.
    const std::string accented = std::string(63, 'a') + "\xC3\xA9";
    // The name is 65 bytes, so the cut keeps 0xC3 and drops 0xA9. The replacement character
    // appears on decoding.
    auto cut = decode_handshake(encode_handshake(ClientHello{{}, {}, accented}));
    ASSERT_TRUE(cut);
    EXPECT_EQ(std::get<ClientHello>(*cut).device_name, std::string(63, 'a') + "\xEF\xBF\xBD");

    Bytes bad = encode_handshake(ClientHello{{}, {}, "abc"});
    // The name starts at offset 69, so this overwrites the b of abc.
    bad[69 + 1] = 0xFF;
    auto lossy = decode_handshake(bad);
    ASSERT_TRUE(lossy);
    // The literal is split because c is a hex digit and would otherwise be taken into the \xBD
    // escape.
    EXPECT_EQ(std::get<ClientHello>(*lossy).device_name,
              "a\xEF\xBF\xBD"
              "c");

    auto empty = decode_handshake(encode_handshake(ClientHello{fill32(9), fill32(8), ""}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::get<ClientHello>(*empty), (ClientHello{fill32(9), fill32(8), ""}));
}

TEST(Handshake, NameLengthHasNoUpperLimitWhenDecoding) {
    // The 64 zero bytes stand for the two 32-byte fields; the length byte of 200 comes next. The
    // encoder's 64-byte cut must not be applied when reading.
    Bytes wire = concat(hex("544C0220"), Bytes(64, 0));
    wire.push_back(200);
    wire.insert(wire.end(), 200, 'n');
    auto decoded = decode_handshake(wire);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<ClientHello>(*decoded).device_name, std::string(200, 'n'));
}

TEST(Handshake, SealedFastPathRecognisesOnlyTheExactHeader) {
    // A bare header is enough: the check looks at the first four bytes and leaves the body to the
    // decoder.
    EXPECT_TRUE(is_sealed_datagram(hex("544C0230")));
    EXPECT_TRUE(is_sealed_datagram(hex("544C0230 01")));
    EXPECT_FALSE(is_sealed_datagram(hex("544C02")));
    EXPECT_FALSE(is_sealed_datagram(hex("544C0220")));
    EXPECT_FALSE(is_sealed_datagram(hex("544C0330")));
    EXPECT_EQ(handshake_kind(SealedPacket{}), KIND_SEALED);
    EXPECT_EQ(handshake_kind(HandshakeByte{}), KIND_HANDSHAKE_BYTE);
}
