// The host's InputSink: the server injects the client's input through it into the input
// injector (the one that reaches Windows, or the recording one of the synthetic pipeline).
// Before every event and paste it follows the user's command-key setting, so a change made
// in the menu takes effect at the next injected event.
//
// A paste first puts the client's item on the PC clipboard: the item held while clipboard
// sync is off goes to the clipboard writer, and the paste keys wait (at most 250 ms, under
// the server's lock) until the writer has handled every request so far, so that Ctrl+V
// pastes what the client named rather than what the clipboard held before.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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
    // Without a clipboard a paste only injects its keys.
    InjectorInputSink(std::shared_ptr<input::InputInjector> injector, std::shared_ptr<CommandKeyCell> command_key,
                      CommandKeySetter set_mode, std::optional<PasteClipboard> clipboard = std::nullopt);
    // Ends the injector's repeat thread before letting go of the injector.
    ~InjectorInputSink() override;
    InjectorInputSink(const InjectorInputSink&) = delete;
    InjectorInputSink& operator=(const InjectorInputSink&) = delete;

    bool input_allowed() override;
    void handle_event(const proto::InputEvent& event, const DisplayGeometry& geometry) override;
    // Follows the command key, writes the pending client item and waits for the writer,
    // then injects the paste keys.
    void paste() override;
    void release_all() override;
    // Nothing to do on this host.
    void display_geometry(const DisplayGeometry&) override {}

    const std::shared_ptr<input::InputInjector>& injector() const noexcept { return injector_; }

private:
    void refresh_mode();

    std::shared_ptr<input::InputInjector> injector_;
    std::shared_ptr<CommandKeyCell> command_key_;
    CommandKeySetter set_mode_;
    std::optional<PasteClipboard> clipboard_;
    std::uint8_t applied_mode_ = 0;
};

}  // namespace sv::host
