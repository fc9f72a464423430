/*
 * Checks the optional tail that can follow the fixed fields of three messages: a run of entries,
 * each a tag byte, a length byte and a value. For reading, the tests append hand-written tails to
 * constant fixed parts and look at the decoded tail alone. For writing, they encode a message and
 * cut the fixed part off again. Throughout, an absent tail (nullopt) and a present tail with no
 * usable values are different results.
 */
#include <gtest/gtest.h>

#include "sv-proto/wire.hpp"
#include "test_util.hpp"

using namespace sv::proto;
using sv::proto::test::concat;
using sv::proto::test::hex;
using sv::proto::test::to_hex;

namespace {

// Fixed parts that decode on their own: 21, 13 and 6 bytes including the header. Their sizes also
// tell the writing tests where a tail begins, so they must match the layouts exactly.
const Bytes REQUEST_FIXED = hex("544C0202 0000000000000001 0002 0003 00 00000004");
const Bytes FORMAT_FIXED = hex("544C0203 0780 0438 00 00001F40");
const Bytes FACTS_FIXED = hex("544C020F 00 00");

// Decodes the fixed part with the given tail and returns the tail found. A failed decode also
// returns nullopt, but the EXPECT has then already failed the test, so the two cases stay
// distinguishable.
std::optional<StreamRequestTail> request_tail(const char* tail) {
    auto m = decode_message(concat(REQUEST_FIXED, hex(tail)));
    EXPECT_TRUE(m);
    return m ? std::get<StreamRequest>(*m).tail : std::nullopt;
}

std::optional<StreamFormatTail> format_tail(const char* tail) {
    auto m = decode_message(concat(FORMAT_FIXED, hex(tail)));
    EXPECT_TRUE(m);
    return m ? std::get<StreamFormat>(*m).tail : std::nullopt;
}

std::optional<HostFactsTail> facts_tail(const char* tail) {
    auto m = decode_message(concat(FACTS_FIXED, hex(tail)));
    EXPECT_TRUE(m);
    return m ? std::get<HostFacts>(*m).tail : std::nullopt;
}

// Builds the list from raw bytes, so unrecognised values such as 0 or 7 can be included.
std::vector<Choice> choices(std::initializer_list<std::uint8_t> bytes) {
    std::vector<Choice> out;
    for (auto b : bytes) out.push_back(Choice::from_byte(b));
    return out;
}

}  // namespace

TEST(ExtensionTail, StreamRequestReadingRules) {
    using T = StreamRequestTail;
    // nullopt means no complete entry was read; T{} means at least one was, but none gave a value.
    // An entry too short for its tag still uses the tag up: after 02 04 with four bytes, a later
    // well-formed tag 2 is ignored. An entry that runs past the end stops reading but keeps
    // earlier results, so 01 03 01 02 07 survives a cut-off 02 05.
    const struct {
        const char* name;
        const char* tail;
        std::optional<T> expected;
    } cases[] = {
        {"no bytes", "", std::nullopt},
        {"one byte", "01", std::nullopt},
        {"first entry runs past the end", "01 05 01 02", std::nullopt},
        {"first entry header only", "02 05", std::nullopt},
        {"tag 2 too short, present with no tags", "02 03 01 02 03", T{}},
        {"repeated tag 3 ignored", "03 01 04 03 01 02", T{std::nullopt, std::nullopt, Tag3Value::from_byte(4)}},
        {"later entry past the end stops reading", "01 03 01 02 07 02 05 00 10",
         T{choices({1, 2, 7}), std::nullopt, std::nullopt}},
        {"unknown tag skipped", "09 02 AA BB 03 01 05", T{std::nullopt, std::nullopt, Tag3Value::from_byte(5)}},
        {"lone tag byte at the end", "03 01 05 02", T{std::nullopt, std::nullopt, Tag3Value::from_byte(5)}},
        {"too-short entry still marks its tag seen", "02 04 00 01 00 02 02 05 00 0A 00 0B 1E", T{}},
        {"long tag-2 value uses its first 5 bytes", "02 07 0F00 0870 3C FF FF",
         T{std::nullopt, ClientLimit{3840, 2160, 60}, std::nullopt}},
        {"tag 1 of length 0 is too short", "01 00 01 01 02", T{}},
        {"tag 3 of length 0 is too short", "03 00 03 01 02", T{}},
        {"all three tags", "03 01 00 02 05 0000 0000 00 01 02 03 00",
         T{choices({3, 0}), ClientLimit{0, 0, 0}, Tag3Value::from_byte(0)}},
        {"empty entry of an unknown tag", "00 00", T{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request_tail(c.tail), c.expected);
    }
}

TEST(ExtensionTail, StreamFormatAndHostFactsReadingRules) {
    EXPECT_EQ(format_tail(""), std::nullopt);
    EXPECT_EQ(format_tail("01 01 00"), (StreamFormatTail{Choice::from_byte(0)}));
    EXPECT_EQ(format_tail("01 01 03"), (StreamFormatTail{Choice::third()}));
    // The value is two bytes long but only the first, 02, counts; the extra 01 is ignored.
    EXPECT_EQ(format_tail("01 02 02 01"), (StreamFormatTail{Choice::yuv444()}));
    // Tag 2 has no meaning in this message, so its five bytes are skipped by length and tag 1
    // behind it is still found.
    EXPECT_EQ(format_tail("02 05 0000000000 01 01 01"), (StreamFormatTail{Choice::yuv420()}));
    // The zero-length entry marks tag 1 as seen, so the valid 01 01 02 after it is ignored.
    EXPECT_EQ(format_tail("01 00 01 01 02"), (StreamFormatTail{}));

    // Tag 4 takes the first two bytes as a big-endian number, 0x0003, and drops the FF.
    EXPECT_EQ(facts_tail("04 03 00 03 FF"), (HostFactsTail{std::nullopt, 3}));
    EXPECT_EQ(facts_tail("04 01 00 04 02 00 03"), (HostFactsTail{}));
    EXPECT_EQ(facts_tail("03 01 09 04 02 80 01"), (HostFactsTail{Tag3Value::from_byte(9), 0x8001}));
    EXPECT_EQ(facts_tail("01 01 02"), (HostFactsTail{}));  // a tag of another message is skipped
    // The entry claims two bytes and has one. With no earlier complete entry the tail counts as
    // absent.
    EXPECT_EQ(facts_tail("04 02 00"), std::nullopt);
}

TEST(ExtensionTail, ChoiceAndTag3Recognition) {
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        const Choice c = Choice::from_byte(byte);
        // Unrecognised bytes must come back unchanged too, so a value from a newer peer is not
        // lost.
        EXPECT_EQ(c.to_byte(), byte);
        EXPECT_EQ(c.kind == Choice::Kind::Unrecognised, b < 1 || b > 3) << b;
        EXPECT_EQ(Tag3Value::from_byte(byte).recognised(), b >= 1 && b <= 5) << b;
        EXPECT_EQ(Tag3Value::from_byte(byte).to_byte(), byte);
    }
    EXPECT_EQ(Choice::from_byte(1), Choice::yuv420());
    EXPECT_EQ(Choice::from_byte(2).kind, Choice::Kind::Yuv444);
    EXPECT_EQ(Choice::from_byte(3).kind, Choice::Kind::Third);
    EXPECT_EQ(Choice::from_byte(7), Choice::from_byte(7));
    EXPECT_NE(Choice::from_byte(7), Choice::from_byte(8));
    EXPECT_NE(Choice::from_byte(0), Choice::yuv420());
    // Recognised choices compare by kind alone.
    EXPECT_EQ((Choice{Choice::Kind::Yuv444, 0}), Choice::yuv444());
    EXPECT_NE(Tag3Value::from_byte(4), Tag3Value::from_byte(5));
}

TEST(ExtensionTail, WritingRules) {
    // Encodes the message and returns what follows the fixed part as hex. The fixed size must not
    // exceed the encoded size, as subspan requires.
    auto encoded_tail = [](const WireMessage& m, std::size_t fixed) {
        const Bytes wire = encode_message(m);
        return to_hex(ByteView(wire).subspan(fixed));
    };
    StreamRequest r{1, 2, 3, false, false, false, false, false, 4, StreamRequestTail{}};
    EXPECT_EQ(encoded_tail(r, REQUEST_FIXED.size()), "");
    r.tail->choices = std::vector<Choice>{};  // present but empty: not written
    EXPECT_EQ(encoded_tail(r, REQUEST_FIXED.size()), "");
    // A tail with nothing to write leaves no bytes, so the round trip turns a present, empty tail
    // into an absent one.
    auto decoded = decode_message(encode_message(r));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<StreamRequest>(*decoded).tail, std::nullopt);

    // Entries come out in tag order 1, 2, 3, and the unrecognised bytes 0xEE and 0xC0 are written
    // as they are.
    r.tail = StreamRequestTail{choices({2, 0xEE}), ClientLimit{1, 2, 3}, Tag3Value::from_byte(0xC0)};
    EXPECT_EQ(encoded_tail(r, REQUEST_FIXED.size()),
              "010202EE"
              "02050001000203"
              "0301C0");

    std::vector<Choice> many;
    // The cast wraps, so entry 256 is 0 again; the list has 300 entries.
    for (int i = 0; i < 300; ++i) many.push_back(Choice::from_byte(static_cast<std::uint8_t>(i)));
    r.tail = StreamRequestTail{many, std::nullopt, std::nullopt};
    const Bytes wire = encode_message(r);
    // The length field is one byte, so the list is cut to 255 entries behind the tag and length
    // bytes. Writing 300 uncut would wrap the length to 44.
    ASSERT_EQ(wire.size(), REQUEST_FIXED.size() + 2 + 255);
    EXPECT_EQ(wire[REQUEST_FIXED.size() + 1], 255);
    decoded = decode_message(wire);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<StreamRequest>(*decoded).tail->choices, std::vector<Choice>(many.begin(), many.begin() + 255));

    EXPECT_EQ(encoded_tail(StreamFormat{1, 2, 0, 3, StreamFormatTail{Choice::from_byte(0)}}, FORMAT_FIXED.size()),
              "010100");
    EXPECT_EQ(encoded_tail(StreamFormat{1, 2, 0, 3, StreamFormatTail{}}, FORMAT_FIXED.size()), "");
    EXPECT_EQ(encoded_tail(HostFacts{{}, false, false, false, HostFactsTail{Tag3Value::from_byte(1), 0xBEEF}},
                           FACTS_FIXED.size()),
              "030101"
              "0402BEEF");
    EXPECT_EQ(encoded_tail(HostFacts{{}, false, false, false, HostFactsTail{std::nullopt, 0x0102}}, FACTS_FIXED.size()),
              "04020102");
}
