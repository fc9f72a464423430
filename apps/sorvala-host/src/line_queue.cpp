#include "line_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "sv-platform/thread_name.hpp"

namespace sorvala {

struct LineQueue::State {
    struct Entry {
        std::string text;
        std::size_t lines = 1;
    };

    Limits limits;
    Write write;
    DroppedEntry dropped_entry;

    std::mutex mutex;
    std::condition_variable wake;      // the writer: an entry, a drop or the stop
    std::condition_variable progress;  // flush and the destructor: an entry written, the end
    std::deque<Entry> queue;
    std::size_t bytes = 0;
    std::uint64_t queued_lines = 0;   // of the entries waiting
    std::uint64_t writing_lines = 0;  // of the entry being written
    std::uint64_t dropped_since_notice = 0;
    std::uint64_t dropped_total = 0;
    std::uint64_t posted = 0;   // entries queued, notices included
    std::uint64_t written = 0;  // of those, written (in order)
    bool threaded = false;
    bool stop = false;
    bool finished = false;

    void push(Entry entry) {
        bytes += entry.text.size();
        queued_lines += entry.lines;
        queue.push_back(std::move(entry));
        ++posted;
    }

    // Lines are only ever dropped at the tail of a full queue, so the notice that stands for
    // them belongs at the tail until the next entry is taken.
    void place_dropped_notice() {
        if (dropped_since_notice == 0) return;
        std::string text;
        try {
            text = dropped_entry(dropped_since_notice);
        } catch (...) {
            return;
        }
        // The notice counts the lines it stands for until it is written.
        push(Entry{std::move(text), 1 + std::exchange(dropped_since_notice, 0)});
    }

    void write_entry(const std::string& text) {
        try {
            write(text);
        } catch (...) {
            // A device that throws has lost this entry only.
        }
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !queue.empty() || dropped_since_notice > 0 || stop; });
            if (queue.empty()) place_dropped_notice();
            if (queue.empty()) {
                if (stop) break;
                continue;
            }
            Entry entry = std::move(queue.front());
            queue.pop_front();
            bytes -= entry.text.size();
            queued_lines -= entry.lines;
            writing_lines = entry.lines;
            lock.unlock();
            write_entry(entry.text);
            lock.lock();
            writing_lines = 0;
            ++written;
            progress.notify_all();
        }
        finished = true;
        progress.notify_all();
    }
};

LineQueue::LineQueue(const char* thread_name, Limits limits, Write write, DroppedEntry dropped)
    : state_(std::make_shared<State>()) {
    state_->limits = limits;
    state_->write = std::move(write);
    state_->dropped_entry = std::move(dropped);
    try {
        thread_ = std::thread([state = state_, name = std::string(thread_name)] {
            sv::platform::set_current_thread_name(name);
            state->run();
        });
        state_->threaded = true;
    } catch (const std::system_error&) {
        // No thread: each entry is written as it comes, as a console without this queue was.
    }
}

LineQueue::~LineQueue() {
    if (!thread_.joinable()) return;
    {
        std::unique_lock lock(state_->mutex);
        state_->stop = true;
        state_->wake.notify_all();
        state_->progress.wait_for(lock, std::chrono::seconds(1), [&] { return state_->finished; });
        if (!state_->finished) {
            // The device still holds the thread: it keeps its state and ends once it is let go.
            lock.unlock();
            thread_.detach();
            return;
        }
    }
    thread_.join();
}

void LineQueue::post(std::string entry, std::size_t lines) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.threaded) {
        s.write_entry(entry);
        return;
    }
    const bool full =
        !s.queue.empty() && (s.queue.size() >= s.limits.entries || s.bytes + entry.size() > s.limits.bytes);
    if (full) {
        s.dropped_since_notice += lines;
        s.dropped_total += lines;
        return;
    }
    s.place_dropped_notice();
    s.push(State::Entry{std::move(entry), lines});
    s.wake.notify_one();
}

bool LineQueue::flush(std::chrono::milliseconds timeout) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (!s.threaded) return true;
    s.place_dropped_notice();
    s.wake.notify_one();
    const std::uint64_t target = s.posted;
    return s.progress.wait_for(lock, timeout, [&] { return s.written >= target; });
}

std::uint64_t LineQueue::dropped_lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped_total;
}

std::uint64_t LineQueue::unwritten_lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->queued_lines + state_->writing_lines + state_->dropped_since_notice;
}

}  // namespace sorvala
