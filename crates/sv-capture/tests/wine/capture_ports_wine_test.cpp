// The capture side's Windows calls that Wine runs (over its own Xvfb screen of 1280 x 800):
// the display list with its monitor information, DPI and display configuration, the
// execution state that keeps the PC awake, the performance counter that capture times are
// taken with, and the capture manager's fallback, which ends where Wine ends: Graphics
// Capture is not registered, and Desktop Duplication stops at DuplicateOutput.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "sv-capture/capture_manager.hpp"
#include "sv-capture/displays.hpp"
#include "sv-platform/perf_counter.hpp"
#include "sv-platform/power.hpp"
#include "wine_gpu_device.hpp"

namespace sv::capture {
namespace {

namespace platform = sv::platform;

TEST(WineDisplays, TheScreenIsOnePrimaryDisplayAtItsFullSize) {
    const auto displays = list_displays();
    ASSERT_EQ(displays.size(), 1u);
    const WindowsDisplay& d = displays[0];
    std::printf("display: %s \"%s\" %dx%d at %d,%d scale %.2f\n", d.gdi_name.c_str(), d.label.c_str(), d.width,
                d.height, d.x, d.y, d.scale);
    EXPECT_EQ(d.gdi_name.rfind("\\\\.\\DISPLAY", 0), 0u) << d.gdi_name;
    EXPECT_EQ(d.id, display_id(d.gdi_name));
    EXPECT_NE(d.monitor, 0u);
    EXPECT_TRUE(d.primary);
    EXPECT_EQ((std::array<std::int32_t, 4>{d.x, d.y, d.width, d.height}),
              (std::array<std::int32_t, 4>{0, 0, 1280, 800}));
    EXPECT_DOUBLE_EQ(d.scale, 1.0) << "a fresh prefix runs at 96 DPI";
    // Named by the display configuration's target, not the fallback "Display 1".
    EXPECT_FALSE(d.label.empty());
    EXPECT_NE(d.label, "Display 1");
    EXPECT_EQ(cached_displays(), displays);
}

TEST(WinePower, TheExecutionStateLastAskedForIsTheOneGivenUp) {
    using platform::EXEC_STATE_CONTINUOUS;
    using platform::EXEC_STATE_DISPLAY_REQUIRED;
    using platform::EXEC_STATE_SYSTEM_REQUIRED;
    // What the keep-awake thread asks for while a client is connected, then gives up.
    const std::uint32_t awake = EXEC_STATE_CONTINUOUS | EXEC_STATE_SYSTEM_REQUIRED | EXEC_STATE_DISPLAY_REQUIRED;
    EXPECT_NE(platform::set_thread_execution_state(awake), 0u);
    EXPECT_EQ(platform::set_thread_execution_state(EXEC_STATE_CONTINUOUS), awake);
    EXPECT_EQ(platform::set_thread_execution_state(EXEC_STATE_CONTINUOUS), EXEC_STATE_CONTINUOUS);
}

TEST(WinePerformanceCounter, CountsAtItsFrequencyWithTheSteadyClock) {
    std::int64_t frequency = 0;
    ASSERT_TRUE(platform::query_performance_frequency(&frequency));
    ASSERT_GT(frequency, 0);
    std::int64_t first = 0, second = 0;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform::query_performance_counter(&first));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(platform::query_performance_counter(&second));
    const double steady = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double counted = static_cast<double>(second - first) / static_cast<double>(frequency);
    EXPECT_GE(counted, 0.045);
    EXPECT_LE(counted, steady + 0.005);
}

TEST(WineCapture, TheFallbackEndsAtWhatWineLacksWithBothTexts) {
    auto device = test_support::wine_gpu_device();
    ASSERT_NE(device, nullptr);
    const auto displays = list_displays();
    ASSERT_FALSE(displays.empty());
    auto frames = std::make_shared<FrameSlot>();
    auto events = std::make_shared<CaptureEventSlot>();
    auto manager =
        capture_manager_new(device, BackendPreference::WgcThenDxgi, frames, events, [] { return std::uint64_t{1}; });

    auto unknown = manager->start_capture(CaptureRequest{7, 640, 360, 30, false, false});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text, "no display 7");

    auto started = manager->start_capture(CaptureRequest{displays[0].id, 640, 360, 30, false, false});
    ASSERT_FALSE(started) << "Wine has no Desktop Duplication";
    std::printf("start: %s\n", started.error().text.c_str());
    const std::string& text = started.error().text;
    const std::string head = "Windows.Graphics.Capture not supported; DXGI Desktop Duplication: ";
    EXPECT_EQ(text.substr(0, head.size()), head);
    const std::string tail = "(0x80004001)";  // E_NOTIMPL from DuplicateOutput
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(manager->capture_backend_name(), "none");
    EXPECT_EQ(manager->current_capture(), nullptr);
}

}  // namespace
}  // namespace sv::capture
