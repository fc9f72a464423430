#include "clipboard/monitor.hpp"

#include <cstring>
#include <string>
#include <thread>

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

void run_clipboard_monitor(std::shared_ptr<ClipboardChangeChannel> changes, std::weak_ptr<UiController> controller,
                           ClipboardReader read, std::chrono::milliseconds settle) {
    while (changes->wait()) {
        std::this_thread::sleep_for(settle);
        changes->drain();
        auto ui = controller.lock();
        if (!ui) return;
        if (auto item = read()) ui->clipboard_changed(std::move(*item));
    }
}

void start_clipboard_monitor(std::shared_ptr<ClipboardChangeChannel> changes, std::weak_ptr<UiController> controller) {
    std::thread([changes = std::move(changes), controller = std::move(controller)]() mutable {
        name_clipboard_thread("sorvala-clipboard-reader");
        auto buffer = std::make_shared<ClipboardReadBuffer>();
        run_clipboard_monitor(std::move(changes), std::move(controller), [buffer] { return read_clipboard(*buffer); });
    }).detach();
}

}  // namespace sorvala
