#include "saver.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sv-platform/thread_name.hpp"

namespace sorvala {

using Clock = std::chrono::steady_clock;

struct LatestSaver::State {
    std::string thread_name;
    std::vector<std::chrono::milliseconds> delays;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::optional<Save> latest;       // the snapshot that has not landed, kept for its retries
    std::uint64_t latest_number = 0;  // snapshots handed over so far; the latest's number
    std::uint64_t landed = 0;         // the number of the last snapshot that landed
    std::uint64_t attempts = 0;       // attempts finished
    bool fresh = false;               // the latest has not been tried yet
    bool retry_now = false;           // a flush asked for the failed one at once
    bool running = false;
    std::optional<std::string> failure;  // the last failure while the latest has not landed
    bool unsaved_told = false;           // the owner has been told of a failure, not of a landing
    std::size_t failures_in_row = 0;
    Clock::time_point retry_at{};
    std::uint64_t events = 0;  // changes the owner is told of, numbered
    bool started = false;
    bool stopping = false;
    bool ended = false;
    std::thread thread;

    // Held while the watch is called or replaced, never together with `mutex`.
    std::mutex watch_mutex;
    Watch watch;
    std::uint64_t told = 0;  // the last event the watch was told of

    // A save's exception is a failure like any other, never the thread's end.
    static std::expected<void, Error> run(const Save& save) noexcept {
        try {
            return save();
        } catch (const std::exception& e) {
            return std::unexpected(Error{e.what()});
        } catch (...) {
            return std::unexpected(Error{"the save failed unexpectedly"});
        }
    }

    std::chrono::milliseconds delay_after(std::size_t failures) const {
        if (delays.empty()) return std::chrono::seconds(1);
        return delays[std::min(failures, delays.size()) - 1];
    }

    // Takes the outcome of the attempt at snapshot `number`, with `mutex` held; the event
    // the owner is to hear of, if any (its number and the failure or none).
    std::optional<std::pair<std::uint64_t, std::optional<std::string>>> record(std::uint64_t number,
                                                                               std::expected<void, Error> outcome) {
        running = false;
        ++attempts;
        std::optional<std::pair<std::uint64_t, std::optional<std::string>>> event;
        if (outcome) {
            failures_in_row = 0;
            landed = std::max(landed, number);
            // A newer snapshot handed over meanwhile is still to be saved.
            if (latest_number == number) {
                latest.reset();
                failure.reset();
                if (unsaved_told) {
                    unsaved_told = false;
                    event.emplace(++events, std::nullopt);
                }
            }
        } else {
            ++failures_in_row;
            retry_at = Clock::now() + delay_after(failures_in_row);
            failure = std::move(outcome.error().text);
            if (!unsaved_told) {
                unsaved_told = true;
                event.emplace(++events, failure);
            }
        }
        changed.notify_all();
        return event;
    }

    // Tells the owner, in order and once each, with `mutex` not held.
    void tell(const std::pair<std::uint64_t, std::optional<std::string>>& event) {
        std::lock_guard guard(watch_mutex);
        if (event.first <= told) return;
        told = event.first;
        if (!watch) return;
        try {
            watch(event.second);
        } catch (...) {}
    }

    // One attempt at the latest snapshot, with `lock` held on entry and on return.
    void attempt(std::unique_lock<std::mutex>& lock) {
        Save save = *latest;  // a copy: the snapshot stays for a retry
        const std::uint64_t number = latest_number;
        fresh = false;
        retry_now = false;
        running = true;
        lock.unlock();
        std::expected<void, Error> outcome = run(save);
        save = nullptr;
        lock.lock();
        if (auto event = record(number, std::move(outcome))) {
            lock.unlock();
            tell(*event);
            lock.lock();
        }
    }

    void loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            const auto due = [&] { return latest && (fresh || retry_now || Clock::now() >= retry_at); };
            while (!stopping && !due()) {
                if (latest)
                    changed.wait_until(lock, retry_at);
                else
                    changed.wait(lock);
            }
            // At the end only what was never tried is tried.
            if (stopping && !(latest && fresh)) break;
            attempt(lock);
        }
        ended = true;
        changed.notify_all();
    }
};

LatestSaver::LatestSaver(std::string thread_name, std::span<const std::chrono::milliseconds> retry_delays)
    : state_(std::make_shared<State>()) {
    state_->thread_name = std::move(thread_name);
    state_->delays.assign(retry_delays.begin(), retry_delays.end());
}

LatestSaver::~LatestSaver() {
    // The owner goes: a save that returns later tells nobody.
    watch(nullptr);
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

void LatestSaver::watch(Watch watch) {
    State& s = *state_;
    std::lock_guard guard(s.watch_mutex);
    s.watch = std::move(watch);
    std::optional<std::string> failure;
    {
        std::lock_guard lock(s.mutex);
        s.told = s.events;
        if (s.unsaved_told) failure = s.failure;
    }
    if (s.watch && failure) {
        try {
            s.watch(failure);
        } catch (...) {}
    }
}

void LatestSaver::submit(Save save) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // A snapshot still waiting is replaced: this one holds everything it would have.
    s.latest = std::move(save);
    ++s.latest_number;
    s.fresh = true;
    if (!s.started) {
        try {
            s.thread = std::thread([state = state_] {
                sv::platform::set_current_thread_name(state->thread_name);
                state->loop();
            });
            s.started = true;
        } catch (const std::system_error&) {
            // No thread: the save runs here, and a failed one again with the next change or flush.
            s.attempt(lock);
            return;
        }
    }
    s.changed.notify_all();
}

bool LatestSaver::flush(Clock::time_point deadline) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (!s.latest) return true;
    const std::uint64_t wanted = s.latest_number;
    if (!s.started) {
        if (!s.running) s.attempt(lock);
        return s.landed >= wanted;
    }
    const std::uint64_t attempts_before = s.attempts;
    if (!s.fresh && !s.running) s.retry_now = true;
    s.changed.notify_all();
    (void)s.changed.wait_until(lock, deadline, [&] {
        if (s.landed >= wanted) return true;
        // One more attempt has failed, and nothing else is under way or due at once.
        return s.attempts > attempts_before && !s.running && !s.fresh && !s.retry_now;
    });
    return s.landed >= wanted;
}

bool LatestSaver::unsaved() const {
    std::lock_guard lock(state_->mutex);
    return state_->latest.has_value();
}

std::optional<std::string> LatestSaver::failure() const {
    std::lock_guard lock(state_->mutex);
    return state_->latest ? state_->failure : std::nullopt;
}

std::function<bool()> LatestSaver::unsaved_probe() const {
    return [state = state_] {
        std::lock_guard lock(state->mutex);
        return state->latest.has_value();
    };
}

}  // namespace sorvala
