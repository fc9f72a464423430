// What the download store holds while its disk is held back, as the heap itself counts it:
// this program replaces operator new and delete to count every byte allocated and not freed,
// so the figure is not the store's own. The chunks come as a lossy link delivers them, on
// scripted time: in pairs with a gap after each pair, and in order with 5 % lost and sent
// again 200 ms later. Whatever the order, the store holds at most its cap (and a block at the
// edge), answers Busy past it, and the file lands byte exact once the disk comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <thread>

#include "sim_test_support.hpp"
#include "sv-host-testing/held_disk.hpp"
#include "sv-host/download_store.hpp"

#include "live_heap.hpp"

namespace sv::host {
namespace {

using namespace std::chrono_literals;
using platform::test_support::TempFolder;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t CHUNK = 1100;

std::uint8_t byte_at(std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 7) ^ (offset >> 11)); }

std::vector<std::uint64_t> five_percent_lost(std::uint64_t chunks) { return testing::five_percent_lost(chunks, 99); }

TEST(DownloadStoreMemory, WhatIsHeldStaysWithinTheCapWhateverTheOrderOfTheChunks) {
    struct Case {
        const char* what;
        std::uint64_t size;
        std::vector<std::uint64_t> (*order)(std::uint64_t);
    };
    const Case cases[] = {
        // Enough pairs to fill the cap twice over with their bytes alone.
        {"pairs with gaps", 4 * CHUNK * (2 * DOWNLOAD_HELD_BYTES_MAX / (2 * CHUNK)), testing::pairs_with_gaps},
        {"5 % lost, resent 200 ms later", 48ull << 20, five_percent_lost},
    };
    constexpr std::int64_t CAP_AND_A_BLOCK = DOWNLOAD_HELD_BYTES_MAX + DOWNLOAD_WRITE_BLOCK;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        testing::HeldDisk disk;
        const std::uint64_t chunks = (c.size + CHUNK - 1) / CHUNK;
        std::vector<bool> taken(static_cast<std::size_t>(chunks), false);
        std::vector<std::uint8_t> bytes(CHUNK);
        const std::vector<std::uint64_t> order = c.order(chunks);
        const std::int64_t before = live_heap_bytes.load();
        std::int64_t peak = 0;
        {
            DownloadStore store(dir.path(), nullptr, disk.ops());
            ASSERT_EQ(store.begin(1, "lossy.bin", 1, c.size), SinkStatus::Pending);
            std::vector<SinkOutcome> out;
            for (const auto until = Clock::now() + 30s; out.empty() && Clock::now() < until;) {
                store.take_outcomes(out);
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_EQ(out.size(), 1u);
            ASSERT_TRUE(out[0].ok);
            const auto offer = [&](std::uint64_t chunk) {
                const std::uint64_t offset = chunk * CHUNK;
                const std::size_t n = static_cast<std::size_t>(std::min(CHUNK, c.size - offset));
                for (std::size_t i = 0; i < n; ++i) bytes[i] = byte_at(offset + i);
                const WriteStatus wrote = store.write_at(1, offset, {bytes.data(), n});
                if (wrote == WriteStatus::Written) taken[static_cast<std::size_t>(chunk)] = true;
                return wrote;
            };
            // The disk held: the chunks arrive; those answered Busy count as lost.
            std::uint64_t busy = 0;
            int busy_in_a_row = 0;
            for (std::size_t i = 0; i < order.size() && busy_in_a_row < 2000; ++i) {
                if (taken[static_cast<std::size_t>(order[i])]) continue;
                const WriteStatus wrote = offer(order[i]);
                ASSERT_NE(wrote, WriteStatus::Failed);
                busy += wrote == WriteStatus::Busy;
                busy_in_a_row = wrote == WriteStatus::Busy ? busy_in_a_row + 1 : 0;
                peak = std::max(peak, live_heap_bytes.load() - before);
                // Far past the cap is a failure already; no need to go on to gigabytes.
                ASSERT_LE(peak, 4 * CAP_AND_A_BLOCK) << "after " << i << " chunks";
            }
            EXPECT_GT(busy, 0u) << "the cap was never reached";
            EXPECT_LE(peak, CAP_AND_A_BLOCK) << "the heap held " << peak << " bytes";
            // The store's own figure is what the heap holds (its small records aside).
            EXPECT_LE(live_heap_bytes.load() - before, static_cast<std::int64_t>(store.held_bytes()) + (256 << 10));
            EXPECT_LE(store.peak_held_bytes(), DOWNLOAD_HELD_BYTES_MAX);
            // The disk back, every chunk not taken arrives again, and the file lands.
            disk.release();
            for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) {
                for (const auto until = Clock::now() + 60s; !taken[static_cast<std::size_t>(chunk)];) {
                    const WriteStatus wrote = offer(chunk);
                    ASSERT_NE(wrote, WriteStatus::Failed);
                    ASSERT_LT(Clock::now(), until);
                    if (wrote == WriteStatus::Busy) std::this_thread::sleep_for(100us);
                }
            }
            ASSERT_EQ(store.finish(1), FinishResult::pending());
            out.clear();
            for (const auto until = Clock::now() + 60s; out.empty() && Clock::now() < until;) {
                store.take_outcomes(out);
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_EQ(out.size(), 1u);
            EXPECT_TRUE(out[0].ok);
            EXPECT_EQ(out[0].size, c.size);
        }
        std::ifstream in(dir / "lossy.bin", std::ios::binary);
        std::vector<char> got(static_cast<std::size_t>(c.size));
        in.read(got.data(), static_cast<std::streamsize>(got.size()));
        ASSERT_TRUE(in) << "the file is short";
        std::uint64_t wrong = 0;
        for (std::uint64_t i = 0; i < c.size; ++i) wrong += static_cast<std::uint8_t>(got[i]) != byte_at(i);
        EXPECT_EQ(wrong, 0u);
    }
}

}  // namespace
}  // namespace sv::host
