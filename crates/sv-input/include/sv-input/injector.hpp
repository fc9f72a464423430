// The input injector: it turns the client's input events into injection steps and sends
// each event's steps to Windows in one SendInput call, keeping what remote input needs on
// the PC side (the keys the client holds and how to release them, the key that repeats and
// when, the command-key mode, the pointer's position and buttons, the smooth-scroll
// accumulators, the input-desktop check). A thread of its own, "sv-input-repeat", repeats
// the held key at the system's delay and rate; the host never relies on the client for it.
//
// The same injector records instead of injecting in the synthetic pipeline: what differs
// (where the steps go, the displays and virtual screen, the keys of characters, the repeat
// timing, whether input is allowed) is an `InjectionTarget`; all the rules are shared.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sv-input/keys.hpp"
#include "sv-platform/input.hpp"
#include "sv-proto/wire.hpp"

namespace sv::input {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using ClockFn = std::function<Instant()>;
using std::chrono::nanoseconds;

namespace action {
// Absolute position normalised to 0..65535 over the virtual screen.
struct Move {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Move&, const Move&) = default;
};
inline constexpr std::uint8_t BUTTON_LEFT = 0;
inline constexpr std::uint8_t BUTTON_MIDDLE = 1;
inline constexpr std::uint8_t BUTTON_RIGHT = 2;
struct Button {
    std::uint8_t button = BUTTON_LEFT;
    bool down = false;
    friend bool operator==(const Button&, const Button&) = default;
};
// Vertical wheel units, 120 per notch, positive away from the user.
struct Wheel {
    std::int32_t amount = 0;
    friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct HWheel {
    std::int32_t amount = 0;
    friend bool operator==(const HWheel&, const HWheel&) = default;
};
struct Key {
    bool down = false;
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;
    bool extended = false;
    friend bool operator==(const Key&, const Key&) = default;
};
// One UTF-16 code unit typed.
struct Unicode {
    bool down = false;
    std::uint16_t unit = 0;
    friend bool operator==(const Unicode&, const Unicode&) = default;
};
}  // namespace action

// Variant index = the action's type number (0 Move ... 5 Unicode).
using InputAction =
    std::variant<action::Move, action::Button, action::Wheel, action::HWheel, action::Key, action::Unicode>;

// A short list of actions kept in place (no heap), for what one key holds.
template <std::size_t N>
class SmallActions {
public:
    void clear() noexcept { size_ = 0; }
    void push_back(const InputAction& a) noexcept {
        if (size_ < N) items_[size_++] = a;
    }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const InputAction* begin() const noexcept { return items_.data(); }
    const InputAction* end() const noexcept { return items_.data() + size_; }
    std::span<const InputAction> span() const noexcept { return {items_.data(), size_}; }

private:
    std::array<InputAction, N> items_{};
    std::size_t size_ = 0;
};

// The most actions one key-down makes: two Alt keys up, four Unicode steps, two Alt keys down.
using KeyActions = SmallActions<8>;

struct PressedKey {
    std::uint32_t keysym = 0;
    KeyActions release;  // empty for a character typed as Unicode
};

// At most this many keys are held; a further key-down first releases the oldest.
inline constexpr std::size_t MAX_PRESSED_KEYS = 256;

struct DisplayPlacement {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double scale = 1.0;  // effective DPI / 96
    friend bool operator==(const DisplayPlacement&, const DisplayPlacement&) = default;
};
using LocateDisplay = std::function<std::optional<DisplayPlacement>(std::uint32_t display_id)>;

// The stream geometry from the server: the captured display's id and the stream's size,
// zeros while no stream runs.
struct StreamGeometry {
    std::uint32_t display_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct VirtualScreen {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct RepeatTiming {
    nanoseconds delay{0};
    nanoseconds period{0};
    friend bool operator==(const RepeatTiming&, const RepeatTiming&) = default;
};
// From the keyboard delay setting d (1 when unknown) and speed setting s (31 when unknown):
// delay 250 ms x (min(d, 3) + 1), period 1 / (2.5 + 27.5/31 x min(s, 31)) s.
RepeatTiming repeat_timing_from(std::optional<std::uint32_t> delay, std::optional<std::uint32_t> speed);
// The system's settings (SystemParametersInfoW), read at every call.
RepeatTiming key_repeat_timing();

// What differs between the injector that reaches Windows and the recording one. Called
// with the injector's lock held.
class InjectionTarget {
public:
    virtual ~InjectionTarget() = default;
    // The actions of one event (never empty), in one call.
    virtual void inject(std::span<const InputAction> actions) = 0;
    // Whether input may be injected now (asked at most once per 0.5 s).
    virtual bool check_input_desktop() = 0;
    virtual std::optional<DisplayPlacement> locate(std::uint32_t display_id) = 0;
    virtual VirtualScreen virtual_screen() = 0;
    // The key that types a character (for Ctrl and Alt combinations).
    virtual std::optional<std::pair<std::uint16_t, std::uint16_t>> key_for_char(std::uint32_t ch) = 0;
    // Smooth-scroll pixels per notch for the display (none when no display has the id).
    virtual double px_per_notch(const std::optional<DisplayPlacement>& display) = 0;
    virtual RepeatTiming repeat_timing() = 0;
};

class InputInjector {
public:
    InputInjector(std::unique_ptr<InjectionTarget> target, ClockFn clock);
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    void set_command_key_mode(CommandKeyMode mode);
    CommandKeyMode command_key_mode() const;

    // Builds the event's actions and injects them, all under the lock. Paste makes none.
    void handle_input_event(const proto::InputEvent& event, const StreamGeometry& geometry);
    // Stops the repeat and releases every held key (last pressed first) and button.
    void release_all_input();
    // Left Ctrl down, V down, V up, left Ctrl up in one injection; the held keys stay.
    void inject_paste_keys();
    // The input-desktop check, cached for 0.5 s.
    bool input_allowed_now();

    // One pass of the repeat thread's loop at `now`: fires the repeat when it is due.
    // Gives zero when the loop should start over at once, otherwise how long to wait (the
    // time to the deadline rounded up to whole milliseconds, 250 ms without one).
    nanoseconds repeat_step(Instant now);
    // The thread's pass: reads the clock, runs the step and waits on `repeat_wake`; false
    // once stopped.
    bool run_repeat_pass();
    // Ends the repeat thread: sets `stopped`, bumps `repeat_wake` and wakes every waiter.
    void stop();

    // For tests and the benchmarks: what the injector holds.
    std::size_t pressed_count() const;
    std::optional<std::uint32_t> repeating_keysym() const;
    std::optional<Instant> repeat_deadline() const;
    std::uint32_t repeat_wake() const;

private:
    void key_down(std::uint32_t keysym, Instant now);
    void key_up(std::uint32_t keysym);
    void character_actions(std::uint32_t ch, KeyActions& down, KeyActions& release) const;
    void pointer(const proto::input::Pointer& p, const StreamGeometry& geometry);
    void scroll(const proto::input::Scroll& s);
    void smooth_scroll(const proto::input::SmoothScroll& s, const StreamGeometry& geometry);
    void arm_repeat(Instant now);
    void wake_locked();
    void flush();
    std::vector<PressedKey>::iterator find_pressed(std::uint32_t keysym);

    std::unique_ptr<InjectionTarget> target_;
    ClockFn clock_;

    mutable std::mutex lock_;
    std::condition_variable wake_cv_;
    std::vector<PressedKey> pressed_;
    std::uint32_t repeat_keysym_ = 0;
    std::optional<KeyActions> repeat_actions_;
    CommandKeyMode mode_ = CommandKeyMode::Automatic;
    bool has_position_ = false;
    std::int32_t x_ = 0;
    std::int32_t y_ = 0;
    std::uint8_t buttons_ = 0;
    bool scroll_ready_ = false;
    std::uint32_t scroll_display_ = 0;
    std::optional<Instant> repeat_deadline_;
    std::optional<Instant> desktop_check_time_;
    bool desktop_is_default_ = false;
    double scroll_h_ = 0;
    double scroll_v_ = 0;
    double px_per_notch_ = 48.0;
    std::int32_t threshold_ = 10;
    std::uint32_t repeat_wake_ = 0;
    // While the repeat thread sleeps: when its wait runs out.
    std::optional<Instant> repeat_waiting_until_;
    bool stopped_ = false;

    // The actions of the event being handled, reused (no allocation once warm).
    std::vector<InputAction> out_;
};

// The body of "sv-input-repeat" over a weak reference: a strong one is held for one pass.
void key_repeat_thread_main(std::weak_ptr<InputInjector> injector);
// The recording injector's repeat thread: the same loop, recording instead of injecting.
void run_recorded_key_repeat(std::weak_ptr<InputInjector> injector);
// Starts "sv-input-repeat" running `body` for the injector (detached); a failure to start
// is not reported.
using RepeatThreadBody = void (*)(std::weak_ptr<InputInjector>);
void start_repeat_thread(const std::shared_ptr<InputInjector>& injector, RepeatThreadBody body);

// ---- the Windows form ----

// The tag in every injected record's extra-information field: "SVIN".
inline constexpr std::uint64_t INJECTED_TAG = 0x5356494E;
// One INPUT record per action, in order, time 0, tagged.
void actions_to_inputs(std::span<const InputAction> actions, std::vector<platform::InputRecord>& out);
// One SendInput call with all the records; its result is ignored.
void send_input_actions(std::span<const InputAction> actions, std::vector<platform::InputRecord>& scratch);

// The key of a character on the layout of the foreground window's thread: lower-cased
// first; none above U+FFFF or when the layout has no key.
std::optional<std::pair<std::uint16_t, std::uint16_t>> char_to_vk_scan(std::uint32_t ch);
// The input desktop's name, none when it cannot be opened or read.
std::optional<std::u16string> input_desktop_name();
// True only for "Default", ASCII letters compared without regard to case.
bool input_desktop_is_default(const std::optional<std::u16string>& name);

// Creates the injector that reaches Windows, with mode 0 and nothing held, and starts its
// repeat thread; the clock is the monotonic one unless given.
std::shared_ptr<InputInjector> spawn_key_repeat_thread(LocateDisplay locate_display, ClockFn clock = {});
// The Windows target without a thread (tests and benchmarks drive it directly).
std::unique_ptr<InjectionTarget> windows_injection_target(LocateDisplay locate_display);

// The command-key setter the wiring hands to the input sink: Always Ctrl for true.
void set_command_key_mode(InputInjector& injector, bool always_ctrl);

// ---- the recording injector ----

// The log of recorded actions shared with whoever reads it. Above 100000 actions the
// oldest 50000 go first. It can mirror itself into a file, one line per action, flushed
// after every injection and rewritten from the log when the log is trimmed.
class RecordedLog {
public:
    static constexpr std::size_t TRIM_ABOVE = 100000;
    static constexpr std::size_t TRIM_COUNT = 50000;

    RecordedLog();
    ~RecordedLog();
    RecordedLog(const RecordedLog&) = delete;
    RecordedLog& operator=(const RecordedLog&) = delete;

    // Starts the mirror file (replacing its content); false when it cannot be opened. The
    // path is UTF-8 text, as the program's environment gives it.
    bool mirror_to(const std::string& path);

    void append(std::span<const InputAction> actions);
    std::vector<InputAction> snapshot() const;
    std::size_t size() const;
    void clear();

private:
    bool open_mirror_locked();
    mutable std::mutex mutex_;
    std::vector<InputAction> actions_;
    std::ofstream mirror_;
    std::filesystem::path mirror_path_;
};

// One display of the recording injector's own list.
struct RecordingDisplay {
    std::uint32_t id = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct RecordingConfig {
    std::vector<RecordingDisplay> displays;  // placed side by side from x = 0, top 0
    std::optional<RepeatTiming> repeat;      // else 500 ms and 33 ms
    std::shared_ptr<RecordedLog> log;
    bool input_allowed = true;
};

std::unique_ptr<InjectionTarget> recording_injection_target(RecordingConfig config);
// The recording injector with its repeat thread (also "sv-input-repeat").
std::shared_ptr<InputInjector> spawn_recording_injector(RecordingConfig config, ClockFn clock = {});

// A line of text for one action, as the record file holds it: "move 32768 26215",
// "button left down", "wheel -240", "hwheel 120", "key down vk 0x43 scan 0x2e",
// "key up vk 0x25 scan 0x4b extended", "unicode down 0x00e9".
std::string format_action(const InputAction& action);
// The same into a buffer; gives the length written (cut to the buffer).
std::size_t format_action(const InputAction& action, char* buffer, std::size_t size);

}  // namespace sv::input
