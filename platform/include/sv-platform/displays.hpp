// The monitors of the interactive desktop: EnumDisplayMonitors, GetMonitorInfoW,
// GetDpiForMonitor (effective DPI), and the display configuration's active paths with their
// source and target names (GetDisplayConfigBufferSizes, QueryDisplayConfig,
// DisplayConfigGetDeviceInfo).
//
// Here the calls act on a simulated machine (displays_sim.hpp): monitors with device names,
// rectangles, DPI and the primary flag, display-configuration paths with friendly names, and
// each call able to fail.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sv::platform {

using MonitorHandle = std::uintptr_t;  // HMONITOR; 0 is none

struct ScreenRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

inline constexpr std::uint32_t MONITOR_INFO_EX_SIZE = 104;  // sizeof(MONITORINFOEXW)
inline constexpr std::uint32_t MONITOR_INFO_PRIMARY = 0x1;  // MONITORINFOF_PRIMARY

// MONITORINFOEXW; `size` must be MONITOR_INFO_EX_SIZE.
struct MonitorInfoEx {
    std::uint32_t size = 0;
    ScreenRect monitor;
    ScreenRect work;
    std::uint32_t flags = 0;
    std::array<char16_t, 32> device{};
};

// The callback is called for each monitor with the context given; false ends the enumeration.
using MonitorEnumProc = bool (*)(MonitorHandle monitor, void* context);
// EnumDisplayMonitors(NULL, NULL, proc, context).
bool enum_display_monitors(MonitorEnumProc proc, void* context);
bool get_monitor_info(MonitorHandle monitor, MonitorInfoEx* info);
// GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, ...): false on failure, the outputs untouched.
bool get_dpi_for_monitor(MonitorHandle monitor, std::uint32_t* dpi_x, std::uint32_t* dpi_y);

// LUID.
struct AdapterLuid {
    std::uint32_t low = 0;
    std::int32_t high = 0;
    friend bool operator==(const AdapterLuid&, const AdapterLuid&) = default;
};

// The parts of DISPLAYCONFIG_PATH_INFO the names are asked with.
struct DisplayConfigPath {
    AdapterLuid source_adapter;
    std::uint32_t source_id = 0;
    AdapterLuid target_adapter;
    std::uint32_t target_id = 0;
};

inline constexpr std::int32_t DISPLAY_CONFIG_SUCCESS = 0;  // ERROR_SUCCESS

// GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, ...).
std::int32_t get_display_config_buffer_sizes(std::uint32_t* path_count, std::uint32_t* mode_count);
// QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, ...) with zeroed arrays of the given sizes and no
// topology output; on success `paths` holds the paths returned, in order.
std::int32_t query_display_config(std::uint32_t path_count, std::uint32_t mode_count,
                                  std::vector<DisplayConfigPath>* paths);
// DisplayConfigGetDeviceInfo for DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME (size 84): the
// source's viewGdiDeviceName.
std::int32_t display_config_source_name(const AdapterLuid& adapter, std::uint32_t source_id,
                                        std::array<char16_t, 32>* gdi_name);
// DisplayConfigGetDeviceInfo for DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME (size 420): the
// target's monitorFriendlyDeviceName.
std::int32_t display_config_target_name(const AdapterLuid& adapter, std::uint32_t target_id,
                                        std::array<char16_t, 64>* friendly_name);

}  // namespace sv::platform
