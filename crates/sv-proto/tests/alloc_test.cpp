// Counts heap allocations around the sender's hot path. This executable replaces
// the global operator new, so it is kept apart from the other tests.
#include <gtest/gtest.h>

#include <random>

#include "sv-proto/video.hpp"
#include "sv-proto/wire.hpp"
#include "counting_new.hpp"

using namespace sv::proto;

namespace {

DeliveredFrame keyframe(std::size_t size, std::uint32_t number) {
    std::mt19937 rng(number);
    DeliveredFrame f;
    f.keyframe = true;
    f.frame_number = number;
    f.parameter_sets = {Bytes(24, 0x40), Bytes(40, 0x42), Bytes(8, 0x44)};
    f.payload.resize(size);
    for (auto& b : f.payload) b = static_cast<std::uint8_t>(rng());
    return f;
}

}  // namespace

TEST(HotPath, WarmBatchPacketizesWithoutAllocating) {
    const DeliveredFrame big = keyframe(200 * 1024, 1);
    const DeliveredFrame other = keyframe(150 * 1024, 2);
    DeliveredFrame with_extra = keyframe(120 * 1024, 3);
    with_extra.keyframe = false;
    with_extra.extra = 5;
    FragmentBatch batch;
    // Warm with the largest shape that follows: the biggest frame with one group per fragment.
    ASSERT_TRUE(packetize_frame_into(big, 1, batch));

    for (const DeliveredFrame* f : {&big, &other, static_cast<const DeliveredFrame*>(&with_extra), &big}) {
        for (std::uint64_t s : {8u, 1u, 0u}) {
            const std::size_t before = sv::proto::test::allocation_count.load();
            ASSERT_TRUE(packetize_frame_into(*f, s, batch));
            std::size_t sealed_bytes = 0;
            for (std::size_t i = 0; i < batch.size(); ++i) {
                batch.set_retransmitted(i, true);
                sealed_bytes += batch.message(i).size();
                batch.set_retransmitted(i, false);
            }
            EXPECT_EQ(sv::proto::test::allocation_count.load() - before, 0u) << "s " << s;
            EXPECT_GT(sealed_bytes, f->payload.size());
        }
    }
}

TEST(HotPath, CounterSeesAllocations) {
    // Guards the test above against a counter that never counts.
    const std::size_t before = sv::proto::test::allocation_count.load();
    auto fragments = packetize_frame(keyframe(5000, 4), 8);
    ASSERT_TRUE(fragments);
    EXPECT_GE(sv::proto::test::allocation_count.load() - before, fragments->size());
}

TEST(HotPath, EncodeIntoWarmBufferDoesNotAllocate) {
    Bytes out;
    const WireMessage report = HostReport{1, 2, 3, 4, 5, true};
    encode_message_into(out, report);
    const std::size_t before = sv::proto::test::allocation_count.load();
    for (int i = 0; i < 100; ++i) encode_message_into(out, report);
    EXPECT_EQ(sv::proto::test::allocation_count.load() - before, 0u);
}
