// Changes of the PC's displays as the system tells them: a mode changed (a resolution, a turn,
// a game leaving its mode), a monitor came or went (a dock, a cable).
//
// Windows: WM_DISPLAYCHANGE, which the system sends to every top-level window once the desktop
// has changed; a message-only window does not get this broadcast. The watch is a hidden
// top-level window of its own class ("SorvalaHostDisplayWatch") on a thread of its own
// ("sv-screen-watch") whose message loop serves it, in console mode as in tray mode.
//
// Linux: a change of the simulated machine's monitors (displays_sim::set_machine, which the
// machine file's watcher calls for each new version that changed them), told on the thread that
// changed them.
#pragma once

#include <functional>
#include <memory>
#include <system_error>

#include "sv-platform/expected.hpp"

namespace sv::platform {

// Ends the watch when destroyed: once the destructor has returned no call of its callback runs.
class DisplayChangeWatch {
public:
    virtual ~DisplayChangeWatch() = default;
};

// Calls `changed` after each change of the displays until the watch is destroyed. The callback
// must return soon (on Windows the system waits for the broadcast's answer); what it throws is
// dropped at the edge.
sv::expected<std::unique_ptr<DisplayChangeWatch>, std::error_code> watch_display_changes(std::function<void()> changed);

}  // namespace sv::platform
