// In-memory items while they are received.
#include <gtest/gtest.h>

#include "sv-transfer/memory_store.hpp"

namespace sv::transfer {
namespace {

TEST(MemoryTransferStore, ChunksInAnyOrderFillTheirOffsetsAndGapsStayZero) {
    MemoryTransferStore store;
    store.begin(1);
    const Bytes hundred(100, 7);
    ASSERT_TRUE(store.write_at(1, 1100, hundred));
    ASSERT_TRUE(store.write_at(1, 0, Bytes(10, 3)));  // a lower offset does not shorten it
    const auto length = store.finish(1);
    ASSERT_EQ(length, 1200u);
    const auto bytes = store.take_finished(1);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 1200u);
    EXPECT_EQ((*bytes)[0], 3);
    EXPECT_EQ((*bytes)[10], 0);
    EXPECT_EQ((*bytes)[1099], 0);
    EXPECT_EQ((*bytes)[1100], 7);
    EXPECT_FALSE(store.take_finished(1));  // taken once
    EXPECT_TRUE(store.empty());
}

TEST(MemoryTransferStore, OperationsOnIdsWithoutAStringFailAndDiscardDropsBoth) {
    MemoryTransferStore store;
    EXPECT_FALSE(store.write_at(5, 0, Bytes(1)));
    EXPECT_FALSE(store.finish(5));
    store.begin(5);
    EXPECT_FALSE(store.write_at(5, UINT64_MAX, Bytes(2)));  // the end overflows
    EXPECT_FALSE(store.write_at(5, 10, Bytes(2), 11));      // past the limit
    ASSERT_TRUE(store.write_at(5, 0, Bytes(4, 1)));
    ASSERT_TRUE(store.finish(5));
    store.begin(5);  // the same id again: a new string in progress beside the finished one
    ASSERT_TRUE(store.write_at(5, 0, Bytes(2, 2)));
    EXPECT_EQ(store.in_progress_count(), 1u);
    EXPECT_EQ(store.finished_count(), 1u);
    store.discard(5);
    EXPECT_TRUE(store.empty());
    store.begin(6);
    store.begin(6);  // replaces
    EXPECT_EQ(store.finish(6), 0u);
}

}  // namespace
}  // namespace sv::transfer
