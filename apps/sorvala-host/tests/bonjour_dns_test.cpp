/*
 * Pins a DNS message codec to exact wire bytes, mostly with packets written out by hand. Small
 * helpers build names, headers and byte strings; encoding tests compare builder output with
 * expected bytes, and decoding tests feed raw packets in and check the parsed variants or the
 * refusal. Offsets matter throughout: the header takes 12 bytes, so the first name starts at
 * offset 12 and later compression pointers are counted from the start of the message. Adding,
 * removing or reordering bytes in a packet therefore means recomputing the pointers and record
 * lengths that follow.
 */
#include "bonjour/dns_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sorvala::bonjour::dns;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes ints so that expressions such as `id >> 8` can stand in the braces without narrowing
// errors; only the low eight bits of each value are kept.
Bytes bytes_of(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// Appends the characters alone. The caller pushes the length byte first, as DNS labels and TXT
// strings need.
void append_text(Bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

// Each argument becomes one label as it stands, with no splitting at dots and no length check, so
// tests can build labels that contain dots or are too long.
Name name(std::initializer_list<const char*> labels) {
    Name n;
    for (const char* l : labels) n.labels.emplace_back(l);
    return n;
}

// The header of a message with the given counts.
Bytes header(int id, int flags, int qd, int an, int ns, int ar) {
    // Id and flags are split high byte first, so flags 0x8400 become 0x84, 0x00. The high byte of
    // each count is fixed at zero, so a count above 255 can't be expressed here.
    return bytes_of({id >> 8, id & 255, flags >> 8, flags & 255, 0, qd, 0, an, 0, ns, 0, ar});
}

std::optional<Message> decode(const Bytes& b) { return decode_message(b.data(), b.size()); }

}  // namespace

TEST(DnsCodec, QueryEncodesToGoldenBytes) {
    MessageBuilder b;
    b.reset(0, 0);
    ASSERT_TRUE(b.add_question({name({"_tolen", "_udp", "local"}), TYPE_PTR, CLASS_IN, false}));
    ASSERT_TRUE(b.add_question({name({"Box", "_tolen", "_udp", "local"}), TYPE_SRV, CLASS_IN, true}));
    Bytes golden = header(0, 0, 2, 0, 0, 0);
    golden.push_back(6);
    append_text(golden, "_tolen");
    golden.push_back(4);
    append_text(golden, "_udp");
    golden.push_back(5);
    append_text(golden, "local");
    // The zero ends the name at the root; then come type 12 (PTR) and class 1 (IN), two bytes
    // each.
    golden.insert(golden.end(), {0, 0, 12, 0, 1});
    // "Box" then a pointer to offset 12, where "_tolen._udp.local" begins; the QU bit set.
    golden.push_back(3);
    append_text(golden, "Box");
    golden.insert(golden.end(), {0xC0, 12, 0, 33, 0x80, 1});
    EXPECT_EQ(b.bytes(), golden);
}

TEST(DnsCodec, ResponseEncodesToGoldenBytesAndDecodesBack) {
    Message m;
    m.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    Record ptr;
    ptr.name = name({"_tolen", "_udp", "local"});
    ptr.type = TYPE_PTR;
    ptr.ttl = 4500;
    // This target puts the full "Box" name on the wire before the SRV record needs it, so the SRV
    // and TXT owner names can shrink to pointers into the PTR data.
    ptr.data = PtrData{name({"Box", "_tolen", "_udp", "local"})};
    Record srv;
    srv.name = name({"Box", "_tolen", "_udp", "local"});
    srv.type = TYPE_SRV;
    srv.cache_flush = true;
    srv.ttl = 120;
    srv.data = SrvData{0, 0, 5960, name({"box", "local"})};
    Record txt;
    txt.name = srv.name;
    txt.type = TYPE_TXT;
    txt.cache_flush = true;
    txt.ttl = 4500;
    txt.data = TxtData{{"p=win", "v=2"}};
    Record a;
    a.name = name({"box", "local"});
    a.type = TYPE_A;
    a.cache_flush = true;
    a.ttl = 120;
    a.data = AData{{192, 168, 1, 20}};
    // The order is part of the expected bytes: a pointer can only refer to a name already written,
    // so moving a record changes the offsets below.
    m.answers = {ptr, srv, txt};
    m.additionals = {a};

    Bytes golden = header(0, 0x8400, 0, 3, 0, 1);
    golden.push_back(6);  // offset 12
    append_text(golden, "_tolen");
    golden.push_back(4);  // offset 19
    append_text(golden, "_udp");
    golden.push_back(5);  // offset 24
    append_text(golden, "local");
    // The TTL 4500 is 0x1194. The data length 6 is the length byte and three letters of "Box" plus
    // a two-byte pointer.
    golden.insert(golden.end(), {0, 0, 12, 0, 1, 0, 0, 0x11, 0x94, 0, 6});
    golden.push_back(3);  // offset 41: "Box" + pointer to 12
    append_text(golden, "Box");
    golden.insert(golden.end(), {0xC0, 12});
    // SRV: name is a pointer to 41; target "box" + pointer to "local" at 24.
    golden.insert(golden.end(), {0xC0, 41, 0, 33, 0x80, 1, 0, 0, 0, 120, 0, 12, 0, 0, 0, 0, 0x17, 0x48, 3});
    // The SRV data length of 12 is six bytes for priority, weight and port (0x1748 is 5960), four
    // for "box" with its length byte, and two for the pointer.
    append_text(golden, "box");  // offset 65
    golden.insert(golden.end(), {0xC0, 24});
    // TXT: two strings, not compressed.
    golden.insert(golden.end(), {0xC0, 41, 0, 16, 0x80, 1, 0, 0, 0x11, 0x94, 0, 10, 5});
    append_text(golden, "p=win");
    golden.push_back(3);
    append_text(golden, "v=2");
    // A: the name is a pointer to "box.local" inside the SRV data.
    golden.insert(golden.end(), {0xC0, 65, 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 192, 168, 1, 20});

    const auto encoded = encode_message(m);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, golden);

    // Decoding starts from the handwritten bytes rather than the encoder's output, so a mistake
    // shared by both directions can't cancel itself out.
    const auto back = decode(golden);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->is_response());
    ASSERT_EQ(back->answers.size(), 3u);
    ASSERT_EQ(back->additionals.size(), 1u);
    EXPECT_EQ(name_to_text(back->answers[0].name), "_tolen._udp.local.");
    EXPECT_EQ(name_to_text(std::get<PtrData>(back->answers[0].data).target), "Box._tolen._udp.local.");
    EXPECT_FALSE(back->answers[0].cache_flush);
    const auto& s = std::get<SrvData>(back->answers[1].data);
    EXPECT_EQ(s.port, 5960);
    EXPECT_EQ(name_to_text(s.target), "box.local.");
    EXPECT_TRUE(back->answers[1].cache_flush);
    EXPECT_EQ(back->answers[1].ttl, 120u);
    EXPECT_EQ(std::get<TxtData>(back->answers[2].data).entries, (std::vector<std::string>{"p=win", "v=2"}));
    EXPECT_EQ(std::get<AData>(back->additionals[0].data).address, (std::array<std::uint8_t, 4>{192, 168, 1, 20}));
    EXPECT_EQ(name_to_text(back->additionals[0].name), "box.local.");
}

TEST(DnsCodec, AaaaAndNsecRoundTrip) {
    Message m;
    m.flags = FLAG_RESPONSE;
    Record aaaa;
    aaaa.name = name({"box", "local"});
    aaaa.type = TYPE_AAAA;
    aaaa.ttl = 120;
    aaaa.data = AaaaData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}};
    Record nsec;
    nsec.name = aaaa.name;
    nsec.type = TYPE_NSEC;
    nsec.ttl = 120;
    // The types are given in descending order on purpose. The bitmap holds no order, so decoding
    // returns them ascending, A before AAAA.
    nsec.data = NsecData{aaaa.name, {TYPE_AAAA, TYPE_A}};
    m.answers = {aaaa, nsec};
    const auto encoded = encode_message(m);
    ASSERT_TRUE(encoded);
    // NSEC bitmap: window 0, 4 bytes, bits for type 1 (A) and 28 (AAAA).
    const Bytes tail = bytes_of({0, 4, 0x40, 0, 0, 0x08});
    // Guards the subtraction from `end()` below. Comparing only the tail works because the NSEC
    // record is last and its bitmap ends the message.
    ASSERT_GE(encoded->size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), encoded->end() - static_cast<std::ptrdiff_t>(tail.size())));
    const auto back = decode(*encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<AaaaData>(back->answers[0].data).address, std::get<AaaaData>(aaaa.data).address);
    EXPECT_EQ(std::get<NsecData>(back->answers[1].data).types, (std::vector<std::uint16_t>{TYPE_A, TYPE_AAAA}));
}

TEST(DnsCodec, UnknownTypesAndOptRecordsAreKeptRaw) {
    Bytes b = header(7, 0, 0, 0, 0, 1);
    // An OPT record uses the class field for the payload size (0x04D0 is 1232), so the decoder
    // must accept a class that is not IN.
    b.insert(b.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 3, 1, 2, 3});  // OPT, payload size 1232
    const auto m = decode(b);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->additionals.size(), 1u);
    EXPECT_EQ(m->additionals[0].type, TYPE_OPT);
    EXPECT_EQ(std::get<RawData>(m->additionals[0].data).bytes, bytes_of({1, 2, 3}));
}

TEST(DnsCodec, UnreadableNsecBitmapsAreKeptRawWithoutLosingThePacket) {
    // As python-zeroconf 0.47 sends it: next name, then an empty window before the real one.
    Bytes b = header(0, 0x8400, 0, 2, 0, 0);
    b.insert(b.end(), {1, 'h', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 127, 0, 0, 1});
    // The ten data bytes are a pointer to "h.local", an empty window 0, then window 0 again with
    // four bitmap bytes. Once the pointer is expanded to nine bytes, the raw form is 17 bytes
    // long.
    b.insert(b.end(), {0xC0, 12, 0, 47, 0x80, 1, 0, 0, 0, 120, 0, 10, 0xC0, 12, 0, 0, 0, 4, 0, 0, 0, 8});
    const auto m = decode(b);
    ASSERT_TRUE(m) << "the A record beside it must survive";
    ASSERT_EQ(m->answers.size(), 2u);
    EXPECT_EQ(std::get<AData>(m->answers[0].data).address, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    // The next name is kept written out in full, so the data means the same anywhere.
    EXPECT_EQ(std::get<RawData>(m->answers[1].data).bytes,
              bytes_of({1, 'h', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 0, 0, 4, 0, 0, 0, 8}));
    // Windows out of order are kept raw as well.
    Bytes c = header(0, 0x8400, 0, 1, 0, 0);
    // After the root as next name, window 1 comes before window 0. The stated length of 7 is
    // correct, so only the bitmap's content is unreadable.
    c.insert(c.end(), {1, 'a', 0, 0, 47, 0, 1, 0, 0, 0, 10, 0, 7, 0, 1, 1, 0x40, 0, 1, 0x40});
    const auto n = decode(c);
    ASSERT_TRUE(n);
    EXPECT_TRUE(std::holds_alternative<RawData>(n->answers[0].data));
    // But record data past its stated length still sinks the packet.
    Bytes d = header(0, 0x8400, 0, 1, 0, 0);
    // The record claims nine data bytes but four follow. Unlike an odd bitmap, this leaves no
    // reliable end for the record.
    d.insert(d.end(), {1, 'a', 0, 0, 47, 0, 1, 0, 0, 0, 10, 0, 9, 0, 0, 1, 0x40});
    EXPECT_FALSE(decode(d));
}

TEST(DnsCodec, BackwardPointerChainsDecode) {
    // "a" at 12 ends the root; each further name is one label and a pointer to the one before.
    Bytes b = header(0, 0, 4, 0, 0, 0);
    std::vector<std::size_t> starts;
    starts.push_back(b.size());
    b.insert(b.end(), {1, 'a', 0, 0, 1, 0, 1});
    for (char c : {'b', 'c', 'd'}) {
        const std::size_t prev = starts.back();
        starts.push_back(b.size());
        // A pointer is two bytes: the top two bits set, then a 14-bit offset. The names start at
        // 12, 19, 27 and 35, so reading the last one follows three pointers: 35 to 27, 19 and 12.
        b.insert(b.end(), {1, static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(0xC0 | (prev >> 8)),
                           static_cast<std::uint8_t>(prev & 0xFF), 0, 1, 0, 1});
    }
    const auto m = decode(b);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->questions.size(), 4u);
    EXPECT_EQ(name_to_text(m->questions[3].name), "d.c.b.a.");
}

TEST(DnsCodec, MalformedPacketsAreRejected) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"short header", bytes_of({0, 0, 0, 0, 0})});
    {
        Bytes b = header(0, 0, 1, 0, 0, 0);
        b.insert(b.end(), {0xC0, 12, 0, 1, 0, 1});
        cases.push_back({"pointer to itself", b});
    }
    {
        Bytes b = header(0, 0, 1, 0, 0, 0);
        // The pointer sits at 14 and its target 12 is lower, so comparing the target with the
        // pointer's own position would not catch this loop; the start of the name matters.
        b.insert(b.end(), {1, 'a', 0xC0, 12, 0, 1, 0, 1});
        cases.push_back({"pointer back to the start of its own name", b});
    }
    {
        Bytes b = header(0, 0, 1, 0, 0, 0);
        b.insert(b.end(), {0xC0, 40, 0, 1, 0, 1});
        cases.push_back({"forward pointer", b});
    }
    {
        // Two names pointing at each other: 12 -> 18 is forward and must be refused.
        Bytes b = header(0, 0, 2, 0, 0, 0);
        b.insert(b.end(), {1, 'a', 0xC0, 18, 0, 1});
        b.insert(b.end(), {1, 'b', 0xC0, 12, 0, 1, 0, 1});
        cases.push_back({"pointer cycle", b});
    }
    {
        Bytes b = header(0, 0, 1, 0, 0, 0);
        // The top two bits of 0x41 are 01, which is neither a plain label (00) nor a pointer (11).
        b.insert(b.end(), {0x41, 'a', 0, 0, 1, 0, 1});
        cases.push_back({"extended label kind", b});
    }
    {
        Bytes b = header(0, 0, 1, 0, 0, 0);
        // Each label is at the permitted 63 bytes, so only the total is wrong: five times 64 plus
        // the root byte is 321.
        for (int i = 0; i < 5; ++i) {
            b.push_back(63);
            b.insert(b.end(), 63, 'x');
        }
        b.insert(b.end(), {0, 0, 1, 0, 1});
        cases.push_back({"name over 255 bytes", b});
    }
    {
        Bytes b = header(0, 0, 1, 0, 0, 0);
        b.insert(b.end(), {3, 'a', 'b'});
        cases.push_back({"label past the end", b});
    }
    {
        Bytes b = header(0, 0, 1, 0, 0, 0);
        b.insert(b.end(), {1, 'a', 0, 0, 1});
        cases.push_back({"question without class", b});
    }
    {
        Bytes b = header(0, 0x8400, 0, 1, 0, 0);
        b.insert(b.end(), {1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 5, 1, 2, 3, 4, 5});
        cases.push_back({"A record of five bytes", b});
    }
    {
        Bytes b = header(0, 0x8400, 0, 1, 0, 0);
        b.insert(b.end(), {1, 'a', 0, 0, 16, 0, 1, 0, 0, 0, 10, 0, 40, 3, 'a', 'b', 'c'});
        cases.push_back({"record data past the end", b});
    }
    {
        Bytes b = header(0, 0x8400, 0, 1, 0, 0);
        b.insert(b.end(), {1, 'a', 0, 0, 16, 0, 1, 0, 0, 0, 10, 0, 3, 5, 'a', 'b'});
        cases.push_back({"TXT string longer than its record", b});
    }
    {
        Bytes b = header(0, 0x8400, 0, 1, 0, 0);
        // The name "b" takes three of the four stated bytes. The leftover 7 must cause a refusal
        // rather than be skipped.
        b.insert(b.end(), {1, 'a', 0, 0, 12, 0, 1, 0, 0, 0, 10, 0, 4, 1, 'b', 0, 7});
        cases.push_back({"PTR data longer than its name", b});
    }
    cases.push_back({"counts with nothing behind them", header(0, 0, 0xFF, 0, 0, 0)});
    // Written by hand because the answer count is 0x0101, or 257, which `header` can't produce.
    cases.push_back({"more entries than the bound", bytes_of({0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0})});
    for (const auto& c : cases) {
        EXPECT_FALSE(decode(c.bytes).has_value()) << c.what;
    }
}

TEST(DnsCodec, BuilderKeepsItsLimitAndSectionOrder) {
    // The first record brings the message to 52 bytes: 12 header, 9 name, 10 fixed fields and 21
    // TXT data. A second would add 33 even with its name compressed.
    MessageBuilder b(60);
    b.reset(0, FLAG_RESPONSE);
    Record txt;
    txt.name = name({"a", "local"});
    txt.type = TYPE_TXT;
    txt.data = TxtData{{std::string(20, 'x')}};
    ASSERT_TRUE(b.add_record(Section::Answer, txt));
    const std::size_t size = b.size();
    EXPECT_FALSE(b.add_record(Section::Answer, txt)) << "a second record passes 60 bytes";
    // A refused record must leave neither partial bytes nor a raised count, or the message could
    // no longer be sent as it is.
    EXPECT_EQ(b.size(), size);
    EXPECT_EQ(b.count(Section::Answer), 1u);
    // With its name compressed the question would need six bytes, giving 58, so it is the section
    // order and not the limit that refuses it.
    EXPECT_FALSE(b.add_question({name({"a", "local"}), TYPE_A, CLASS_IN, false})) << "question after an answer";
    Record long_label = txt;
    long_label.name = name({std::string(64, 'y').c_str()});
    MessageBuilder big;
    EXPECT_FALSE(big.add_record(Section::Answer, long_label));
    // Decoding after the refusals shows that the header counts still agree with the bytes written.
    const auto decoded = decode(b.bytes());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->answers.size(), 1u);
}

TEST(DnsNames, TextFormsAndComparison) {
    EXPECT_TRUE(names_equal(name({"Box", "LOCAL"}), name({"box", "local"})));
    EXPECT_FALSE(names_equal(name({"box", "local"}), name({"box2", "local"})));
    // A name that is only a leading part of another is not equal to it.
    EXPECT_FALSE(names_equal(name({"box"}), name({"box", "local"})));
    // Dots inside an instance label stay inside it.
    const Name dotted = name({"My.PC", "_tolen", "_udp", "local"});
    EXPECT_EQ(name_to_text(dotted), "My\\.PC._tolen._udp.local.");
    const auto parsed = name_from_text("My\\.PC._tolen._udp.local.");
    ASSERT_TRUE(parsed);
    // Labels are compared exactly, not with `names_equal`, so the round trip must preserve letter
    // case as well as the escaped dot.
    EXPECT_EQ(parsed->labels, dotted.labels);
    EXPECT_FALSE(name_from_text("a..b").has_value());
    EXPECT_FALSE(name_from_text(std::string(64, 'x') + ".local").has_value());
    // A lone dot is the root: a valid name with no labels, unlike the empty label inside "a..b".
    EXPECT_EQ(name_from_text(".")->labels.size(), 0u);
}
