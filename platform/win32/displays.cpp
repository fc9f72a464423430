// Monitor enumeration, DPI and the display configuration, passed straight through.
#include "sv-platform/displays.hpp"

#include <windows.h>
#include <shellscalingapi.h>

#include <cstring>

#include "callback_edge.hpp"

namespace sv::platform {
namespace {

// Lives on enum_display_monitors's stack and travels to the thunk as the LPARAM. The pointer stays
// good because EnumDisplayMonitors makes its callbacks before it returns.
struct EnumContext {
    MonitorEnumProc proc;
    void* context;
};

BOOL CALLBACK enum_thunk(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    auto* c = reinterpret_cast<EnumContext*>(data);
    // An exception ends the enumeration; enum_display_monitors throws it again.
    return callback_edge::guarded(
        [&]() -> BOOL { return c->proc(reinterpret_cast<MonitorHandle>(monitor), c->context) ? TRUE : FALSE; },
        []() -> BOOL { return FALSE; });
}

ScreenRect rect_of(const RECT& r) { return ScreenRect{r.left, r.top, r.right, r.bottom}; }

LUID luid_of(const AdapterLuid& a) {
    LUID l{};
    l.LowPart = a.low;
    l.HighPart = a.high;
    return l;
}

}  // namespace

// False does not always mean a system failure: EnumDisplayMonitors also returns FALSE when the
// callback ended the enumeration early.
bool enum_display_monitors(MonitorEnumProc proc, void* context) {
    EnumContext c{proc, context};
    return callback_edge::through_system(
        [&] { return EnumDisplayMonitors(nullptr, nullptr, enum_thunk, reinterpret_cast<LPARAM>(&c)) != FALSE; });
}

bool get_monitor_info(MonitorHandle monitor, MonitorInfoEx* info) {
    MONITORINFOEXW m{};
    static_assert(sizeof m == MONITOR_INFO_EX_SIZE);
    // The caller must set info->size beforehand, since the system checks cbSize and fails on a
    // size it does not know. With the size of the plain MONITORINFO the call succeeds but leaves
    // szDevice zeroed, and the device name comes out empty.
    m.cbSize = info->size;
    if (GetMonitorInfoW(reinterpret_cast<HMONITOR>(monitor), &m) == FALSE) return false;
    info->monitor = rect_of(m.rcMonitor);
    info->work = rect_of(m.rcWork);
    info->flags = m.dwFlags;
    static_assert(sizeof m.szDevice == sizeof info->device);
    std::memcpy(info->device.data(), m.szDevice, sizeof m.szDevice);
    return true;
}

bool get_dpi_for_monitor(MonitorHandle monitor, std::uint32_t* dpi_x, std::uint32_t* dpi_y) {
    UINT x = *dpi_x;
    UINT y = *dpi_y;
    // Effective DPI includes the user's scaling, for example 144 at 150 percent. On failure the
    // caller's two values stay untouched.
    if (FAILED(GetDpiForMonitor(reinterpret_cast<HMONITOR>(monitor), MDT_EFFECTIVE_DPI, &x, &y))) return false;
    *dpi_x = x;
    *dpi_y = y;
    return true;
}

std::int32_t get_display_config_buffer_sizes(std::uint32_t* path_count, std::uint32_t* mode_count) {
    UINT32 paths = 0;
    UINT32 modes = 0;
    // Returns a Win32 error code, not a bool. The counts are a snapshot: the configuration may
    // change before query_display_config uses them.
    const LONG status = GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &paths, &modes);
    *path_count = paths;
    *mode_count = modes;
    return status;
}

std::int32_t query_display_config(std::uint32_t path_count, std::uint32_t mode_count,
                                  std::vector<DisplayConfigPath>* paths) {
    // Both counts must come from get_display_config_buffer_sizes, which asks with the same flag.
    // If the configuration has grown since, the query fails with ERROR_INSUFFICIENT_BUFFER, *paths
    // keeps its old content, and the sizes have to be fetched again.
    std::vector<DISPLAYCONFIG_PATH_INFO> path_info(path_count);
    std::vector<DISPLAYCONFIG_MODE_INFO> mode_info(mode_count);
    UINT32 np = path_count;
    UINT32 nm = mode_count;
    // The call demands a mode array even though the modes are dropped afterwards. The last
    // argument must be null with QDC_ONLY_ACTIVE_PATHS.
    const LONG status =
        QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &np, path_info.data(), &nm, mode_info.data(), nullptr);
    if (status != ERROR_SUCCESS) return status;
    paths->clear();
    // The call rewrites np to the number of paths it filled in, which may be fewer than the buffer
    // holds: with room for 4 and np back at 2, only two are copied.
    for (UINT32 i = 0; i < np && i < path_info.size(); ++i) {
        const auto& p = path_info[i];
        paths->push_back(DisplayConfigPath{{p.sourceInfo.adapterId.LowPart, p.sourceInfo.adapterId.HighPart},
                                           p.sourceInfo.id,
                                           {p.targetInfo.adapterId.LowPart, p.targetInfo.adapterId.HighPart},
                                           p.targetInfo.id});
    }
    return ERROR_SUCCESS;
}

std::int32_t display_config_source_name(const AdapterLuid& adapter, std::uint32_t source_id,
                                        std::array<char16_t, 32>* gdi_name) {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME name{};
    // A 20-byte header plus 32 UTF-16 units of 2 bytes makes 84.
    static_assert(sizeof name == 84);
    name.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    name.header.size = sizeof name;
    name.header.adapterId = luid_of(adapter);
    name.header.id = source_id;
    // The system picks the request by header.type and checks header.size, so the whole header must
    // be filled before the call. The id counts only together with its adapter.
    const LONG status = DisplayConfigGetDeviceInfo(&name.header);
    if (status != ERROR_SUCCESS) return status;
    static_assert(sizeof name.viewGdiDeviceName == sizeof *gdi_name);
    std::memcpy(gdi_name->data(), name.viewGdiDeviceName, sizeof name.viewGdiDeviceName);
    return ERROR_SUCCESS;
}

std::int32_t display_config_target_name(const AdapterLuid& adapter, std::uint32_t target_id,
                                        std::array<char16_t, 64>* friendly_name) {
    DISPLAYCONFIG_TARGET_DEVICE_NAME name{};
    static_assert(sizeof name == 420);
    name.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
    name.header.size = sizeof name;
    name.header.adapterId = luid_of(adapter);
    name.header.id = target_id;
    const LONG status = DisplayConfigGetDeviceInfo(&name.header);
    if (status != ERROR_SUCCESS) return status;
    // Guards the memcpy below: both sides must hold 64 UTF-16 units, 128 bytes.
    static_assert(sizeof name.monitorFriendlyDeviceName == sizeof *friendly_name);
    std::memcpy(friendly_name->data(), name.monitorFriendlyDeviceName, sizeof name.monitorFriendlyDeviceName);
    return ERROR_SUCCESS;
}

}  // namespace sv::platform
