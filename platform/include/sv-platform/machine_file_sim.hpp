// A simulated machine described by a text file (Linux builds only), so that a separate
// process, such as the real program started by an end-to-end test, runs on monitors that show
// pictures, refresh like a compositor and can be unplugged while it runs.
//
// With SORVALA_SIM_MACHINE naming a file, the first call the process makes into the simulated
// displays, D3D11 device creation, Graphics Capture or Desktop Duplication loads it and starts
// watching it; unset or empty, the process keeps the machine its tests set. The file, one item
// a line, `#` starting a comment:
//
//   adapter <description words...>        a graphics adapter, in DXGI order; LUID {index + 1, 0}
//   monitor <handle> <x> <y> <width> <height> [primary] [adapter <index>] [name <words...>]
//   graphics-capture on|off               whether Windows.Graphics.Capture is there (on)
//   fps <n>                               how often each monitor is presented, 1 to 240 (60)
//   device-lost <adapter> <count>         the adapter's devices were lost <count> times so far
//   capture-start-delay <ms>              every capture start is held this long, 0 to 60000 (0)
//
// A monitor is \\.\DISPLAY<handle> (a name kept when others go), at 96 DPI, with a
// display-configuration path named "Simulated monitor <handle>" unless named. While watched,
// the file is read again every 100 ms; a changed content replaces the machine: a monitor
// whose line went is unplugged (its Graphics Capture items close, its duplications lose
// access), a new line plugs one in. A version that does not parse is reported on standard
// error and left out, the machine staying as it was. Meanwhile a thread "sim-compositor"
// presents every monitor to Graphics Capture and Desktop Duplication `fps` times a second. A
// version whose device-lost count of an adapter went up removes every Direct3D 11 device made
// on that adapter until then (GetDeviceRemovedReason: DXGI_ERROR_DEVICE_RESET), as a GPU reset
// after a timeout or a driver update does; devices made afterwards work. With a
// capture-start-delay, every Graphics Capture session start and every Desktop Duplication of an
// output waits that long before it answers, as those calls do on Windows during a mode change, a
// dock, a driver reset or the secure desktop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "sv-platform/displays_sim.hpp"
#include "sv-platform/expected.hpp"

namespace sv::platform::machine_file_sim {

struct MachineFile {
    displays_sim::SimMachine machine;
    bool graphics_capture = true;
    std::uint32_t fps = 60;
    std::map<std::uint32_t, std::uint32_t> devices_lost;  // adapter index -> count
    std::uint32_t capture_start_delay_ms = 0;
};

struct ParseError {
    std::size_t line = 0;  // 1-based
    std::string what;
};

sv::expected<MachineFile, ParseError> parse(std::string_view text);

// Loads the file and watches it from now on, with the compositor running; a later call
// watches another file instead (the machine is replaced by the new file's, as a rewrite
// would). What SORVALA_SIM_MACHINE does on first use; tests of this call it directly.
void watch(const std::filesystem::path& file);
// No more watching and presenting; the machine stays as it is.
void stop();

struct Status {
    std::uint64_t versions_applied = 0;  // contents that replaced the machine
    std::uint64_t versions_refused = 0;  // contents that did not parse
};
Status status();

// Waits the capture-start-delay of the machine applied last (none before a file is watched);
// the simulated Graphics Capture and Desktop Duplication call it at each start.
void hold_capture_start();

// The SORVALA_SIM_MACHINE check the simulated ports make at their entry calls: once per
// process, cheap afterwards.
void load_from_environment_once();

}  // namespace sv::platform::machine_file_sim
