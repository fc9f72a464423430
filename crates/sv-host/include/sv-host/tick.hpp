// The server tick's own state: the policy timer and its step count, and the resolution ladder.
// Written only by tick.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "sv-host/time.hpp"

namespace sv::host {

// The resolution scales the ladder moves between, largest first.
inline constexpr std::array<double, 3> SCALE_LADDER{1.0, 0.75, 0.5};

struct TickState {
    std::optional<HostTime> policy_timer;
    std::uint64_t policy_steps = 0;
    double resolution_scale = 1.0;
    struct ScalePending {
        std::size_t index = 0;
        HostTime since;
    };
    std::optional<ScalePending> scale_pending;  // a scale the ladder wants, and since when

    std::optional<HostTime> deadline() const noexcept { return policy_timer; }
};

}  // namespace sv::host
