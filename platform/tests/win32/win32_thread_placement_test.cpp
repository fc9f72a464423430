// Where a woken helper thread starts on Windows: its ideal processor, as GetThreadIdealProcessorEx
// reports it, after the thread that wakes it asked to keep it off its own. The test thread pins
// itself to one processor after another to be the caller, and is given back its affinity at the
// end.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "../common/placement_helper_thread.hpp"
#include "sv-platform/thread_placement.hpp"

namespace sv::platform {
// Named, so that the unity build's batches never meet another file's helpers of the same name.
namespace win32_thread_placement_test {
namespace {

bool running_under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

long long helper_id() { return ::GetCurrentThreadId(); }
long long helper_processor() { return ::GetCurrentProcessorNumber(); }

using Helper = test_support::PlacementHelperThread;

// The helper's ideal processor as the system reports it through a handle of the test's own.
struct IdealSeen {
    bool reported = false;
    PROCESSOR_NUMBER ideal{};
    DWORD error = 0;  // when not reported
};

IdealSeen ideal_of(const Helper& helper) {
    IdealSeen seen;
    const HANDLE thread = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, static_cast<DWORD>(helper.id()));
    if (thread == nullptr) return seen;
    seen.reported = ::GetThreadIdealProcessorEx(thread, &seen.ideal) != FALSE;
    if (!seen.reported) seen.error = ::GetLastError();
    ::CloseHandle(thread);
    return seen;
}

bool same(const PROCESSOR_NUMBER& a, const PROCESSOR_NUMBER& b) { return a.Group == b.Group && a.Number == b.Number; }

PROCESSOR_NUMBER current_processor() {
    PROCESSOR_NUMBER current{};
    ::GetCurrentProcessorNumberEx(&current);
    return current;
}

// The test thread's affinity, given back when the case ends.
class PinnedCaller {
public:
    PinnedCaller() {
        DWORD_PTR system = 0;
        ::GetProcessAffinityMask(::GetCurrentProcess(), &allowed_, &system);
    }
    ~PinnedCaller() {
        if (pinned_) ::SetThreadAffinityMask(::GetCurrentThread(), allowed_);
    }
    PinnedCaller(const PinnedCaller&) = delete;
    PinnedCaller& operator=(const PinnedCaller&) = delete;

    DWORD_PTR allowed() const { return allowed_; }
    // Moves the test thread to processor `number` of group 0 and keeps it there.
    [[nodiscard]] bool pin(unsigned number) {
        if ((allowed_ & (DWORD_PTR{1} << number)) == 0) return false;
        pinned_ = true;
        return ::SetThreadAffinityMask(::GetCurrentThread(), DWORD_PTR{1} << number) != 0;
    }

private:
    DWORD_PTR allowed_ = 0;
    bool pinned_ = false;
};

TEST(Win32ThreadPlacement, AsksForAnIdealProcessorBesideTheCallersAndFollowsTheCaller) {
    Helper first_helper(helper_id, helper_processor);
    Helper second_helper(helper_id, helper_processor);
    ASSERT_TRUE(first_helper.made() && second_helper.made()) << "the helper threads did not start in time";
    HelperPlacement taken = first_helper.take_placement();
    HelperPlacement first(std::move(taken));
    HelperPlacement second = second_helper.take_placement();
    ASSERT_FALSE(first.empty()) << "the system gave no handle to the helper thread";
    ASSERT_FALSE(second.empty());

    PinnedCaller caller;
    const DWORD count = ::GetActiveProcessorCount(0);
    unsigned usable = 0;
    for (unsigned number = 0; number < count && number < 64; ++number) {
        if ((caller.allowed() & (DWORD_PTR{1} << number)) != 0) ++usable;
    }
    if (usable < 2 || ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS) != count) {
        // Calling still does no harm.
        first.keep_off_callers_processor(0);
        EXPECT_FALSE(first.empty());
        GTEST_SKIP() << "this test needs two processors of one group to run on; it has " << usable << " of " << count;
    }

    // The caller sits on the processor the first helper already has as its ideal one, so that a
    // report of the same one afterwards means nothing changed.
    const IdealSeen before = ideal_of(first_helper);
    unsigned from = 0;
    while ((caller.allowed() & (DWORD_PTR{1} << from)) == 0) ++from;
    if (before.reported && before.ideal.Group == 0 && before.ideal.Number < count &&
        (caller.allowed() & (DWORD_PTR{1} << before.ideal.Number)) != 0) {
        from = before.ideal.Number;
    }
    ASSERT_TRUE(caller.pin(from));
    const PROCESSOR_NUMBER at = current_processor();
    EXPECT_EQ(at.Number, from) << "pinned, the caller runs where it is pinned";
    // Empty placements, the one moved from among them, ask nothing.
    HelperPlacement().keep_off_callers_processor(0);
    taken.keep_off_callers_processor(0);
    const IdealSeen untouched = ideal_of(first_helper);
    first.keep_off_callers_processor(0);
    second.keep_off_callers_processor(1);
    const IdealSeen first_after = ideal_of(first_helper);
    const IdealSeen second_after = ideal_of(second_helper);
    EXPECT_FALSE(first.empty()) << "still usable after the call";

    if (running_under_wine() && (!first_after.reported || same(first_after.ideal, before.ideal))) {
        // Wine 8 keeps no ideal processor: SetThreadIdealProcessorEx is a stub that answers
        // ERROR_CALL_NOT_IMPLEMENTED, and GetThreadIdealProcessorEx fails. Its threads are Linux
        // threads, placed by the Linux scheduler alone.
        GTEST_SKIP() << "Wine keeps no ideal processor: after the call GetThreadIdealProcessorEx "
                     << (first_after.reported ? "reports it unchanged"
                                              : "fails with error " + std::to_string(first_after.error));
    }
    ASSERT_TRUE(before.reported && untouched.reported) << before.error << ' ' << untouched.error;
    EXPECT_TRUE(same(untouched.ideal, before.ideal)) << "an empty placement changed the helper's ideal processor";
    ASSERT_TRUE(first_after.reported) << first_after.error;
    ASSERT_TRUE(second_after.reported) << second_after.error;
    EXPECT_FALSE(same(first_after.ideal, at)) << "not the caller's processor " << unsigned{at.Number};
    EXPECT_FALSE(same(second_after.ideal, at)) << "not the caller's processor " << unsigned{at.Number};
    EXPECT_EQ(first_after.ideal.Number, (at.Number + 1) % count) << "the caller's next one";
    if (count >= 3) {
        EXPECT_FALSE(same(first_after.ideal, second_after.ideal)) << "two helpers of one caller, two processors";
    }

    // The caller moves to the first helper's ideal processor: the helper is asked off it.
    const unsigned to = first_after.ideal.Number;
    if (!caller.pin(to)) GTEST_SKIP() << "processor " << to << " is not the test's to run on";
    const PROCESSOR_NUMBER moved = current_processor();
    first.keep_off_callers_processor(0);
    const IdealSeen followed = ideal_of(first_helper);
    ASSERT_TRUE(followed.reported) << followed.error;
    EXPECT_FALSE(same(followed.ideal, moved)) << "off the caller's new processor " << unsigned{moved.Number};
}

}  // namespace
}  // namespace win32_thread_placement_test
}  // namespace sv::platform
