#include "sv-platform/thread_placement.hpp"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace sv::platform {

namespace {

struct CpuSetFree {
    void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};
using CpuSetPtr = std::unique_ptr<cpu_set_t, CpuSetFree>;

// The kernel takes a set no smaller than the number of processors it was booted for, which
// can exceed a fixed cpu_set_t's 1024: grow until it answers. Sized once per placement, so
// that a wake-up allocates nothing.
constexpr int first_set_cpus = 1024;
constexpr int largest_set_cpus = 1 << 20;

}  // namespace

struct HelperPlacement::State {
    pid_t helper = 0;
    // The caller's processor at the last call; -1 before the first.
    int last_cpu = -1;
    std::size_t set_size = 0;
    // Scratch for the caller's allowed set, which becomes the helper's.
    CpuSetPtr set;
};

void HelperPlacement::StateDelete::operator()(State* state) const noexcept { delete state; }

HelperPlacement HelperPlacement::for_current_thread() noexcept {
    StatePtr state(new (std::nothrow) State);
    if (state == nullptr) return {};
    state->helper = ::gettid();
    for (int cpus = first_set_cpus; cpus <= largest_set_cpus; cpus *= 2) {
        CpuSetPtr set(CPU_ALLOC(cpus));
        if (set == nullptr) return {};
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        if (::sched_getaffinity(0, size, set.get()) == 0) {
            state->set = std::move(set);
            state->set_size = size;
            return HelperPlacement(std::move(state));
        }
        if (errno != EINVAL) return {};
    }
    return {};
}

void HelperPlacement::keep_off_callers_processor(unsigned /*nth*/) noexcept {
    // `nth` is not needed here: each helper is allowed every processor of the caller's but its
    // current one, and the kernel spreads woken helpers over the idle ones among those.
    if (state_ == nullptr) return;
    // sched_getcpu is answered without entering the kernel (vDSO or rseq).
    const int cpu = ::sched_getcpu();
    if (cpu < 0 || cpu == state_->last_cpu) return;
    state_->last_cpu = cpu;
    cpu_set_t* const set = state_->set.get();
    const std::size_t size = state_->set_size;
    if (::sched_getaffinity(0, size, set) != 0) return;
    // A caller allowed this one processor alone gives the helper that one: a thread allowed none
    // cannot run, and the system refuses such a set anyway.
    if (CPU_COUNT_S(size, set) > 1) CPU_CLR_S(cpu, size, set);
    // A refusal (the helper's cgroup allows none of these) leaves the helper as it was.
    (void)::sched_setaffinity(state_->helper, size, set);
}

}  // namespace sv::platform
