/*
 * Enumerates the monitors, gives each an id derived from its GDI name and a readable label, and
 * caches such lists for one second. list_displays() joins the enumerated monitors with the
 * display-configuration names and then sorts them. DisplayCache works with two locks, taken in the
 * order `listing`, then `mutex`. get() enumerates on the caller's thread when the list is stale,
 * while stored() answers from what is held and leaves the refresh to a background thread. forget()
 * drops the list and advances a counter, so a listing already under way is not stored.
 */
#include "sv-capture/displays.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "sv-platform/thread_name.hpp"

#include "utf16.hpp"

namespace sv::capture {
namespace {

namespace platform = sv::platform;

template <std::size_t N>
std::string name_of(const std::array<char16_t, N>& units) {
    // The view spans the full array, so the search stays in bounds without a terminator; all N
    // units are then kept.
    const std::u16string_view view(units.data(), N);
    return *utf16_to_utf8(view.substr(0, view.find(u'\0')), true);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // The four-iterator form returns false for different lengths instead of reading past the
    // shorter name.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The (GDI name, friendly name) pairs of the active display-configuration paths; none when the
// configuration cannot be read.
std::vector<std::pair<std::string, std::string>> friendly_names() {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::uint32_t path_count = 0;
    std::uint32_t mode_count = 0;
    if (platform::get_display_config_buffer_sizes(&path_count, &mode_count) != platform::DISPLAY_CONFIG_SUCCESS) {
        return pairs;
    }
    std::vector<platform::DisplayConfigPath> paths;
    if (platform::query_display_config(path_count, mode_count, &paths) != platform::DISPLAY_CONFIG_SUCCESS) {
        return pairs;
    }
    for (const auto& path : paths) {
        std::array<char16_t, 32> source{};
        std::array<char16_t, 64> target{};
        // A path whose names cannot be read is skipped, and the other paths still give theirs.
        if (platform::display_config_source_name(path.source_adapter, path.source_id, &source) !=
                platform::DISPLAY_CONFIG_SUCCESS ||
            platform::display_config_target_name(path.target_adapter, path.target_id, &target) !=
                platform::DISPLAY_CONFIG_SUCCESS) {
            continue;
        }
        std::string friendly = name_of(target);
        // An empty name is dropped here so that list_displays() falls back to a numbered label
        // instead of a blank one.
        if (friendly.empty()) continue;
        pairs.emplace_back(name_of(source), std::move(friendly));
    }
    return pairs;
}

}  // namespace

// FNV-1a over the bytes of the name, so the same name gives the same id in every enumeration;
// letter case matters. A reserved result is moved by the final XOR: 0 becomes 0x5A5A5A5A and
// 0xFFFFFF01 becomes 0xA5A5A55B. An empty name returns the starting value.
std::uint32_t display_id(std::string_view gdi_name) noexcept {
    std::uint32_t h = 0x811C9DC5u;
    for (const char c : gdi_name) {
        // Without the cast, a byte from 0x80 up could sign-extend and flip the upper 24 bits too.
        h ^= static_cast<unsigned char>(c);
        h *= 0x01000193u;
    }
    // 0 and the two values next to the top are kept for other uses of a display id.
    if (!gdi_name.empty() && (h == 0 || h == 0xFFFFFF01u || h == 0xFFFFFF02u)) h ^= 0x5A5A5A5Au;
    return h;
}

// Enumeration callback; `list` must point to a std::vector<WindowsDisplay>. It returns true even
// for a monitor it cannot read, because false would end the enumeration and lose the monitors
// after it.
bool collect_monitor(platform::MonitorHandle monitor, void* list) {
    platform::MonitorInfoEx info;
    // The system reads the size to tell which structure it was given, so it is set before the
    // call.
    info.size = platform::MONITOR_INFO_EX_SIZE;
    if (!platform::get_monitor_info(monitor, &info)) return true;
    std::uint32_t dpi_x = 96;
    std::uint32_t dpi_y = 96;
    // A failed call may have touched dpi_x, so it is put back to 96, a scale of 1.0. A value of
    // 144 gives 1.5.
    if (!platform::get_dpi_for_monitor(monitor, &dpi_x, &dpi_y)) dpi_x = 96;
    WindowsDisplay display;
    display.gdi_name = name_of(info.device);
    display.monitor = monitor;
    display.x = info.monitor.left;
    display.y = info.monitor.top;
    // Widened to 64 bits so that the subtraction cannot overflow; left -1920 and right 0 give
    // 1920.
    display.width = static_cast<std::int32_t>(static_cast<std::int64_t>(info.monitor.right) - info.monitor.left);
    display.height = static_cast<std::int32_t>(static_cast<std::int64_t>(info.monitor.bottom) - info.monitor.top);
    display.scale = static_cast<double>(dpi_x) / 96.0;
    display.id = display_id(display.gdi_name);
    display.primary = (info.flags & platform::MONITOR_INFO_PRIMARY) != 0;
    static_cast<std::vector<WindowsDisplay>*>(list)->push_back(std::move(display));
    return true;
}

std::vector<WindowsDisplay> list_displays() {
    std::vector<WindowsDisplay> displays;
    platform::enum_display_monitors(collect_monitor, &displays);
    const auto pairs = friendly_names();
    for (std::size_t i = 0; i < displays.size(); ++i) {
        WindowsDisplay& d = displays[i];
        // When several paths share one source, as with mirrored screens, the first path's name is
        // used.
        const auto match = std::find_if(pairs.begin(), pairs.end(), [&](const auto& pair) {
            return equal_ignoring_ascii_case(pair.first, d.gdi_name);
        });
        // The number is the position in the enumeration, taken before the sort, so the first entry
        // returned can be "Display 2".
        d.label = match != pairs.end() ? match->second : "Display " + std::to_string(i + 1);
    }
    // Primary first, then left to right, then top to bottom; displays equal in all three keep
    // their enumeration order.
    std::stable_sort(displays.begin(), displays.end(), [](const WindowsDisplay& a, const WindowsDisplay& b) {
        if (a.primary != b.primary) return a.primary;
        if (a.x != b.x) return a.x < b.x;
        return a.y < b.y;
    });
    return displays;
}

std::vector<DisplayInfo> to_display_infos(const std::vector<WindowsDisplay>& displays) {
    std::vector<DisplayInfo> out;
    out.reserve(displays.size());
    for (const auto& d : displays) {
        DisplayInfo info;
        info.name = d.label;
        info.id = d.id;
        info.width = static_cast<std::uint32_t>(d.width);
        info.height = static_cast<std::uint32_t>(d.height);
        out.push_back(std::move(info));
    }
    return out;
}

struct DisplayCache::State {
    Clock clock;
    Lister lister;
    // Held across an enumeration: get()'s callers wait for the one that refreshes.
    std::mutex listing;
    // Held only to read or replace the stored list, never across an enumeration.
    std::mutex mutex;
    std::condition_variable asked;
    // The time is read once the listing is done. Empty before the first stored listing and after
    // forget().
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<WindowsDisplay>>> stored;
    std::uint64_t forgotten = 0;  // forget() calls so far
    bool refresh_asked = false;   // until the listing it asked for is stored
    // Stays false when the thread could not be created, so the next request tries again.
    bool started = false;
    bool stopping = false;
    std::thread thread;

    // Lists and stores the list, unless a display changed while it listed: a list made before
    // a forget() never counts as one made after it. Called with `listing` held.
    std::vector<WindowsDisplay> list_and_store() {
        std::uint64_t forgotten_before = 0;
        {
            std::lock_guard lock(mutex);
            forgotten_before = forgotten;
        }
        // Runs without `mutex`, so stored() and forget() do not wait for the enumeration.
        std::vector<WindowsDisplay> fresh_list = lister();
        const auto now = clock();
        std::lock_guard lock(mutex);
        if (forgotten == forgotten_before) stored.emplace(now, fresh_list);
        return fresh_list;
    }

    // Called with `mutex` held. A list stored at 10.0 s is fresh at 10.9 s and stale at 11.0 s; a
    // clock reading before the stored time also counts as fresh.
    bool fresh(std::chrono::steady_clock::time_point now) const {
        return stored && (now < stored->first || now - stored->first < std::chrono::seconds(1));
    }

    // Called with `mutex` held.
    void ask_refresh(const std::shared_ptr<State>& self) {
        refresh_asked = true;
        asked.notify_all();
        if (started) return;
        try {
            // The thread's own shared_ptr keeps the state alive while the loop runs.
            thread = std::thread([self] { self->refresh_loop(); });
            started = true;
        } catch (const std::system_error&) {
            // Without its thread the cache keeps what it has; get() still lists.
        }
    }

    void refresh_loop() {
        sv::platform::set_current_thread_name("sv-displays");
        std::unique_lock lock(mutex);
        for (;;) {
            asked.wait(lock, [&] { return refresh_asked || stopping; });
            if (stopping) return;
            const std::uint64_t forgotten_before = forgotten;
            // Released before `listing` is taken: get() takes `mutex` while holding `listing`, so
            // the opposite order here could deadlock.
            lock.unlock();
            {
                std::lock_guard listing_lock(listing);
                // An exception leaving the thread would end the process. After a failed listing
                // the request is cleared, and a later stored() can ask again.
                try {
                    (void)list_and_store();
                } catch (...) {}
            }
            lock.lock();
            // A display changed while it listed: that list was not stored; list again.
            if (forgotten != forgotten_before) continue;
            refresh_asked = false;
        }
    }
};

DisplayCache::DisplayCache(Clock clock, Lister lister) : state_(std::make_shared<State>()) {
    state_->clock = std::move(clock);
    state_->lister = std::move(lister);
}

DisplayCache::~DisplayCache() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->asked.notify_all();
    }
    // Joined after `mutex` is released, since the loop needs it to see `stopping`. A listing in
    // progress is finished first.
    if (state_->thread.joinable()) state_->thread.join();
}

std::vector<WindowsDisplay> DisplayCache::get() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.fresh(s.clock())) return s.stored->second;
    }
    std::lock_guard listing_lock(s.listing);
    {
        // Another caller may have refreshed while this one waited.
        std::lock_guard lock(s.mutex);
        if (s.fresh(s.clock())) return s.stored->second;
    }
    // The caller gets this list even if a forget() meanwhile kept it from being stored.
    return s.list_and_store();
}

// Does not enumerate: it may return a list older than a second, or an empty one before the first
// listing. `refresh_asked` keeps repeated calls from asking again while a refresh is pending.
std::vector<WindowsDisplay> DisplayCache::stored() {
    std::lock_guard lock(state_->mutex);
    if (!state_->fresh(state_->clock()) && !state_->refresh_asked) state_->ask_refresh(state_);
    return state_->stored ? state_->stored->second : std::vector<WindowsDisplay>{};
}

void DisplayCache::forget() {
    std::lock_guard lock(state_->mutex);
    state_->stored.reset();
    ++state_->forgotten;
    state_->ask_refresh(state_);
}

// Enumerates even when the stored list is still fresh.
std::vector<WindowsDisplay> DisplayCache::list() {
    std::lock_guard listing_lock(state_->listing);
    return state_->list_and_store();
}

void DisplayCache::refill() { (void)list(); }

DisplayCache& display_cache() {
    // Never destroyed: its thread may still list while the process ends.
    static DisplayCache* cache = new DisplayCache();
    return *cache;
}

std::vector<WindowsDisplay> cached_displays() { return display_cache().get(); }

}  // namespace sv::capture
