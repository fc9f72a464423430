// A simulated PC for the Windows capture tests: two graphics adapters, three monitors (two on
// the capture device's adapter, one of them without IDXGIOutput5, and one on the other
// adapter), a capture device on the first adapter, and a frame slot and capture-event slot
// that record what arrives.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_gpu_device.hpp"
#include "sv-capture/active_capture.hpp"
#include "sv-capture/displays.hpp"
#include "sv-platform/desktop_duplication_sim.hpp"
#include "sv-platform/displays_sim.hpp"
#include "sv-platform/gpu_sim.hpp"
#include "sv-platform/perf_counter_sim.hpp"
#include "sv-platform/process_setup.hpp"
#include "sv-platform/process_setup_sim.hpp"

namespace sv::capture::test_support {

namespace displays_sim = sv::platform::displays_sim;
namespace duplication_sim = sv::platform::desktop_duplication_sim;

inline constexpr sv::platform::MonitorHandle MAIN_MONITOR = 0x10;  // 1280 x 720, adapter 0, primary
inline constexpr sv::platform::MonitorHandle OTHER_CARD = 0x20;    // 800 x 600, adapter 1
inline constexpr sv::platform::MonitorHandle PLAIN_OUTPUT = 0x30;  // 640 x 480, adapter 0, no Output5

inline displays_sim::SimMonitor sim_monitor(sv::platform::MonitorHandle handle, std::u16string device, std::int32_t x,
                                            std::int32_t width, std::int32_t height, std::uint32_t adapter,
                                            bool primary = false, bool output5 = true) {
    displays_sim::SimMonitor m;
    m.handle = handle;
    m.device = std::move(device);
    m.rect = {x, 0, x + width, height};
    m.primary = primary;
    m.adapter = adapter;
    m.output5 = output5;
    return m;
}

inline displays_sim::SimMachine two_card_machine() {
    displays_sim::SimMachine machine;
    machine.adapters = {{u"Simulated GPU", {1, 0}, false}, {u"Second card", {2, 0}, false}};
    machine.monitors = {sim_monitor(MAIN_MONITOR, u"\\\\.\\DISPLAY1", 0, 1280, 720, 0, true),
                        sim_monitor(OTHER_CARD, u"\\\\.\\DISPLAY2", 1280, 800, 600, 1),
                        sim_monitor(PLAIN_OUTPUT, u"\\\\.\\DISPLAY3", 2080, 640, 480, 0, false, false)};
    return machine;
}

// Gives the monitor a new size (a mode change).
inline void set_monitor_size(sv::platform::MonitorHandle handle, std::int32_t width, std::int32_t height) {
    auto machine = displays_sim::machine();
    for (auto& m : machine.monitors) {
        if (m.handle == handle) m.rect = {m.rect.left, m.rect.top, m.rect.left + width, m.rect.top + height};
    }
    displays_sim::set_machine(machine);
}

inline std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Polls `condition` until it holds or `limit` passes; answers whether it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

struct ArrivedFrame {
    std::uint32_t content_width = 0;
    std::uint32_t content_height = 0;
    std::uint32_t target_width = 0;
    std::uint32_t target_height = 0;
    std::uint64_t picture_frame = 0;  // the monitor's frame number stamped into the picture
    std::uint64_t at_ns = 0;
    PictureRotation rotation = PictureRotation::None;
};

class CaptureMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        sv::platform::perf_counter_sim::reset();
        // As the program's start-up does: per-monitor DPI awareness (without it DuplicateOutput1
        // is refused and monitors are shown scaled), and the multithreaded apartment, since
        // Graphics Capture is reached from threads that never join COM themselves.
        sv::platform::process_setup_sim::reset();
        (void)sv::platform::set_per_monitor_dpi_awareness();
        (void)sv::platform::increment_mta_usage();
        duplication_sim::reset();
        displays_sim::set_machine(two_card_machine());
        device = sim_gpu_device({1, 0});
        frame_slot = std::make_shared<FrameSlot>();
        ASSERT_TRUE(frame_slot->set([this](CaptureFrame frame) {
            const TextureFrame* t = frame.texture();
            ASSERT_NE(t, nullptr);
            auto* native = static_cast<const PoolTexture&>(*t->texture).native();
            const auto pixels = sv::platform::gpu_sim::read_pixels(native);
            ArrivedFrame a{t->content_width,
                           t->content_height,
                           t->target_width,
                           t->target_height,
                           displays_sim::picture_frame(pixels.data(), sv::platform::gpu_sim::describe(native).width),
                           steady_ns(),
                           t->rotation};
            std::lock_guard lock(mutex);
            arrived.push_back(a);
            if (keep_last_frame) last_frame = frame;
        }));
        event_slot = std::make_shared<CaptureEventSlot>();
        ASSERT_TRUE(event_slot->set([this](std::string text) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(text));
        }));
    }
    void TearDown() override {
        displays_sim::reset();
        sv::platform::perf_counter_sim::reset();
        sv::platform::process_setup_sim::reset();
    }

    std::optional<CaptureFrame> newest_frame() {
        std::lock_guard lock(mutex);
        return last_frame;
    }
    std::vector<ArrivedFrame> frames() {
        std::lock_guard lock(mutex);
        return arrived;
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex);
        return events;
    }
    bool frame_arrives(const std::function<bool(const ArrivedFrame&)>& match) {
        return eventually([&] {
            for (const auto& f : frames()) {
                if (match(f)) return true;
            }
            return false;
        });
    }

    std::shared_ptr<const GpuDevice> device;
    std::shared_ptr<FrameSlot> frame_slot;
    std::shared_ptr<CaptureEventSlot> event_slot;
    HostClockNs clock = steady_ns;
    std::mutex mutex;
    std::vector<ArrivedFrame> arrived;
    std::vector<std::string> events;
    bool keep_last_frame = false;  // set before the first frame: the newest is kept, with its texture
    std::optional<CaptureFrame> last_frame;
};

}  // namespace sv::capture::test_support
