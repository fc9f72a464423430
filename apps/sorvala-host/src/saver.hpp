// Saves that run on a thread of their own, so that whoever changes what is saved never waits
// for a disk, the data-protection service or a network share: the caller hands over a
// snapshot and goes on. The last snapshot handed over is the one that counts: one handed over
// while another is saved replaces the one waiting behind it, so a slow disk never builds a
// queue.
//
// A snapshot whose save failed (a full or read-only disk, a file another program holds) stays
// unsaved and is tried again with a growing delay (RETRY_DELAYS: about 1, 2, 5 and 10 s, then
// every 30 s) until it lands; a newer snapshot takes its place and is tried at once. The owner
// hears when the saver becomes unsaved (once, with the first failure's reason) and when a save
// lands after that, so that the user is told meanwhile.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "result.hpp"

namespace sorvala {

class LatestSaver {
public:
    using Save = std::function<std::expected<void, Error>()>;
    // Told on the saving thread, with none of the saver's locks held: the reason when the saver
    // has become unsaved by a failure, none when a save landed after that.
    using Watch = std::function<void(const std::optional<std::string>& failure)>;

    static constexpr std::array<std::chrono::milliseconds, 5> RETRY_DELAYS{
        std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10),
        std::chrono::seconds(30)};

    // `thread_name` names the saving thread, which starts with the first save. After the n-th
    // failure in a row the snapshot is tried again after retry_delays[n - 1] (the last one from
    // then on).
    explicit LatestSaver(std::string thread_name,
                         std::span<const std::chrono::milliseconds> retry_delays = RETRY_DELAYS);
    // Lets the thread try what was handed over and not tried yet, waiting for it up to
    // `DESTROY_WAIT`; a failed snapshot is not tried again, and a save still running then is
    // left to finish on its own.
    ~LatestSaver();
    LatestSaver(const LatestSaver&) = delete;
    LatestSaver& operator=(const LatestSaver&) = delete;

    // Installs the watch (none: no more calls); returns once a call of the one it replaces has
    // returned. Told at once when the saver is unsaved by a failure already.
    void watch(Watch watch);

    // Never waits for a save. Where no thread can be started, the save runs here: a save late
    // is better than a change lost.
    void submit(Save save);

    // Waits until the last snapshot handed over before the call has landed, or until one
    // more attempt at it has failed (a failed snapshot waiting for its retry is tried at once),
    // or until `deadline`; true when it landed.
    bool flush(std::chrono::steady_clock::time_point deadline);

    // True while a snapshot handed over has not landed (waiting, being saved, or failed).
    bool unsaved() const;
    // The reason of the last failure while the snapshot it was about has not landed.
    std::optional<std::string> failure() const;
    // unsaved(), for someone who may outlive the saver (the end's last word).
    std::function<bool()> unsaved_probe() const;

    static constexpr std::chrono::seconds DESTROY_WAIT{5};

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace sorvala
