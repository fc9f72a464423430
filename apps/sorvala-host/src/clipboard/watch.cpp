/*
 * Times one call at a time: begin arms the deadline, end disarms it and tells whether it passed,
 * and run waits on the same state until stopped.
 */
#include "clipboard/watch.hpp"

namespace sorvala {

void ClipboardCallWatch::begin(std::uint64_t sequence) {
    {
        std::lock_guard lock(lock_);
        calls_ = Calls{sequence, std::chrono::steady_clock::now(), false};
    }
    changed_.notify_all();
}

bool ClipboardCallWatch::end() {
    bool failed = false;
    {
        std::lock_guard lock(lock_);
        failed = calls_ && calls_->failed;
        calls_.reset();
    }
    changed_.notify_all();
    return failed;
}

void ClipboardCallWatch::stop() {
    {
        std::lock_guard lock(lock_);
        stopped_ = true;
    }
    changed_.notify_all();
}

void ClipboardCallWatch::run() {
    std::unique_lock lock(lock_);
    for (;;) {
        changed_.wait(lock, [&] { return stopped_ || (calls_ && !calls_->failed); });
        if (stopped_) return;
        const std::uint64_t sequence = calls_->sequence;
        const auto over = calls_->began + bound_;
        // A changed sequence also ends the wait, so a call begun before this thread wakes gets its
        // own deadline.
        const bool ended = changed_.wait_until(
            lock, over, [&] { return stopped_ || !calls_ || calls_->sequence != sequence || calls_->failed; });
        if (ended) continue;
        // Set before unlocking, so end reports the overrun even while the callback runs, and the
        // same call is not reported twice.
        calls_->failed = true;
        lock.unlock();
        if (overdue_) overdue_(sequence, bound_);
        lock.lock();
    }
}

}  // namespace sorvala
