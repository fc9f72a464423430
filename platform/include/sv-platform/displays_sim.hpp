// The controls of the simulated machine behind displays.hpp and desktop_duplication.hpp (Linux
// builds only): its graphics adapters, the monitors each drives and the display
// configuration. One machine per process; reset() leaves no adapter, no monitor and no
// display-configuration path. As on Windows, a process that is not per-monitor DPI-aware
// (process_setup_sim.hpp) is given each monitor's rectangle scaled to 96 DPI and a DPI of 96;
// the monitors' pictures and duplications keep their real size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sv-platform/displays.hpp"

namespace sv::platform::displays_sim {

struct SimMonitor {
    MonitorHandle handle = 0;
    std::u16string device;  // more than 32 units are cut, as in MONITORINFOEXW
    ScreenRect rect;
    bool primary = false;
    std::optional<std::uint32_t> dpi = 96;  // none: the DPI query fails
    bool info_fails = false;                // GetMonitorInfoW fails for it
    std::uint32_t adapter = 0;              // index into SimMachine::adapters of its driver
    bool output5 = true;                    // its output answers IDXGIOutput5
    // The DXGI_MODE_ROTATION of its output (desktop_duplication.hpp; 1: not turned). `rect` is
    // the turned desktop, as Windows gives it; the output's duplication hands out the picture
    // in the output's own orientation.
    std::uint32_t rotation = 1;
};

struct SimAdapter {
    std::u16string description;
    AdapterLuid luid;
    bool desc_fails = false;  // GetDesc1 fails
};

struct SimPath {
    std::u16string source_gdi_name;  // viewGdiDeviceName
    std::u16string friendly_name;    // monitorFriendlyDeviceName
    bool source_fails = false;
    bool target_fails = false;
};

struct SimMachine {
    std::vector<SimMonitor> monitors;  // in enumeration order; each is an output of its adapter
    std::vector<SimPath> paths;
    bool buffer_sizes_fail = false;
    bool query_fails = false;
    std::vector<SimAdapter> adapters;  // in DXGI enumeration order
};

void reset();
void set_machine(SimMachine machine);
SimMachine machine();

// The picture a monitor shows: B8G8R8A8 rows of width x 4 bytes, a pattern of its own for each
// handle, with the frame number written into the first eight pixels' blue bytes (low byte
// first) so that a test can tell which image arrived.
std::vector<std::uint8_t> picture(MonitorHandle monitor, std::uint32_t width, std::uint32_t height,
                                  std::uint64_t frame);
// The frame number stamped into a picture by `picture` (0 for anything narrower than 8).
std::uint64_t picture_frame(const std::uint8_t* bgra, std::uint32_t width);
// EnumDisplayMonitors calls made so far, by every thread and by the calling thread.
std::uint64_t enumerations();
std::uint64_t enumerations_on_this_thread();

}  // namespace sv::platform::displays_sim
