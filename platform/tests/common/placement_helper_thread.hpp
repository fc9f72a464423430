// A helper thread for the tests of the thread-placement port, shaped as the encoder's helpers
// are: it makes its placement on itself and hands it over with its thread id, then sleeps until
// woken, notes where it runs and goes back to sleep, until it is destroyed. Every wait on it has
// a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sv-platform/thread_placement.hpp"

namespace sv::platform::test_support {

class PlacementHelperThread {
public:
    // Run on the helper: its thread id as the system names it, and where it runs when woken.
    using Probe = long long (*)();

    PlacementHelperThread(Probe thread_id, Probe on_wake)
        : on_wake_(on_wake), thread_([this, thread_id] { run(thread_id); }) {
        std::unique_lock lock(mutex_);
        made_ = changed_.wait_for(lock, deadline, [&] { return started_; });
    }
    ~PlacementHelperThread() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    PlacementHelperThread(const PlacementHelperThread&) = delete;
    PlacementHelperThread& operator=(const PlacementHelperThread&) = delete;

    // Whether the thread started in time; its id and placement are known only then.
    bool made() const { return made_; }
    long long id() const { return id_; }
    // The placement, to be destroyed before this thread is.
    HelperPlacement take_placement() {
        std::lock_guard lock(mutex_);
        return std::move(placement_);
    }

    // Wakes the helper and waits for it to run: what its wake-up probe answered, -1 if it did
    // not run in time.
    long long wake_and_wait() {
        std::unique_lock lock(mutex_);
        const unsigned wake = ++wakes_;
        changed_.notify_all();
        if (!changed_.wait_for(lock, deadline, [&] { return handled_ == wake; })) return -1;
        return seen_on_wake_;
    }

private:
    static constexpr auto deadline = std::chrono::seconds(10);

    void run(Probe thread_id) {
        HelperPlacement placement = HelperPlacement::for_current_thread();
        std::unique_lock lock(mutex_);
        placement_ = std::move(placement);
        id_ = thread_id();
        started_ = true;
        changed_.notify_all();
        for (;;) {
            changed_.wait(lock, [&] { return quit_ || wakes_ != handled_; });
            if (quit_) return;
            seen_on_wake_ = on_wake_();
            handled_ = wakes_;
            changed_.notify_all();
        }
    }

    Probe on_wake_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool made_ = false;
    long long id_ = 0;
    HelperPlacement placement_;
    unsigned wakes_ = 0;
    unsigned handled_ = 0;
    long long seen_on_wake_ = -1;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace sv::platform::test_support
