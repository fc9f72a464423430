/*
 * Simulates process-wide setup (DPI awareness, MTA usage, timer resolution) and the COM apartment
 * of each thread. Process-wide values sit in one mutex-guarded state, while the apartment and its
 * join count are thread_local and need no lock. The four setup calls first take a failure armed
 * through fail, and return it without changing anything else.
 */
#include "sv-platform/process_setup.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "sv-platform/process_setup_sim.hpp"

namespace sv::platform {
namespace {

using process_setup_sim::Apartment;
using process_setup_sim::Call;
using process_setup_sim::DpiAwareness;

struct State {
    std::mutex mutex;
    DpiAwareness awareness = DpiAwareness::Unaware;
    int mta_usage = 0;
    bool timer_resolution_kept = false;
    // At most one armed code per call; arming again before it is taken replaces the code.
    std::map<Call, HResult> failures;
};

State& state() {
    static State* s = new State;  // outlives the exit of every thread
    return *s;
}

thread_local Apartment thread_apartment_now = Apartment::None;
// Successful CoInitializeEx(COINIT_MULTITHREADED) calls of the thread not yet undone.
thread_local int multithreaded_joins = 0;

// The failure armed for the call, taken; none when the call is to go through.
std::optional<HResult> take_failure(State& s, Call call) {
    const auto it = s.failures.find(call);
    if (it == s.failures.end()) return std::nullopt;
    const HResult code = it->second;
    s.failures.erase(it);
    return code;
}

}  // namespace

HResult set_per_monitor_dpi_awareness() noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (auto failure = take_failure(s, Call::DpiAwareness)) return *failure;
    // The awareness of a process is set once; Windows refuses to change it afterwards.
    if (s.awareness != DpiAwareness::Unaware) return HR_ACCESS_DENIED;
    s.awareness = DpiAwareness::PerMonitorV2;
    return HR_OK;
}

HResult increment_mta_usage() noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (auto failure = take_failure(s, Call::MtaUsage)) return *failure;
    ++s.mta_usage;
    return HR_OK;
}

HResult initialize_single_threaded_apartment() noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (auto failure = take_failure(s, Call::SingleThreadedApartment)) return *failure;
    // A repeated call reports HR_FALSE and changes nothing; no count is kept for this kind of
    // apartment.
    if (thread_apartment_now == Apartment::SingleThreaded) return HR_FALSE;
    if (thread_apartment_now == Apartment::MultiThreaded) return HR_CHANGED_MODE;
    thread_apartment_now = Apartment::SingleThreaded;
    return HR_OK;
}

bool thread_in_single_threaded_apartment() noexcept { return thread_apartment_now == Apartment::SingleThreaded; }

HResult keep_timer_resolution_when_hidden() noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (auto failure = take_failure(s, Call::TimerResolution)) return *failure;
    s.timer_resolution_kept = true;
    return HR_OK;
}

namespace process_setup_sim {

bool timer_resolution_kept_when_hidden() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.timer_resolution_kept;
}

// Arms the failure for whichever thread makes the call next, not just the calling one.
void fail(Call call, HResult code) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.failures[call] = code;
}

DpiAwareness dpi_awareness() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.awareness;
}

int mta_usage() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.mta_usage;
}

Apartment thread_apartment() { return thread_apartment_now; }

// Each successful join, HR_FALSE included, has to be matched by one leave. A refused join is not
// counted and needs none.
HResult join_multithreaded_apartment() {
    if (thread_apartment_now == Apartment::SingleThreaded) return HR_CHANGED_MODE;
    ++multithreaded_joins;
    if (thread_apartment_now == Apartment::MultiThreaded) return HR_FALSE;
    thread_apartment_now = Apartment::MultiThreaded;
    return HR_OK;
}

void leave_multithreaded_apartment() {
    // After two joins the first leave lowers the count to 1 and returns, and the second reaches 0
    // and ends the apartment. With no joins nothing happens, so a single-threaded apartment is not
    // ended here.
    if (multithreaded_joins == 0 || --multithreaded_joins > 0) return;
    thread_apartment_now = Apartment::None;
}

// A thread without an apartment of its own still reaches COM while the process holds an MTA usage.
bool com_reachable() {
    if (thread_apartment_now != Apartment::None) return true;
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.mta_usage > 0;
}

// The apartment and join count are cleared for the calling thread only; other threads keep theirs.
void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.awareness = DpiAwareness::Unaware;
    s.mta_usage = 0;
    s.timer_resolution_kept = false;
    s.failures.clear();
    thread_apartment_now = Apartment::None;
    multithreaded_joins = 0;
}

}  // namespace process_setup_sim
}  // namespace sv::platform
