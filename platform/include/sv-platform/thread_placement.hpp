// Where a woken helper thread starts. A thread that splits its work with helpers wakes them and
// then works on its own share while they work on theirs; that only pays when each helper starts
// on a processor other than the waker's. A scheduler may instead start a woken thread on its
// waker's processor (it looks idle-to-be: the waker is about to wait for it), and the two then
// run one after the other. So just before waking a helper, the waker asks the system to start it
// elsewhere.
// On Linux the helper's allowed processors become the waker's own minus the one the waker is on
// (sched_setaffinity); the kernel then picks an idle one among the rest. On Windows the helper's
// ideal processor is set to one beside the waker's (SetThreadIdealProcessorEx).
// Both are hints about where a woken helper starts; neither makes it run sooner.
#pragma once

#include <memory>
#include <utility>

namespace sv::platform {

// A helper thread that another thread wakes to do part of its work alongside it, and then waits
// for. Made on the helper thread itself, then handed to the thread that wakes it, which alone
// calls keep_off_callers_processor (one thread at a time).
// The placement must not outlive its thread: on Linux it names the helper by its thread id,
// which the system gives to another thread once the helper has ended. Its owner destroys it
// before the helper thread ends (before telling it to stop and joining it).
class HelperPlacement {
public:
    // Empty: keep_off_callers_processor does nothing.
    HelperPlacement() noexcept = default;
    // The calling thread's placement; empty if the system refuses.
    static HelperPlacement for_current_thread() noexcept;
    HelperPlacement(HelperPlacement&&) noexcept = default;
    HelperPlacement& operator=(HelperPlacement&&) noexcept = default;
    HelperPlacement(const HelperPlacement&) = delete;
    HelperPlacement& operator=(const HelperPlacement&) = delete;
    ~HelperPlacement() = default;

    bool empty() const noexcept { return state_ == nullptr; }

    // Called by the thread about to wake the helper, before it wakes it: asks the system to start
    // the helper on a processor other than the caller's current one. `nth` (0, 1, ...) tells
    // apart several helpers of one caller, so that where the system takes a single processor per
    // thread they are asked for different ones. No system call while the caller is still on the
    // processor of the previous call, so a caller that stays put pays nothing per wake-up. Never
    // fails loudly: a refusal leaves the helper as it was.
    void keep_off_callers_processor(unsigned nth) noexcept;

private:
    // What each system keeps of the helper, defined beside its calls.
    struct State;
    struct StateDelete {
        void operator()(State* state) const noexcept;
    };
    using StatePtr = std::unique_ptr<State, StateDelete>;

    explicit HelperPlacement(StatePtr state) noexcept : state_(std::move(state)) {}

    StatePtr state_;
};

}  // namespace sv::platform
