#include "saver.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "sv-platform/thread_name.hpp"

namespace sorvala {

struct LatestSaver::State {
    std::string thread_name;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Save> waiting;
    std::uint64_t handed_over = 0;  // saves submitted so far
    std::uint64_t finished = 0;     // every save up to this one has run or was replaced
    std::uint64_t waiting_number = 0;
    bool started = false;
    bool stopping = false;
    bool ended = false;
    std::thread thread;
};

namespace {

// A save's own failure is its own to report; an exception must not end the thread.
void run_save(const LatestSaver::Save& save) noexcept {
    try {
        save();
    } catch (...) {}
}

}  // namespace

LatestSaver::LatestSaver(std::string thread_name) : state_(std::make_shared<State>()) {
    state_->thread_name = std::move(thread_name);
}

LatestSaver::~LatestSaver() {
    std::unique_lock lock(state_->mutex);
    if (!state_->started) return;
    state_->stopping = true;
    state_->changed.notify_all();
    const bool done = state_->changed.wait_for(lock, DESTROY_WAIT, [&] { return state_->ended; });
    lock.unlock();
    // The thread holds the state too, so one left running finds it there.
    if (done)
        state_->thread.join();
    else
        state_->thread.detach();
}

void LatestSaver::submit(Save save) {
    std::unique_lock lock(state_->mutex);
    const std::uint64_t number = ++state_->handed_over;
    if (!state_->started) {
        try {
            state_->thread = std::thread([state = state_] {
                sv::platform::set_current_thread_name(state->thread_name);
                std::unique_lock lock(state->mutex);
                for (;;) {
                    state->changed.wait(lock, [&] { return state->waiting.has_value() || state->stopping; });
                    if (!state->waiting) break;
                    Save next = std::move(*state->waiting);
                    state->waiting.reset();
                    const std::uint64_t next_number = state->waiting_number;
                    lock.unlock();
                    run_save(next);
                    next = nullptr;
                    lock.lock();
                    state->finished = next_number;
                    state->changed.notify_all();
                }
                state->ended = true;
                state->changed.notify_all();
            });
            state_->started = true;
        } catch (const std::system_error&) {
            lock.unlock();
            run_save(save);
            lock.lock();
            state_->finished = std::max(state_->finished, number);
            state_->changed.notify_all();
            return;
        }
    }
    // A save still waiting is replaced: this one writes everything it would have.
    state_->waiting = std::move(save);
    state_->waiting_number = number;
    state_->changed.notify_all();
}

bool LatestSaver::flush(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    const std::uint64_t wanted = state_->handed_over;
    return state_->changed.wait_until(lock, deadline, [&] { return state_->finished >= wanted; });
}

}  // namespace sorvala
