// A capture's start off the server's lock. The server asks for a start with a plan (the display
// it would like, the scale and the limit); a thread of the capture side's own,
// "sv-capture-open", lists the displays afresh for that start, chooses the display and the
// size, starts the source, and leaves the outcome (the list, the choice, the source's failure)
// for the server to take on its next timer or event, as an encoder's open is left on its
// worker. On Windows that start reaches Windows.Graphics.Capture or DXGI's DuplicateOutput,
// which during a mode change, a dock, a driver reset or the secure desktop take hundreds of
// milliseconds to seconds: meanwhile the session is served.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "sv-capture/capture.hpp"

namespace sv::capture {

// How the server wants the capture: the display the client chose (the first listed when none
// is chosen or the chosen one is not listed), the resolution scale, the size limit merged from
// the client's and the encoder's (0: none on that axis), and the request's other fields.
struct StartPlan {
    std::optional<std::uint32_t> display_id;
    double scale = 1.0;
    std::uint32_t limit_width = 0;
    std::uint32_t limit_height = 0;
    std::uint32_t fps = 0;
    bool show_cursor = false;
    bool full_chroma = false;

    friend bool operator==(const StartPlan&, const StartPlan&) = default;
};

// The capture size for a display of W x H at scale s under a limit (lw, lh; 0: none): one
// factor for both axes, the smaller of s and what each limit allows, each axis even and at
// least 2, a limit rounded down to even.
struct CaptureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const CaptureSize&, const CaptureSize&) = default;
};
CaptureSize compute_capture_size(std::uint32_t display_width, std::uint32_t display_height, double scale,
                                 std::uint32_t limit_width, std::uint32_t limit_height);

// The display a plan chooses from a list, and the request made for it.
struct CaptureChoice {
    DisplayInfo display;
    CaptureRequest request;
};
// None when the list is empty.
std::optional<CaptureChoice> choose_capture(const std::vector<DisplayInfo>& displays, const StartPlan& plan);

// What one start came to: the list made for it; the choice, none when no display was listed;
// and the source's failure, when its start failed (or no start could be made at all).
struct StartOutcome {
    std::vector<DisplayInfo> displays;
    std::optional<CaptureChoice> choice;
    std::optional<CaptureError> error;

    bool started() const noexcept { return choice && !error; }
};

// One start under way. The server takes its outcome once it is done; a start dropped before
// its outcome was taken is not the server's: the capture it started, if any, is stopped once
// it has started, unless a later start has taken it over (a start for the same display
// adjusts the running capture; one for another display stops it first).
class PendingStart {
public:
    virtual ~PendingStart() = default;
    virtual bool done() const = 0;
    // Only once done, and once.
    virtual StartOutcome take() = 0;
};

// What the server starts and stops its capture through. Every operation returns at once.
class CaptureStarter {
public:
    virtual ~CaptureStarter() = default;
    // The starts run one after the other, in the order asked.
    virtual std::unique_ptr<PendingStart> begin_start(const StartPlan& plan) = 0;
    // The capture stops once the starts asked before have ended (the server drops those first,
    // and a dropped start that has not begun is not made).
    virtual void stop() = 0;
    // How many times the PC's displays have changed (a mode, a monitor come or gone); only
    // grows. The server compares it on each operation and begins a fresh start on a change.
    virtual std::uint64_t display_changes() const = 0;
};

// The count of display changes, shared by whoever hears of them (the PC's display watch) and
// the starter that hands it to the server.
class DisplayChanges {
public:
    void note() noexcept { count_.fetch_add(1, std::memory_order_acq_rel); }
    std::uint64_t count() const noexcept { return count_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint64_t> count_{0};
};

// Starts the thread a starter runs its starts on (a std::thread running `body` when empty);
// may throw std::system_error as std::thread does.
using StartThreadLauncher = std::function<std::thread(std::function<void()> body)>;

// The starter over a source whose calls may wait (the screen's capture manager, the synthetic
// source): each start on "sv-capture-open", which the first start begins. Destroying it ends
// the thread after the start under way and stops the source there.
std::unique_ptr<CaptureStarter> capture_starter_over(std::unique_ptr<CaptureSource> source,
                                                     std::shared_ptr<const DisplayChanges> changes = {},
                                                     StartThreadLauncher launcher = {});

}  // namespace sv::capture
