// The client's input: the last applied event and the client's activity. Written only by
// input.cpp.
#pragma once

#include <cstdint>
#include <optional>

#include "sv-host/time.hpp"

namespace sv::host {

struct InputState {
    std::uint32_t last_input_sequence = 0;
    bool remote_active = false;
    std::optional<HostTime> last_activity_at;  // the last InputActivity from the client
    // (the paste gate joins here)
};

}  // namespace sv::host
