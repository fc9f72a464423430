/*
 * Checks the binary message codec from both sides: the bytes the encoder writes and what the
 * decoder accepts, refuses or tolerates. One table of samples, each pairing a message with its
 * exact bytes, drives the round-trip, buffer reuse, prefix and trailing-byte tests, so a new
 * message code needs an entry there. Separate tables hold malformed inputs, which must decode to
 * nullopt, and odd but accepted ones, which must decode to a stated value. The remaining tests
 * cover optional-field order, the encoder's clamping, the decoder's own limits and the reader for
 * a single input event.
 */
#include "sv-proto/wire.hpp"

#include <gtest/gtest.h>

#include <set>

#include "test_util.hpp"

using namespace sv::proto;
using sv::proto::test::concat;
using sv::proto::test::hex;
using sv::proto::test::to_hex;

namespace {

// One row of the shared table. wire is the full encoding, optional parts included, so min_len can
// be smaller than its size: the stream request sample is valid from 21 bytes, although its tail
// makes it longer.
struct Sample {
    const char* name;
    WireMessage message;
    Bytes wire;
    std::size_t min_len;  // shortest valid prefix: every shorter one is invalid
    bool rest_field;      // the last field takes every remaining byte
};

// Builds the table afresh on each call, so tests share no state. Messages with many fields are
// named first to keep the rows below readable; the others are written in place.
std::vector<Sample> samples() {
    // Flags byte 1E has bits 1 to 4 set. Bits 1, 2 and 3 are the three true booleans in the
    // middle; bit 4 is no boolean of the struct but says that the optional 32-bit value AABBCCDD
    // follows the 64-bit field. That value is then required, which raises min_len from 22 to 26.
    VideoFragment parity_fragment{0x01020304,         1,           3,          false, true, true, true, false, 2,
                                  0x1122334455667788, 0xAABBCCDDu, hex("DEAD")};
    // The first and last booleans map to bits 0 and 5, giving 21 hex. Bit 4 stays clear because
    // the optional value is absent, so the payload starts right after the 64-bit field.
    VideoFragment key_fragment{7, 0, 1, true, false, false, false, true, 0, 5, std::nullopt, hex("00")};

    // Alternating booleans show that each flag lands in its own bit: true, false, true, false,
    // true gives bits 0, 2 and 4, which is 15 hex.
    StreamRequest request{0x0102030405060708, 1920, 1080, true, false, true, false, true, 50000, std::nullopt};
    // The tail is a run of records, each a tag byte, a length byte and the value. The choices
    // become 01 03 020109, the limit 02 05 0F00 0870 3C and the last value 03 01 02. Choice byte 9
    // has no named constructor here and still has to survive the round trip.
    request.tail = StreamRequestTail{std::vector<Choice>{Choice::yuv444(), Choice::yuv420(), Choice::from_byte(9)},
                                     ClientLimit{3840, 2160, 60}, Tag3Value::from_byte(2)};
    // The counterpart without a tail: all five flags give 1F, and the encoding stops at the 21
    // required bytes.
    StreamRequest bare_request{1, 2, 3, true, true, true, true, true, 4, std::nullopt};

    // Every optional field is filled, so the body has its full 46 bytes. Only the first 25 are
    // required, hence a min_len of 4 + 25 = 29.
    ReceiverReport report{0x0000000100000002, 3, 4, 5, true, 6, 100, 7, 0x0102, 0xABCDEF, 0x0033, true};

    // One event of each kind, with tags 01 to 05 in this order. Negative values go out in 16-bit
    // two's complement, so scroll -2 is FFFE and smooth scroll -1 is FFFF. The body ends with the
    // last event and has no optional part, so min_len is the whole 38 bytes.
    InputBatch batch{0xFFFFFFFE,
                     {input::Pointer{0x0102, 0x0304, 5}, input::Scroll{-2, 3}, input::Key{0xFF0D, true},
                      input::SmoothScroll{-1, 256, 6}, input::Paste{1, 0xDEADBEEF}}};

    // The address block is prefixed by its length in bytes, not by a count: two addresses give 0C.
    // The flags byte follows, with true, false, true as bits 0 and 2 (05), then the tail records
    // with tags 3 and 4.
    HostFacts facts{{MacAddress{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, MacAddress{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
                    true,
                    false,
                    true,
                    HostFactsTail{Tag3Value::from_byte(3), 0x0003}};

    // Each encoding starts with the magic 54 4C, the version 02 and the message code, so body
    // offsets begin at byte 4. Numbers are big-endian: a width of 1920 is 0780. For messages whose
    // last field takes the rest, min_len ends where that field starts, since an empty payload is
    // valid.
    return {
        {"video fragment, parity with extra", parity_fragment,
         hex("544C0201 01020304 0001 0003 1E 02 1122334455667788 AABBCCDD DEAD"), 26, true},
        {"video fragment, multi-part keyframe", key_fragment,
         hex("544C0201 00000007 0000 0001 21 00 0000000000000005 00"), 22, true},
        {"stream request with tail", request,
         hex("544C0202 0102030405060708 0780 0438 15 0000C350 01 03 020109 02 05 0F00 0870 3C 03 01 02"), 21, false},
        {"stream request, all flags", bare_request, hex("544C0202 0000000000000001 0002 0003 1F 00000004"), 21, false},
        {"stream format", StreamFormat{1920, 1080, 3, 8000, StreamFormatTail{Choice::yuv444()}},
         hex("544C0203 0780 0438 03 00001F40 01 01 02"), 13, false},
        {"receiver report, every field", report,
         hex("544C0204 0000000100000002 00000003 00000004 00000005 01 00000006 00000064 00000007 0102 "
             "0000000000ABCDEF 0033 01"),
         29, false},
        {"host report", HostReport{1, 0x0102030405060708, 3000, 9, 0x10, true},
         hex("544C0205 0000000000000001 0102030405060708 00000BB8 09 00000010 01"), 25, false},
        {"goodbye", Goodbye{}, hex("544C0206"), 4, false},
        {"input batch", batch,
         hex("544C0207 FFFFFFFE 05 01 0102 0304 05 02 FFFE 0003 03 0000FF0D 01 04 FFFF 0100 06 05 01 DEADBEEF"), 38,
         false},
        {"pairing decision", PairingDecision{true}, hex("544C0208 01"), 5, false},
        {"clipboard chunk", ClipboardChunk{0x0A0B0C0D, 1, 2, hex("6869")}, hex("544C0209 0A0B0C0D 0001 0002 6869"), 12,
         true},
        {"clipboard ack", ClipboardAck{0x42}, hex("544C020A 00000042"), 8, false},
        {"display list", DisplayList{2, {DisplayInfo{"A", 1, 1920, 1080}, DisplayInfo{"B\xC3\xA9", 2, 2560, 1440}}},
         hex("544C020B 00000002 02 00000001 0780 0438 01 41 00000002 0A00 05A0 03 42C3A9"), 31, false},
        {"select display", SelectDisplay{7}, hex("544C020C 00000007"), 8, false},
        {"audio packet", AudioPacket{5, hex("FCFFFE")}, hex("544C020D 00000005 FCFFFE"), 8, true},
        {"audio enable", AudioEnable{true}, hex("544C020E 01"), 5, false},
        {"host facts", facts, hex("544C020F 0C 001122334455 AABBCCDDEEFF 05 03 01 03 04 02 0003"), 18, false},
        {"session flag", SessionFlag{true}, hex("544C0210 01"), 5, false},
        {"file offer", FileOffer{0x01020304, FileOfferKind::InMemory, 0x100000000, "a.txt"},
         hex("544C0211 01020304 02 0000000100000000 0005 612E747874"), 24, false},
        {"file chunk", FileChunk{9, 0x10000, hex("010203")}, hex("544C0212 00000009 00010000 010203"), 12, true},
        {"file status", FileStatus{1, 2, 3, 0x8000000000000001},
         hex("544C0213 00000001 00000002 00000003 8000000000000001"), 24, false},
        {"file end", FileEnd{0xFFFFFFFF}, hex("544C0214 FFFFFFFF"), 8, false},
        {"cursor update", CursorUpdate{0x11, 100, 200, true, CursorCounters{5, 6}},
         hex("544C0215 00000011 0064 00C8 01 00000005 00000006"), 13, false},
        {"cursor shape chunk", CursorShapeChunk{3, 4, 5, 0, 2, hex("89504E47")},
         hex("544C0216 00000003 0004 0005 00 02 89504E47"), 14, true},
        {"cursor shape request", CursorShapeRequest{0x99}, hex("544C0217 00000099"), 8, false},
        {"missing fragments", MissingFragments{12, {0, 5, 0xFFFF}}, hex("544C0218 0000000C 0003 0000 0005 FFFF"), 16,
         false},
        {"ping", Ping{}, hex("544C0219"), 4, false},
        {"pong", Pong{}, hex("544C021A"), 4, false},
        {"input activity", InputActivity{0x80}, hex("544C021B 80"), 5, false},
        {"ignored message", IgnoredMessage{1, {2, 3, 4, 5}}, hex("544C021C 01 0002 0003 0004 0005"), 13, false},
        {"input display sync", InputDisplaySync{}, hex("544C021D"), 4, false},
        {"frame feedback", FrameFeedback{0x12345678}, hex("544C021E 12345678"), 8, false},
    };
}

}  // namespace

// The set drops duplicates, so 30 distinct integers with smallest 1 and largest 30 can only be the
// codes 1 to 30 without a gap. This is what makes the table-driven tests below cover every message
// type; adding a code means changing the numbers here too.
TEST(WireMessage, SamplesCoverEveryCode) {
    std::set<int> codes;
    for (const auto& s : samples()) codes.insert(message_code(s.message));
    EXPECT_EQ(codes.size(), 30u);
    EXPECT_EQ(*codes.begin(), 1);
    EXPECT_EQ(*codes.rbegin(), 30);
}

TEST(WireMessage, EncodesExactBytesAndDecodesThemBack) {
    for (const auto& s : samples()) {
        SCOPED_TRACE(s.name);
        // Both sides are compared as hex text so that a mismatch prints readable bytes.
        EXPECT_EQ(to_hex(encode_message(s.message)), to_hex(s.wire));
        EXPECT_EQ(decode_message(s.wire), s.message);
    }
}

TEST(WireMessage, EncodeIntoReusesTheBuffer) {
    // The buffer starts with five unrelated bytes and then carries each sample's encoding into the
    // next round. Equality with the sample's bytes fails if the encoder appends to old content or
    // leaves the end of a longer message behind a shorter one.
    Bytes out = hex("0102030405");
    for (const auto& s : samples()) {
        encode_message_into(out, s.message);
        EXPECT_EQ(out, s.wire) << s.name;
    }
}

// Pins down the exact boundary between required and optional bytes: each length from 0 to min_len
// - 1 must fail, and min_len itself must succeed.
TEST(WireMessage, RequiredFieldsMakeShorterPrefixesInvalid) {
    for (const auto& s : samples()) {
        SCOPED_TRACE(s.name);
        for (std::size_t n = 0; n < s.min_len; ++n)
            EXPECT_EQ(decode_message(ByteView(s.wire).first(n)), std::nullopt) << "prefix of " << n;
        // Only success is checked, not equality with the sample, because a prefix of this length
        // may lack optional fields or payload. The stream request cut to 21 bytes, for example,
        // decodes without its tail.
        EXPECT_TRUE(decode_message(ByteView(s.wire).first(s.min_len)));
    }
}

TEST(WireMessage, TrailingByteIsIgnored) {
    for (const auto& s : samples()) {
        // Here the extra byte would become payload: audio data FCFFFE would decode as FCFFFEAB and
        // differ from the sample.
        if (s.rest_field) continue;
        SCOPED_TRACE(s.name);
        // The stray byte must neither cause a failure nor show up in the result. For the stream
        // request without a tail it is too short to be a record, so the tail has to stay nullopt.
        EXPECT_EQ(decode_message(concat(s.wire, hex("AB"))), s.message);
    }
}

// Each input breaks one rule. Some stop short of a required field, such as a receiver report body
// of 24 bytes where 25 are needed. Others are long enough but hold a refused value, such as chroma
// 4 or code 31, one past the last. Indices must stay below their bound: with fragment flag bit 1
// set that bound is the group byte, so index 2 with 2 groups fails although the fragment count is
// 5.
TEST(WireMessage, RejectsMalformedBodies) {
    const struct {
        const char* name;
        const char* wire;
    } cases[] = {
        {"empty", ""},
        {"magic only", "544C"},
        {"magic reversed", "4C540206"},
        {"version 1", "544C0106"},
        {"version 3", "544C0306"},
        {"no code", "544C02"},
        {"code 0", "544C0200"},
        {"code 31", "544C021F"},
        {"code 255", "544C02FF"},
        {"select display without body", "544C020C"},
        {"stream request of 16 body bytes", "544C0202 0000000000000001 0002 0003 1F 000000"},
        {"stream format chroma 1", "544C0203 0780 0438 01 00001F40"},
        {"stream format chroma 2", "544C0203 0780 0438 02 00001F40"},
        {"stream format chroma 4", "544C0203 0780 0438 04 00001F40"},
        {"stream format chroma FF", "544C0203 0780 0438 FF 00001F40"},
        {"receiver report of 24 body bytes", "544C0204 0000000000000001 00000002 00000003 00000004 01 000000"},
        {"host report of 20 body bytes", "544C0205 0000000000000001 0000000000000002 00000003"},
        {"input batch missing an event", "544C0207 00000001 02 01 0001 0002 03"},
        {"input batch with tag 6", "544C0207 00000001 01 06 0001 0002 03"},
        {"input batch with tag 0", "544C0207 00000001 01 00 0001 0002 03"},
        {"input pointer cut short", "544C0207 00000001 01 01 0001 0002"},
        {"input scroll cut short", "544C0207 00000001 01 02 0001 00"},
        {"input key cut short", "544C0207 00000001 01 03 0000FF0D"},
        {"smooth scroll phase 7", "544C0207 00000001 01 04 0001 0002 07"},
        {"paste source 2", "544C0207 00000001 01 05 02 00000001"},
        {"paste cut short", "544C0207 00000001 01 05 01 000000"},
        {"input batch without count", "544C0207 00000001"},
        {"clipboard chunk index 3 of 3", "544C0209 00000001 0003 0003 6869"},
        {"clipboard chunk count 0", "544C0209 00000001 0000 0000"},
        {"clipboard ack short", "544C020A 000000"},
        {"display list name cut short", "544C020B 00000001 01 00000001 0780 0438 05 41424344"},
        {"display list missing an entry", "544C020B 00000001 02 00000001 0780 0438 01 41"},
        {"display list without count", "544C020B 00000001"},
        {"audio packet short", "544C020D 000001"},
        {"audio enable empty", "544C020E"},
        {"host facts block cut short", "544C020F 0C 001122334455"},
        {"host facts without flags", "544C020F 06 001122334455"},
        {"host facts empty", "544C020F"},
        {"file offer kind 3", "544C0211 00000001 03 0000000000000001 0001 61"},
        {"file offer kind 0", "544C0211 00000001 00 0000000000000001 0001 61"},
        {"file offer name cut short", "544C0211 00000001 01 0000000000000001 000A 616263646566676869"},
        {"file chunk short", "544C0212 00000001 000000"},
        {"file status short", "544C0213 00000001 00000002 00000003 00000000000000"},
        {"cursor update short", "544C0215 00000001 0001 0002"},
        {"cursor shape chunk count 0", "544C0216 00000001 0000 0000 00 00"},
        {"cursor shape chunk index 2 of 2", "544C0216 00000001 0000 0000 02 02 89"},
        {"missing fragments count 501", "544C0218 00000001 01F5"},
        {"missing fragments list cut short", "544C0218 00000001 0003 0001 0002"},
        {"ignored message with three words", "544C021C 01 0002 0003 0004"},
        {"frame feedback short", "544C021E 000000"},
        {"fragment index equals count", "544C0201 00000001 0003 0003 00 00 0000000000000001 AA"},
        {"fragment count 0", "544C0201 00000001 0000 0000 00 00 0000000000000001 AA"},
        {"parity fragment index equals groups", "544C0201 00000001 0002 0005 02 02 0000000000000001 AA"},
        {"keyframe with extra", "544C0201 00000001 0000 0001 11 00 0000000000000001 00000009 AA"},
        {"extra cut short", "544C0201 00000001 0000 0001 10 00 0000000000000001 0009"},
        {"fragment header cut short", "544C0201 00000001 0000 0001 00 00 00000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional is the only sign of refusal, so this cannot tell which rule rejected
        // the input. When adding a case, keep the rest of the message valid, or it may pass for
        // another reason.
        EXPECT_EQ(decode_message(hex(c.wire)), std::nullopt);
    }
}

// The decoder tries optional fields in order and skips one that does not fit in the bytes left;
// the next field then tries the same bytes. The meaning of trailing bytes therefore depends on how
// many there are, which the receiver report and host report cases show.
TEST(WireMessage, DecodesLenientAndOptionalForms) {
    // The 25 required bytes alone. The two fragment counters fall back to 0 when absent, while the
    // three fields after them become nullopt, so a missing counter looks the same as a zero one.
    ReceiverReport short_report{1, 2, 3, 4, true, 5, 0, 0, std::nullopt, std::nullopt, std::nullopt, false};
    // Two bytes after the required 25 are too few for either 32-bit counter, so both are skipped
    // and 0102 is read as the delay.
    ReceiverReport delay_only = short_report;
    delay_only.delay_ms = 0x0102;
    // All optional fields are present and the final byte is 02. Its bit 0 is clear, so the last
    // boolean is false although the byte is not zero.
    ReceiverReport rtt_bit = short_report;
    rtt_bit.fragments_expected = 10;
    rtt_bit.fragments_lost = 1;
    rtt_bit.delay_ms = 7;
    rtt_bit.bytes_received = 8;
    rtt_bit.rtt_ms = 9;
    // The same expected value as with the final byte 02: when that byte is missing altogether, the
    // boolean is false as well.
    ReceiverReport rtt_no_flag_byte = rtt_bit;
    // Six bytes follow the required part. The first counter takes four (00000011), the second
    // cannot fit in the remaining two, and the delay takes them as 0203.
    ReceiverReport expected_only = short_report;
    expected_only.fragments_expected = 0x11;
    expected_only.delay_ms = 0x0203;

    // Most booleans accept any nonzero byte, but input activity keeps its raw value. An address
    // block of 13 bytes yields 13 / 6 = 2 addresses, and its odd byte CC is skipped before the
    // flags are read. Bytes that are not valid UTF-8 become U+FFFD (EF BF BD) instead of failing
    // the message. The expected display name is split into two literals because B is a hex digit
    // and would otherwise be absorbed into the \xBD escape.
    const struct {
        const char* name;
        const char* wire;
        WireMessage expected;
    } cases[] = {
        {"stream request flags FF, no tail", "544C0202 0000000000000001 0002 0003 FF 00000004",
         StreamRequest{1, 2, 3, true, true, true, true, true, 4, std::nullopt}},
        {"receiver report of 25 body bytes", "544C0204 0000000000000001 00000002 00000003 00000004 01 00000005",
         short_report},
        {"receiver report of 27 body bytes reads a delay",
         "544C0204 0000000000000001 00000002 00000003 00000004 02 00000005 0102", delay_only},
        {"receiver report: only bit 0 of the last byte counts",
         "544C0204 0000000000000001 00000002 00000003 00000004 01 00000005 0000000A 00000001 0007 "
         "0000000000000008 0009 02",
         rtt_bit},
        {"receiver report: rtt without its flag byte",
         "544C0204 0000000000000001 00000002 00000003 00000004 01 00000005 0000000A 00000001 0007 "
         "0000000000000008 0009",
         rtt_no_flag_byte},
        {"receiver report: expected read, lost too short, delay read",
         "544C0204 0000000000000001 00000002 00000003 00000004 01 00000005 00000011 0203", expected_only},
        {"host report of 21 body bytes", "544C0205 0000000000000001 0000000000000002 00000003 04",
         HostReport{1, 2, 3, 4, 0, false}},
        {"host facts L = 13", "544C020F 0D 001122334455 66778899AABB CC 00",
         HostFacts{{MacAddress{0, 0x11, 0x22, 0x33, 0x44, 0x55}, MacAddress{0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}},
                   false,
                   false,
                   false,
                   std::nullopt}},
        {"host facts L = 0, flags bits 3-7 ignored", "544C020F 00 FA", HostFacts{{}, false, true, false, std::nullopt}},
        {"cursor update with 4 bytes after visible", "544C0215 00000001 0002 0003 05 00000009",
         CursorUpdate{1, 2, 3, true, std::nullopt}},
        {"audio packet without opus bytes", "544C020D 00000005", AudioPacket{5, {}}},
        {"key down byte 2, scroll FFFE, phase 6", "544C0207 00000000 03 03 00000041 02 02 FFFE 8000 04 0000 0000 06",
         InputBatch{0, {input::Key{0x41, true}, input::Scroll{-2, -32768}, input::SmoothScroll{0, 0, 6}}}},
        {"input batch of 0 events", "544C0207 00000009 00", InputBatch{9, {}}},
        {"clipboard chunk 0 of 1, no data", "544C0209 00000001 0000 0001", ClipboardChunk{1, 0, 1, {}}},
        {"boolean byte 2 is true", "544C0208 02", PairingDecision{true}},
        {"input activity keeps its raw byte", "544C021B 02", InputActivity{2}},
        {"display list name read lossily", "544C020B 00000003 01 00000003 0001 0002 03 41FF42",
         DisplayList{3,
                     {DisplayInfo{"A\xEF\xBF\xBD"
                                  "B",
                                  3, 1, 2}}}},
        {"file offer name read lossily", "544C0211 00000001 01 0000000000000002 0002 C328",
         FileOffer{1, FileOfferKind::File, 2, "\xEF\xBF\xBD("}},
        {"fragment flag bits 6 and 7 ignored", "544C0201 00000001 0000 0001 C0 00 0000000000000002",
         VideoFragment{1, 0, 1, false, false, false, false, false, 0, 2, std::nullopt, {}}},
        {"missing fragments, empty list", "544C0218 00000004 0000", MissingFragments{4, {}}},
        {"host report: a lone byte after the fixed fields is input_allowed",
         "544C0205 0000000000000001 0000000000000002 00000003 04 01", HostReport{1, 2, 3, 4, 0, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_message(hex(c.wire)), c.expected);
    }
}

// The optional fields carry no tags and are recognised by position and remaining length, so a gap
// would shift the later ones: an rtt written without the delay before it would be read as the
// delay. The encoder therefore stops at the first absent field.
TEST(WireMessage, ReceiverReportWritesOptionalFieldsOnlyInChain) {
    // The delay is absent while the two fields after it are set. The body is the 25 required bytes
    // plus two 4-byte counters, which makes 33.
    ReceiverReport r{1, 2, 3, 4, false, 5, 6, 7, std::nullopt, 99, 33, true};
    // Without delay_ms neither bytes_received nor rtt_ms is written.
    EXPECT_EQ(encode_message(r).size(), 4u + 33);
    r.delay_ms = 8;
    // Now the gap is one step later: the delay adds 2 bytes for 35, and the rtt of 33 is still
    // left out because the byte counter before it is missing.
    r.bytes_received = std::nullopt;
    EXPECT_EQ(encode_message(r).size(), 4u + 35);
    r.bytes_received = 99;
    // The byte counter adds 8 for 43. The final boolean is true but is not written either, as it
    // goes out only together with the rtt.
    r.rtt_ms = std::nullopt;
    EXPECT_EQ(encode_message(r).size(), 4u + 43);
    // With the chain complete, the rtt adds 2 bytes and its flag byte 1, reaching the full 46.
    r.rtt_ms = 33;
    EXPECT_EQ(encode_message(r).size(), 4u + 46);
}

// Oversized messages are cut to the limits instead of being refused, and what is kept comes from
// the front. Each block encodes too much and checks what remains. A failed ASSERT leaves the whole
// test, so the later blocks do not run then.
TEST(WireMessage, EncodersClampCountsAndLengths) {
    {
        DisplayList list;
        // The width of 70000 does not fit the 16-bit field. It must saturate at 65535; plain
        // truncation would give 70000 - 65536 = 4464.
        for (std::uint32_t i = 0; i < 20; ++i) list.displays.push_back(DisplayInfo{"d", i, 70000, 65535});
        list.displays[0].name = std::string(60, 'n');
        auto decoded = decode_message(encode_message(list));
        ASSERT_TRUE(decoded);
        const auto& got = std::get<DisplayList>(*decoded).displays;
        // Has to stop the test on a mismatch, since the checks below index up to entry 15.
        ASSERT_EQ(got.size(), 16u);
        EXPECT_EQ(got[0].name, std::string(48, 'n'));
        EXPECT_EQ(got[0].width, 65535u);
        EXPECT_EQ(got[0].height, 65535u);
        // Ids were assigned in order, so id 15 in the last place shows that the first 16 of the 20
        // entries were kept.
        EXPECT_EQ(got[15].id, 15u);
    }
    {
        // The parentheses create 600 elements; the loop then gives each its own position, so the
        // comparison below can tell the first 500 from any other 500.
        MissingFragments m{1, std::vector<std::uint16_t>(600)};
        for (std::size_t i = 0; i < 600; ++i) m.indices[i] = static_cast<std::uint16_t>(i);
        const Bytes wire = encode_message(m);
        // The header takes 4 bytes, the id and the count 6, and 500 indices of 2 bytes make 1000.
        // The cut matters because the decoder refuses a list of more than 500.
        EXPECT_EQ(wire.size(), 4u + 6 + 1000);
        auto decoded = decode_message(wire);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::get<MissingFragments>(*decoded).indices,
                  std::vector<std::uint16_t>(m.indices.begin(), m.indices.begin() + 500));
    }
    {
        InputBatch b{1, std::vector<InputEvent>(300, input::Key{1, true})};
        const Bytes wire = encode_message(b);
        // Offset 8 is the one-byte event count, after the 4-byte header and the 4-byte number. A
        // count of 300 would wrap to 44 in one byte, so both the count and the events written must
        // stop at 255.
        EXPECT_EQ(wire[8], 255);
        auto decoded = decode_message(wire);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::get<InputBatch>(*decoded).events.size(), 255u);
    }
    {
        const Bytes wire = encode_message(FileOffer{1, FileOfferKind::File, 2, std::string(700, 'f')});
        EXPECT_EQ(wire.size(), 4u + 15 + 600);
        // The 15 fixed body bytes are the id (4), the kind (1), the size (8) and the name length
        // (2), which puts the length at body offset 13. It must hold the clamped 600, not the
        // original 700, or the decoder would look for bytes that are not there.
        EXPECT_EQ(load_u16_be(wire.data() + 4 + 13), 600);
    }
    {
        HostFacts f;
        for (std::uint8_t i = 0; i < 6; ++i) f.mac_addresses.push_back(MacAddress{i, i, i, i, i, i});
        const Bytes wire = encode_message(f);
        // The length byte counts bytes: 4 addresses of 6 bytes are 24. The encoder stops at 4
        // addresses, although the decoder accepts more.
        EXPECT_EQ(wire[4], 24);
        auto decoded = decode_message(wire);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::get<HostFacts>(*decoded).mac_addresses,
                  std::vector<MacAddress>(f.mac_addresses.begin(), f.mac_addresses.begin() + 4));
    }
}

// The indices are really appended here, so 501 and 600 can fail only because of the limit. The
// malformed case with count 501 has no list behind it and would be refused for its length alone.
TEST(WireMessage, MissingFragmentsLimitHoldsWithTheIndicesPresent) {
    for (std::uint16_t n : {500, 501, 600}) {
        Bytes wire = hex("544C0218 00000001");
        put_u16_be(wire, n);
        for (std::uint16_t i = 0; i < n; ++i) put_u16_be(wire, i);
        auto decoded = decode_message(wire);
        EXPECT_EQ(decoded.has_value(), n <= 500) << n;
        // The refused sizes give an empty optional, which must not be dereferenced; only the round
        // with 500 gets here.
        if (decoded) {
            EXPECT_EQ(std::get<MissingFragments>(*decoded).indices.size(), n);
        }
    }
}

// The largest block a one-byte length can announce: 255 / 6 is 42 whole addresses with 3 bytes
// left over.
TEST(WireMessage, HostFactsAcceptsUpTo42Addresses) {
    Bytes wire = hex("544C020F FF");
    for (int i = 0; i < 255; ++i) wire.push_back(static_cast<std::uint8_t>(i));
    // The flags byte lies after the whole announced block. If the reader stopped after the 42
    // addresses, it would take the leftover byte 252 as flags; bit 0 of that is clear, so the last
    // check would fail.
    wire.push_back(0x01);
    auto decoded = decode_message(wire);
    ASSERT_TRUE(decoded);
    const auto& facts = std::get<HostFacts>(*decoded);
    ASSERT_EQ(facts.mac_addresses.size(), 42u);
    // The bytes count up from 0, so address 41 starts with 41 * 6 = 246.
    EXPECT_EQ(facts.mac_addresses[41], (MacAddress{246, 247, 248, 249, 250, 251}));
    EXPECT_TRUE(facts.wake_on_lan);
}

// The reader moves on by exactly one event when it succeeds, and on failure returns to where that
// event began, so a caller never ends up in the middle of one.
TEST(InputEvents, ReaderConsumesOneEventAndStaysOnFailure) {
    const Bytes data = hex("01 0001 0002 03 05 02 00000001");
    ByteReader r(data);
    EXPECT_EQ(read_input_event(r), (InputEvent{input::Pointer{1, 2, 3}}));
    // A pointer event takes 6 bytes: the tag, two 16-bit coordinates and one more byte.
    EXPECT_EQ(r.position(), 6u);
    EXPECT_EQ(read_input_event(r), std::nullopt);  // paste source 2
    // The tag 05 is valid and the event is complete; the source byte 02 is what gets refused. The
    // position is still 6, not somewhere after the tag.
    EXPECT_EQ(r.position(), 6u);
}
