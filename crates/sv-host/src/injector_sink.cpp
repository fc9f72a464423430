/*
 * Passes a client's input on to an InputInjector in the order it came, holding it back while a
 * paste waits for its clipboard item to be written. With deferred_ empty, input is injected
 * directly on the caller's thread; otherwise it queues behind the waiting paste. A second thread
 * waits for the item or a time limit, then injects the paste keys and what followed them. Both
 * sides inject with lock_ held, which keeps their output from mixing.
 */
#include "sv-host/injector_sink.hpp"

#include <system_error>

#include "sv-platform/thread_name.hpp"

namespace sv::host {

InjectorInputSink::InjectorInputSink(std::shared_ptr<input::InputInjector> injector,
                                     std::shared_ptr<CommandKeyCell> command_key, CommandKeySetter set_mode,
                                     std::optional<PasteClipboard> clipboard)
    : injector_(std::move(injector)),
      command_key_(std::move(command_key)),
      set_mode_(std::move(set_mode)),
      clipboard_(std::move(clipboard)) {
    if (!clipboard_ || !clipboard_->shared) return;
    try {
        paste_thread_ = std::thread([this] {
            platform::set_current_thread_name("sv-input-paste");
            paste_thread_main();
        });
    } catch (const std::system_error&) {
        // Without the thread a paste injects its keys at once.
    }
}

InjectorInputSink::~InjectorInputSink() {
    // stopping_ is set under the lock so that the thread can't miss it between its check and its
    // wait. It may be in either of two waits, hence both wake-ups. The join comes before the
    // injector's stop, so nothing is injected afterwards; input still queued is dropped.
    if (paste_thread_.joinable()) {
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
            cancel_.store(true);
        }
        queued_.notify_all();
        clipboard_->shared->wake_waiters();
        paste_thread_.join();
    }
    if (injector_) injector_->stop();
}

void InjectorInputSink::refresh_mode() {
    // The setter runs only when the setting differs from the one applied last. 1 turns the mode
    // on, any other value or a missing cell turns it off.
    const std::uint8_t setting = command_key_ ? command_key_->load() : 0;
    if (setting == applied_mode_) return;
    applied_mode_ = setting;
    if (set_mode_) set_mode_(*injector_, setting == 1);
}

bool InjectorInputSink::input_allowed() { return injector_->input_allowed_now(); }

bool InjectorInputSink::paste_waiting() const {
    std::lock_guard lock(lock_);
    return !deferred_.empty();
}

void InjectorInputSink::inject(const Deferred& d) {
    switch (d.kind) {
        case Deferred::Kind::PasteKeys:
            refresh_mode();
            injector_->inject_paste_keys();
            break;
        case Deferred::Kind::Event:
            refresh_mode();
            injector_->handle_input_event(
                d.event, input::StreamGeometry{d.geometry.display_id, d.geometry.width, d.geometry.height});
            break;
        case Deferred::Kind::ReleaseAll:
            injector_->release_all_input();
            break;
    }
}

void InjectorInputSink::inject_or_queue(Deferred d) {
    std::lock_guard lock(lock_);
    // A paste stays in the queue during its wait, so a queue that isn't empty means this input
    // must not overtake it.
    if (!deferred_.empty()) {
        deferred_.push_back(std::move(d));
        return;
    }
    inject(d);
}

void InjectorInputSink::handle_event(const proto::InputEvent& event, const DisplayGeometry& geometry) {
    inject_or_queue(Deferred{Deferred::Kind::Event, event, geometry, 0, {}});
}

void InjectorInputSink::release_all() { inject_or_queue(Deferred{Deferred::Kind::ReleaseAll, {}, {}, 0, {}}); }

void InjectorInputSink::paste() {
    std::lock_guard lock(lock_);
    Deferred keys{Deferred::Kind::PasteKeys, {}, {}, 0, {}};
    if (!clipboard_ || !clipboard_->shared) {
        inject(keys);
        return;
    }
    transfer::ClipboardShared& shared = *clipboard_->shared;
    keys.target = transfer::hand_pending_clipboard(shared, clipboard_->writer);
    keys.until = std::chrono::steady_clock::now() + transfer::CLIPBOARD_PASTE_WAIT;
    // Nothing to wait for, or no thread to wait on (then nothing ever waits): the keys go now.
    // A writer that is late or gone only costs the wait.
    if (deferred_.empty() && (shared.applied() >= keys.target || !paste_thread_.joinable())) {
        inject(keys);
        return;
    }
    // A second paste queues behind the first even if its own item is already written. Its time
    // limit runs from now, so the waits of several pastes overlap and don't add up.
    deferred_.push_back(std::move(keys));
    queued_.notify_one();
}

void InjectorInputSink::paste_thread_main() {
    transfer::ClipboardShared& shared = *clipboard_->shared;
    std::unique_lock lock(lock_);
    for (;;) {
        queued_.wait(lock, [&] { return stopping_ || !deferred_.empty(); });
        if (stopping_) return;
        const std::uint64_t target = deferred_.front().target;
        const auto until = deferred_.front().until;
        // Unlocked, so new input can queue meanwhile; the paste stays at the front until it is
        // injected.
        lock.unlock();
        (void)shared.wait_applied_until(target, until, cancel_);
        lock.lock();
        if (stopping_) return;
        // The keys, then what came after them up to the next paste, in the client's order.
        inject(deferred_.front());
        deferred_.pop_front();
        // For paste, key, paste, key this round injects the first two; the next paste then gets a
        // wait for its own target.
        while (!deferred_.empty() && deferred_.front().kind != Deferred::Kind::PasteKeys) {
            inject(deferred_.front());
            deferred_.pop_front();
        }
    }
}

}  // namespace sv::host
