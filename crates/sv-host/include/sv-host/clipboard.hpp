// Clipboard synchronisation with the client. Written only by clipboard.cpp.
#pragma once

#include <optional>

#include "sv-host/time.hpp"

namespace sv::host {

struct ClipboardState {
    std::optional<HostTime> clipboard_resent_at;
    // (the clipboard channel and the received items join here)
};

}  // namespace sv::host
