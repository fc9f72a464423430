/*
 * Turns clipboard wake-ups into single reads whose item goes to the controller. The channel is a
 * flag under a mutex: a notification sets it, and the reader loop waits for it, sleeps for the
 * settle time, clears it, then reads. Each read is bracketed by the watch's begin and end, which a
 * second thread times. The controller is held weakly throughout, so its destruction ends the loop
 * at the next check.
 */
#include "clipboard/monitor.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "clipboard/access.hpp"
#include "sv-platform/thread_name.hpp"

namespace sorvala {

void ClipboardChangeChannel::notify() {
    {
        std::lock_guard lock(lock_);
        woken_ = true;
    }
    changed_.notify_one();
}

bool ClipboardChangeChannel::wait() {
    std::unique_lock lock(lock_);
    // The flag is tested before sleeping, so a wake-up sent earlier is not lost; closing wins over
    // a pending wake-up.
    changed_.wait(lock, [&] { return woken_ || closed_; });
    if (closed_) return false;
    woken_ = false;
    return true;
}

void ClipboardChangeChannel::drain() {
    std::lock_guard lock(lock_);
    woken_ = false;
}

void ClipboardChangeChannel::close() {
    {
        std::lock_guard lock(lock_);
        closed_ = true;
    }
    changed_.notify_all();
}

void name_clipboard_thread(const char* name) { sv::platform::set_current_thread_name(name); }

std::shared_ptr<ClipboardCallWatch> clipboard_reader_watch(std::weak_ptr<UiController> controller,
                                                           std::chrono::milliseconds bound) {
    // The callback runs on the watch's thread and locks the weak pointer there, so the watch never
    // keeps the controller alive.
    return std::make_shared<ClipboardCallWatch>(
        [controller = std::move(controller)](std::uint64_t, std::chrono::milliseconds over) {
            if (auto ui = controller.lock())
                ui->log_line(
                    fmt::format("Clipboard: the clipboard did not answer within {} ms (another program "
                                "holds it up); the PC's clipboard was not read",
                                over.count()));
        },
        bound);
}

void run_clipboard_monitor(std::shared_ptr<ClipboardChangeChannel> changes, std::weak_ptr<UiController> controller,
                           ClipboardReader read, std::chrono::milliseconds settle,
                           std::shared_ptr<ClipboardCallWatch> watch) {
    std::uint64_t reads = 0;
    while (changes->wait()) {
        std::this_thread::sleep_for(settle);
        // Cleared before the read, not after: updates at 0, 50 and 100 ms share one read at about
        // 120 ms, while one landing during the read stays flagged and brings another.
        changes->drain();
        if (controller.expired()) break;
        const auto began = std::chrono::steady_clock::now();
        // The number rises with each read, so the watch can tell a new read from the one it was
        // timing.
        if (watch) watch->begin(++reads);
        ClipboardRead found = read();
        const bool late = watch && watch->end();
        // Locked only after the read, so a read that hangs does not hold the controller.
        auto ui = controller.lock();
        if (!ui) break;
        if (late) {
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            ui->log_line(fmt::format("Clipboard: the PC's clipboard was read after all, {} ms late", took.count()));
        }
        if (found.dropped && ui->clipboard_sync_enabled() && ui->icon_state() == IconState::Connected)
            ui->log_line(clipboard_drop_line(*found.dropped));
        if (found.item) ui->clipboard_changed(std::move(*found.item));
    }
    // Without this the watch's thread would wait forever for another read.
    if (watch) watch->stop();
}

ClipboardReader system_clipboard_reader() {
    // Shared because std::function copies its target; the copies then use one buffer.
    auto buffer = std::make_shared<ClipboardReadBuffer>();
    return [buffer]() -> ClipboardRead {
        std::optional<sv::transfer::ClipboardItem> item = read_clipboard_change(*buffer);
        // The exchange empties the drop, so the next read does not report it again.
        return ClipboardRead(std::move(item), std::exchange(buffer->dropped, std::nullopt));
    };
}

void start_clipboard_monitor(std::shared_ptr<ClipboardChangeChannel> changes, std::weak_ptr<UiController> controller) {
    auto watch = clipboard_reader_watch(controller);
    std::thread([changes = std::move(changes), controller = std::move(controller), watch]() mutable {
        name_clipboard_thread("sorvala-clipboard-reader");
        run_clipboard_monitor(std::move(changes), std::move(controller), system_clipboard_reader(),
                              CLIPBOARD_SETTLE_TIME, std::move(watch));
    }).detach();
    // Without its watch the reader still reads; only a read that hangs goes unreported.
    try {
        std::thread([watch] {
            name_clipboard_thread("sv-clipboard-read-watch");
            watch->run();
        }).detach();
    } catch (const std::system_error&) {}
}

}  // namespace sorvala
