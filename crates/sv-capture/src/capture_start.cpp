#include "sv-capture/capture_start.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "sv-platform/thread_name.hpp"

namespace sv::capture {

namespace {

std::uint32_t scaled_axis(std::uint32_t full, double scale) {
    double half = std::round(static_cast<double>(full) * scale / 2.0);
    half = std::clamp(half, 0.0, 4294967295.0);
    const double doubled = std::max(2.0, 2.0 * half);
    return static_cast<std::uint32_t>(std::min(doubled, 4294967294.0));
}

}  // namespace

CaptureSize compute_capture_size(std::uint32_t w, std::uint32_t h, double scale, std::uint32_t lw, std::uint32_t lh) {
    double s = scale;
    std::uint32_t width_cap = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t height_cap = std::numeric_limits<std::uint32_t>::max();
    if (lw != 0 && w != 0) {
        s = std::min(s, static_cast<double>(lw) / w);
        width_cap = std::max<std::uint32_t>(2, lw & ~1u);
    }
    if (lh != 0 && h != 0) {
        s = std::min(s, static_cast<double>(lh) / h);
        height_cap = std::max<std::uint32_t>(2, lh & ~1u);
    }
    return CaptureSize{std::min(width_cap, scaled_axis(w, s)), std::min(height_cap, scaled_axis(h, s))};
}

std::optional<CaptureChoice> choose_capture(const std::vector<DisplayInfo>& displays, const StartPlan& plan) {
    if (displays.empty()) return std::nullopt;
    auto chosen = displays.begin();
    if (plan.display_id) {
        const auto selected = std::find_if(displays.begin(), displays.end(),
                                           [&](const DisplayInfo& d) { return d.id == *plan.display_id; });
        if (selected != displays.end()) chosen = selected;
    }
    const CaptureSize size =
        compute_capture_size(chosen->width, chosen->height, plan.scale, plan.limit_width, plan.limit_height);
    CaptureChoice choice;
    choice.display = *chosen;
    choice.request.display_id = chosen->id;
    choice.request.width = size.width;
    choice.request.height = size.height;
    choice.request.fps = plan.fps;
    choice.request.show_cursor = plan.show_cursor;
    choice.request.full_chroma = plan.full_chroma;
    return choice;
}

namespace {

// One start: asked by the server, made on the thread, its outcome taken by the server.
struct StartJob {
    std::uint64_t id = 0;
    StartPlan plan;
    // Under the starter's mutex.
    bool dropped = false;  // the server let go of it
    bool done = false;
    StartOutcome outcome;
};

// What the thread does, in the order asked: a start; letting go of a start's capture (the
// start was dropped), which stops the source unless a later start has taken it over; a stop.
struct Release {
    std::uint64_t id = 0;
};
struct Stop {};
using Work = std::variant<std::shared_ptr<StartJob>, Release, Stop>;

struct StarterState {
    std::unique_ptr<CaptureSource> source;  // called on the thread only
    std::shared_ptr<const DisplayChanges> changes;
    StartThreadLauncher launcher;

    std::mutex mutex;  // never held across a call of the source
    std::condition_variable wake;
    std::deque<Work> work;
    std::uint64_t next_id = 1;
    bool closing = false;
    std::thread thread;
    bool thread_started = false;

    // On the thread: the start whose capture runs (0: none, or a stopped one).
    std::uint64_t owner = 0;

    // Under `mutex`: queues the work, starting the thread the first time; false when there is
    // no thread (`why` says why).
    bool queue(Work item, const std::shared_ptr<StarterState>& self, std::string* why) {
        if (closing) return false;
        if (!thread_started) {
            try {
                std::function<void()> body = [self] { self->run(); };
                thread = launcher ? launcher(std::move(body)) : std::thread(std::move(body));
                thread_started = true;
            } catch (const std::system_error& e) {
                if (why) *why = e.code().message();
                return false;
            } catch (const std::exception& e) {
                if (why) *why = e.what();
                return false;
            }
        }
        work.push_back(std::move(item));
        wake.notify_one();
        return true;
    }

    StartOutcome make_start(const StartPlan& plan) {
        StartOutcome outcome;
        try {
            outcome.displays = source->displays();
            outcome.choice = choose_capture(outcome.displays, plan);
            if (!outcome.choice) return outcome;
            StartResult started = source->start(outcome.choice->request);
            if (!started) outcome.error = std::move(started.error());
        } catch (const std::exception& e) {
            outcome.error = CaptureError{e.what()};
        } catch (...) {
            outcome.error = CaptureError{"the capture's start failed"};
        }
        return outcome;
    }

    void stop_source() {
        try {
            source->stop();
        } catch (...) {
            // A stop that fails leaves nothing for the server to do; the next start begins anew.
        }
        owner = 0;
    }

    void run() {
        sv::platform::set_current_thread_name("sv-capture-open");
        for (;;) {
            Work item;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return closing || !work.empty(); });
                if (closing) break;
                item = std::move(work.front());
                work.pop_front();
            }
            if (auto* start = std::get_if<std::shared_ptr<StartJob>>(&item)) {
                StartJob& job = **start;
                {
                    std::lock_guard lock(mutex);
                    if (job.dropped) continue;  // a later start took its place before it began
                }
                StartOutcome outcome = make_start(job.plan);
                if (outcome.started()) owner = job.id;
                std::lock_guard lock(mutex);
                job.outcome = std::move(outcome);
                job.done = true;
            } else if (const auto* release = std::get_if<Release>(&item)) {
                if (owner == release->id) stop_source();
            } else {
                stop_source();
            }
        }
        // The end: what runs stops here, and the source goes with this thread.
        stop_source();
        source.reset();
    }
};

class ThreadedPendingStart final : public PendingStart {
public:
    ThreadedPendingStart(std::shared_ptr<StarterState> state, std::shared_ptr<StartJob> job)
        : state_(std::move(state)), job_(std::move(job)) {}
    ~ThreadedPendingStart() override {
        std::lock_guard lock(state_->mutex);
        if (taken_) return;
        job_->dropped = true;
        if (job_->done && !job_->outcome.started()) return;  // nothing of it runs
        // Queued behind every start asked before it is dropped: one of those that runs on the
        // same display takes the capture over, and the release then finds it no longer this one's.
        (void)state_->queue(Release{job_->id}, state_, nullptr);
    }
    ThreadedPendingStart(const ThreadedPendingStart&) = delete;
    ThreadedPendingStart& operator=(const ThreadedPendingStart&) = delete;

    bool done() const override {
        std::lock_guard lock(state_->mutex);
        return job_->done;
    }
    StartOutcome take() override {
        std::lock_guard lock(state_->mutex);
        taken_ = true;
        return std::move(job_->outcome);
    }

private:
    std::shared_ptr<StarterState> state_;
    std::shared_ptr<StartJob> job_;
    bool taken_ = false;  // under the state's mutex
};

class ThreadedStarter final : public CaptureStarter {
public:
    ThreadedStarter(std::unique_ptr<CaptureSource> source, std::shared_ptr<const DisplayChanges> changes,
                    StartThreadLauncher launcher)
        : state_(std::make_shared<StarterState>()) {
        state_->source = std::move(source);
        state_->changes = std::move(changes);
        state_->launcher = std::move(launcher);
    }
    ~ThreadedStarter() override {
        std::thread thread;
        {
            std::lock_guard lock(state_->mutex);
            state_->closing = true;
            thread = std::move(state_->thread);
        }
        state_->wake.notify_all();
        if (thread.joinable()) thread.join();
    }
    ThreadedStarter(const ThreadedStarter&) = delete;
    ThreadedStarter& operator=(const ThreadedStarter&) = delete;

    std::unique_ptr<PendingStart> begin_start(const StartPlan& plan) override {
        auto job = std::make_shared<StartJob>();
        job->plan = plan;
        std::lock_guard lock(state_->mutex);
        job->id = state_->next_id++;
        std::string why;
        if (!state_->queue(job, state_, &why)) {
            job->outcome.error = CaptureError{"capture thread: " + why};
            job->done = true;
        }
        return std::make_unique<ThreadedPendingStart>(state_, std::move(job));
    }

    void stop() override {
        std::lock_guard lock(state_->mutex);
        // Without a thread nothing was ever started.
        if (state_->thread_started) (void)state_->queue(Stop{}, state_, nullptr);
    }

    std::uint64_t display_changes() const override { return state_->changes ? state_->changes->count() : 0; }

private:
    std::shared_ptr<StarterState> state_;
};

}  // namespace

std::unique_ptr<CaptureStarter> capture_starter_over(std::unique_ptr<CaptureSource> source,
                                                     std::shared_ptr<const DisplayChanges> changes,
                                                     StartThreadLauncher launcher) {
    return std::make_unique<ThreadedStarter>(std::move(source), std::move(changes), std::move(launcher));
}

}  // namespace sv::capture
