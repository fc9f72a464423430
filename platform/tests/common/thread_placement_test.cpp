// A placement is owned by one object at a time: moving it leaves the source empty, as the
// encoder relies on when it hands helpers' placements from the helper threads to the worker.
// What a placement does to its helper is checked in each side's own test.
#include "sv-platform/thread_placement.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace sv::platform {
namespace {

TEST(ThreadPlacementOwnership, MovesLeaveTheSourceEmpty) {
    EXPECT_TRUE(HelperPlacement().empty());
    // The test thread's own placement; it is never asked to move, so the thread keeps its
    // processors.
    HelperPlacement placement = HelperPlacement::for_current_thread();
    ASSERT_FALSE(placement.empty()) << "the system refused a placement of the calling thread";
    HelperPlacement moved(std::move(placement));
    EXPECT_TRUE(placement.empty());
    EXPECT_FALSE(moved.empty());
    HelperPlacement assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_FALSE(assigned.empty());
    // Assigning over a placement that holds one lets the old one go (the sanitizers and Windows'
    // handle count would show a leak or a double release).
    assigned = HelperPlacement::for_current_thread();
    EXPECT_FALSE(assigned.empty());
    assigned = HelperPlacement();
    EXPECT_TRUE(assigned.empty());
}

}  // namespace
}  // namespace sv::platform
