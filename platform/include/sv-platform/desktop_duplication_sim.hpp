// The controls of the simulated Desktop Duplication behind desktop_duplication.hpp (Linux
// builds only). Adapters and monitors come from the machine of displays_sim.hpp; this adds
// what happens over time: desktop images presented on a monitor, failing calls, counters.
//
// One duplication of an output may live at a time (a second DuplicateOutput fails with
// E_INVALIDARG while the first is held, as does one with a device of another adapter, and
// DuplicateOutput1 fails with DXGI_ERROR_UNSUPPORTED unless the process is per-monitor DPI-aware,
// process_setup_sim.hpp). A duplication remembers the
// monitor's size when it was made; once the machine gives the monitor another size, or drops
// it, AcquireNextFrame answers DXGI_ERROR_ACCESS_LOST (a waiting one at once), and duplicating
// a dropped monitor's output fails with DXGI_ERROR_NOT_FOUND. A new duplication hands out the
// current image at once; later images come with `present`, and frames of the pointer alone
// (LastPresentTime 0) with `move_pointer`.
#pragma once

#include <cstdint>

#include "sv-platform/desktop_duplication.hpp"

namespace sv::platform::desktop_duplication_sim {

// Forgets images, failures and counters.
void reset();
// A new desktop image on the monitor (its frame number goes up by one); waiting acquisitions
// of the monitor wake.
void present(MonitorHandle monitor);
// The mouse pointer moved on the monitor, the desktop image did not: each duplication of it
// hands out one frame with LastPresentTime 0 (unless a new image comes first).
void move_pointer(MonitorHandle monitor);
// The next `count` DuplicateOutput / DuplicateOutput1 calls for the monitor fail with `code`.
void fail_duplications(MonitorHandle monitor, int count, HResult code);
// The next AcquireNextFrame on the monitor's duplication fails with `code` (e.g. device removal).
void fail_next_acquire(MonitorHandle monitor, HResult code);
// CreateDXGIFactory1 fails with `code` while it is a failure code.
void fail_factory(HResult code);

struct Counters {
    std::uint64_t duplicate_calls = 0;  // DuplicateOutput and DuplicateOutput1 calls
    std::uint64_t duplications_made = 0;
    std::int64_t live_duplications = 0;  // made and not yet released
    std::uint64_t frames_acquired = 0;   // with a new image
    std::uint64_t pointer_frames = 0;    // with LastPresentTime 0: the pointer alone
    std::uint64_t timeouts = 0;
    std::uint64_t frames_released = 0;
    std::uint64_t duplicate_output1_calls = 0;
};
Counters counters(MonitorHandle monitor);

}  // namespace sv::platform::desktop_duplication_sim
