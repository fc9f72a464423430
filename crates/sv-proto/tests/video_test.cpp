/*
 * Follows a video frame along its whole path: serialising it into one payload, cutting that into
 * fragments, adding XOR parity, encoding the messages, rebuilding lost fragments and parsing the
 * payload again. Layouts are first pinned with hand-written bytes, then larger random frames check
 * counts, grouping and recovery. Two producers are held to the same output: packetize_frame, which
 * returns separate fragments, and packetize_frame_into, which fills a reusable FragmentBatch. Data
 * fragments come first in both, followed by one parity fragment per group.
 */
#include "sv-proto/video.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "sv-proto/wire.hpp"
#include "test_util.hpp"

using namespace sv::proto;
using sv::proto::test::concat;
using sv::proto::test::hex;
using sv::proto::test::to_hex;

namespace {

// Takes one draw per byte from the caller's generator. The tests seed it with constants, so adding
// or moving a call changes the data of everything generated after it.
Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// A single-form frame whose payload is exactly `payload_size` bytes long
// (no parameter sets: one count byte, then the data).
DeliveredFrame frame_of_payload(std::size_t payload_size, std::mt19937& rng) {
    DeliveredFrame f;
    // One byte of the payload is the parameter set count, so the data is one shorter. payload_size
    // must be at least 1, since 0 would wrap to a huge size.
    f.payload = random_bytes(rng, payload_size - 1);
    f.frame_number = 42;
    f.timestamp_us = 123456789;
    return f;
}

// Lists the data indices of each parity group, worked out separately from the library. Group k
// holds k, k + g, k + 2g and so on below d: with 10 fragments and 2 groups, group 1 is 1, 3, 5, 7,
// 9. The list of fragments must not be empty, because d and g are read from its first entry; with
// g = 0 no groups result.
std::vector<std::vector<std::size_t>> groups_of(const std::vector<VideoFragment>& fragments) {
    std::vector<std::vector<std::size_t>> groups;
    const std::size_t d = fragments.front().count;
    const std::size_t g = fragments.front().parity_groups;
    groups.resize(g);
    for (std::size_t k = 0; k < g; ++k)
        for (std::size_t i = k; i < d; i += g) groups[k].push_back(i);
    return groups;
}

}  // namespace

TEST(FramePayload, SingleFormLayout) {
    DeliveredFrame f;
    // Each set is written behind a 16-bit length, while the frame data has none and simply runs to
    // the end.
    f.parameter_sets = {hex("4001"), hex("420102")};
    f.payload = hex("00000002 2601");
    EXPECT_EQ(to_hex(*serialize_frame_payload(f)),
              "02"
              "0002"
              "4001"
              "0003"
              "420102"
              "000000022601");
    // Even an empty frame has a payload: the zero set count.
    EXPECT_EQ(serialize_frame_payload(DeliveredFrame{}), hex("00"));
}

TEST(FramePayload, MultiPartLayout) {
    DeliveredFrame f;
    // Here the first byte counts parts. Each part is its own byte, a set count, the sets, and data
    // behind a 32-bit length, which is needed because another part may follow. The second part
    // shows the smallest form, six bytes.
    f.parts = std::vector<FramePart>{{7, {hex("AA")}, hex("0102")}, {9, {}, {}}};
    EXPECT_EQ(to_hex(*serialize_frame_payload(f)),
              "02"
              "07"
              "01"
              "0001"
              "AA"
              "00000002"
              "0102"
              "09"
              "00"
              "00000000");
}

TEST(FramePayload, ParsesBackBothForms) {
    std::mt19937 rng(7);
    DeliveredFrame single;
    // The empty set must survive as an entry of its own, and 300 (0x012C) needs both bytes of the
    // length.
    single.parameter_sets = {random_bytes(rng, 30), random_bytes(rng, 0), random_bytes(rng, 300)};
    single.payload = random_bytes(rng, 5000);
    auto parsed = parse_frame_payload(*serialize_frame_payload(single), false);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->parameter_sets, single.parameter_sets);
    EXPECT_EQ(parsed->data, single.payload);
    EXPECT_FALSE(parsed->parts);

    DeliveredFrame multi;
    multi.parts = std::vector<FramePart>{{1, {random_bytes(rng, 20)}, random_bytes(rng, 3000)},
                                         {2, {}, random_bytes(rng, 1)},
                                         {3, {random_bytes(rng, 2), random_bytes(rng, 3)}, {}}};
    // The second argument selects the form. Both forms begin with a plain count byte, so the
    // payload itself does not tell them apart.
    parsed = parse_frame_payload(*serialize_frame_payload(multi), true);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->parts, multi.parts);
}

TEST(FramePayload, ParseRejectsTruncatedForms) {
    EXPECT_EQ(parse_frame_payload({}, false), std::nullopt);
    // The set claims three bytes and two are left.
    EXPECT_EQ(parse_frame_payload(hex("01 0003 AABB"), false), std::nullopt);
    EXPECT_EQ(parse_frame_payload(hex("01"), false), std::nullopt);
    // One part with no sets, whose data length says 3 while 2 bytes follow.
    EXPECT_EQ(parse_frame_payload(hex("01 07 00 00000003 AABB"), true), std::nullopt);
    // The count promises two parts but the input ends after the first.
    EXPECT_EQ(parse_frame_payload(hex("02 07 00 00000000"), true), std::nullopt);
    EXPECT_EQ(parse_frame_payload(hex("01 07 01 0001"), true), std::nullopt);
    // Unlike empty input, a lone zero count is complete: no sets and no data.
    auto empty_data = parse_frame_payload(hex("00"), false);
    ASSERT_TRUE(empty_data);
    EXPECT_TRUE(empty_data->data.empty());
}

// Known answers written out by hand from the layouts: every byte of every
// fragment message, as a client written apart from this code must read them.
// Both the simple form and the batch the server sends from are checked.
namespace {
Bytes run_of(std::uint8_t value, std::size_t n) { return Bytes(n, value); }

// Holds both producers and the decoder to the same expected bytes, given in sending order. The
// ASSERT macros return from this helper only, so a calling test goes on after a failure here.
void expect_fragment_messages(const DeliveredFrame& frame, std::uint64_t group_size,
                              const std::vector<Bytes>& expected) {
    const auto fragments = packetize_frame(frame, group_size);
    ASSERT_TRUE(fragments);
    ASSERT_EQ(fragments->size(), expected.size());
    FragmentBatch batch;
    ASSERT_TRUE(packetize_frame_into(frame, group_size, batch));
    ASSERT_EQ(batch.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "fragment " << i);
        EXPECT_EQ(to_hex(encode_message((*fragments)[i])), to_hex(expected[i]));
        EXPECT_EQ(to_hex(batch.message(i)), to_hex(expected[i]));
        EXPECT_EQ(decode_message(expected[i]), WireMessage{(*fragments)[i]});
    }
}
}  // namespace

TEST(VideoVectors, KeyframeWithParameterSetsAndItsParity) {
    DeliveredFrame f;
    f.keyframe = true;
    f.frame_number = 0x0102;
    f.timestamp_us = 0x12345678;
    // The payload adds up to 1 count byte + (2 + 4) + (2 + 3) + 7 bytes of data = 19.
    f.parameter_sets = {hex("40010C01"), hex("420101")};
    f.payload = hex("00000003 2601AF");  // one NAL unit of 3 bytes behind its length
    const Bytes payload =
        hex("02"                 // two parameter sets
            "0004 40010C01"      // length u16, bytes
            "0003 420101"        //
            "00000003 2601AF");  // the frame data to the end, no length of its own
    ASSERT_EQ(payload.size(), 19u);
    EXPECT_EQ(serialize_frame_payload(f), payload);

    // D = 1; with s = 8, G = 1: the parity block of one member is its length and a copy.
    expect_fragment_messages(f, 8,
                             {concat(hex("544C0201"            // message header, code 1
                                         "00000102"            // frame_number
                                         "0000"                // index
                                         "0001"                // count
                                         "01"                  // flags: keyframe
                                         "01"                  // parity_groups
                                         "0000000012345678"),  // timestamp
                                     payload),
                              concat(hex("544C0201 00000102 0000 0001"
                                         "03"  // keyframe, parity
                                         "01 0000000012345678"
                                         "0013"),  // the member's length, 19
                                     payload)});
}

TEST(VideoVectors, TwoMembersOfUnequalLengthWithExtra) {
    // L = 1244: fragment 0 is the count byte and 1143 bytes of 5A, fragment 1
    // is 100 bytes of C3. With s = 2: D = 2, G = 1, and the parity block is
    // 1146 bytes with the length word 1144 XOR 100 = 1052 (04 1C).
    DeliveredFrame f;
    f.frame_number = 7;
    f.timestamp_us = 0x0000010000000001ull;
    f.extra = 0xDEADBEEF;
    f.extra_flag = true;
    f.payload = concat(run_of(0x5A, 1143), run_of(0xC3, 100));

    // The header is split here because the 16-bit index, the one header field that differs between
    // the data fragments, goes between head and tail.
    const Bytes head = hex("544C0201 00000007");
    const Bytes tail =
        hex("0002"  // count
            "18"    // flags: extra_flag, extra present
            "01"    // parity_groups
            "0000010000000001"
            "DEADBEEF");                                                    // extra
    // 0x18 is 0x08 for extra_flag plus 0x10 for a present extra; parity adds 0x02, giving 0x1A.
    const Bytes tail_parity = hex("0002 1A 01 0000010000000001 DEADBEEF");  // flags add parity
    // 1144 is 0x0478 and 100 is 0x0064, so the length word is 0x041C. Fragment 0 begins with the
    // count byte 00, which makes the first data byte 00 ^ C3 = C3.
    Bytes parity_block = hex("041C C3");                                    // 00 ^ C3 first
    parity_block = concat(parity_block, run_of(0x5A ^ 0xC3, 99));
    // Past its 100 bytes the shorter member counts as zeros, so the remaining 1044 bytes of 5A
    // come through unchanged. 2 + 1 + 99 + 1044 = 1146.
    parity_block = concat(parity_block, run_of(0x5A, 1144 - 100));
    ASSERT_EQ(parity_block.size(), 1146u);

    expect_fragment_messages(f, 2,
                             {concat(concat(concat(head, hex("0000")), tail), concat(hex("00"), run_of(0x5A, 1143))),
                              concat(concat(concat(head, hex("0001")), tail), run_of(0xC3, 100)),
                              concat(concat(concat(head, hex("0000")), tail_parity), parity_block)});
}

TEST(Packetize, EmptyFrameGivesOneByteFragmentAndItsParity) {
    DeliveredFrame f;
    // No payload is set, yet the count byte still fills one fragment, so a receiver gets something
    // for the frame.
    f.frame_number = 5;
    auto fragments = packetize_frame(f, 8);
    ASSERT_TRUE(fragments);
    ASSERT_EQ(fragments->size(), 2u);
    EXPECT_EQ((*fragments)[0].payload, hex("00"));
    EXPECT_EQ((*fragments)[0].count, 1);
    EXPECT_EQ((*fragments)[0].parity_groups, 1);
    EXPECT_FALSE((*fragments)[0].parity);
    EXPECT_TRUE((*fragments)[1].parity);
    // For a parity fragment the index is its group number, not a position in the frame.
    EXPECT_EQ((*fragments)[1].index, 0);
    // Length word 0001, then the single byte 00 copied.
    EXPECT_EQ((*fragments)[1].payload, hex("000100"));
}

TEST(Packetize, FragmentCountsAndGroups) {
    std::mt19937 rng(1);
    // payload is the serialised size, s the wanted group size, d and g the expected data and
    // parity counts. d is the size divided by 1144, rounded up; g is d / s rounded up and held to
    // 255, so 10 fragments at s = 4 need 3 groups and 2000 at s = 3 get 255 rather than 667. An s
    // of 0 turns parity off, and the 2^40 case shows that s must not be narrowed to 32 bits.
    const struct {
        std::size_t payload;
        std::uint64_t s;
        std::size_t d, g;
        std::size_t last_len;
    } cases[] = {
        {1144, 8, 1, 1, 1144},
        {1145, 8, 2, 1, 1},
        {10 * 1144, 8, 10, 2, 1144},
        {3 * 1144, 1, 3, 3, 1144},
        {2000 * 1144, 3, 2000, 255, 1144},
        {5000, 0, 5, 0, 5000 - 4 * 1144},
        {9 * 1144 + 7, 4, 10, 3, 7},
        {64 * 1144, std::uint64_t{1} << 40, 64, 1, 1144},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "L=" << c.payload << " s=" << c.s);
        auto fragments = packetize_frame(frame_of_payload(c.payload, rng), c.s);
        ASSERT_TRUE(fragments);
        ASSERT_EQ(fragments->size(), c.d + c.g);
        for (std::size_t i = 0; i < fragments->size(); ++i) {
            const auto& f = (*fragments)[i];
            EXPECT_EQ(f.count, c.d);
            EXPECT_EQ(f.parity_groups, c.g);
            EXPECT_EQ(f.parity, i >= c.d);
            // The index restarts at 0 where the parity fragments begin.
            EXPECT_EQ(f.index, i < c.d ? i : i - c.d);
            EXPECT_FALSE(f.retransmitted);
            EXPECT_EQ(f.frame_number, 42u);
            EXPECT_EQ(f.timestamp, 123456789u);
        }
        // The short fragment is the last data fragment, which is the end of the list only when
        // there is no parity.
        EXPECT_EQ((*fragments)[c.d - 1].payload.size(), c.last_len);
    }
}

TEST(Packetize, GroupsInterleaveAndCapAt255) {
    EXPECT_EQ(parity_group_count(10, 8), 2u);
    EXPECT_EQ(parity_group_count(2000, 3), 255u);
    EXPECT_EQ(parity_group_count(7, 0), 0u);
    EXPECT_EQ(parity_group_count(1, 1), 1u);
    // 2000 = 7 * 255 + 215, so groups 0 to 214 have 8 members and groups 215 to 254 have 7.
    EXPECT_EQ(parity_group_size(2000, 255, 254), 7u);
    EXPECT_EQ(parity_group_size(2000, 255, 0), 8u);
    EXPECT_EQ(parity_group_size(10, 2, 1), 5u);

    std::mt19937 rng(2);
    auto ten = packetize_frame(frame_of_payload(10 * 1144, rng), 8);
    ASSERT_TRUE(ten);
    const auto groups = groups_of(*ten);
    // Neighbouring fragments land in different groups, so losing two in a row costs each group one
    // member, which its parity can restore.
    EXPECT_EQ(groups[0], (std::vector<std::size_t>{0, 2, 4, 6, 8}));
    EXPECT_EQ(groups[1], (std::vector<std::size_t>{1, 3, 5, 7, 9}));

    auto big = packetize_frame(frame_of_payload(2000 * 1144, rng), 3);
    ASSERT_TRUE(big);
    // Covers the data fragments alone; the parity fragments behind them must not be gathered as
    // members.
    const std::span<const VideoFragment> data(big->data(), 2000);
    const auto members = gather_parity_group(data, 254, 255);
    ASSERT_EQ(members.size(), 7u);
    // 254 plus multiples of 255. The next would be 2039, past the last index 1999.
    const std::size_t expected[] = {254, 509, 764, 1019, 1274, 1529, 1784};
    // Comparing addresses shows that the members are views into the fragments, not copies, so the
    // fragments must outlive them.
    for (std::size_t j = 0; j < 7; ++j) EXPECT_EQ(members[j].data(), data[expected[j]].payload.data());
    std::vector<ByteView> by_hand;
    for (auto i : expected) by_hand.push_back(data[i].payload);
    // Parity fragments follow the 2000 data fragments in group order, which puts group 254 at 2000
    // + 254.
    EXPECT_EQ((*big)[2000 + 254].payload, xor_parity(by_hand));
}

TEST(Parity, BlockLayout) {
    const Bytes a(1144, 0x5A), b(100, 0xFF);
    const ByteView members[] = {a, b};
    const Bytes block = xor_parity(members);
    // The block is as long as its longest member plus the two-byte length word.
    ASSERT_EQ(block.size(), 1146u);
    EXPECT_EQ(block[0], 0x04);
    EXPECT_EQ(block[1], 0x1C);
    EXPECT_EQ(block[2], 0x5A ^ 0xFF);
    // Offset 101 holds the last byte both members reach (2 + 99); from 102 on the shorter one adds
    // nothing.
    EXPECT_EQ(block[101], 0x5A ^ 0xFF);
    EXPECT_EQ(block[102], 0x5A);
    EXPECT_EQ(block[1145], 0x5A);

    const Bytes one = hex("010203");
    const ByteView single[] = {one};
    EXPECT_EQ(xor_parity(single), hex("0003 010203"));
    // With no members only a zero length word is left.
    EXPECT_EQ(xor_parity({}), hex("0000"));
}

TEST(Parity, WideXorMatchesBytewiseAtEveryAlignment) {
    std::mt19937 rng(3);
    // Sizes on both sides of 8 and 32 reach the points where a word-wide loop hands over to
    // leftover bytes; 0 must change nothing.
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 100u, 1144u}) {
        for (std::size_t offset : {0u, 1u, 3u}) {
            // The 8 spare bytes leave room for the starting offsets, 0, 1 or 3 here and 1 in the
            // source, without running off the storage.
            Bytes dst_storage = random_bytes(rng, n + 8);
            const Bytes src_storage = random_bytes(rng, n + 8);
            // Copied before the call, because xor_bytes_into overwrites its destination.
            Bytes expected(dst_storage.begin() + offset, dst_storage.begin() + offset + n);
            for (std::size_t i = 0; i < n; ++i) expected[i] ^= src_storage[i + 1];
            xor_bytes_into(std::span(dst_storage.data() + offset, n), ByteView(src_storage.data() + 1, n));
            EXPECT_EQ(Bytes(dst_storage.begin() + offset, dst_storage.begin() + offset + n), expected) << n;
        }
    }
}

// Losing any one data fragment per group, the receiver rebuilds every lost one byte for byte.
TEST(Parity, RecoversOneLostFragmentPerGroup) {
    std::mt19937 rng(4);
    for (std::size_t size : {1u, 500u, 1144u, 1145u, 5000u, 40000u, 200000u}) {
        // At s = 1 each group has a single member, so recovery works from the parity block alone
        // with an empty list of survivors.
        for (std::uint64_t s : {1u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << "size " << size << " s " << s);
            DeliveredFrame frame;
            // Only the sizes above 1000 carry parameter sets; 1 and 500 go without.
            frame.keyframe = size > 1000;
            if (frame.keyframe) frame.parameter_sets = {random_bytes(rng, 24), random_bytes(rng, 40)};
            frame.payload = random_bytes(rng, size);
            auto fragments = packetize_frame(frame, s);
            ASSERT_TRUE(fragments);
            const std::size_t d = fragments->front().count;
            const auto groups = groups_of(*fragments);
            std::vector<Bytes> received(d);
            for (std::size_t i = 0; i < d; ++i) received[i] = (*fragments)[i].payload;
            for (std::size_t k = 0; k < groups.size(); ++k) {
                const auto& members = groups[k];
                // One loss per group is the most a single parity block can repair. Every group
                // loses one here, so several fragments of a frame can be gone at once.
                const std::size_t lost = members[rng() % members.size()];
                std::vector<ByteView> present;
                for (auto i : members)
                    if (i != lost) present.push_back((*fragments)[i].payload);
                // Parity of group k sits at d + k. XORing the survivors back out leaves the lost
                // bytes and, in the length word, their true length, which matters for a short last
                // fragment.
                auto recovered = recover_missing_fragment((*fragments)[d + k].payload, present);
                ASSERT_TRUE(recovered);
                EXPECT_EQ(*recovered, (*fragments)[lost].payload) << "group " << k << " lost " << lost;
                // The recovered copy replaces the original, so the parse below really runs on
                // rebuilt bytes.
                received[lost] = std::move(*recovered);
            }
            // Joining the data fragments in index order, parity left out, gives back the
            // serialised payload.
            Bytes payload;
            for (const auto& r : received) payload.insert(payload.end(), r.begin(), r.end());
            auto content = parse_frame_payload(payload, false);
            ASSERT_TRUE(content);
            EXPECT_EQ(content->parameter_sets, frame.parameter_sets);
            EXPECT_EQ(content->data, frame.payload);
        }
    }
}

TEST(Parity, RecoveryRejectsInconsistentLengths) {
    const Bytes a(10, 1), b(4, 2);
    const ByteView both[] = {a, b};
    // The length word is 10 XOR 4 = 14, followed by 10 bytes.
    const Bytes block = xor_parity(both);
    const ByteView only_b[] = {b};
    // 14 XOR 4 = 10, the whole block.
    EXPECT_EQ(recover_missing_fragment(block, only_b), a);
    const ByteView only_a[] = {a};
    // 14 XOR 10 = 4, so the result is cut to four bytes and the zeros behind them are dropped.
    EXPECT_EQ(recover_missing_fragment(block, only_a), b);
    // One byte cannot hold the length word.
    EXPECT_EQ(recover_missing_fragment(hex("00"), {}), std::nullopt);
    const Bytes too_long(11, 3);
    // An 11-byte survivor cannot belong to a block with 10 data bytes.
    const ByteView longer[] = {too_long};
    EXPECT_EQ(recover_missing_fragment(block, longer), std::nullopt);
    // The recovered length is 5 but the block carries only two bytes.
    EXPECT_EQ(recover_missing_fragment(hex("0005 0102"), {}), std::nullopt);
}

TEST(VideoFragmentCodec, FieldsAndFlags) {
    VideoFragment f{0xA1B2C3D4, 4, 9, false, false, true, false, false, 3, 77, 0x01020304u, hex("FF")};
    // Flags 0x14 are retransmitted (0x04) and extra present (0x10); 77 is 0x4D in the 64-bit
    // timestamp.
    const Bytes wire = encode_message(f);
    EXPECT_EQ(to_hex(wire),
              "544C0201"
              "A1B2C3D4"
              "0004"
              "0009"
              "14"
              "03"
              "000000000000004D"
              "01020304"
              "FF");
    f.extra.reset();
    f.retransmitted = false;
    f.keyframe = true;
    f.multi_part = true;
    f.extra_flag = true;
    // Byte 12 holds the flags, after 4 bytes of header, 4 of frame number, 2 of index and 2 of
    // count. 0x29 is keyframe 0x01, extra_flag 0x08 and multi_part 0x20.
    EXPECT_EQ(encode_message(f)[12], 0x29);
    // The extra is gone, and the decoder must learn that from the cleared 0x10 bit, or it would
    // take the payload's first bytes for it.
    EXPECT_EQ(decode_message(encode_message(f)), WireMessage{f});
}

TEST(Packetize, ExtraAndMultiPartTravelInEveryFragment) {
    std::mt19937 rng(5);
    DeliveredFrame f;
    f.parts = std::vector<FramePart>{{1, {random_bytes(rng, 10)}, random_bytes(rng, 3000)}};
    f.extra = 0xCAFEBABE;
    f.extra_flag = true;
    f.frame_number = 9;
    auto fragments = packetize_frame(f, 2);
    ASSERT_TRUE(fragments);
    // Parity fragments are included: the payload of 3019 bytes gives 3 data and 2 parity
    // fragments, and each must describe the frame by itself.
    for (const auto& fr : *fragments) {
        EXPECT_TRUE(fr.multi_part);
        EXPECT_TRUE(fr.extra_flag);
        EXPECT_EQ(fr.extra, 0xCAFEBABEu);
        // 4 + 4 + 2 + 2 + 1 + 1 + 8 bytes of fields, plus 4 for the extra, make 26.
        EXPECT_EQ(encode_message(fr).size(), 26 + fr.payload.size());
        EXPECT_EQ(decode_message(encode_message(fr)), WireMessage{fr});
    }
}

// A frame whose counts or lengths would overflow their fields is refused, not
// sent with wrapped counts.
TEST(Packetize, RefusesFramesThatDoNotFitTheirFields) {
    std::mt19937 rng(6);
    DeliveredFrame ok;
    // The largest values that fit: 255 sets for the one-byte count and 65,535 bytes for the 16-bit
    // length. The refused frames below go one past a limit.
    ok.parameter_sets.assign(255, Bytes(1, 0x40));
    ok.parameter_sets[0].resize(65535);
    EXPECT_TRUE(packetize_frame(ok, 8));

    DeliveredFrame too_many_sets = ok;
    too_many_sets.parameter_sets.push_back(Bytes(1));
    DeliveredFrame long_set;
    long_set.parameter_sets = {Bytes(65536)};
    DeliveredFrame too_many_parts;
    too_many_parts.parts = std::vector<FramePart>(256);
    DeliveredFrame part_with_many_sets;
    part_with_many_sets.parts = std::vector<FramePart>{{1, std::vector<Bytes>(256), {}}};
    DeliveredFrame part_with_long_set;
    part_with_long_set.parts = std::vector<FramePart>{{1, {Bytes(65536)}, {}}};
    DeliveredFrame too_many_fragments;
    too_many_fragments.payload.resize(MAX_FRAME_PAYLOAD);  // + the count byte: one byte over
    DeliveredFrame multi_too_many_fragments;
    // This form costs 7 bytes besides the data: part count, part byte, set count and the 32-bit
    // length. MAX_FRAME_PAYLOAD - 6 of data is therefore one byte over.
    multi_too_many_fragments.parts = std::vector<FramePart>{{1, {}, Bytes(MAX_FRAME_PAYLOAD - 6)}};

    // The table refers to the frames instead of copying them, so they must stay alive while it is
    // used.
    const struct {
        const char* name;
        const DeliveredFrame& frame;
    } refused[] = {
        {"256 parameter sets", too_many_sets},
        {"parameter set of 65,536 bytes", long_set},
        {"256 parts", too_many_parts},
        {"part with 256 parameter sets", part_with_many_sets},
        {"part with a parameter set of 65,536 bytes", part_with_long_set},
        {"65,536 data fragments", too_many_fragments},
        {"multi-part frame of 65,536 data fragments", multi_too_many_fragments},
    };
    FragmentBatch batch;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame_payload_size(c.frame), std::nullopt);
        EXPECT_EQ(serialize_frame_payload(c.frame), std::nullopt);
        EXPECT_EQ(packetize_frame(c.frame, 8), std::nullopt);
        // Filling the batch with a good frame first makes the last check mean something: a refusal
        // must empty the batch, so the previous frame cannot be sent again by mistake.
        ASSERT_TRUE(packetize_frame_into(ok, 8, batch));
        EXPECT_FALSE(packetize_frame_into(c.frame, 8, batch));
        EXPECT_TRUE(batch.empty());
    }

    // Exactly at the fragment limit the frame is still sent, with count 65,535.
    DeliveredFrame at_limit;
    at_limit.payload.resize(MAX_FRAME_PAYLOAD - 1);
    // Group size 0 leaves parity out, which keeps the test to the data fragments.
    ASSERT_TRUE(packetize_frame_into(at_limit, 0, batch));
    EXPECT_EQ(batch.data_count(), 65535u);
    EXPECT_EQ(batch.fragment(65534).count, 65535);
    EXPECT_EQ(batch.fragment(65534).index, 65534);
    DeliveredFrame multi_at_limit;
    // With the 7 bytes of framing this lands exactly on the limit and is accepted.
    multi_at_limit.parts = std::vector<FramePart>{{1, {}, Bytes(MAX_FRAME_PAYLOAD - 7)}};
    EXPECT_EQ(frame_payload_size(multi_at_limit), MAX_FRAME_PAYLOAD);
}

// The allocation-free form gives the very bytes of the simple form, fragment by fragment.
TEST(FragmentBatch, MatchesTheSimpleForm) {
    std::mt19937 rng(8);
    // One batch serves all 40 rounds, so anything left from a larger frame would show up in a
    // smaller one.
    FragmentBatch batch;
    for (int round = 0; round < 40; ++round) {
        DeliveredFrame f;
        // The first five rounds use sizes 0 to 4, the rest random ones below 60,000. Every third
        // round, from round 0, builds a multi-part frame.
        const std::size_t size = round < 5 ? round : rng() % 60000;
        if (round % 3 == 0) {
            std::vector<FramePart> parts(1 + rng() % 3);
            for (auto& p : parts) {
                p.part_byte = static_cast<std::uint8_t>(rng());
                // assign repeats one random set, so the sets within a part are equal; a count of 0
                // gives a part without sets.
                p.parameter_sets.assign(rng() % 3, random_bytes(rng, rng() % 50));
                p.data = random_bytes(rng, size / parts.size());
            }
            f.parts = std::move(parts);
        } else {
            f.parameter_sets.assign(rng() % 4, random_bytes(rng, rng() % 200));
            f.payload = random_bytes(rng, size);
        }
        f.keyframe = rng() % 2;
        if (!f.keyframe && rng() % 2) f.extra = static_cast<std::uint32_t>(rng());
        f.extra_flag = rng() % 2;
        f.frame_number = static_cast<std::uint32_t>(rng());
        f.timestamp_us = (std::uint64_t{rng()} << 32) | rng();
        // Covers 0 to 9, so some rounds may run without parity.
        const std::uint64_t s = rng() % 10;
        SCOPED_TRACE(testing::Message() << "round " << round << " size " << size << " s " << s);

        auto simple = packetize_frame(f, s);
        ASSERT_TRUE(simple);
        ASSERT_TRUE(packetize_frame_into(f, s, batch));
        ASSERT_EQ(batch.size(), simple->size());
        std::size_t wire = 0;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // Hex text keeps a mismatch readable, and ASSERT stops at the first differing
            // fragment.
            ASSERT_EQ(to_hex(batch.message(i)), to_hex(encode_message((*simple)[i]))) << "fragment " << i;
            EXPECT_EQ(Bytes(batch.payload(i).begin(), batch.payload(i).end()), (*simple)[i].payload);
            EXPECT_EQ(batch.fragment(i), (*simple)[i]);
            EXPECT_EQ(batch.is_parity(i), (*simple)[i].parity);
            // Adds the same FRAGMENT_OVERHEAD whether or not the frame has an extra, although the
            // extra makes a message 4 bytes longer. wire_bytes is therefore not simply the sum of
            // the message lengths.
            wire += (*simple)[i].payload.size() + FRAGMENT_OVERHEAD;
        }
        EXPECT_EQ(batch.data_count(), simple->front().count);
        EXPECT_EQ(batch.parity_count(), simple->front().parity_groups);
        // Counts the serialised frame once; parity blocks are not part of this figure.
        EXPECT_EQ(batch.data_payload_bytes(), *frame_payload_size(f));
        EXPECT_EQ(batch.wire_bytes(), wire);
        EXPECT_EQ(batch.frame_number(), f.frame_number);
        EXPECT_EQ(batch.keyframe(), f.keyframe);
        EXPECT_EQ(batch.has_extra(), f.extra.has_value());
    }
}

TEST(FragmentBatch, RetransmittedBitTogglesInPlace) {
    std::mt19937 rng(9);
    FragmentBatch batch;
    DeliveredFrame f = frame_of_payload(5000, rng);
    f.keyframe = true;
    ASSERT_TRUE(packetize_frame_into(f, 2, batch));
    // A copy is needed, because message gives a view into the batch that would change along with
    // it. With 5000 bytes and s = 2 there are 5 data fragments, so index 2 has data neighbours on
    // both sides.
    const Bytes before(batch.message(2).begin(), batch.message(2).end());
    batch.set_retransmitted(2, true);
    auto decoded = decode_message(batch.message(2));
    ASSERT_TRUE(decoded);
    const auto& frag = std::get<VideoFragment>(*decoded);
    EXPECT_TRUE(frag.retransmitted);
    // Setting one flag must leave the others in the same byte alone.
    EXPECT_TRUE(frag.keyframe);
    EXPECT_EQ(frag.index, 2);
    EXPECT_FALSE(batch.fragment(1).retransmitted);
    EXPECT_FALSE(batch.fragment(3).retransmitted);
    batch.set_retransmitted(2, false);
    // Clearing the flag must restore the message byte for byte.
    EXPECT_EQ(Bytes(batch.message(2).begin(), batch.message(2).end()), before);
}

TEST(FragmentBatch, ReuseForSmallerFrameLeavesNoStaleFragments) {
    std::mt19937 rng(10);
    FragmentBatch batch;
    ASSERT_TRUE(packetize_frame_into(frame_of_payload(50000, rng), 4, batch));
    // Taken after the large frame, to show later that a smaller one neither shrinks nor
    // reallocates the storage.
    const std::size_t capacity = batch.storage_capacity();
    DeliveredFrame small = frame_of_payload(1200, rng);
    ASSERT_TRUE(packetize_frame_into(small, 4, batch));
    // 1200 bytes make two data fragments, and s = 4 adds one parity fragment. The large frame had
    // 44 and 11, none of which may remain.
    EXPECT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch.storage_capacity(), capacity);
    auto simple = packetize_frame(small, 4);
    for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch.fragment(i), (*simple)[i]);
    batch.clear();
    EXPECT_TRUE(batch.empty());
    // clear must reset the running byte total along with the fragments.
    EXPECT_EQ(batch.wire_bytes(), 0u);
}
