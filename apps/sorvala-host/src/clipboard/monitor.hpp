// The PC-to-client direction: the tray window turns each clipboard update into a wake-up,
// and the "sorvala-clipboard-reader" thread reads the clipboard once per burst of updates
// and offers the item to the controller's `clipboard_changed`, which decides whether it
// goes to the client. A read that waits for another program (a format its hung owner renders
// on request) is logged by the "sv-clipboard-read-watch" thread after CLIPBOARD_CALL_BOUND;
// the read goes on, and its item is offered once it is done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "clipboard/access.hpp"
#include "clipboard/watch.hpp"
#include "sv-transfer/clipboard_item.hpp"
#include "ui/frontend.hpp"

namespace sorvala {

// Wake-ups from the tray to the reader. Any number of them before the reader looks count
// as one, so the channel holds a flag rather than a queue.
class ClipboardChangeChannel {
public:
    void notify();
    // Waits for a wake-up; false once the channel is closed.
    bool wait();
    // Forgets the wake-ups that arrived since the last wait.
    void drain();
    void close();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool woken_ = false;
    bool closed_ = false;
};

inline constexpr std::chrono::milliseconds CLIPBOARD_SETTLE_TIME{120};

// What one read found: the item, or why none (an item left out for its size).
struct ClipboardRead {
    ClipboardRead(std::optional<sv::transfer::ClipboardItem> found = std::nullopt,
                  std::optional<ClipboardDrop> left_out = std::nullopt)
        : item(std::move(found)), dropped(left_out) {}
    std::optional<sv::transfer::ClipboardItem> item;
    std::optional<ClipboardDrop> dropped;
};
using ClipboardReader = std::function<ClipboardRead()>;

// The reader over the system clipboard: reads each change into a buffer kept from read to read
// and hands on what it dropped for its size.
ClipboardReader system_clipboard_reader();

// The reader's watch: a read that outlasts `bound` is a "Clipboard: …" line of the controller.
std::shared_ptr<ClipboardCallWatch> clipboard_reader_watch(std::weak_ptr<UiController> controller,
                                                           std::chrono::milliseconds bound = CLIPBOARD_CALL_BOUND);

// The reader thread's body: wait, let the burst settle, read once (under `watch`, when given),
// offer; ends when the channel closes or the controller is gone, and stops the watch then. An
// item dropped for its size is a log line of the controller's while a device is connected with
// Sync Clipboard on (it would have gone to it).
void run_clipboard_monitor(std::shared_ptr<ClipboardChangeChannel> changes, std::weak_ptr<UiController> controller,
                           ClipboardReader read, std::chrono::milliseconds settle = CLIPBOARD_SETTLE_TIME,
                           std::shared_ptr<ClipboardCallWatch> watch = nullptr);

// Starts "sorvala-clipboard-reader" over the system clipboard, and its watch, detached.
void start_clipboard_monitor(std::shared_ptr<ClipboardChangeChannel> changes, std::weak_ptr<UiController> controller);

// Names the calling thread (cut to what the system allows).
void name_clipboard_thread(const char* name);

}  // namespace sorvala
