// The controls of the simulated monitors behind displays.hpp (Linux builds only). One machine
// per process; reset() leaves no monitor and no display-configuration path.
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
};

struct SimPath {
    std::u16string source_gdi_name;  // viewGdiDeviceName
    std::u16string friendly_name;    // monitorFriendlyDeviceName
    bool source_fails = false;
    bool target_fails = false;
};

struct SimMachine {
    std::vector<SimMonitor> monitors;  // in enumeration order
    std::vector<SimPath> paths;
    bool buffer_sizes_fail = false;
    bool query_fails = false;
};

void reset();
void set_machine(SimMachine machine);
// EnumDisplayMonitors calls made so far.
std::uint64_t enumerations();

}  // namespace sv::platform::displays_sim
