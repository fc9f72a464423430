// File transfers in both directions. Written only by transfers.cpp.
#pragma once

#include <optional>

#include "sv-host/time.hpp"

namespace sv::host {

struct TransferState {
    std::optional<HostTime> transfer_timer_at;
    // (the transfer engine with its router joins here)

    std::optional<HostTime> deadline() const noexcept { return transfer_timer_at; }
};

}  // namespace sv::host
