// A disk that is behind, for the download store's memory test and benchmark: writes wait
// until it comes back; and the orders in which a lossy link delivers a file's chunks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "sv-platform/files.hpp"

namespace sv::host::testing {

// Every write waits until release().
struct HeldDisk {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
    platform::FileOps ops() {
        platform::FileOps ops;
        ops.write_at = [this](platform::File& f, std::uint64_t offset,
                              std::span<const std::uint8_t> bytes) -> platform::FileResult<void> {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !held; });
            }
            return platform::write_file_at(f, offset, bytes);
        };
        return ops;
    }
};

// 0,1 4,5 8,9 …: two chunks of every four.
inline std::vector<std::uint64_t> pairs_with_gaps(std::uint64_t chunks) {
    std::vector<std::uint64_t> order;
    for (std::uint64_t c = 0; c < chunks; c += 4) {
        order.push_back(c);
        if (c + 1 < chunks) order.push_back(c + 1);
    }
    return order;
}

// Every chunk in order, 5 % of them lost (a seeded choice) and arriving again 19,000 chunks
// later: 200 ms at 100 MiB/s.
inline std::vector<std::uint64_t> five_percent_lost(std::uint64_t chunks, std::uint32_t seed) {
    constexpr std::uint64_t RESENT_AFTER = 19'000;
    std::vector<std::uint64_t> order;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> resends;  // (due at, chunk)
    std::size_t next = 0;
    std::uint32_t x = seed;
    for (std::uint64_t c = 0; c < chunks; ++c) {
        while (next < resends.size() && resends[next].first <= c) order.push_back(resends[next++].second);
        x = x * 1664525u + 1013904223u;
        if ((x >> 8) % 100 < 5)
            resends.emplace_back(c + RESENT_AFTER, c);
        else
            order.push_back(c);
    }
    while (next < resends.size()) order.push_back(resends[next++].second);
    return order;
}

}  // namespace sv::host::testing
