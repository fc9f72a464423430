// The receive side without a network: fragments made by the sender's own packetizer,
// shuffled and thinned, must come back as the exact frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "sv-testclient/video_receiver.hpp"

namespace sv::testclient {
namespace {

using namespace std::chrono_literals;
using proto::Bytes;
using proto::VideoFragment;

// Filled from the caller's generator, passed by reference, so successive calls continue one
// stream: a given seed reproduces the same frame, while neighbouring NAL units differ and a
// misplaced fragment shows up in a byte comparison.
Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// A frame whose payload is `nal_count` NAL units of the given size, each with its length.
struct TestFrame {
    // What goes into the packetizer; its payload and parameter sets are also the expected values
    // afterwards.
    proto::DeliveredFrame frame;
    // The same NAL bodies without their length prefixes, kept apart so that the receiver's own
    // splitting can be checked against them.
    std::vector<Bytes> nals;
};

// Builds the payload and the list of expected NAL units side by side from one seeded generator.
// Parameter sets are drawn first, so with the same seed a keyframe and a non-keyframe carry
// different NAL bytes.
TestFrame make_frame(std::uint32_t number, bool keyframe, std::size_t nal_count, std::size_t nal_size,
                     std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    TestFrame t;
    t.frame.frame_number = number;
    t.frame.keyframe = keyframe;
    // The ull suffix makes the product 64 bits wide, so large frame numbers do not wrap. Frame 41
    // gets 1000 + 683347 = 684347.
    t.frame.timestamp_us = 1000 + number * 16667ull;
    // Three different lengths, so sets that were swapped or joined wrongly cannot compare equal.
    if (keyframe) t.frame.parameter_sets = {random_bytes(rng, 24), random_bytes(rng, 9), random_bytes(rng, 7)};
    for (std::size_t i = 0; i < nal_count; ++i) {
        t.nals.push_back(random_bytes(rng, nal_size));
        // Four bytes of big-endian length precede each body, so a unit takes nal_size + 4 bytes of
        // payload.
        proto::put_u32_be(t.frame.payload, static_cast<std::uint32_t>(nal_size));
        proto::put_bytes(t.frame.payload, t.nals.back());
    }
    return t;
}

// A group_size of 0 yields data fragments only. On failure the test is marked failed but goes on
// with an empty vector, so a caller that uses front() or an index relies on packetizing having
// worked.
std::vector<VideoFragment> packetize(const proto::DeliveredFrame& f, std::uint64_t group_size) {
    auto fr = proto::packetize_frame(f, group_size);
    EXPECT_TRUE(fr.has_value());
    return fr ? *fr : std::vector<VideoFragment>{};
}

// Drops one data fragment of every parity group (a different member each time) and
// shuffles the rest, parity included.
std::vector<VideoFragment> lose_one_per_group_and_shuffle(std::vector<VideoFragment> fr, std::uint64_t seed,
                                                          std::vector<std::uint16_t>* lost = nullptr) {
    std::mt19937_64 rng(seed);
    // Every fragment carries the frame's totals, so the first one is enough; fr must not be empty.
    const std::size_t groups = fr.front().parity_groups;
    const std::size_t count = fr.front().count;
    std::vector<std::uint16_t> drop;
    for (std::size_t g = 0; g < groups; ++g) {
        std::vector<std::uint16_t> members;
        // Groups are interleaved: fragment i belongs to group i % groups. With 18 fragments and 5
        // groups, group 1 is 1, 6, 11, 16. A run of neighbouring losses is thereby spread over
        // several groups.
        for (std::size_t i = g; i < count; i += groups) members.push_back(static_cast<std::uint16_t>(i));
        drop.push_back(members[rng() % members.size()]);
    }
    // The index is compared for data fragments only; a parity fragment stays even if its index
    // equals a dropped one.
    std::erase_if(fr, [&](const VideoFragment& f) {
        return !f.parity && std::find(drop.begin(), drop.end(), f.index) != drop.end();
    });
    std::shuffle(fr.begin(), fr.end(), rng);
    if (lost) *lost = drop;
    return fr;
}

struct ParityCase {
    // Shown in a failure message only. The generated test names use the case's position, because
    // gtest does not accept spaces or commas in them.
    const char* name;
    std::size_t nal_count;
    std::size_t nal_size;
    std::uint64_t group_size;
    bool keyframe;
};

class ParityRecovery : public ::testing::TestWithParam<ParityCase> {};

// Each group loses one data fragment and keeps its parity, so exactly as many fragments arrive as
// the frame has data fragments and every one of them is needed. The frame can therefore complete
// only on the last arrival, whatever the shuffle.
TEST_P(ParityRecovery, ShuffledFramesWithOneLossPerGroupComeBackByteExact) {
    const auto& c = GetParam();
    auto t = make_frame(41, c.keyframe, c.nal_count, c.nal_size, 7 + c.nal_count);
    auto all = packetize(t.frame, c.group_size);
    ASSERT_FALSE(all.empty());
    const std::size_t groups = all.front().parity_groups;
    // Without parity groups the helper would drop nothing and the test would pass without
    // exercising any recovery.
    ASSERT_GT(groups, 0u);

    std::vector<std::uint16_t> lost;
    auto arriving = lose_one_per_group_and_shuffle(all, 99, &lost);
    VideoReceiver rx;
    // Time is handed to the receiver as an argument, so the tests pick their own instants and
    // never sleep.
    auto t0 = Clock::time_point{} + 10s;
    for (std::size_t i = 0; i < arriving.size(); ++i) rx.on_fragment(arriving[i], t0 + std::chrono::microseconds(i));

    auto frames = rx.take_frames();
    ASSERT_EQ(frames.size(), 1u) << c.name;
    const auto& f = frames[0];
    EXPECT_TRUE(f.well_formed);
    EXPECT_EQ(f.frame_number, 41u);
    EXPECT_EQ(f.keyframe, c.keyframe);
    EXPECT_EQ(f.timestamp_us, t.frame.timestamp_us);
    EXPECT_EQ(f.parameter_sets, t.frame.parameter_sets);
    EXPECT_EQ(f.frame_data, t.frame.payload);
    EXPECT_EQ(f.nal_units, t.nals);
    EXPECT_EQ(f.recovered_by_parity, lost.size());
    EXPECT_EQ(f.resent_used, 0u);
    EXPECT_EQ(rx.stats().frames_recovered_by_parity, 1u);
    EXPECT_EQ(rx.stats().fragments_recovered_by_parity, lost.size());
    EXPECT_EQ(rx.frames_in_progress(), 0u);
    // Nothing is asked for once the frame is whole.
    EXPECT_TRUE(rx.due_requests(t0 + 5s).empty());

    auto iv = rx.take_interval();
    EXPECT_EQ(iv.fragments_expected, all.front().count);
    // A fragment rebuilt from parity still counts as lost in the interval: the figure describes
    // the network, not the outcome.
    EXPECT_EQ(iv.fragments_lost, lost.size());
    EXPECT_EQ(iv.frames_completed, 1u);
}

// The sizes sit around the fragment boundary and the group limits. With groups of one, every data
// fragment is dropped and the frame comes from parity alone. In the last case 2001 fragments would
// need 667 groups of three; capped at 255, each group holds seven or eight.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ParityRecovery,
    ::testing::Values(ParityCase{"one fragment, its parity copy", 1, 10, 8, false},
                      ParityCase{"exactly one full fragment", 1, 1139, 8, false},  // 1 + 4 + 1139 = 1144
                      ParityCase{"one byte into a second fragment", 1, 1140, 8, false},
                      ParityCase{"ten fragments, two groups", 10, 1140, 8, true},
                      ParityCase{"groups of one", 3, 1000, 1, false}, ParityCase{"groups of three", 40, 700, 3, true},
                      ParityCase{"capped at 255 groups", 2000, 1140, 3, true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Fragments of two frames alternate, so state kept for one must not leak into the other. The
// shorter frame 8 runs out of fragments first and can complete before frame 7.
TEST(VideoReceiver, InterleavedFramesEachCompleteOnTheirOwn) {
    auto a = make_frame(7, true, 12, 900, 1);
    auto b = make_frame(8, false, 3, 500, 2);
    auto fa = lose_one_per_group_and_shuffle(packetize(a.frame, 4), 3);
    auto fb = lose_one_per_group_and_shuffle(packetize(b.frame, 4), 4);
    std::vector<VideoFragment> mixed;
    for (std::size_t i = 0; i < std::max(fa.size(), fb.size()); ++i) {
        if (i < fb.size()) mixed.push_back(fb[i]);
        if (i < fa.size()) mixed.push_back(fa[i]);
    }
    VideoReceiver rx;
    for (const auto& f : mixed) rx.on_fragment(f, Clock::time_point{} + 1s);
    auto frames = rx.take_frames();
    ASSERT_EQ(frames.size(), 2u);
    // Frames are compared by number, so the test does not depend on the order in which they were
    // completed.
    std::sort(frames.begin(), frames.end(), [](auto& x, auto& y) { return x.frame_number < y.frame_number; });
    EXPECT_EQ(frames[0].nal_units, a.nals);
    EXPECT_EQ(frames[0].parameter_sets, a.frame.parameter_sets);
    EXPECT_EQ(frames[1].nal_units, b.nals);
    EXPECT_TRUE(frames[1].parameter_sets.empty());
}

// A fixture of one frame whose fragments arrive except for a chosen set.
class IncompleteFrame : public ::testing::Test {
protected:
    // Everything fed here arrives at t0, which makes t0 the origin for all request deadlines in
    // the tests below.
    void feed_except(const std::vector<std::uint16_t>& missing_data, bool with_parity) {
        frame = make_frame(300, false, 20, 1000, 5);  // 20 × 1004 + 1 bytes: 18 data fragments
        all = packetize(frame.frame, 4);
        for (const auto& f : all) {
            if (f.parity && !with_parity) continue;
            if (!f.parity && std::find(missing_data.begin(), missing_data.end(), f.index) != missing_data.end())
                continue;
            rx.on_fragment(f, t0);
        }
    }
    // Works on a copy, so the flag does not stick to the stored fragment. An index that is not in
    // the frame gives a default-constructed fragment.
    VideoFragment resent(std::uint16_t index) const {
        for (auto f : all)
            if (!f.parity && f.index == index) {
                f.retransmitted = true;
                return f;
            }
        return {};
    }

    // Has to stay declared before rx: members are initialised in declaration order, and rx is
    // constructed from it.
    ReceiverConfig config{};
    VideoReceiver rx{config};
    TestFrame frame;
    std::vector<VideoFragment> all;
    Clock::time_point t0 = Clock::time_point{} + 100s;
};

TEST_F(IncompleteFrame, AsksForExactlyTheFragmentsParityCannotRebuild) {
    // Groups of 4 over 18 fragments: G = 5, group 1 holds 1, 6, 11, 16.
    // 1 and 6 are both lost (unrecoverable), 3 alone in group 3 (rebuilt), 17 lost in group 2
    // together with 2 (unrecoverable).
    feed_except({1, 6, 3, 2, 17}, true);
    ASSERT_EQ(all.front().count, 18);
    ASSERT_EQ(all.front().parity_groups, 5);
    EXPECT_TRUE(rx.take_frames().empty());
    // Only fragment 3 so far, the single loss of its group.
    EXPECT_EQ(rx.stats().fragments_recovered_by_parity, 1u);

    EXPECT_TRUE(rx.due_requests(t0 + 19ms).empty()) << "too early: fragments may still come";
    auto req = rx.due_requests(t0 + 20ms);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].frame_number, 300u);
    EXPECT_EQ(req[0].indexes, (std::vector<std::uint16_t>{1, 2, 6, 17}));
    EXPECT_TRUE(rx.due_requests(t0 + 60ms).empty()) << "requests are spaced";
    // The second request comes 60 ms after the first, while 40 ms was still too soon.
    EXPECT_EQ(rx.due_requests(t0 + 80ms).size(), 1u);

    // Resent 1 leaves 6 alone in its group and resent 2 leaves 17 alone: parity rebuilds
    // both, the frame completes, and the resends of 6 and 17 come too late to matter.
    for (std::uint16_t i : {1, 2, 6, 17}) rx.on_fragment(resent(i), t0 + 90ms);
    auto frames = rx.take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame_data, frame.frame.payload);
    EXPECT_EQ(frames[0].nal_units, frame.nals);
    EXPECT_EQ(frames[0].resent_used, 2u);
    EXPECT_EQ(frames[0].recovered_by_parity, 3u);
    EXPECT_EQ(rx.stats().resent_fragments_received, 4u);
    EXPECT_EQ(rx.stats().late_fragments, 2u);
    EXPECT_EQ(rx.stats().frames_completed_by_resend, 1u);
    EXPECT_TRUE(rx.due_requests(t0 + 1s).empty());

    auto iv = rx.take_interval();
    EXPECT_EQ(iv.fragments_expected, 18u);
    // All five original losses count, whether parity or a resend made up for them: 3, 6 and 17
    // were rebuilt, 1 and 2 resent.
    EXPECT_EQ(iv.fragments_lost, 5u);
    EXPECT_FALSE(iv.needs_keyframe);
}

TEST_F(IncompleteFrame, WithoutParityEveryLostFragmentIsAsked) {
    feed_except({0, 9, 17}, false);
    auto req = rx.due_requests(t0 + 25ms);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].indexes, (std::vector<std::uint16_t>{0, 9, 17}));
}

// Steps the clock one request interval at a time until the allowed requests are used up, then one
// interval more.
TEST_F(IncompleteFrame, IsGivenUpAfterItsRequestsAndAsksForAKeyframe) {
    feed_except({4, 5}, false);
    auto t = t0;
    for (std::uint32_t i = 0; i < config.max_requests_per_frame; ++i) {
        t += config.request_interval;
        ASSERT_EQ(rx.due_requests(t).size(), 1u) << "request " << i;
    }
    // The last request also gets a full interval to be answered, so the frame is still held here.
    EXPECT_EQ(rx.frames_in_progress(), 1u);
    t += config.request_interval;
    // Giving up happens inside due_requests; a frame with no requests left is dropped when that
    // call finds its interval over.
    EXPECT_TRUE(rx.due_requests(t).empty());
    EXPECT_EQ(rx.frames_in_progress(), 0u);
    EXPECT_EQ(rx.stats().frames_abandoned, 1u);
    auto iv = rx.take_interval();
    EXPECT_EQ(iv.frames_abandoned, 1u);
    EXPECT_EQ(iv.fragments_expected, 18u);
    EXPECT_EQ(iv.fragments_lost, 2u);
    EXPECT_TRUE(iv.needs_keyframe);

    // Late fragments of the given-up frame are only counted.
    rx.on_fragment(resent(4), t + 1ms);
    EXPECT_EQ(rx.stats().late_fragments, 1u);
    EXPECT_TRUE(rx.take_frames().empty());

    // The keyframe wish stays until a keyframe arrives.
    EXPECT_TRUE(rx.take_interval().needs_keyframe);
    auto key = make_frame(301, true, 2, 100, 9);
    for (const auto& f : packetize(key.frame, 0)) rx.on_fragment(f, t + 2ms);
    EXPECT_EQ(rx.take_frames().size(), 1u);
    EXPECT_FALSE(rx.take_interval().needs_keyframe);
}

TEST(VideoReceiver, FrameWithMoreMissingThanOneRequestHoldsAsksForTheWholeFrame) {
    auto t = make_frame(5, true, 600, 1140, 3);
    auto all = packetize(t.frame, 0);
    const std::size_t d = all.size();
    // More than 501 fragments are needed so that, with one arrived, over 500 are still missing.
    ASSERT_GT(d, 501u);
    VideoReceiver rx;
    auto t0 = Clock::time_point{} + 1s;
    rx.on_fragment(all[d - 1], t0);  // only the last one arrives
    auto req = rx.due_requests(t0 + 50ms);
    ASSERT_EQ(req.size(), 1u);
    // An empty index list stands for the whole frame, not for nothing missing.
    EXPECT_TRUE(req[0].indexes.empty());

    // With 500 missing, the list fits.
    VideoReceiver rx2;
    for (std::size_t i = 0; i < d - 500; ++i) rx2.on_fragment(all[i], t0);
    req = rx2.due_requests(t0 + 50ms);
    ASSERT_EQ(req.size(), 1u);
    ASSERT_EQ(req[0].indexes.size(), 500u);
    EXPECT_EQ(req[0].indexes.front(), d - 500);
    EXPECT_EQ(req[0].indexes.back(), d - 1);
}

TEST(VideoReceiver, DuplicatesAndDisagreeingFragmentsDoNotCorruptTheFrame) {
    auto t = make_frame(9, false, 4, 800, 4);
    auto all = packetize(t.frame, 2);
    VideoReceiver rx;
    auto t0 = Clock::time_point{} + 1s;
    rx.on_fragment(all[0], t0);
    rx.on_fragment(all[0], t0);
    // Claims one fragment more than the frame has and carries junk. It is fed before the genuine
    // fragment 1, which must still be accepted afterwards; had the junk taken its place, the
    // payload would differ.
    VideoFragment liar = all[1];
    liar.count = static_cast<std::uint16_t>(liar.count + 1);
    liar.payload.assign(liar.payload.size(), 0xEE);
    rx.on_fragment(liar, t0);
    for (std::size_t i = 1; i < all.size(); ++i) rx.on_fragment(all[i], t0);
    auto frames = rx.take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame_data, t.frame.payload);
    EXPECT_EQ(rx.stats().duplicate_fragments, 1u);
    EXPECT_EQ(rx.stats().inconsistent_fragments, 1u);
    // Every fragment is counted in the sender's byte unit.
    std::uint64_t bytes = 0;
    // Each fragment counts as its payload plus 22 bytes, and duplicates and rejected fragments are
    // counted as well.
    for (const auto& f : all) bytes += f.payload.size() + 22;
    bytes += (all[0].payload.size() + 22) + (liar.payload.size() + 22);  // the duplicate and the liar
    EXPECT_EQ(rx.stats().bytes_received, bytes);
}

TEST(VideoReceiver, TooManyFramesInProgressGiveUpTheOldest) {
    ReceiverConfig config;
    config.max_frames_in_progress = 3;
    VideoReceiver rx(config);
    auto t0 = Clock::time_point{} + 1s;
    for (std::uint32_t n = 0; n < 5; ++n) {
        auto t = make_frame(n, false, 4, 800, n);
        // Each frame needs three fragments (4 × 804 + 1 bytes), so the first alone leaves it in
        // progress. Frames 3 and 4 each push the number over the limit of three, which makes two
        // abandoned.
        rx.on_fragment(packetize(t.frame, 0)[0], t0 + std::chrono::milliseconds(n));
    }
    EXPECT_EQ(rx.frames_in_progress(), 3u);
    EXPECT_EQ(rx.stats().frames_abandoned, 2u);
}

TEST(SplitNalUnits, RejectsALengthThatRunsPastTheEnd) {
    // A length of zero is valid and yields an empty unit.
    EXPECT_EQ(split_nal_units(Bytes{0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 0}), (std::vector<Bytes>{{0xAA, 0xBB}, {}}));
    EXPECT_FALSE(split_nal_units(Bytes{0, 0, 0, 3, 0xAA, 0xBB}).has_value());
    // Three bytes are too few even for a length field.
    EXPECT_FALSE(split_nal_units(Bytes{0, 0, 1}).has_value());
    // Empty input is a success with no units, distinct from the failure result above.
    EXPECT_TRUE(split_nal_units(Bytes{})->empty());
}

TEST(VideoReceiver, MalformedPayloadIsFlagged) {
    // A payload whose NAL length is wrong still assembles but is marked.
    proto::DeliveredFrame f;
    f.frame_number = 3;
    // The length says 9 but only three bytes follow.
    f.payload = {0, 0, 0, 9, 1, 2, 3};
    VideoReceiver rx;
    for (const auto& fr : packetize(f, 0)) rx.on_fragment(fr, Clock::time_point{} + 1s);
    auto frames = rx.take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].well_formed);
    EXPECT_EQ(rx.stats().frames_malformed, 1u);
}

}  // namespace
}  // namespace sv::testclient
