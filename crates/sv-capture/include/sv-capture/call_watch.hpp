// The watch over every call into an encoder that can hang: a driver that stops answering leaves
// hevc_mf waiting for ever for an event (mfenc.c, mf_wait_events: a blocking
// IMFMediaEventGenerator::GetEvent that MEError never ends), in a send, a test picture or an
// open. One thread of the process, "sv-encoder-watch", looks at every watched thread's call a
// few times within the bound and gives up a call that outlived it: the thread is left behind,
// counted among the stuck ones until the call returns, and whoever watches it is told.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sv-media/encoder.hpp"

namespace sv::capture {

// The one bound of every watched call: an open, a test picture, a push or a bitrate change.
// Every open, however slow, lies far below it.
inline constexpr std::chrono::milliseconds ENCODER_CALL_LIMIT{5000};
// Threads left behind in a call that may hold a device, an encoder and their memory for good:
// while this many are, no new encoder worker is started ("encoder thread: ..."), so that a
// driver that hangs every call does not pile them up. One returning makes room again. A
// backend whose open or test picture did not answer is left out from then on
// (sv::media::note_backend_hung), so such a driver leaves about one call behind per backend:
// a stream's send, then the probe's test picture of the next backend on the same driver.
inline constexpr std::uint32_t MAX_STUCK_WORKERS = 4;

// The watch over one worker's encoder calls: its bound, and who is told when a call outlives
// it (besides the handle), on the watch's own thread, holding no lock. The handle turns Failed
// only once on_stuck has returned.
struct EncoderCallWatch {
    std::chrono::milliseconds limit = ENCODER_CALL_LIMIT;
    std::function<void(const std::string& why)> on_stuck;
};

// Threads in the process left behind in a call that has not returned.
std::uint32_t stuck_encoder_workers();

// The bound in seconds as the texts print it: "5", "0.3".
std::string limit_seconds_text(std::chrono::milliseconds limit);
// Why a candidate is not available after it did not answer: "did not answer within 5 s".
std::string no_answer_reason(std::chrono::milliseconds limit);

// The calls of one thread under the watch. The thread brackets each call with begin() and
// end(); the watch gives a call up once it has run longer than the bound: from then on the
// thread counts among the stuck ones, and `given_up` is called (on the watch's thread, holding
// no lock) with the count after it and the backend the thread was opening, if any. Giving up
// and counting are one step, as are the end of a given-up thread and its leaving the count.
class WatchedCalls {
public:
    using GivenUp = std::function<void(std::uint32_t stuck_now, std::optional<sv::media::EncoderBackend> opening)>;

    WatchedCalls() = default;
    WatchedCalls(const WatchedCalls&) = delete;
    WatchedCalls& operator=(const WatchedCalls&) = delete;

    // Before watch().
    void set(std::chrono::milliseconds limit, GivenUp given_up);
    std::chrono::milliseconds limit() const { return limit_; }

    // From now on the watch's thread looks at the calls (holding them weakly).
    static void watch(const std::shared_ptr<WatchedCalls>& calls);

    // On the watched thread: its encoder opens tell the watch which backend they open. Gives
    // back the slot the thread's opens told before (sv::media::watch_opens_into).
    std::atomic<int>* watch_opens_on_this_thread();

    void begin();
    // The call returned: false when the watch gave it up meanwhile.
    bool end();
    bool given_up() const;
    // The thread is done with its calls; one that was given up leaves the stuck count (after
    // what it held was let go).
    void finish();

    // The watch's step: gives the call under way up when it began more than the bound before
    // `now_ns`. Whether it did, and the count after it.
    std::optional<std::uint32_t> give_up_if_overdue(std::uint64_t now_ns);
    void tell_given_up(std::uint32_t stuck_now);
    bool finished() const;

private:
    std::chrono::milliseconds limit_ = ENCODER_CALL_LIMIT;
    GivenUp given_up_;
    mutable std::mutex mutex_;
    std::uint64_t began_ns_ = 0;  // 0: no call under way
    bool abandoned_ = false;
    bool finished_ = false;
    std::atomic<int> opening_{-1};
};

// Runs `body` on a thread of its own under the watch and waits for it: true when it returned
// within the bound (an exception of it comes back out); false when it did not, and the thread
// is left behind, counted among the stuck ones until `body` returns and what it holds is let
// go. `body` tells the watch which backend it opens (sv::media::OpeningBackend). Without a
// thread to be had, `body` runs here, unwatched.
bool run_watched(std::function<void()> body, std::chrono::milliseconds limit);

}  // namespace sv::capture
