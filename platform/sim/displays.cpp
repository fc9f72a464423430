/*
 * Answers monitor and display-path queries from one simulated machine, kept in memory behind a
 * mutex. The queries that stand for Windows calls first let the machine file load, then lock and
 * look the monitor or path up afresh, so a handle or id from an earlier call can be unknown by the
 * next one. Rectangles and DPI depend on whether the process is DPI-aware. set_machine replaces
 * the machine whole and, once the lock is free again, wakes the duplications and tells the display
 * watches.
 */
#include "sv-platform/displays.hpp"

#include <algorithm>
#include <mutex>

#include "sv-platform/displays_sim.hpp"
#include "sv-platform/machine_file_sim.hpp"
#include "sv-platform/process_setup_sim.hpp"

namespace sv::platform {

// From sim/desktop_duplication.cpp: wakes acquisitions waiting for an image so that they
// look at the machine again.
void sim_duplication_machine_changed();
// From sim/display_changes.cpp: tells the display-change watches.
void sim_displays_changed();

namespace {

// The display-config queries return their error as a number: the first for counts or ids that do
// not fit the machine, the second for a failure the machine itself asks for.
constexpr std::int32_t kErrorInvalidParameter = 87;
constexpr std::int32_t kErrorGenFailure = 31;

// The mutex guards both other fields; enumerations counts the calls of all threads together.
struct State {
    std::mutex mutex;
    displays_sim::SimMachine machine;
    std::uint64_t enumerations = 0;
};

// Built at the first call, so it is ready whichever query or setter comes first.
State& state() {
    static State s;
    return s;
}

// A process that is not DPI-aware is shown every monitor at 96 DPI: Windows scales its
// rectangles down by the monitor's own DPI and GetDpiForMonitor answers 96.
bool dpi_aware() { return process_setup_sim::dpi_awareness() == process_setup_sim::DpiAwareness::PerMonitorV2; }

// MulDiv(value, 96, dpi): rounded to the nearest, halves away from zero.
std::int32_t at_96_dpi(std::int32_t value, std::uint32_t dpi) {
    // The product is formed in 64 bits because a 32-bit one would overflow for large coordinates.
    const std::int64_t n = static_cast<std::int64_t>(value) * 96;
    const std::int64_t half = dpi / 2;
    // Division cuts toward zero, so half the divisor is added away from zero first: 3 at 192 DPI
    // gives (288 + 96) / 192 = 2, and -3 gives -2. A dpi of zero must not reach this line; as_seen
    // keeps it out.
    return static_cast<std::int32_t>((n >= 0 ? n + half : n - half) / static_cast<std::int64_t>(dpi));
}

ScreenRect as_seen(const displays_sim::SimMonitor& m) {
    // A monitor with no DPI, or with zero, keeps its real rectangle, which also avoids a division
    // by zero.
    if (dpi_aware() || !m.dpi || *m.dpi == 96 || *m.dpi == 0) return m.rect;
    // Each edge is scaled by itself, position included: a monitor from 3840 to 7680 at 192 DPI is
    // seen from 1920 to 3840.
    return {at_96_dpi(m.rect.left, *m.dpi), at_96_dpi(m.rect.top, *m.dpi), at_96_dpi(m.rect.right, *m.dpi),
            at_96_dpi(m.rect.bottom, *m.dpi)};
}

template <std::size_t N>
void copy_name(const std::u16string& from, std::array<char16_t, N>* to) {
    // The fill clears whatever the caller's array held, so a short name is followed by zeros only;
    // a longer one is cut at N units.
    to->fill(u'\0');
    std::copy_n(from.begin(), std::min(from.size(), N), to->begin());
}

}  // namespace

namespace {
// One count for each thread, so it needs no lock and calls from other threads do not disturb it.
thread_local std::uint64_t enumerations_here = 0;
}  // namespace

bool enum_display_monitors(MonitorEnumProc proc, void* context) {
    // Done before the lock is taken: the mutex is not recursive, and set_machine, which installs a
    // machine, takes it too.
    machine_file_sim::load_from_environment_once();
    ++enumerations_here;
    std::vector<MonitorHandle> handles;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        ++s.enumerations;
        // Only handles are copied. The machine may be replaced while the callbacks run, and
        // get_monitor_info then fails for a handle that went.
        for (const auto& m : s.machine.monitors) handles.push_back(m.handle);
    }
    // The callback runs without the simulation's lock, as it may call back into it.
    for (const MonitorHandle h : handles) {
        if (!proc(h, context)) break;
    }
    return true;
}

bool get_monitor_info(MonitorHandle monitor, MonitorInfoEx* info) {
    machine_file_sim::load_from_environment_once();
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The caller has to fill in size before the call, as for the Windows structure; any other
    // value is refused.
    if (info == nullptr || info->size != MONITOR_INFO_EX_SIZE) return false;
    for (const auto& m : s.machine.monitors) {
        if (m.handle != monitor) continue;
        if (m.info_fails) return false;
        info->monitor = as_seen(m);
        // No taskbar is simulated, so the work area is the whole monitor, scaled in the same way.
        info->work = info->monitor;
        info->flags = m.primary ? MONITOR_INFO_PRIMARY : 0;
        copy_name(m.device, &info->device);
        return true;
    }
    return false;
}

bool get_dpi_for_monitor(MonitorHandle monitor, std::uint32_t* dpi_x, std::uint32_t* dpi_y) {
    machine_file_sim::load_from_environment_once();
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (const auto& m : s.machine.monitors) {
        // A monitor without a DPI counts as not found, even for a process that would be told 96;
        // the outputs then stay untouched.
        if (m.handle != monitor || !m.dpi) continue;
        const std::uint32_t dpi = dpi_aware() ? *m.dpi : 96;
        *dpi_x = dpi;
        *dpi_y = dpi;
        return true;
    }
    return false;
}

// Each path counts for two modes, so three paths give 3 and 6. The counts hold only until the
// machine changes.
std::int32_t get_display_config_buffer_sizes(std::uint32_t* path_count, std::uint32_t* mode_count) {
    machine_file_sim::load_from_environment_once();
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.machine.buffer_sizes_fail) return kErrorGenFailure;
    *path_count = static_cast<std::uint32_t>(s.machine.paths.size());
    *mode_count = static_cast<std::uint32_t>(s.machine.paths.size() * 2);
    return DISPLAY_CONFIG_SUCCESS;
}

std::int32_t query_display_config(std::uint32_t path_count, std::uint32_t mode_count,
                                  std::vector<DisplayConfigPath>* paths) {
    machine_file_sim::load_from_environment_once();
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.machine.query_fails) return kErrorGenFailure;
    // Counts taken before the machine grew are refused: 2 paths and 4 modes are too few once there
    // are three paths. The caller's list is left as it was.
    if (path_count < s.machine.paths.size() || mode_count < s.machine.paths.size() * 2) return kErrorInvalidParameter;
    paths->clear();
    for (std::uint32_t i = 0; i < s.machine.paths.size(); ++i) {
        // Source and target ids index the simulated path list; the adapter is the same.
        paths->push_back(DisplayConfigPath{{0x1234, 0}, i, {0x1234, 0}, i});
    }
    return DISPLAY_CONFIG_SUCCESS;
}

std::int32_t display_config_source_name(const AdapterLuid& adapter, std::uint32_t source_id,
                                        std::array<char16_t, 32>* gdi_name) {
    machine_file_sim::load_from_environment_once();
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The id is a position in the current path list, so after a machine change it may mean another
    // path or none.
    if (adapter.low != 0x1234 || source_id >= s.machine.paths.size()) return kErrorInvalidParameter;
    const auto& path = s.machine.paths[source_id];
    if (path.source_fails) return kErrorGenFailure;
    copy_name(path.source_gdi_name, gdi_name);
    return DISPLAY_CONFIG_SUCCESS;
}

std::int32_t display_config_target_name(const AdapterLuid& adapter, std::uint32_t target_id,
                                        std::array<char16_t, 64>* friendly_name) {
    machine_file_sim::load_from_environment_once();
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (adapter.low != 0x1234 || target_id >= s.machine.paths.size()) return kErrorInvalidParameter;
    const auto& path = s.machine.paths[target_id];
    if (path.target_fails) return kErrorGenFailure;
    copy_name(path.friendly_name, friendly_name);
    return DISPLAY_CONFIG_SUCCESS;
}

namespace displays_sim {

// Goes through set_machine so that waiting duplications are woken and, if there were monitors, the
// watches are told.
void reset() { set_machine({}); }

void set_machine(SimMachine machine) {
    State& s = state();
    bool monitors_changed = false;
    {
        std::lock_guard lock(s.mutex);
        // What Windows broadcasts WM_DISPLAYCHANGE for: a monitor came or went, or one's mode,
        // place, DPI or primary flag changed.
        monitors_changed = !std::equal(s.machine.monitors.begin(), s.machine.monitors.end(), machine.monitors.begin(),
                                       machine.monitors.end(), [](const SimMonitor& a, const SimMonitor& b) {
                                           // Changes to the paths or to a monitor's failure switch
                                           // alone are not compared, so they replace the machine
                                           // without telling the watches.
                                           return a.handle == b.handle && a.device == b.device &&
                                                  a.rect.left == b.rect.left && a.rect.top == b.rect.top &&
                                                  a.rect.right == b.rect.right && a.rect.bottom == b.rect.bottom &&
                                                  a.primary == b.primary && a.dpi == b.dpi && a.rotation == b.rotation;
                                       });
        // Must follow the comparison, which needs the old monitors and the new ones intact.
        s.machine = std::move(machine);
    }
    // A duplication of a monitor that changed or went learns it at once, as on Windows.
    sim_duplication_machine_changed();
    // Called with the mutex released, since a watch may well query the monitors from its callback
    // and would otherwise deadlock.
    if (monitors_changed) sim_displays_changed();
}

SimMachine machine() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.machine;
}

// The same arguments give the same bytes, so an expected picture can be computed again for
// comparison. Rows are packed without padding.
std::vector<std::uint8_t> picture(MonitorHandle monitor, std::uint32_t width, std::uint32_t height,
                                  std::uint64_t frame) {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
    const auto seed = static_cast<std::uint32_t>(monitor * 2654435761u);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            // Smooth gradients with a few hard edges, so that pictures of different monitors
            // and sizes differ everywhere and a video encoder keeps them recognisable.
            p[0] = static_cast<std::uint8_t>((x * 255u) / (width > 1 ? width - 1 : 1) ^ (seed & 0xC0));
            p[1] = static_cast<std::uint8_t>((y * 255u) / (height > 1 ? height - 1 : 1));
            // Squares of 64 pixels alternate between a dark red value (40 to 79) and a bright one
            // (200 to 239), shifted by the monitor's seed.
            p[2] = static_cast<std::uint8_t>(((x / 64 + y / 64) % 2 ? 200 : 40) + (seed >> 8) % 40);
            p[3] = 255;
        }
    }
    if (width >= 8 && height >= 1) {
        // The frame number goes into the blue bytes of the first eight pixels, lowest byte first:
        // frame 258 gives 2, 1 and then zeros. Narrower pictures carry no number.
        for (int i = 0; i < 8; ++i) bgra[static_cast<std::size_t>(i) * 4] = static_cast<std::uint8_t>(frame >> (8 * i));
    }
    return bgra;
}

std::uint64_t picture_frame(const std::uint8_t* bgra, std::uint32_t width) {
    // Zero stands both for a picture too narrow to carry a number and for frame 0.
    if (width < 8) return 0;
    std::uint64_t frame = 0;
    // Reads the first eight pixels of the top row, so the buffer must hold at least 32 bytes.
    for (int i = 0; i < 8; ++i) frame |= static_cast<std::uint64_t>(bgra[static_cast<std::size_t>(i) * 4]) << (8 * i);
    return frame;
}

std::uint64_t enumerations() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.enumerations;
}

std::uint64_t enumerations_on_this_thread() { return enumerations_here; }

}  // namespace displays_sim
}  // namespace sv::platform
