// Controls of the simulated tray window, for tests (simulation build only).
#pragma once

#include <cstdint>
#include <optional>

#include "sv-platform/tray_window.hpp"

namespace sv::platform::tray_window_sim {

// Everything back to the start: no window DPIs, the metrics as Windows computes them.
void reset();
// GetDpiForWindow(window) answers `dpi` from now on (0 makes it fail).
void set_window_dpi(WindowHandle window, std::uint32_t dpi);
// GetSystemMetricsForDpi(SM_CXSMICON, …) answers this whatever the DPI (none: 16 scaled).
void set_small_icon_metric(std::optional<int> pixels);

}  // namespace sv::platform::tray_window_sim
