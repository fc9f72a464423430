// What the simulated facilities know of each other's windows: the clipboard's listeners
// may be the tray's windows, and its updates reach them as posted messages.
#pragma once

#include "sv-platform/tray_window.hpp"

namespace sv::platform::sim_windows {

// A live window of the simulated tray-window facility.
bool window_exists(WindowHandle window);

}  // namespace sv::platform::sim_windows
