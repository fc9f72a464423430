// Output that never holds the thread that makes it: entries queued in order and written by a
// thread of their own, so that a device that stops taking them (a terminal paused with Ctrl-S
// or by a selection in a Windows console, a log file's disk that does not answer) holds back
// only this queue. Past the queue's bound an entry is counted and dropped, and one entry in its
// place says how many lines were lost once the device takes output again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace sorvala {

class LineQueue {
public:
    // The bound of what waits: entries and their bytes. An entry that finds the queue empty is
    // taken whatever its size.
    struct Limits {
        std::size_t entries = 0;
        std::size_t bytes = 0;
    };
    // Writes one entry to the device; it may wait as long as the device does.
    using Write = std::function<void(std::string_view entry)>;
    // The entry written where `lines` lines were dropped.
    using DroppedEntry = std::function<std::string(std::uint64_t lines)>;

    // Starts the writing thread, named `thread_name`. Where no thread can be started, every
    // entry is written on the thread that posts it.
    LineQueue(const char* thread_name, Limits limits, Write write, DroppedEntry dropped);
    // Writes what waits, for up to a second; a device that does not answer by then keeps the
    // thread and the rest, and this returns.
    ~LineQueue();

    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Queues an entry that holds `lines` lines (counted when it is dropped); never waits for
    // the device.
    void post(std::string entry, std::size_t lines = 1);
    // Waits up to `timeout` until everything posted before the call has been written or
    // dropped; false when the device still holds it.
    bool flush(std::chrono::milliseconds timeout);
    // Lines dropped since the start.
    std::uint64_t dropped_lines() const;
    // Lines not written yet: those waiting, the one being written, and those dropped whose
    // notice has not been written.
    std::uint64_t unwritten_lines() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace sorvala
