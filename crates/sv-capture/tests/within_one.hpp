// The GPU conversion's tolerance against the CPU conversion: every byte within one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace sv::capture::test_support {

// Stops at the first mismatch and carries its details in the result, so a failed EXPECT_TRUE
// prints them.
inline ::testing::AssertionResult within_one(const std::vector<std::uint8_t>& gpu,
                                             const std::vector<std::uint8_t>& cpu) {
    // The loop indexes cpu up to gpu's size, so lengths must match first; two empty buffers
    // succeed.
    if (gpu.size() != cpu.size()) {
        return ::testing::AssertionFailure() << "sizes " << gpu.size() << " and " << cpu.size();
    }
    for (std::size_t i = 0; i < gpu.size(); ++i) {
        // Signed difference: 7 against 8 passes, 7 against 9 fails, 0 against 255 doesn't wrap to
        // 1.
        if (std::abs(int(gpu[i]) - int(cpu[i])) > 1) {
            return ::testing::AssertionFailure() << "byte " << i << ": " << int(gpu[i]) << " against " << int(cpu[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace sv::capture::test_support
