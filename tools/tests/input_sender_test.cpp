/*
 * Checks the client's bookkeeping for input events and cursor shapes without a socket or a real
 * clock. The input tests queue key events, feed back the host's reports and look at what is due
 * for sending again. The cursor tests feed chunks and updates and look at the assembled shape and
 * the requests made. Time is passed in as an argument, so no test sleeps.
 */
#include <gtest/gtest.h>

#include "sv-testclient/input_sender.hpp"

namespace sv::testclient {
namespace {

using namespace std::chrono_literals;
using Ev = proto::InputEvent;
// A fixed instant that the tests add to, which makes limits such as 99 ms against 100 ms exact.
const auto T0 = std::chrono::steady_clock::time_point{} + 100s;

std::vector<Ev> keys(std::uint32_t n) {
    std::vector<Ev> out;
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(proto::input::Key{0x61 + i, true});
    return out;
}

TEST(InputSender, ResendsUntilAcknowledged) {
    InputSender s(100ms);
    const auto first = s.queue(keys(3), T0);
    EXPECT_EQ(first.base_seq, 1u);
    EXPECT_EQ(first.events.size(), 3u);
    EXPECT_FALSE(s.due(T0 + 99ms));
    // The interval is inclusive: nothing is due at 99 ms, the whole unchanged batch at exactly 100
    // ms.
    const auto again = s.due(T0 + 100ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, first);
    s.on_report(2);  // partly applied: the rest goes at once
    const auto rest = s.due(T0 + 101ms);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->base_seq, 3u);
    EXPECT_EQ(rest->events.size(), 1u);
    s.on_report(3);
    EXPECT_TRUE(s.all_acknowledged());
    EXPECT_FALSE(s.due(T0 + 10s));
}

// The four events take 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1. Reporting 0xFFFFFFFF therefore leaves two
// waiting, and a plain less-than comparison would misjudge 0 and 1.
TEST(InputSender, SerialNumbersAcrossTheWrap) {
    InputSender s;
    s.set_next_sequence(0xFFFFFFFE);
    const auto b = s.queue(keys(4), T0);
    EXPECT_EQ(b.base_seq, 0xFFFFFFFEu);
    s.on_report(0xFFFFFFFF);
    EXPECT_EQ(s.waiting(), 2u);
    s.on_report(1);
    EXPECT_TRUE(s.all_acknowledged());
    EXPECT_EQ(s.next_sequence(), 2u);
}

TEST(InputSender, ReportsOutsideWhatWasSentAcknowledgeNothing) {
    InputSender s;
    s.set_next_sequence(100);
    s.queue(keys(2), T0);
    // Only 100 and 101 are outstanding: 98 lies before them, 102 was never sent, and the others
    // are far away.
    for (std::uint32_t stale : {0u, 50u, 98u, 102u, 0x80000000u}) {
        s.on_report(stale);
        EXPECT_EQ(s.waiting(), 2u) << stale;
    }
    s.on_report(99);  // nothing of ours applied yet
    EXPECT_EQ(s.waiting(), 2u);
    s.on_report(101);
    EXPECT_TRUE(s.all_acknowledged());
}

TEST(InputSender, BatchesHoldAtMost255Events) {
    InputSender s;
    const auto b = s.queue(keys(300), T0);
    EXPECT_EQ(b.events.size(), 255u);
    s.on_report(255);
    // Still T0: the 45 events left over from 300 are due without waiting for the resend interval.
    const auto rest = s.due(T0);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->base_seq, 256u);
    EXPECT_EQ(rest->events.size(), 45u);
}

proto::CursorShapeChunk chunk(std::uint32_t id, std::uint8_t index, std::uint8_t count,
                              std::vector<std::uint8_t> bytes) {
    return proto::CursorShapeChunk{id, 3, 4, index, count, std::move(bytes)};
}

TEST(CursorShapes, ChunksInAnyOrderMakeTheShape) {
    CursorShapes shapes;
    // The last chunk comes first and is shorter than the others, so its place cannot be derived
    // from its own length.
    shapes.on_chunk(chunk(7, 2, 3, {5}));
    shapes.on_chunk(chunk(7, 0, 3, {1, 2}));
    EXPECT_FALSE(shapes.shape(7));
    shapes.on_chunk(chunk(7, 1, 3, {3, 4}));
    const auto shape = shapes.shape(7);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->png, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(shape->hotspot_x, 3);
    EXPECT_EQ(shape->hotspot_y, 4);
    shapes.on_chunk(chunk(8, 1, 1, {9}));  // index beyond the count: ignored
    EXPECT_FALSE(shapes.shape(8));
}

TEST(CursorShapes, AMissingShapeIsAskedForAtMostEvery350Ms) {
    CursorShapes shapes;
    const proto::CursorUpdate update{9, 10, 10, true, std::nullopt};
    EXPECT_EQ(shapes.on_update(update, T0), (proto::CursorShapeRequest{9}));
    EXPECT_FALSE(shapes.on_update(update, T0 + 349ms));
    EXPECT_TRUE(shapes.on_update(update, T0 + 350ms));
    shapes.on_chunk(chunk(9, 0, 1, {1}));
    // The 350 ms have long passed here, so it is the arrived shape that stops the request.
    EXPECT_FALSE(shapes.on_update(update, T0 + 10s));
    EXPECT_EQ(shapes.requests_sent(), 2u);
}

}  // namespace
}  // namespace sv::testclient
