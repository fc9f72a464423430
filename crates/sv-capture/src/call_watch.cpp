#include "sv-capture/call_watch.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sv-media/encoder_probe.hpp"
#include "sv-platform/thread_name.hpp"

namespace sv::capture {

namespace {

std::atomic<std::uint32_t> g_stuck_workers{0};

std::uint64_t steady_now_ns() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) + 1;
}

std::uint64_t limit_ns(std::chrono::milliseconds limit) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count());
}

// One thread for the process, "sv-encoder-watch", started with the first watched thread: it
// looks at the watched calls a few times within their bound and gives up those that outlived
// it. It is never ended; with nothing to watch it waits without a timeout.
class CallWatcher {
public:
    static CallWatcher& instance() {
        static CallWatcher* const watcher = new CallWatcher;  // lives as long as the process
        return *watcher;
    }

    void watch(const std::shared_ptr<WatchedCalls>& calls) {
        {
            std::lock_guard lock(mutex_);
            watched_.push_back(calls);
            if (!started_) {
                try {
                    std::thread([this] { run(); }).detach();
                    started_ = true;
                } catch (const std::exception&) {
                    return;  // no watch without a thread; the next one watched tries again
                }
            }
        }
        wake_.notify_one();
    }

private:
    void run() {
        sv::platform::set_current_thread_name("sv-encoder-watch");
        std::unique_lock lock(mutex_);
        for (;;) {
            std::chrono::nanoseconds period = std::chrono::milliseconds(250);
            std::erase_if(watched_, [&](const std::weak_ptr<WatchedCalls>& weak) {
                const auto calls = weak.lock();
                if (!calls || calls->finished()) return true;
                period = std::min<std::chrono::nanoseconds>(period, calls->limit() / 4);
                return false;
            });
            if (watched_.empty()) {
                wake_.wait(lock, [&] { return !watched_.empty(); });
                continue;
            }
            wake_.wait_for(lock, std::max<std::chrono::nanoseconds>(period, std::chrono::milliseconds(1)));
            const std::uint64_t now = steady_now_ns();
            std::vector<std::pair<std::shared_ptr<WatchedCalls>, std::uint32_t>> stuck;
            for (const auto& weak : watched_) {
                const auto calls = weak.lock();
                if (!calls) continue;
                if (const auto count = calls->give_up_if_overdue(now)) stuck.emplace_back(calls, *count);
            }
            lock.unlock();
            for (const auto& [calls, count] : stuck) calls->tell_given_up(count);
            stuck.clear();  // what a call held may go here, without the lock
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::weak_ptr<WatchedCalls>> watched_;
    bool started_ = false;
};

}  // namespace

std::uint32_t stuck_encoder_workers() { return g_stuck_workers.load(std::memory_order_acquire); }

std::string limit_seconds_text(std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(limit).count();
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

std::string no_answer_reason(std::chrono::milliseconds limit) {
    return "did not answer within " + limit_seconds_text(limit) + " s";
}

void WatchedCalls::set(std::chrono::milliseconds limit, GivenUp given_up) {
    limit_ = limit;
    given_up_ = std::move(given_up);
}

void WatchedCalls::watch(const std::shared_ptr<WatchedCalls>& calls) { CallWatcher::instance().watch(calls); }

std::atomic<int>* WatchedCalls::watch_opens_on_this_thread() { return sv::media::watch_opens_into(&opening_); }

void WatchedCalls::begin() {
    std::lock_guard lock(mutex_);
    began_ns_ = steady_now_ns();
}

bool WatchedCalls::end() {
    std::lock_guard lock(mutex_);
    began_ns_ = 0;
    return !abandoned_;
}

bool WatchedCalls::given_up() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
}

bool WatchedCalls::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void WatchedCalls::finish() {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    began_ns_ = 0;
    // Counted under the same lock that gave it up: the count never goes below the stuck ones.
    if (abandoned_) g_stuck_workers.fetch_sub(1, std::memory_order_acq_rel);
}

std::optional<std::uint32_t> WatchedCalls::give_up_if_overdue(std::uint64_t now_ns) {
    std::lock_guard lock(mutex_);
    if (abandoned_ || finished_ || began_ns_ == 0 || now_ns < began_ns_ || now_ns - began_ns_ <= limit_ns(limit_))
        return std::nullopt;
    abandoned_ = true;
    return g_stuck_workers.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void WatchedCalls::tell_given_up(std::uint32_t stuck_now) {
    const int opening = opening_.load(std::memory_order_acquire);
    std::optional<sv::media::EncoderBackend> backend;
    if (opening >= 0) {
        backend = static_cast<sv::media::EncoderBackend>(opening);
        // An encoder that does not answer its open is left out of every later plan.
        sv::media::note_backend_hung(*backend, no_answer_reason(limit_));
    }
    try {
        if (given_up_) given_up_(stuck_now, backend);
    } catch (const std::exception&) {
        // Whoever watches learns it from the call's own end.
    }
}

bool run_watched(std::function<void()> body, std::chrono::milliseconds limit) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable settled;
        bool returned = false;
        bool given_up = false;
        std::exception_ptr failure;
    };
    auto outcome = std::make_shared<Outcome>();
    auto calls = std::make_shared<WatchedCalls>();
    calls->set(limit, [outcome](std::uint32_t, std::optional<sv::media::EncoderBackend>) {
        {
            std::lock_guard lock(outcome->mutex);
            outcome->given_up = true;
        }
        outcome->settled.notify_all();
    });
    auto work = std::make_shared<std::function<void()>>(std::move(body));
    auto run = [outcome, calls, work] {
        std::atomic<int>* const outer = calls->watch_opens_on_this_thread();
        calls->begin();
        std::exception_ptr failure;
        try {
            (*work)();
        } catch (...) {
            failure = std::current_exception();
        }
        *work = nullptr;  // what it holds (an encoder, a device) goes before the count drops
        const bool in_time = calls->end();
        {
            std::lock_guard lock(outcome->mutex);
            outcome->returned = in_time;
            outcome->failure = failure;
        }
        outcome->settled.notify_all();
        sv::media::watch_opens_into(outer);
        calls->finish();
    };
    WatchedCalls::watch(calls);
    try {
        std::thread([run] {
            sv::platform::set_current_thread_name("sv-encoder-try");
            run();
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread of its own the call runs here, as it did before it was watched.
        run();
    }
    std::unique_lock lock(outcome->mutex);
    outcome->settled.wait(lock, [&] { return outcome->returned || outcome->given_up; });
    if (!outcome->returned) return false;
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    return true;
}

}  // namespace sv::capture
