// The recording injector of the synthetic pipeline: the injector's rules over its own
// display list, recording every action instead of sending it.
#include <algorithm>
#include <climits>
#include <cstring>

#include "sv-input/injector.hpp"
#include "sv-platform/path_text.hpp"

namespace sv::input {

// Writes one action as text into the caller's buffer and returns the length without the
// terminator. An extended key-down of 0x41 reads "key down vk 0x41 scan 0x1e extended". Text that
// does not fit is cut, never written past the end.
std::size_t format_action(const InputAction& action, char* buffer, std::size_t size) {
    // Has to come first: size - 1 at the end would wrap around for 0.
    if (size == 0) return 0;
    static constexpr const char* button_names[3] = {"left", "middle", "right"};
    int n = std::visit(
        [&](const auto& x) -> int {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, action::Move>) {
                return std::snprintf(buffer, size, "move %d %d", x.x, x.y);
            } else if constexpr (std::is_same_v<T, action::Button>) {
                // Numbers above 2 are named "right", the same clamp that actions_to_inputs uses
                // when it sends.
                return std::snprintf(buffer, size, "button %s %s", button_names[std::min<int>(x.button, 2)],
                                     x.down ? "down" : "up");
            } else if constexpr (std::is_same_v<T, action::Wheel>) {
                return std::snprintf(buffer, size, "wheel %d", x.amount);
            } else if constexpr (std::is_same_v<T, action::HWheel>) {
                return std::snprintf(buffer, size, "hwheel %d", x.amount);
            } else if constexpr (std::is_same_v<T, action::Key>) {
                return std::snprintf(buffer, size, "key %s vk 0x%02x scan 0x%02x%s", x.down ? "down" : "up",
                                     unsigned{x.vk}, unsigned{x.scan}, x.extended ? " extended" : "");
            } else {
                return std::snprintf(buffer, size, "unicode %s 0x%04x", x.down ? "down" : "up", unsigned{x.unit});
            }
        },
        action);
    // snprintf returns the length it wanted, which can exceed the buffer, so the result is cut to
    // what was really written. A negative value is an encoding error and counts as no text.
    if (n < 0) return 0;
    return std::min<std::size_t>(static_cast<std::size_t>(n), size - 1);
}

std::string format_action(const InputAction& action) {
    // The longest text is an extended key-down, 39 characters with 16-bit codes, so nothing is cut
    // at 64.
    char buffer[64];
    const std::size_t n = format_action(action, buffer, sizeof buffer);
    return std::string(buffer, n);
}

namespace {

// One line per action. The flush at the end lets a reader of the file see the whole batch as soon
// as the call returns.
void write_lines(std::ofstream& f, std::span<const InputAction> actions) {
    char line[64];
    for (const InputAction& a : actions) {
        const std::size_t n = format_action(a, line, sizeof line);
        f.write(line, static_cast<std::streamsize>(n));
        f.put('\n');
    }
    f.flush();
}

}  // namespace

// append trims before it adds, so the log peaks one above TRIM_ABOVE and stays within this
// reservation.
RecordedLog::RecordedLog() { actions_.reserve(TRIM_ABOVE + 64); }

RecordedLog::~RecordedLog() = default;

// One lock covers setting the path and filling the file, so no append can slip in between and be
// lost or written twice. On false the log still records in memory.
bool RecordedLog::mirror_to(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Through the path helpers: on Windows a narrow file name is the system's code page,
    // not UTF-8, and would mangle every folder name beyond ASCII.
    mirror_path_ = sv::platform::utf8_to_path(path);
    return open_mirror_locked();
}

// (Re)opened by its path, truncated, and filled from the log: the Windows C runtime refuses
// to reopen a stream without one.
bool RecordedLog::open_mirror_locked() {
    // The caller must hold mutex_. Closing a stream that was not open sets its fail bit, and
    // clear() removes that along with an earlier write error.
    mirror_.close();
    mirror_.clear();
    mirror_.open(mirror_path_, std::ios::out | std::ios::trunc);
    if (!mirror_.is_open()) return false;
    write_lines(mirror_, actions_);
    return true;
}

void RecordedLog::append(std::span<const InputAction> actions) {
    std::lock_guard lock(mutex_);
    bool trimmed = false;
    for (const InputAction& a : actions) {
        // Tested for each action, not once per batch, so a large batch cannot push the log past
        // its limit. The oldest TRIM_COUNT actions go at once, which keeps the costly shift of the
        // vector rare.
        if (actions_.size() > TRIM_ABOVE) {
            actions_.erase(actions_.begin(), actions_.begin() + TRIM_COUNT);
            trimmed = true;
        }
        actions_.push_back(a);
    }
    if (!mirror_.is_open()) return;
    // After a trim the file still has lines that the log dropped, so it is written anew. actions_
    // already contains this batch, and writing it again below would double it.
    if (trimmed) {
        open_mirror_locked();
        return;
    }
    write_lines(mirror_, actions);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// appending.
std::vector<InputAction> RecordedLog::snapshot() const {
    std::lock_guard lock(mutex_);
    return actions_;
}

std::size_t RecordedLog::size() const {
    std::lock_guard lock(mutex_);
    return actions_.size();
}

void RecordedLog::clear() {
    std::lock_guard lock(mutex_);
    actions_.clear();
    // Reopening truncates the file, and with an empty log nothing is written back.
    if (mirror_.is_open()) open_mirror_locked();
}

namespace {

// Answers the injector from the configuration instead of from the system, so the outcome does not
// depend on the machine's screens, layout or desktop.
class RecordingTarget final : public InjectionTarget {
public:
    // Places the displays side by side from left to right with their tops at 0. Widths of 1920 and
    // 1280 give left edges 0 and 1920 and a virtual screen 3200 wide, as high as the tallest
    // display.
    explicit RecordingTarget(RecordingConfig config) : config_(std::move(config)) {
        // With a log always present, inject can use it without a check.
        if (!config_.log) config_.log = std::make_shared<RecordedLog>();
        std::int64_t left = 0;
        std::int64_t right = 0;
        std::int64_t bottom = 0;
        for (const RecordingDisplay& d : config_.displays) {
            // The running edge is kept in 64 bits and clamped only when stored, so a sum of large
            // widths cannot overflow.
            const auto x = static_cast<std::int32_t>(std::clamp<std::int64_t>(left, INT32_MIN, INT32_MAX));
            placed_.push_back({d.id, DisplayPlacement{x, 0, d.width, d.height, 1.0}});
            right = std::max(right, left + d.width);
            bottom = std::max<std::int64_t>(bottom, d.height);
            left += d.width;
        }
        // Without displays screen_ keeps its default value.
        if (!config_.displays.empty()) {
            const std::int64_t min_left = std::min<std::int64_t>(0, placed_.front().second.left);
            screen_ = VirtualScreen{
                static_cast<std::int32_t>(min_left), 0,
                static_cast<std::int32_t>(std::clamp<std::int64_t>(right - min_left, INT32_MIN, INT32_MAX)),
                static_cast<std::int32_t>(std::clamp<std::int64_t>(bottom, INT32_MIN, INT32_MAX))};
        }
    }

    void inject(std::span<const InputAction> actions) override { config_.log->append(actions); }
    bool check_input_desktop() override { return config_.input_allowed; }
    // If two displays share an id, the first one configured is found.
    std::optional<DisplayPlacement> locate(std::uint32_t display_id) override {
        for (const auto& [id, placement] : placed_) {
            if (id == display_id) return placement;
        }
        return std::nullopt;
    }
    VirtualScreen virtual_screen() override { return screen_; }
    // Uses the US keyboard whatever layout is active.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> key_for_char(std::uint32_t ch) override {
        return ascii_to_vk_scan(ch);
    }
    double px_per_notch(const std::optional<DisplayPlacement>&) override { return 48.0; }
    // Unless configured, repeating starts after 500 ms and goes on every 33 ms.
    RepeatTiming repeat_timing() override {
        return config_.repeat.value_or(RepeatTiming{std::chrono::milliseconds(500), std::chrono::milliseconds(33)});
    }

private:
    RecordingConfig config_;
    std::vector<std::pair<std::uint32_t, DisplayPlacement>> placed_;
    VirtualScreen screen_;
};

}  // namespace

std::unique_ptr<InjectionTarget> recording_injection_target(RecordingConfig config) {
    return std::make_unique<RecordingTarget>(std::move(config));
}

// The injector is complete before the thread starts, since the thread works on it from its first
// pass.
std::shared_ptr<InputInjector> spawn_recording_injector(RecordingConfig config, ClockFn clock) {
    auto injector = std::make_shared<InputInjector>(recording_injection_target(std::move(config)), std::move(clock));
    start_repeat_thread(injector, &run_recorded_key_repeat);
    return injector;
}

}  // namespace sv::input
