// The client-to-PC direction: the host's ClipboardSink hands each client item to the
// "sv-clipboard-writer" thread (sync on) or keeps it for the next paste (sync off); the
// thread puts it on the Windows clipboard, from a window that owns the clipboard only for the
// write, and reports each request as handled, so that a paste waiting for it can go on.
//
// A clipboard call can wait for another program (EmptyClipboard for an owner whose thread
// takes no messages, on Windows without end): the "sv-clipboard-watch" thread gives each
// item's calls CLIPBOARD_WRITE_BOUND, then logs the item as failed and reports it handled;
// the call itself goes on, and the items after it wait for it.
//
// Without a real clipboard (the synthetic pipeline) a recording writer takes the thread's
// place: it keeps the newest items for tests and reports them as handled at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sv-host/interfaces.hpp"
#include "sv-transfer/clipboard_shared.hpp"

namespace sorvala {

class ClipboardWriterHandle final : public sv::host::ClipboardSink {
public:
    ClipboardWriterHandle(std::shared_ptr<sv::transfer::ClipboardShared> shared,
                          sv::transfer::ClipboardWriterSender sender)
        : shared_(std::move(shared)), sender_(std::move(sender)) {}

    void set_text(sv::host::ByteView utf8) override;
    void set_image(sv::host::ByteView png) override;

    // A further sender for the input sink's paste path.
    sv::transfer::ClipboardWriterSender sender() const { return sender_; }
    const std::shared_ptr<sv::transfer::ClipboardShared>& shared() const { return shared_; }

private:
    std::shared_ptr<sv::transfer::ClipboardShared> shared_;
    sv::transfer::ClipboardWriterSender sender_;
};

// The items a recording writer was given: the newest 8, at most 96 MiB in all.
class RecordedClipboard {
public:
    void record(sv::transfer::ClipboardItem item);
    std::vector<sv::transfer::ClipboardItem> items() const;

private:
    mutable std::mutex lock_;
    std::deque<sv::transfer::ClipboardItem> items_;
    std::size_t bytes_ = 0;
};

// How long the clipboard calls of one write may take before its item counts as failed. An
// open alone gives up after about 200 ms ("the clipboard is busy"); only a call that waits for
// another program takes longer.
inline constexpr std::chrono::milliseconds CLIPBOARD_WRITE_BOUND{1000};

// The writer's watch: the writer tells it when the calls for an item begin and end; its thread
// fails an item whose calls outlast the bound ("Clipboard: …" and the item reported handled).
class ClipboardWriteWatch {
public:
    explicit ClipboardWriteWatch(std::shared_ptr<sv::transfer::ClipboardShared> shared,
                                 std::chrono::milliseconds bound = CLIPBOARD_WRITE_BOUND)
        : shared_(std::move(shared)), bound_(bound) {}

    void begin(std::uint64_t sequence);
    // True when the watch failed the item meanwhile.
    bool end();
    // The watch thread's body; returns once stopped.
    void run();
    void stop();

private:
    std::shared_ptr<sv::transfer::ClipboardShared> shared_;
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

// Runs the writer's body on a thread of its own; the default starts a detached std::thread.
// A launcher that throws std::system_error (as std::thread does) leaves the host without a
// writer: nothing is reported, items sent with sync on are dropped, and every paste waits
// its full 250 ms.
using ClipboardThreadLauncher = std::function<void(std::function<void()> body)>;

// Starts the writer thread over the system clipboard, and its watch, detached.
std::unique_ptr<ClipboardWriterHandle> spawn_clipboard_writer(std::shared_ptr<sv::transfer::ClipboardShared> shared,
                                                              const ClipboardThreadLauncher& launch = {});
std::unique_ptr<ClipboardWriterHandle> spawn_recording_clipboard_writer(
    std::shared_ptr<sv::transfer::ClipboardShared> shared, std::shared_ptr<RecordedClipboard> recorded,
    const ClipboardThreadLauncher& launch = {});

// The thread bodies, for tests that run them on threads of their own.
void run_clipboard_writer(sv::transfer::ClipboardWriterReceiver requests,
                          std::shared_ptr<sv::transfer::ClipboardShared> shared,
                          std::shared_ptr<ClipboardWriteWatch> watch = nullptr);
void run_recording_clipboard_writer(sv::transfer::ClipboardWriterReceiver requests,
                                    std::shared_ptr<sv::transfer::ClipboardShared> shared,
                                    std::shared_ptr<RecordedClipboard> recorded);

}  // namespace sorvala
