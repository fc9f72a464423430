// The tray window's DPI and metrics over the Win32 calls themselves.
#include <windows.h>

#include "sv-platform/tray_window.hpp"

namespace sv::platform {

static_assert(kSmCxSmIcon == SM_CXSMICON);

std::uint32_t get_dpi_for_window(WindowHandle window) { return GetDpiForWindow(reinterpret_cast<HWND>(window)); }

int get_system_metrics_for_dpi(int index, std::uint32_t dpi) { return GetSystemMetricsForDpi(index, dpi); }

}  // namespace sv::platform
