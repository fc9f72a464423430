// The client's input: the last applied event and the client's activity. Written only by
// input.cpp.
#pragma once

#include <cstdint>
#include <optional>

#include "sv-host/time.hpp"

namespace sv::host {

struct InputState {
    std::uint32_t last_input_sequence = 0;
    // Whether an event was applied in this session: until then every number but 0 is new,
    // afterwards numbers compare serially (they wrap at 2^32).
    bool input_applied = false;
    bool remote_active = false;
    std::optional<HostTime> last_activity_at;  // the last InputActivity from the client
    // The paste gate: a paste whose clipboard item has not arrived yet (its sequence and
    // since when it waits), and when the last paste was injected (the settle window).
    struct PasteWait {
        std::uint32_t sequence = 0;
        HostTime since;
    };
    std::optional<PasteWait> paste_wait;
    std::optional<HostTime> last_paste_at;
};

}  // namespace sv::host
