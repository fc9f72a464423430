/*
 * Checks how an Annex B byte stream is cut into NAL units and regrouped into an EncodedFrame, and
 * how planar 4:2:0 pictures become NV12. The bitstream tests go from the raw cut, to sorting units
 * into parameter sets and payload, to the way back from a frame to a stream. Inputs are small
 * hand-written byte strings, so an expected result can be worked out by eye: the first byte after
 * a start code, shifted right by one, is the unit's type. The tests share no state and can run in
 * any order.
 */
#include "sv-media/bitstream.hpp"
#include "sv-media/image.hpp"
#include "sv-media-testing/hevc_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using sv::media::collect_nal_units;
using sv::media::EncodedFrame;
using sv::media::split_annexb;
using Bytes = std::vector<std::uint8_t>;

// Copies each view into a vector of its own, so that units compare by content and a failure prints
// their bytes.
std::vector<Bytes> units_of(const Bytes& stream) {
    std::vector<Bytes> out;
    for (const auto& u : split_annexb(stream)) out.emplace_back(u.begin(), u.end());
    return out;
}

// One row of the table: the input, the units expected from it in stream order, and a name that is
// printed on a mismatch.
struct SplitCase {
    const char* name;
    Bytes stream;
    std::vector<Bytes> units;
};

// Most rows turn on zeros. In 0C 00 00 00 01 the start code proper is the last three bytes, so the
// zero before it would end up on the unit that closes there unless it were trimmed. Zeros with
// other bytes after them, as in 02 00 00 02 05, are content and must survive.
TEST(SplitAnnexB, CutsUnitsAtStartCodes) {
    const std::vector<SplitCase> cases = {
        {"no start code", {0x40, 0x01, 0x0C, 0x00, 0x01}, {}},
        {"empty", {}, {}},
        {"four-byte start codes trim the zero before the next one",
         {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01},
         {{0x40, 0x01, 0x0C}, {0x42, 0x01}}},
        {"bytes before the first start code belong to no unit",
         {0x26, 0x99, 0, 0, 1, 0x02, 0x01, 0xAA},
         {{0x02, 0x01, 0xAA}}},
        {"trailing zeros of the last unit are cut", {0, 0, 1, 0x26, 0x01, 0xAF, 0, 0}, {{0x26, 0x01, 0xAF}}},
        {"a unit of zeros only is skipped",
         {0, 0, 1, 0x02, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0x26, 0x01},
         {{0x02, 0x01}, {0x26, 0x01}}},
        {"adjacent start codes give no empty unit", {0, 0, 1, 0, 0, 1, 0x44, 0x01}, {{0x44, 0x01}}},
        {"a start code at the very end gives nothing", {0, 0, 1, 0x02, 0x01, 0, 0, 1}, {{0x02, 0x01}}},
        {"zeros inside a unit stay", {0, 0, 1, 0x02, 0x00, 0x00, 0x02, 0x05}, {{0x02, 0x00, 0x00, 0x02, 0x05}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(units_of(c.stream), c.units) << c.name;
    }
}

TEST(SplitAnnexB, ViewsPointIntoTheInput) {
    // The stream has a name because the views borrow its bytes; cutting a temporary would leave
    // them dangling.
    const Bytes stream = {0, 0, 1, 0x02, 0x01, 0x07};
    const auto units = split_annexb(stream);
    ASSERT_EQ(units.size(), 1u);
    // Offset 3 is the first byte after 00 00 01. Equal addresses, not just equal bytes, show that
    // nothing was copied.
    EXPECT_EQ(units[0].data(), stream.data() + 3);
}

TEST(CollectNalUnits, ParameterSetsApartFromThePayload) {
    // VPS then SPS only: no payload, two parameter sets, not a keyframe.
    const EncodedFrame ps = collect_nal_units(Bytes{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01});
    EXPECT_TRUE(ps.payload.empty());
    EXPECT_EQ(ps.parameter_sets, (std::vector<Bytes>{{0x40, 0x01, 0x0C}, {0x42, 0x01}}));
    EXPECT_FALSE(ps.keyframe);
    // A byte stream carries no timestamps, so the frame's pts is expected to be 0.
    EXPECT_EQ(ps.pts, 0);
}

TEST(CollectNalUnits, IdrUnitIsLengthPrefixedAndMarksAKeyframe) {
    const EncodedFrame f = collect_nal_units(Bytes{0, 0, 1, 0x26, 0x01, 0xAF, 0, 0});
    // The length counts the unit after its two trailing zeros are cut: 26 01 AF gives 00 00 00 03,
    // with the start code left out.
    EXPECT_EQ(f.payload, (Bytes{0, 0, 0, 3, 0x26, 0x01, 0xAF}));
    EXPECT_TRUE(f.keyframe);
    EXPECT_TRUE(f.parameter_sets.empty());
}

// Runs through the whole six-bit type range, so a keyframe test that is off by one at either end
// fails here.
TEST(CollectNalUnits, KeyframeTypesAreExactlySixteenToTwentyOne) {
    for (int type = 0; type < 64; ++type) {
        if (type >= 32 && type <= 35) continue;  // parameter sets and delimiters are not payload
        // The type sits in bits 1 to 6 of the first header byte: 19 becomes 0x26 and 63 becomes
        // 0x7E. The closing 0x80 of the unit keeps the trimming of trailing zeros out of the
        // picture.
        const auto header = static_cast<std::uint8_t>(type << 1);
        const EncodedFrame f = collect_nal_units(Bytes{0, 0, 1, header, 0x01, 0x80});
        EXPECT_EQ(f.keyframe, type >= 16 && type <= 21) << "type " << type;
        EXPECT_EQ(f.payload, (Bytes{0, 0, 0, 3, header, 0x01, 0x80})) << "type " << type;
    }
}

TEST(CollectNalUnits, FullAccessUnitKeepsOrderAndDropsTheDelimiter) {
    // AUD, VPS, SPS, PPS, prefix SEI, IDR slice, suffix SEI, a second slice segment.
    const Bytes stream = {0, 0, 0, 1,    0x46, 0x01, 0x50,        // AUD (35)
                          0, 0, 0, 1,    0x40, 0x01, 0x0C, 0x01,  // VPS (32)
                          0, 0, 1, 0x42, 0x01, 0x01,              // SPS (33)
                          0, 0, 1, 0x44, 0x01, 0xC1,              // PPS (34)
                          0, 0, 1, 0x4E, 0x01, 0x05,              // prefix SEI (39)
                          0, 0, 1, 0x26, 0x01, 0xAF, 0x10,        // IDR_W_RADL (19)
                          0, 0, 1, 0x50, 0x01, 0x84,              // suffix SEI (40)
                          0, 0, 1, 0x26, 0x01, 0x20};             // IDR slice segment
    const EncodedFrame f = collect_nal_units(stream);
    EXPECT_EQ(f.parameter_sets, (std::vector<Bytes>{{0x40, 0x01, 0x0C, 0x01}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xC1}}));
    // SEI units stay in the payload at their place among the slices, and each unit has its own
    // length, here 3, 4, 3 and 3. The start codes of mixed width leave no trace.
    EXPECT_EQ(f.payload, (Bytes{0, 0, 0, 3, 0x4E, 0x01, 0x05,        //
                                0, 0, 0, 4, 0x26, 0x01, 0xAF, 0x10,  //
                                0, 0, 0, 3, 0x50, 0x01, 0x84,        //
                                0, 0, 0, 3, 0x26, 0x01, 0x20}));
    EXPECT_TRUE(f.keyframe);
}

TEST(CollectNalUnits, NonKeySlicesStayInOrder) {
    // Type 1 slices (0x02) around no IDR unit, with a delimiter (0x46) last, which must add
    // nothing after the second slice.
    const Bytes stream = {0, 0, 1, 0x02, 0x01, 0xD0, 0, 0, 1, 0x02, 0x01, 0x30, 0, 0, 1, 0x46, 0x01, 0x10};
    const EncodedFrame f = collect_nal_units(stream);
    EXPECT_EQ(f.payload, (Bytes{0, 0, 0, 3, 0x02, 0x01, 0xD0, 0, 0, 0, 3, 0x02, 0x01, 0x30}));
    EXPECT_FALSE(f.keyframe);
    EXPECT_TRUE(f.parameter_sets.empty());
}

TEST(CollectNalUnits, LongUnitGetsAFourByteLength) {
    Bytes stream = {0, 0, 1, 0x02, 0x01};
    // Five bytes are the start code and the unit header. The 0x55 filler can neither form a start
    // code nor be trimmed as a trailing zero.
    stream.resize(5 + 70000, 0x55);
    const EncodedFrame f = collect_nal_units(stream);
    ASSERT_EQ(f.payload.size(), 4u + 2 + 70000);
    // Big-endian: 70002 is 00 01 11 72, too large for two bytes, so a cut-off length would show.
    const std::uint32_t len = (std::uint32_t{f.payload[0]} << 24) | (std::uint32_t{f.payload[1]} << 16) |
                              (std::uint32_t{f.payload[2]} << 8) | f.payload[3];
    EXPECT_EQ(len, 70002u);
}

TEST(AnnexBFromFrame, RebuildsTheStreamTheFrameCameFrom) {
    // Equality holds only for a stream in the form the helper writes: four-byte start codes
    // throughout and parameter sets ahead of the slices. A frame does not record how wide a start
    // code was.
    const Bytes stream = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0,    0, 0, 1, 0x42, 0x01, 0x01, 0,   0, 0, 1, 0x44, 0x01, 0xC1,
                          0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x10, 0, 0, 0, 1,    0x02, 0x01, 0x20};
    const EncodedFrame f = collect_nal_units(stream);
    EXPECT_EQ(sv::media::testing::annexb_from_frame(f), stream);

    EncodedFrame broken = f;
    // The last prefix still says 3, but only two bytes follow it. The stream helper then gives
    // nothing at all, while payload_units keeps the whole first unit and reports the damage
    // through ok.
    broken.payload.pop_back();
    EXPECT_TRUE(sv::media::testing::annexb_from_frame(broken).empty());
    bool ok = true;
    const auto units = sv::media::testing::payload_units(broken.payload, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(units.size(), 1u);
}

TEST(I420ToNv12, InterleavesUFirstAndCopiesLuma) {
    sv::media::YuvImage image;
    image.width = 3;
    image.height = 3;
    image.chroma = sv::media::ChromaFormat::Yuv420;
    // A 3x3 picture has chroma rounded up to 2x2, hence four samples in each chroma plane and
    // eight bytes of interleaved output.
    image.y = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    image.u = {10, 11, 12, 13};
    image.v = {20, 21, 22, 23};
    const auto nv12 = sv::media::i420_to_nv12(image);
    EXPECT_EQ(nv12.y_plane, image.y);
    EXPECT_EQ(nv12.uv_plane, (Bytes{10, 20, 11, 21, 12, 22, 13, 23}));
}

TEST(I420ToNv12, StopsAtTheShorterChromaPlaneAndReusesTheTarget) {
    sv::media::YuvImage image;
    image.chroma = sv::media::ChromaFormat::Yuv420;
    image.y = {7};
    image.u = {1, 2, 3};
    image.v = {4, 5};
    sv::media::Nv12Planes out;
    // Old content longer than the result: only the two complete pairs may remain, so the 100 bytes
    // must be replaced and not just overwritten at the front.
    out.uv_plane.assign(100, 0xEE);
    sv::media::i420_to_nv12(image, out);
    EXPECT_EQ(out.uv_plane, (Bytes{1, 4, 2, 5}));
    EXPECT_EQ(out.y_plane, (Bytes{7}));
}

}  // namespace
