// A bound on the clipboard calls that can wait for another program: the clipboard's owner is
// sent a message and the call waits until that program's thread takes it (EmptyClipboard for
// WM_DESTROYCLIPBOARD, GetClipboardData of a format rendered on request for WM_RENDERFORMAT),
// on Windows without end when the program hangs. The thread making the calls tells the watch
// when they begin and end; the watch's own thread acts on calls that outlast the bound (a
// "Clipboard: …" line), while the calls themselves go on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace sorvala {

// How long the calls for one item may take before the item counts as failed. An open alone
// gives up after about 200 ms ("the clipboard is busy"); only a call that waits for another
// program takes longer.
inline constexpr std::chrono::milliseconds CLIPBOARD_CALL_BOUND{1000};

class ClipboardCallWatch {
public:
    // Runs on the watch's thread for the calls of `sequence` once they outlast `bound`.
    using Overdue = std::function<void(std::uint64_t sequence, std::chrono::milliseconds bound)>;

    explicit ClipboardCallWatch(Overdue overdue, std::chrono::milliseconds bound = CLIPBOARD_CALL_BOUND)
        : overdue_(std::move(overdue)), bound_(bound) {}

    void begin(std::uint64_t sequence);
    // True when the calls outlasted the bound meanwhile.
    bool end();
    // The watch thread's body; returns once stopped.
    void run();
    void stop();

private:
    Overdue overdue_;
    std::chrono::milliseconds bound_;
    std::mutex lock_;
    std::condition_variable changed_;
    struct Calls {
        std::uint64_t sequence = 0;
        std::chrono::steady_clock::time_point began;
        bool failed = false;
    };
    std::optional<Calls> calls_;
    bool stopped_ = false;
};

}  // namespace sorvala
