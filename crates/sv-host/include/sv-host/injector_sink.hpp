// The host's InputSink: the server injects the client's input through it into the input
// injector (the one that reaches Windows, or the recording one of the synthetic pipeline).
// Before every event and paste it follows the user's command-key setting, so a change made
// in the menu takes effect at the next injected event.
//
// A paste first puts the client's item on the PC clipboard: the item held while clipboard
// sync is off goes to the clipboard writer, and the paste keys wait (at most 250 ms) until the
// writer has handled every request so far, so that Ctrl+V pastes what the client named rather
// than what the clipboard held before. That wait is not made under the server's lock, where it
// would stop video, Pongs and input: the sink's own thread "sv-input-paste" injects the keys
// once the write is done or the 250 ms have passed, and whatever input comes after the paste
// meanwhile waits behind them, so that the PC gets it in the client's order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "sv-host/interfaces.hpp"
#include "sv-input/injector.hpp"
#include "sv-transfer/clipboard_shared.hpp"

namespace sv::host {

// The command-key byte the application writes from the settings: 0 "win", 1 "ctrl".
using CommandKeyCell = std::atomic<std::uint8_t>;
// Applies a mode to the injector: true for "ctrl" (Always Ctrl).
using CommandKeySetter = std::function<void(input::InputInjector&, bool always_ctrl)>;

// The clipboard half of a paste: the process's clipboard state and a sender of its own to
// the clipboard writer (the ClipboardSink holds the other).
struct PasteClipboard {
    std::shared_ptr<transfer::ClipboardShared> shared;
    transfer::ClipboardWriterSender writer;
};

class InjectorInputSink final : public InputSink {
public:
    // Without a clipboard a paste only injects its keys, at once. With one, the sink starts
    // "sv-input-paste"; when no thread can be had, a paste's keys go at once.
    InjectorInputSink(std::shared_ptr<input::InputInjector> injector, std::shared_ptr<CommandKeyCell> command_key,
                      CommandKeySetter set_mode, std::optional<PasteClipboard> clipboard = std::nullopt);
    // Ends the paste thread (keys still waiting are dropped) and the injector's repeat thread
    // before letting go of the injector.
    ~InjectorInputSink() override;
    InjectorInputSink(const InjectorInputSink&) = delete;
    InjectorInputSink& operator=(const InjectorInputSink&) = delete;

    bool input_allowed() override;
    // Injects the event, or queues it behind a paste whose keys still wait.
    void handle_event(const proto::InputEvent& event, const DisplayGeometry& geometry) override;
    // Hands the pending client item to the writer and returns at once: the paste keys are
    // injected now when the writer has handled every request so far, otherwise by the paste
    // thread once it has or 250 ms have passed.
    void paste() override;
    void release_all() override;
    // Nothing to do on this host.
    void display_geometry(const DisplayGeometry&) override {}

    const std::shared_ptr<input::InputInjector>& injector() const noexcept { return injector_; }
    // Whether input waits behind a paste's keys (tests).
    bool paste_waiting() const;

private:
    // What waits behind a paste: the paste's keys themselves, an event, or a release of all.
    struct Deferred {
        enum class Kind : std::uint8_t { PasteKeys, Event, ReleaseAll } kind = Kind::Event;
        proto::InputEvent event;
        DisplayGeometry geometry;
        std::uint64_t target = 0;  // PasteKeys: the writer's sequence they wait for
        std::chrono::steady_clock::time_point until;
    };

    void refresh_mode();
    // Under `lock_`.
    void inject(const Deferred& d);
    // Injects `d`, or queues it while input waits behind a paste.
    void inject_or_queue(Deferred d);
    void paste_thread_main();

    std::shared_ptr<input::InputInjector> injector_;
    std::shared_ptr<CommandKeyCell> command_key_;
    CommandKeySetter set_mode_;
    std::optional<PasteClipboard> clipboard_;
    std::uint8_t applied_mode_ = 0;

    // The order of injections: held for each one, by the server's thread and the paste thread.
    mutable std::mutex lock_;
    std::condition_variable queued_;
    // Empty, or a PasteKeys first and what came after it.
    std::deque<Deferred> deferred_;
    bool stopping_ = false;
    std::atomic<bool> cancel_{false};
    std::thread paste_thread_;
};

}  // namespace sv::host
