// The host's InputSink: the server injects the client's input through it into the input
// injector (the one that reaches Windows, or the recording one of the synthetic pipeline).
// Before every event and paste it follows the user's command-key setting, so a change made
// in the menu takes effect at the next injected event.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "sv-host/interfaces.hpp"
#include "sv-input/injector.hpp"

namespace sv::host {

// The command-key byte the application writes from the settings: 0 "win", 1 "ctrl".
using CommandKeyCell = std::atomic<std::uint8_t>;
// Applies a mode to the injector: true for "ctrl" (Always Ctrl).
using CommandKeySetter = std::function<void(input::InputInjector&, bool always_ctrl)>;

class InjectorInputSink final : public InputSink {
public:
    InjectorInputSink(std::shared_ptr<input::InputInjector> injector, std::shared_ptr<CommandKeyCell> command_key,
                      CommandKeySetter set_mode);
    // Ends the injector's repeat thread before letting go of the injector.
    ~InjectorInputSink() override;
    InjectorInputSink(const InjectorInputSink&) = delete;
    InjectorInputSink& operator=(const InjectorInputSink&) = delete;

    bool input_allowed() override;
    void handle_event(const proto::InputEvent& event, const DisplayGeometry& geometry) override;
    // Follows the command key, then injects the paste keys.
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
    std::uint8_t applied_mode_ = 0;
};

}  // namespace sv::host
