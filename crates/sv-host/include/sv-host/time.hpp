// The host clock. Every time and deadline of the server is a host time: a duration since a
// process-wide origin, held as whole seconds and nanoseconds and compared seconds first.
// The server itself never reads the clock; its callers pass `now`.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace sv::host {

using Duration = std::chrono::nanoseconds;

struct HostTime {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // always below 1,000,000,000

    static constexpr std::uint32_t NANOS_PER_SEC = 1'000'000'000;

    static constexpr HostTime from_nanos(std::uint64_t ns) noexcept {
        return HostTime{ns / NANOS_PER_SEC, static_cast<std::uint32_t>(ns % NANOS_PER_SEC)};
    }
    static constexpr HostTime from_secs(std::uint64_t s, std::uint32_t ns = 0) noexcept {
        return HostTime{s + ns / NANOS_PER_SEC, ns % NANOS_PER_SEC};
    }

    // Nanoseconds since the origin, saturating at the largest u64.
    constexpr std::uint64_t as_nanos() const noexcept {
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        if (secs > (max - nanos) / NANOS_PER_SEC) return max;
        return secs * NANOS_PER_SEC + nanos;
    }

    friend constexpr auto operator<=>(const HostTime&, const HostTime&) = default;
    friend constexpr bool operator==(const HostTime&, const HostTime&) = default;
};

// `t` moved forward by a non-negative duration (saturating; a negative duration counts as 0).
constexpr HostTime operator+(HostTime t, Duration d) noexcept {
    if (d.count() <= 0) return t;
    const auto add = static_cast<std::uint64_t>(d.count());
    std::uint64_t secs = t.secs;
    std::uint64_t nanos = std::uint64_t{t.nanos} + add % HostTime::NANOS_PER_SEC;
    const std::uint64_t carry = add / HostTime::NANOS_PER_SEC + nanos / HostTime::NANOS_PER_SEC;
    nanos %= HostTime::NANOS_PER_SEC;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (secs > max - carry) return HostTime{max, HostTime::NANOS_PER_SEC - 1};
    return HostTime{secs + carry, static_cast<std::uint32_t>(nanos)};
}

// Time elapsed from `earlier` to `later`; zero when `earlier` lies after `later` (a stored
// time later than now counts as no time elapsed). Saturates at the largest duration.
constexpr Duration elapsed_between(HostTime earlier, HostTime later) noexcept {
    if (later <= earlier) return Duration{0};
    std::uint64_t secs = later.secs - earlier.secs;
    std::int64_t nanos = std::int64_t{later.nanos} - std::int64_t{earlier.nanos};
    if (nanos < 0) {
        --secs;
        nanos += HostTime::NANOS_PER_SEC;
    }
    constexpr auto max = std::numeric_limits<Duration::rep>::max();
    if (secs > static_cast<std::uint64_t>((max - nanos) / HostTime::NANOS_PER_SEC)) return Duration{max};
    return Duration{static_cast<Duration::rep>(secs) * HostTime::NANOS_PER_SEC + nanos};
}

// Whole seconds from `earlier` to `later` by their seconds parts alone (rules in whole seconds
// compare nothing finer); none when `later` reads earlier.
constexpr std::optional<std::uint64_t> whole_seconds_between(HostTime earlier, HostTime later) noexcept {
    if (later < earlier) return std::nullopt;
    return later.secs - earlier.secs;
}

// Monotonic time since the process-wide origin (fixed by the first call) plus one second, so
// it never reads below one second.
HostTime host_clock_now();

// The clock a `HostHandle` reads after taking the server lock.
using HostClock = std::function<HostTime()>;

}  // namespace sv::host
