// The simulated tray window: per-window DPIs that tests set, and the small-icon metric.
#include <map>
#include <mutex>

#include "sv-platform/tray_window.hpp"
#include "sv-platform/tray_window_sim.hpp"

namespace sv::platform {
namespace {

struct State {
    std::mutex lock;
    std::map<WindowHandle, std::uint32_t> dpi;
    std::optional<int> small_icon;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

std::uint32_t get_dpi_for_window(WindowHandle window) {
    State& s = state();
    std::lock_guard guard(s.lock);
    const auto found = s.dpi.find(window);
    return found == s.dpi.end() ? 0 : found->second;
}

int get_system_metrics_for_dpi(int index, std::uint32_t dpi) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (index != kSmCxSmIcon || dpi == 0) return 0;
    if (s.small_icon) return *s.small_icon;
    // 16 pixels at 96 DPI, scaled as MulDiv rounds (half away from zero).
    return static_cast<int>((16u * dpi + 48u) / 96u);
}

namespace tray_window_sim {

void reset() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.dpi.clear();
    s.small_icon.reset();
}

void set_window_dpi(WindowHandle window, std::uint32_t dpi) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.dpi[window] = dpi;
}

void set_small_icon_metric(std::optional<int> pixels) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.small_icon = pixels;
}

}  // namespace tray_window_sim
}  // namespace sv::platform
