/*
 * Simulates the per-thread execution state: each request is logged, and the continuous ones are
 * kept in a map by thread id until the thread clears them or ends. Tests read the log and count
 * the threads that hold given requirements.
 */
#include "sv-platform/power.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "sv-platform/power_sim.hpp"

namespace sv::platform {
namespace {

struct State {
    std::mutex mutex;
    std::vector<power_sim::Call> calls;
    std::map<std::thread::id, std::uint32_t> continuous;  // live threads' continuous states
};

State& state() {
    static State* s = new State;  // outlives every thread's exit hook
    return *s;
}

// A thread that ends gives up its continuous state.
struct ThreadExit {
    // Set by the first request; a thread that made none has nothing to erase.
    bool registered = false;
    ~ThreadExit() {
        if (!registered) return;
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.continuous.erase(std::this_thread::get_id());
    }
};
thread_local ThreadExit thread_exit;

}  // namespace

std::uint32_t set_thread_execution_state(std::uint32_t flags) noexcept {
    State& s = state();
    // Using the thread_local also brings it into being for this thread, so that its destructor
    // runs at thread exit.
    thread_exit.registered = true;
    std::lock_guard lock(s.mutex);
    s.calls.push_back({std::this_thread::get_id(), flags});
    const auto id = std::this_thread::get_id();
    const auto it = s.continuous.find(id);
    const std::uint32_t previous = EXEC_STATE_CONTINUOUS | (it != s.continuous.end() ? it->second : 0);
    // Without the continuous flag the request is logged but the stored state stays as it was.
    if ((flags & EXEC_STATE_CONTINUOUS) != 0) {
        const std::uint32_t kept = flags & (EXEC_STATE_SYSTEM_REQUIRED | EXEC_STATE_DISPLAY_REQUIRED);
        if (kept != 0) {
            s.continuous[id] = kept;
        } else {
            s.continuous.erase(id);
        }
    }
    return previous;
}

namespace power_sim {

std::vector<Call> calls() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

int threads_requiring(std::uint32_t flags) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const std::uint32_t wanted = flags & (EXEC_STATE_SYSTEM_REQUIRED | EXEC_STATE_DISPLAY_REQUIRED);
    // An entry counts only when it holds all the wanted bits: a thread requiring just the system
    // is not counted for system and display together.
    return static_cast<int>(std::count_if(s.continuous.begin(), s.continuous.end(),
                                          [&](const auto& entry) { return (entry.second & wanted) == wanted; }));
}

// Clears the log only; live threads keep their continuous states.
void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.calls.clear();
}

}  // namespace power_sim
}  // namespace sv::platform
