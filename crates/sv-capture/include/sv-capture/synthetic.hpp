// The synthetic picture source: two pretend displays and a worker thread "sv-synthetic" that
// renders a moving test pattern at the requested size and rate into CPU memory.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sv-capture/capture.hpp"

namespace sv::capture {

// Row masks of the frame counter's digit glyphs, top to bottom; 4 is the left column, 2 the
// middle, 1 the right. Exported so that tests and tools read the same shapes the pattern draws.
inline constexpr std::array<std::array<std::uint8_t, 5>, 10> SYNTHETIC_DIGIT_GLYPHS{{
    {7, 5, 5, 5, 7},
    {2, 6, 2, 2, 7},
    {7, 1, 7, 4, 7},
    {7, 1, 7, 1, 7},
    {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7},
    {7, 1, 2, 2, 2},
    {7, 5, 7, 5, 7},
    {7, 5, 7, 1, 7},
}};

// The two fixed displays: id 1 "Synthetic 1920×1080" and id 2 "Synthetic 1280×800".
std::vector<DisplayInfo> synthetic_displays();

// Draws one picture of the test pattern into `buffer`, which becomes exactly
// width x height x 4 bytes of B, G, R, A (A always 255): colour bars in the top third, a
// separator, a grey ramp with a grid, a bar that moves 7 pixels per frame and the frame
// counter in digits at the bottom left. Reuses the buffer's storage when it is large enough.
void render_test_pattern(std::uint32_t width, std::uint32_t height, std::uint64_t frame_counter, PixelBuffer& buffer);

// Starts `body` on a new detached thread; throws std::system_error when no thread can be
// started. The default starts a std::thread.
using WorkerLauncher = std::function<void(std::function<void()> body)>;

struct SyntheticControl;

class SyntheticSource final : public CaptureSource {
public:
    SyntheticSource(std::shared_ptr<FrameSlot> frame_slot, HostClockNs clock, WorkerLauncher launcher = {});
    // Tells the worker to end and lets it go without waiting; it ends within one 20 ms idle
    // sleep or at once when sleeping towards a frame deadline.
    ~SyntheticSource() override;

    SyntheticSource(const SyntheticSource&) = delete;
    SyntheticSource& operator=(const SyntheticSource&) = delete;

    // A copy of the two displays.
    std::vector<DisplayInfo> displays() override;
    // Fails with "no display {id}" for an id not listed, or with "synthetic thread: {reason}"
    // when the worker cannot be started (then nothing is left pending). A start while frames
    // are flowing changes size and rate from the next frame on.
    StartResult start(const CaptureRequest& request) override;
    // The worker idles; no frame rendered for the stopped capture is handed to the slot after
    // this returns, except one whose hand-over had already begun.
    void stop() override;

private:
    std::vector<DisplayInfo> displays_;
    std::shared_ptr<SyntheticControl> control_;
    std::shared_ptr<FrameSlot> frame_slot_;
    HostClockNs clock_;
    WorkerLauncher launcher_;
    bool has_worker_ = false;
};

// The synthetic source over the application's frame slot and host clock.
std::unique_ptr<SyntheticSource> synthetic_source_new(std::shared_ptr<FrameSlot> frame_slot, HostClockNs clock);

}  // namespace sv::capture
