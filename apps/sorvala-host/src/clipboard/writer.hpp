// The client-to-PC direction: the host's ClipboardSink hands each client item to the
// "sv-clipboard-writer" thread (sync on) or keeps it for the next paste (sync off); the
// thread puts it on the Windows clipboard, from a window that owns the clipboard only for the
// write, and reports each request as handled, so that a paste waiting for it can go on.
//
// A clipboard call can wait for another program (EmptyClipboard for an owner whose thread
// takes no messages, on Windows without end): the "sv-clipboard-watch" thread gives each
// item's calls CLIPBOARD_CALL_BOUND, then logs the item as failed and reports it handled;
// the call itself goes on, and the items after it wait for it.
//
// Without a real clipboard (the synthetic pipeline) a recording writer takes the thread's
// place: it keeps the newest items for tests and reports them as handled at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "clipboard/watch.hpp"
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

// The writer's watch: an item whose calls outlast `bound` is logged as failed ("Clipboard: …")
// and reported handled, so that a paste waiting for it goes on.
std::shared_ptr<ClipboardCallWatch> clipboard_writer_watch(std::shared_ptr<sv::transfer::ClipboardShared> shared,
                                                           std::chrono::milliseconds bound = CLIPBOARD_CALL_BOUND);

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
                          std::shared_ptr<ClipboardCallWatch> watch = nullptr);
void run_recording_clipboard_writer(sv::transfer::ClipboardWriterReceiver requests,
                                    std::shared_ptr<sv::transfer::ClipboardShared> shared,
                                    std::shared_ptr<RecordedClipboard> recorded);

}  // namespace sorvala
