// The monitors of the interactive desktop as the host lists them: position, size, DPI scale,
// the primary flag, a stable id from the device name and a label for people; sorted primary
// first, then left to right and top to bottom; and a one-second cache for frequent callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sv-capture/capture.hpp"
#include "sv-platform/displays.hpp"

namespace sv::capture {

struct WindowsDisplay {
    std::string gdi_name;  // e.g. \\.\DISPLAY1
    std::string label;     // the monitor's friendly name, else "Display {n}"
    sv::platform::MonitorHandle monitor = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double scale = 1.0;  // effective horizontal DPI / 96
    std::uint32_t id = 0;
    bool primary = false;

    friend bool operator==(const WindowsDisplay&, const WindowsDisplay&) = default;
};

// FNV-1a of the name's UTF-8 bytes; never 0, 0xFFFFFF01 or 0xFFFFFF02 for a non-empty name.
std::uint32_t display_id(std::string_view gdi_name) noexcept;

// The per-monitor callback of the enumeration: appends the monitor to the list of WindowsDisplay
// given as context (label empty) unless its information cannot be read; always goes on.
bool collect_monitor(sv::platform::MonitorHandle monitor, void* list);

// Every call enumerates afresh; never fails.
std::vector<WindowsDisplay> list_displays();

// The list as the capture interface returns it: label as name, id, width and height.
std::vector<DisplayInfo> to_display_infos(const std::vector<WindowsDisplay>& displays);

// A list kept for a second. `clock` reads the monotonic time; `lister` enumerates.
class DisplayCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Lister = std::function<std::vector<WindowsDisplay>()>;
    explicit DisplayCache(Clock clock = std::chrono::steady_clock::now, Lister lister = list_displays)
        : clock_(std::move(clock)), lister_(std::move(lister)) {}

    // A copy of the stored list while it is less than one second old (or the clock reads
    // earlier than its time); else a fresh list, which replaces it. Callers wait for the one
    // that refreshes. A lister that throws leaves the stored list in place.
    std::vector<WindowsDisplay> get();

private:
    Clock clock_;
    Lister lister_;
    std::mutex mutex_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<WindowsDisplay>>> stored_;
};

// The process-wide cache over `list_displays`.
std::vector<WindowsDisplay> cached_displays();

}  // namespace sv::capture
