// File transfers in both directions. Written only by transfers.cpp.
#pragma once

#include <memory>
#include <optional>

#include "sv-host/time.hpp"
#include "sv-host/transfer_router.hpp"
#include "sv-transfer/engine.hpp"

namespace sv::host {

// While a transfer runs the tick looks at the engine this often.
inline constexpr Duration TRANSFER_TICK_PERIOD = std::chrono::milliseconds(10);

struct TransferState {
    // Received files go through the router to the DownloadSink, in-memory items stay in it.
    std::unique_ptr<TransferRouter> router;
    std::unique_ptr<transfer::TransferEngine> engine;
    std::optional<HostTime> transfer_timer_at;

    std::optional<HostTime> deadline() const noexcept { return transfer_timer_at; }
};

}  // namespace sv::host
