// Where a woken helper thread may run on Linux: its allowed processors, as sched_getaffinity
// reports them, after the thread that wakes it asked to keep it off its own. The test thread
// moves itself from processor to processor to be the caller, and is given back the processors
// it started with at the end of each case. The Windows side's test is in win32/.
#include "sv-platform/thread_placement.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/placement_helper_thread.hpp"

namespace sv::platform {
// Named, so that the unity build's batches never meet another file's helpers of the same name.
namespace thread_placement_test {
namespace {

using Cpus = std::vector<int>;

constexpr int most_cpus = 1 << 16;

// The processors thread `tid` (0: the calling one) may run on, in order; empty if unknown.
Cpus affinity_of(pid_t tid) {
    cpu_set_t* set = CPU_ALLOC(most_cpus);
    const std::size_t size = CPU_ALLOC_SIZE(most_cpus);
    Cpus cpus;
    if (::sched_getaffinity(tid, size, set) == 0) {
        for (int cpu = 0; cpu < most_cpus; ++cpu) {
            if (CPU_ISSET_S(cpu, size, set)) cpus.push_back(cpu);
        }
    }
    CPU_FREE(set);
    return cpus;
}

bool set_affinity(pid_t tid, const Cpus& cpus) {
    cpu_set_t* set = CPU_ALLOC(most_cpus);
    const std::size_t size = CPU_ALLOC_SIZE(most_cpus);
    CPU_ZERO_S(size, set);
    for (const int cpu : cpus) CPU_SET_S(cpu, size, set);
    const bool set_ok = ::sched_setaffinity(tid, size, set) == 0;
    CPU_FREE(set);
    return set_ok;
}

Cpus without(Cpus cpus, int cpu) {
    std::erase(cpus, cpu);
    return cpus;
}

long long helper_tid() { return ::gettid(); }
long long helper_cpu() { return ::sched_getcpu(); }

class ThreadPlacement : public testing::Test {
protected:
    void SetUp() override {
        allowed_ = affinity_of(0);
        if (allowed_.size() < 2) {
            GTEST_SKIP() << "this test thread may run on " << allowed_.size()
                         << " processor(s): keeping a helper off the caller's needs two";
        }
        ASSERT_TRUE(helper_.made()) << "the helper thread did not start in time";
        ASSERT_EQ(affinity_of(helper()), allowed_) << "a new thread may run where its maker may";
    }
    void TearDown() override {
        if (allowed_.size() >= 2) {
            EXPECT_TRUE(set_affinity(0, allowed_)) << "the test thread's processors back";
        }
    }

    // Calls `call` from processor `cpu` while the test thread may run on all it started with, as
    // a caller does: the thread moves there pinned, is let free again, and the call counts when
    // the thread was on `cpu` both before and after it.
    template <class Call>
    [[nodiscard]] bool call_from(int cpu, Call call) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (!set_affinity(0, {cpu}) || !set_affinity(0, allowed_)) return false;
            if (::sched_getcpu() != cpu) continue;
            call();
            if (::sched_getcpu() == cpu) return true;
        }
        return false;
    }

    pid_t helper() const { return static_cast<pid_t>(helper_.id()); }

    Cpus allowed_;
    test_support::PlacementHelperThread helper_{helper_tid, helper_cpu};
};

TEST_F(ThreadPlacement, KeepsTheHelperOffTheCallersProcessorAndFollowsTheCallerWhenItMoves) {
    HelperPlacement placement = helper_.take_placement();
    ASSERT_FALSE(placement.empty());
    const int c = allowed_.back();
    const int d = allowed_.front();

    ASSERT_TRUE(call_from(c, [&] { placement.keep_off_callers_processor(0); }))
        << "the test thread could not stay on processor " << c;
    EXPECT_EQ(affinity_of(helper()), without(allowed_, c)) << "every allowed processor but the caller's " << c;

    // Still on c, nothing is asked of the system: what the helper was given since stays.
    ASSERT_TRUE(set_affinity(helper(), allowed_));
    ASSERT_TRUE(set_affinity(0, {c}));
    placement.keep_off_callers_processor(0);
    EXPECT_EQ(affinity_of(helper()), allowed_) << "a call from the processor of the previous one asks nothing";

    ASSERT_TRUE(call_from(d, [&] { placement.keep_off_callers_processor(0); }))
        << "the test thread could not stay on processor " << d;
    EXPECT_EQ(affinity_of(helper()), without(allowed_, d))
        << "processor " << c << " back, the caller's " << d << " off";

    // Woken now, the helper starts elsewhere than its waker, which stays where it called from.
    ASSERT_TRUE(set_affinity(0, {d}));
    const long long ran_on = helper_.wake_and_wait();
    ASSERT_GE(ran_on, 0) << "the helper did not run in time";
    EXPECT_NE(ran_on, d);
    EXPECT_TRUE(std::ranges::find(allowed_, ran_on) != allowed_.end()) << ran_on;
}

TEST_F(ThreadPlacement, AnEmptyPlacementLeavesTheHelperAsItWas) {
    HelperPlacement placement = helper_.take_placement();
    ASSERT_FALSE(placement.empty());
    HelperPlacement moved(std::move(placement));

    // Pinned to c, a placement that did anything would leave the helper c alone.
    const int c = allowed_.back();
    ASSERT_TRUE(set_affinity(0, {c}));
    HelperPlacement().keep_off_callers_processor(0);
    placement.keep_off_callers_processor(1);
    EXPECT_EQ(affinity_of(helper()), allowed_);

    // The placement moved into still places its helper.
    ASSERT_TRUE(call_from(c, [&] { moved.keep_off_callers_processor(0); }));
    EXPECT_EQ(affinity_of(helper()), without(allowed_, c));
}

TEST_F(ThreadPlacement, ACallerAllowedOneProcessorGivesTheHelperThatOne) {
    HelperPlacement placement = helper_.take_placement();
    ASSERT_FALSE(placement.empty());
    const int c = allowed_.front();
    ASSERT_TRUE(set_affinity(0, {c}));
    placement.keep_off_callers_processor(0);
    EXPECT_EQ(affinity_of(helper()), Cpus{c}) << "the caller's whole set rather than none";
    const long long ran_on = helper_.wake_and_wait();
    EXPECT_EQ(ran_on, c) << "the helper still runs";
}

}  // namespace
}  // namespace thread_placement_test
}  // namespace sv::platform
