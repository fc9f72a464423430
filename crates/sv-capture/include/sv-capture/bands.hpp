// The colour conversion of one frame cut into horizontal bands that several threads convert at
// once: the calling thread and helper threads it keeps each take the next band not yet taken
// until none is left, and the call returns when every band is done. A large frame is
// memory-bound: one core reads a 1080p frame (8 MB) in about as long as a 60 fps frame's whole
// host budget, while two or three cores read their bands side by side. The bands are several
// per thread, so a helper that the system starts late holds the frame up by one band at most.
// The bytes are exactly those of the whole-picture conversion.
//
// One converter belongs to one thread (its encoder worker); its calls are not to be made from
// two threads at once. The helpers start with the first frame large enough to share, so a
// converter that only ever sees small pictures starts none, and they are stopped and joined when
// the converter is destroyed. Once warm a frame allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "sv-media/image.hpp"

namespace sv::capture {

// Helper threads a converter keeps by default: two where the machine has four or more
// processors, one on two or three, none on one.
unsigned default_band_helpers() noexcept;

// Called on a helper thread when it wakes for a picture, before it takes any band (given the
// helper's number, from 0): for tests, to hold a helper back.
using BandHook = std::function<void(unsigned helper)>;

class BandConverter {
public:
    explicit BandConverter(unsigned helpers = default_band_helpers(), BandHook before_bands = {});
    ~BandConverter();
    BandConverter(const BandConverter&) = delete;
    BandConverter& operator=(const BandConverter&) = delete;

    // As bgra_to_nv12_into and bgra_to_i444_into (Auto kernel): false, touching nothing, when a
    // row lies outside `data`.
    bool bgra_to_nv12_into(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                           std::size_t stride, sv::media::Nv12Planes& out);
    bool bgra_to_i444_into(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                           std::size_t stride, sv::media::YuvImage& out);

    // How many threads share a picture of that size: 1 (the caller alone) for one smaller than
    // two threads' worth of pixels, else one per such part, at most one more than the helpers
    // (whether or not they have started yet).
    unsigned threads_for(std::uint32_t width, std::uint32_t height) const noexcept;
    // How many bands such a picture is cut into: BANDS_PER_THREAD for each of those threads, or
    // one per row pair where there are fewer.
    unsigned bands_for(std::uint32_t width, std::uint32_t height) const noexcept;
    // The helper threads running now.
    unsigned helpers_running() const noexcept;

    // Fewest pixels a thread is given: below that, waking a helper and waiting for it costs
    // about what its share saves.
    static constexpr std::size_t MIN_PIXELS_PER_THREAD = 1280 * 360;
    static constexpr unsigned BANDS_PER_THREAD = 4;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sv::capture
