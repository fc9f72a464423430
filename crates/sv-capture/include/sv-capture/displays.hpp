// The monitors of the interactive desktop as the host lists them: position, size, DPI scale,
// the primary flag, a stable id from the device name and a label for people; sorted primary
// first, then left to right and top to bottom; and a one-second cache for frequent callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
//
// Three ways to read it. list() enumerates on the calling thread every time: a stream's start
// decides from a list made for it, on the capture's start thread. get() enumerates on the
// calling thread when the list is old, as the one-second cache always did. stored() never
// does: it gives what is there and leaves the enumeration to the cache's own thread
// ("sv-displays"), so that a caller holding the server lock (the input's display lookup) never
// waits for the window manager, which during a mode change, a dock or a driver reset takes
// hundreds of milliseconds or more. Every listing stores what it made, unless a display came
// or went meanwhile (forget), which empties the list.
class DisplayCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Lister = std::function<std::vector<WindowsDisplay>()>;
    explicit DisplayCache(Clock clock = std::chrono::steady_clock::now, Lister lister = list_displays);
    // Ends the cache's thread, after the enumeration it may be running.
    ~DisplayCache();
    DisplayCache(const DisplayCache&) = delete;
    DisplayCache& operator=(const DisplayCache&) = delete;

    // A copy of the stored list while it is less than one second old (or the clock reads
    // earlier than its time); else a fresh list, which replaces it. Callers wait for the one
    // that refreshes. A lister that throws leaves the stored list in place.
    std::vector<WindowsDisplay> get();
    // A copy of the stored list, however old; empty when none is stored. When there is none,
    // or it is a second old or more, the cache's thread lists afresh and a later call finds
    // that list. Never enumerates on the calling thread, never waits for an enumeration.
    std::vector<WindowsDisplay> stored();
    // Empties the cache (a display came or went, or is not where the list said) and has the
    // cache's thread list afresh; a listing that began before is not stored.
    void forget();
    // Lists on the calling thread and stores the list, which it returns: the list a decision
    // is made from (a stream's start, on its own thread) and, in passing, the stored one.
    std::vector<WindowsDisplay> list();
    // list() for start-up, before anyone waits on it.
    void refill();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The process-wide cache over `list_displays`.
DisplayCache& display_cache();
// The process-wide cache's get().
std::vector<WindowsDisplay> cached_displays();

}  // namespace sv::capture
