// File transfers in both directions. Written only by transfers.cpp.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "sv-host/time.hpp"
#include "sv-host/transfer_router.hpp"
#include "sv-transfer/engine.hpp"

namespace sv::host {

// While a transfer runs the tick looks at the engine this often.
inline constexpr Duration TRANSFER_TICK_PERIOD = std::chrono::milliseconds(10);

// Each offer the host declines gets a log line, at most DECLINE_LINES_BURST at once and one more
// every DECLINE_LINE_EVERY after, so that a device cannot flood the log: the others are counted
// and told in one line once a line is allowed again. An offer sent again (its id among the last
// DECLINES_REMEMBERED declined) is not told twice.
inline constexpr std::size_t DECLINE_LINES_BURST = 10;
inline constexpr Duration DECLINE_LINE_EVERY = std::chrono::seconds(6);
inline constexpr std::size_t DECLINES_REMEMBERED = 64;

struct DeclineLog {
    std::size_t credit = DECLINE_LINES_BURST;  // lines that may be written now
    std::optional<HostTime> credited_at;       // when the credit last grew (or was first spent)
    std::uint64_t unlisted = 0;                // declined offers not told one by one
    std::deque<std::uint32_t> recent;          // ids declined lately, newest last
};

struct TransferState {
    // Received files go through the router to the DownloadSink, in-memory items stay in it.
    std::unique_ptr<TransferRouter> router;
    std::unique_ptr<transfer::TransferEngine> engine;
    std::optional<HostTime> transfer_timer_at;
    DeclineLog declines;

    std::optional<HostTime> deadline() const noexcept { return transfer_timer_at; }
};

}  // namespace sv::host
