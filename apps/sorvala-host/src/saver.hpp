// Saves that run on a thread of their own, so that whoever changes what is saved never waits
// for a disk, the data-protection service or a network share: the caller hands over a
// snapshot and goes on. Saves run in the order they were handed over, one at a time; a save
// handed over while another still runs replaces the one waiting behind it, if any, so the
// last snapshot always lands and a slow disk never builds a queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sorvala {

class LatestSaver {
public:
    using Save = std::function<void()>;

    // `thread_name` names the saving thread, which starts with the first save.
    explicit LatestSaver(std::string thread_name);
    // Lets the thread finish what was handed over, waiting for it up to `DESTROY_WAIT`; a
    // save still running then is left to finish on its own.
    ~LatestSaver();
    LatestSaver(const LatestSaver&) = delete;
    LatestSaver& operator=(const LatestSaver&) = delete;

    // Never waits for a save. Where no thread can be started, the save runs here: a save late
    // is better than a change lost.
    void submit(Save save);
    // Waits until every save handed over before the call has run, or until `deadline`; true
    // when they all have.
    bool flush(std::chrono::steady_clock::time_point deadline);

    static constexpr std::chrono::seconds DESTROY_WAIT{5};

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace sorvala
