#include "sv-platform/thread_placement.hpp"

#include <windows.h>

#include <new>

namespace sv::platform {

struct HelperPlacement::State {
    HANDLE helper = nullptr;
    // The caller's processor at the last call; none before the first.
    bool placed = false;
    PROCESSOR_NUMBER last{};

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (helper != nullptr) ::CloseHandle(helper);
    }
};

void HelperPlacement::StateDelete::operator()(State* state) const noexcept { delete state; }

HelperPlacement HelperPlacement::for_current_thread() noexcept {
    StatePtr state(new (std::nothrow) State);
    if (state == nullptr) return {};
    // GetCurrentThread is a pseudo-handle that means whichever thread uses it: the waker needs
    // a real one to the helper.
    state->helper =
        ::OpenThread(THREAD_SET_INFORMATION | THREAD_QUERY_LIMITED_INFORMATION, FALSE, ::GetCurrentThreadId());
    if (state->helper == nullptr) return {};
    return HelperPlacement(std::move(state));
}

void HelperPlacement::keep_off_callers_processor(unsigned nth) noexcept {
    if (state_ == nullptr) return;
    // Read from the thread's own processor block, without entering the kernel.
    PROCESSOR_NUMBER current{};
    ::GetCurrentProcessorNumberEx(&current);
    if (state_->placed && current.Group == state_->last.Group && current.Number == state_->last.Number) return;
    state_->placed = true;
    state_->last = current;
    // Windows keeps one ideal processor per thread, so several helpers of one caller are asked
    // for different ones: the caller's neighbours in its group, in turn, never the caller's own
    // (more helpers than other processors share them).
    const DWORD count = ::GetActiveProcessorCount(current.Group);
    if (count < 2) return;
    const DWORD step = 1 + static_cast<DWORD>(nth % (count - 1));
    PROCESSOR_NUMBER ideal{};
    ideal.Group = current.Group;
    ideal.Number = static_cast<BYTE>((current.Number + step) % count);
    // A refusal leaves the helper's ideal processor as it was.
    (void)::SetThreadIdealProcessorEx(state_->helper, &ideal, nullptr);
}

}  // namespace sv::platform
