// The tray's hidden window as far as the icon needs it: GetDpiForWindow and
// GetSystemMetricsForDpi.
//
// Here (the simulation) a window's DPI is what a test set for it (0, as for a window that
// does not exist, otherwise), and the small-icon metric is 16 pixels scaled to the DPI
// as Windows rounds it, unless a test set it. Test controls are in tray_window_sim.hpp.
#pragma once

#include <cstdint>

namespace sv::platform {

using WindowHandle = std::uintptr_t;  // HWND; 0 is none

inline constexpr int kSmCxSmIcon = 49;

// 0 on failure.
std::uint32_t get_dpi_for_window(WindowHandle window);
// 0 on failure.
int get_system_metrics_for_dpi(int index, std::uint32_t dpi);

}  // namespace sv::platform
