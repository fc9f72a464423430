// The PC-to-client direction: the tray window turns each clipboard update into a wake-up,
// and the "sorvala-clipboard-reader" thread reads the clipboard once per burst of updates
// and offers the item to the controller's `clipboard_changed`, which decides whether it
// goes to the client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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

using ClipboardReader = std::function<std::optional<sv::transfer::ClipboardItem>()>;

// The reader thread's body: wait, let the burst settle, read once, offer; ends when the
// channel closes or the controller is gone.
void run_clipboard_monitor(std::shared_ptr<ClipboardChangeChannel> changes, std::weak_ptr<UiController> controller,
                           ClipboardReader read, std::chrono::milliseconds settle = CLIPBOARD_SETTLE_TIME);

// Starts "sorvala-clipboard-reader" over the system clipboard, detached.
void start_clipboard_monitor(std::shared_ptr<ClipboardChangeChannel> changes, std::weak_ptr<UiController> controller);

// Names the calling thread (cut to what the system allows).
void name_clipboard_thread(const char* name);

}  // namespace sorvala
