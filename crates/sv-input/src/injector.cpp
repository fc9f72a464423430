/*
 * Turns client input events into lists of key, pointer and wheel steps and hands each list to an
 * injection target in one call. handle_input_event takes the lock, lets the handler for the
 * event's kind append to the shared buffer out_, and flushes it; the private helpers rely on that
 * lock being held. A key-down also records how to undo itself in pressed_ and may arm a repeat.
 * The repeat thread loops over run_repeat_pass, which shares the same lock and state, fires the
 * armed actions when their deadline passes and otherwise sleeps on wake_cv_.
 */
#include "sv-input/injector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "sv-platform/thread_name.hpp"

namespace sv::input {

using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t VK_CONTROL = 0x11;
constexpr std::uint16_t VK_MENU = 0x12;
constexpr std::uint16_t VK_LWIN = 0x5B;
constexpr std::uint16_t VK_RWIN = 0x5C;
constexpr std::uint16_t VK_LCONTROL = 0xA2;
constexpr std::uint16_t VK_RCONTROL = 0xA3;
constexpr std::uint16_t VK_LMENU = 0xA4;
constexpr std::uint16_t VK_RMENU = 0xA5;

bool is_ctrl_or_win(std::uint16_t vk) {
    return vk == VK_CONTROL || vk == VK_LWIN || vk == VK_RWIN || vk == VK_LCONTROL || vk == VK_RCONTROL;
}
bool is_alt(std::uint16_t vk) { return vk == VK_MENU || vk == VK_LMENU || vk == VK_RMENU; }

bool ascii_alnum(std::uint32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Truncated toward zero and saturated to i32; NaN gives 0.
std::int32_t whole_units(double v) {
    // Converting a NaN or out-of-range double to an integer is undefined behaviour in C++, so
    // these cases are settled before the cast.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// Stream pixels to a normalised virtual-screen coordinate, in 64 bits.
std::int32_t normalise(std::uint16_t v, std::int32_t size, std::uint32_t stream, std::int32_t origin,
                       std::int32_t screen_origin, std::int32_t screen_size) {
    // Example: v 960 in a 1920-wide stream of a 3840-wide display becomes pixel 1920; on a
    // 3840-wide virtual screen starting at the display's left edge that gives 32768.
    std::int64_t p1 = v;
    if (stream != 0 && static_cast<std::int64_t>(stream) != size) p1 = p1 * size / static_cast<std::int64_t>(stream);
    // Keeps the point on the captured display, so a coordinate past the stream's edge cannot land
    // on a neighbouring one.
    const std::int64_t p2 = size < 2 ? 0 : std::min<std::int64_t>(p1, std::int64_t{size} - 1);
    // Must come before the clamp, whose upper bound would otherwise fall below its lower one, and
    // before the division by screen_size.
    if (screen_size <= 0) return 0;
    const std::int64_t p = std::clamp<std::int64_t>(std::int64_t{origin} - screen_origin + p2, 0, screen_size - 1);
    // Rounds up, so that scaling back with truncation (n * screen_size / 65536) gives the same
    // pixel for screens up to 65536 wide. Rounding down could land one pixel short.
    const std::uint64_t n = (static_cast<std::uint64_t>(p) * 65536u + static_cast<std::uint64_t>(screen_size) - 1u) /
                            static_cast<std::uint64_t>(screen_size);
    return static_cast<std::int32_t>(std::min<std::uint64_t>(n, 65535));
}

}  // namespace

RepeatTiming repeat_timing_from(std::optional<std::uint32_t> delay, std::optional<std::uint32_t> speed) {
    const std::uint32_t d = std::min<std::uint32_t>(delay.value_or(1), 3);
    const std::uint32_t s = std::min<std::uint32_t>(speed.value_or(31), 31);
    const double period_s = 1.0 / (2.5 + 0.8870967741935484 * s);
    return RepeatTiming{std::chrono::milliseconds(250 * (d + 1)),
                        nanoseconds(static_cast<std::int64_t>(period_s * 1e9))};
}

InputInjector::InputInjector(std::unique_ptr<InjectionTarget> target, ClockFn clock)
    : target_(std::move(target)), clock_(clock ? std::move(clock) : ClockFn([] { return Clock::now(); })) {
    // Reserved up front so that pressed_ does not reallocate: key_down evicts a key before it
    // would exceed this size.
    pressed_.reserve(MAX_PRESSED_KEYS);
    out_.reserve(MAX_PRESSED_KEYS * 2 + 16);
}

// Affects later key-downs only. A key already held keeps the release recorded when it was pressed,
// so it comes up as the same Windows key after a mode change.
void InputInjector::set_command_key_mode(CommandKeyMode mode) {
    std::lock_guard lock(lock_);
    mode_ = mode;
}

CommandKeyMode InputInjector::command_key_mode() const {
    std::lock_guard lock(lock_);
    return mode_;
}

// Needs the lock. The target is not called for an empty list, which its contract excludes; clear
// keeps the buffer's capacity for the next event.
void InputInjector::flush() {
    if (!out_.empty()) target_->inject(out_);
    out_.clear();
}

// Needs the lock. The sleeping thread's predicate compares the counter, so a notification without
// the increment would be ignored. Wrapping is harmless, as only a difference is tested.
void InputInjector::wake_locked() {
    ++repeat_wake_;
    wake_cv_.notify_all();
}

void InputInjector::arm_repeat(Instant now) {
    repeat_deadline_ = now + target_->repeat_timing().delay;
    // A repeat thread that will wake by the new deadline anyway is left asleep: waking it
    // for every key-down of a batch cost a thread switch and a fight for the lock per key.
    if (repeat_waiting_until_ && *repeat_deadline_ >= *repeat_waiting_until_) {
        // The counter still changes, so when the thread does wake it ends its pass and works out
        // its wait from the new deadline. An idle thread sleeps 250 ms at a time, so delays of 250
        // ms or more normally take this path.
        ++repeat_wake_;
        return;
    }
    wake_locked();
}

std::vector<PressedKey>::iterator InputInjector::find_pressed(std::uint32_t keysym) {
    return std::find_if(pressed_.begin(), pressed_.end(), [&](const PressedKey& p) { return p.keysym == keysym; });
}

void InputInjector::handle_input_event(const proto::InputEvent& event, const StreamGeometry& geometry) {
    std::lock_guard lock(lock_);
    // Drops leftovers that would remain had an earlier inject thrown before flush could clear
    // them.
    out_.clear();
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, proto::input::Key>) {
                if (e.down)
                    key_down(e.keysym, clock_());
                else
                    key_up(e.keysym);
            } else if constexpr (std::is_same_v<T, proto::input::Pointer>) {
                pointer(e, geometry);
            } else if constexpr (std::is_same_v<T, proto::input::Scroll>) {
                scroll(e);
            } else if constexpr (std::is_same_v<T, proto::input::SmoothScroll>) {
                smooth_scroll(e, geometry);
            }
            // Paste makes no action: the server and the input sink handle it.
        },
        event);
    flush();
}

void InputInjector::key_down(std::uint32_t k, Instant now) {
    // Another key-down for the repeating key, such as the client's own auto-repeat: it types once
    // more and pushes the deadline a full delay ahead, so the two sources do not both repeat. The
    // key stays in pressed_ as a single entry.
    if (repeat_actions_ && repeat_keysym_ == k) {
        out_.assign(repeat_actions_->begin(), repeat_actions_->end());
        arm_repeat(now);
        return;
    }
    const bool held = find_pressed(k) != pressed_.end();
    const KeyMapping mapped = held ? KeyMapping{mapping::None{}} : keysym_to_key(k, mode_);
    // A key already held but not repeating, or one without a mapping, makes no step but still
    // postpones a running repeat. Example: A down, B down, A down again sends nothing the third
    // time and restarts B's delay.
    if (held || std::holds_alternative<mapping::None>(mapped)) {
        if (repeat_actions_) arm_repeat(now);
        return;
    }
    KeyActions down;
    KeyActions release;
    bool repeats = true;
    if (const auto* key = std::get_if<mapping::RepeatingKey>(&mapped)) {
        down.push_back(action::Key{true, key->vk, key->scan, key->extended});
        release.push_back(action::Key{false, key->vk, key->scan, key->extended});
    } else if (const auto* mod = std::get_if<mapping::ModifierKey>(&mapped)) {
        down.push_back(action::Key{true, mod->vk, mod->scan, mod->extended});
        release.push_back(action::Key{false, mod->vk, mod->scan, mod->extended});
        repeats = false;
    } else {
        // Runs before this key joins pressed_, so only keys pressed earlier count as held
        // modifiers.
        character_actions(std::get<mapping::Character>(mapped).ch, down, release);
    }
    // A bounded set of held keys: the oldest one is let go first, in the same injection.
    if (pressed_.size() >= MAX_PRESSED_KEYS) {
        const PressedKey& oldest = pressed_.front();
        out_.insert(out_.end(), oldest.release.begin(), oldest.release.end());
        // Erased only after its release is copied, since the reference dies here. If this was the
        // repeating key, the code below replaces or clears the repeat, so the repeat does not
        // outlive its key.
        pressed_.erase(pressed_.begin());
    }
    // Stored even when release is empty, so a typed character counts as held and its key-up can
    // end the repeat.
    pressed_.push_back(PressedKey{k, release});
    if (repeats) {
        repeat_keysym_ = k;
        repeat_actions_ = down;
        arm_repeat(now);
    } else {
        // A modifier going down ends the current repeat, since the stored actions were built for
        // the modifiers held before it.
        repeat_actions_.reset();
        repeat_deadline_.reset();
    }
    out_.insert(out_.end(), down.begin(), down.end());
}

// Fills down with the steps that type ch and release with what its key-up must send. Held
// modifiers are found through the recorded releases, which name the Windows keys really pressed,
// whatever keysym or command-key mode produced them.
void InputInjector::character_actions(std::uint32_t ch, KeyActions& down, KeyActions& release) const {
    bool ctrl_or_win = false;
    bool alt = false;
    for (const PressedKey& p : pressed_) {
        for (const InputAction& a : p.release) {
            if (const auto* key = std::get_if<action::Key>(&a)) {
                ctrl_or_win = ctrl_or_win || is_ctrl_or_win(key->vk);
                alt = alt || is_alt(key->vk);
            }
        }
    }
    // A shortcut needs a real key press, as Unicode text would not trigger it. Alt alone does this
    // just for ASCII letters and digits; other characters are typed as text. The layout's key is
    // preferred, then the US one, and without either the code falls through to Unicode.
    if (ctrl_or_win || (alt && ascii_alnum(ch))) {
        auto key = target_->key_for_char(ch);
        if (!key) key = ascii_to_vk_scan(ch);
        if (key) {
            down.push_back(action::Key{true, key->first, key->second, false});
            release.push_back(action::Key{false, key->first, key->second, false});
            return;
        }
    }
    std::array<std::uint16_t, 2> units{};
    std::size_t count = 1;
    if (ch > 0xFFFF) {
        // UTF-16 surrogate pair: U+1F600 gives 0xD83D and 0xDE00. The low half needs no
        // subtraction because 0x10000 has its low ten bits clear.
        units[0] = static_cast<std::uint16_t>(0xD800 + ((ch - 0x10000) >> 10));
        units[1] = static_cast<std::uint16_t>(0xDC00 + (ch & 0x3FF));
        count = 2;
    } else {
        units[0] = static_cast<std::uint16_t>(ch);
    }
    // The held Alt keys are lifted around the text and pressed again after it, so the character
    // arrives without Alt. Two keysyms may have pressed the same Windows key, hence the check for
    // duplicates.
    SmallActions<2> alt_keys;
    if (alt) {
        for (const PressedKey& p : pressed_) {
            for (const InputAction& a : p.release) {
                const auto* key = std::get_if<action::Key>(&a);
                if (key == nullptr || !is_alt(key->vk)) continue;
                const action::Key held{true, key->vk, key->scan, key->extended};
                const bool seen = std::any_of(alt_keys.begin(), alt_keys.end(),
                                              [&](const InputAction& x) { return std::get<action::Key>(x) == held; });
                if (!seen) alt_keys.push_back(held);
            }
        }
    }
    for (const InputAction& a : alt_keys) {
        action::Key up = std::get<action::Key>(a);
        up.down = false;
        down.push_back(up);
    }
    // Both downs precede both ups, which keeps the two halves of a surrogate pair next to each
    // other.
    for (std::size_t i = 0; i < count; ++i) down.push_back(action::Unicode{true, units[i]});
    for (std::size_t i = 0; i < count; ++i) down.push_back(action::Unicode{false, units[i]});
    for (const InputAction& a : alt_keys) down.push_back(a);
    (void)release;  // a typed character has nothing to release
}

// Sends the release stored at key-down rather than mapping the keysym again. Releasing a key other
// than the repeating one leaves the repeat running. The thread is not woken: it finds the deadline
// gone when its wait ends.
void InputInjector::key_up(std::uint32_t k) {
    const auto it = find_pressed(k);
    if (it == pressed_.end()) {
        if (!repeat_actions_) repeat_deadline_.reset();
        return;
    }
    out_.insert(out_.end(), it->release.begin(), it->release.end());
    pressed_.erase(it);
    if (repeat_actions_ && repeat_keysym_ == k) {
        repeat_actions_.reset();
        repeat_deadline_.reset();
    }
}

void InputInjector::pointer(const proto::input::Pointer& p, const StreamGeometry& geometry) {
    const auto display = target_->locate(geometry.display_id);
    // Leaves the stored position and buttons untouched, so a button change skipped here is still
    // seen as a difference by the next event that finds its display.
    if (!display) return;
    const VirtualScreen vs = target_->virtual_screen();
    const std::int32_t nx = normalise(p.x, display->width, geometry.width, display->left, vs.x, vs.width);
    const std::int32_t ny = normalise(p.y, display->height, geometry.height, display->top, vs.y, vs.height);
    // The move comes before the buttons so that a click lands at the new position; an unchanged
    // position adds no step.
    if (!has_position_ || nx != x_ || ny != y_) {
        out_.push_back(action::Move{nx, ny});
        has_position_ = true;
        x_ = nx;
        y_ = ny;
    }
    // Sends changes only: from mask 1 to mask 4 makes left up, then right down. Bits above the
    // third are ignored.
    for (std::uint8_t b = 0; b < 3; ++b) {
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << b);
        if ((p.buttons & bit) != (buttons_ & bit)) out_.push_back(action::Button{b, (p.buttons & bit) != 0});
    }
    buttons_ = p.buttons & 0x07;
}

// Whole notches, so no remainder is kept: vertical -2 gives -240. The horizontal sign is flipped,
// so horizontal 1 gives -120.
void InputInjector::scroll(const proto::input::Scroll& s) {
    if (s.vertical != 0) out_.push_back(action::Wheel{std::int32_t{s.vertical} * 120});
    if (s.horizontal != 0) out_.push_back(action::HWheel{-std::int32_t{s.horizontal} * 120});
}

void InputInjector::smooth_scroll(const proto::input::SmoothScroll& s, const StreamGeometry& geometry) {
    // The pixel scale is looked up once and kept until the display id changes. Remainders from
    // another display are dropped, as they were accumulated at its scale.
    if (!scroll_ready_ || scroll_display_ != geometry.display_id) {
        px_per_notch_ = target_->px_per_notch(target_->locate(geometry.display_id));
        scroll_h_ = 0;
        scroll_v_ = 0;
        threshold_ = 10;
        scroll_ready_ = true;
        scroll_display_ = geometry.display_id;
    }
    // These phases start from zero, so a remainder of an earlier gesture does not leak into the
    // new one.
    if (s.phase == 1 || s.phase == 4) {
        scroll_h_ = 0;
        scroll_v_ = 0;
    }
    const double k = 120.0 / px_per_notch_;
    scroll_h_ -= k * s.dx;
    scroll_v_ += k * s.dy;
    const bool ends = s.phase == 3 || s.phase == 6;
    // Sends whole wheel units once they reach the threshold and keeps the rest. At 48 pixels per
    // notch k is 2.5: dy 3 gives 7.5 and sends nothing, then dy 2 makes 12.5, which sends 12 and
    // keeps 0.5. An ending phase sends even a small nonzero amount.
    auto emit = [&](double& acc, bool vertical) {
        const std::int32_t n = whole_units(acc);
        // Widened first, because negating the smallest 32-bit value would overflow.
        const std::int64_t magnitude = n < 0 ? -std::int64_t{n} : std::int64_t{n};
        if ((ends && n != 0) || magnitude >= threshold_) {
            if (vertical)
                out_.push_back(action::Wheel{n});
            else
                out_.push_back(action::HWheel{n});
            acc -= n;
        }
    };
    emit(scroll_v_, true);
    emit(scroll_h_, false);
    if (ends) {
        scroll_h_ = 0;
        scroll_v_ = 0;
    }
}

// Works from the recorded state, so a second call finds nothing held and injects nothing.
void InputInjector::release_all_input() {
    std::lock_guard lock(lock_);
    out_.clear();
    repeat_actions_.reset();
    repeat_deadline_.reset();
    for (auto it = pressed_.rbegin(); it != pressed_.rend(); ++it)
        out_.insert(out_.end(), it->release.begin(), it->release.end());
    pressed_.clear();
    for (std::uint8_t b = 0; b < 3; ++b) {
        if (buttons_ & (1u << b)) out_.push_back(action::Button{b, false});
    }
    buttons_ = 0;
    flush();
}

// The steps bypass pressed_ and the repeat state, since the list lifts both keys it presses.
void InputInjector::inject_paste_keys() {
    std::lock_guard lock(lock_);
    out_.clear();
    out_.push_back(action::Key{true, 0xA2, 0x1D, false});
    out_.push_back(action::Key{true, 0x56, 0x2F, false});
    out_.push_back(action::Key{false, 0x56, 0x2F, false});
    out_.push_back(action::Key{false, 0xA2, 0x1D, false});
    flush();
}

// Both answers are cached, so a desktop switch may be noticed up to half a second late. A clock
// reading before the last check also returns the cached answer. The injecting methods of this
// class do not ask it themselves.
bool InputInjector::input_allowed_now() {
    std::lock_guard lock(lock_);
    const Instant now = clock_();
    if (desktop_check_time_ && (now < *desktop_check_time_ || now - *desktop_check_time_ < 500ms))
        return desktop_is_default_;
    desktop_is_default_ = target_->check_input_desktop();
    desktop_check_time_ = now;
    return desktop_is_default_;
}

// Takes no lock itself: run_repeat_pass calls it with lock_ held, and locking that non-recursive
// mutex again here would be an error.
nanoseconds InputInjector::repeat_step(Instant now) {
    if (repeat_deadline_ && now >= *repeat_deadline_) {
        const RepeatTiming timing = target_->repeat_timing();
        if (repeat_actions_) {
            out_.assign(repeat_actions_->begin(), repeat_actions_->end());
            flush();
            // Counted from now, not from the missed deadline, so a late wake-up does not cause a
            // burst: due at 500 ms but run at 520 with a 33 ms period, the next is at 553.
            repeat_deadline_ = now + timing.period;
        } else {
            repeat_deadline_.reset();
        }
        return nanoseconds{0};
    }
    if (!repeat_deadline_) return 250ms;
    // Rounding up, for example 12.3 ms to 13, avoids waking just before the deadline and looping
    // again. The result must not be zero, which tells the caller to start over.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*repeat_deadline_ - now);
    return std::max<nanoseconds>(left, 1ms);
}

bool InputInjector::run_repeat_pass() {
    std::unique_lock lock(lock_);
    if (stopped_) return false;
    const Instant now = clock_();
    const nanoseconds wait = repeat_step(now);
    if (wait.count() == 0) return true;
    // Read under the same lock that wait_for gives up while sleeping, so a change made after this
    // point is not missed. The comparison also sends spurious wake-ups back to sleep.
    const std::uint32_t seen = repeat_wake_;
    // Published for arm_repeat, which compares it with the new deadline to decide whether a
    // wake-up is needed.
    repeat_waiting_until_ = now + wait;
    wake_cv_.wait_for(lock, wait, [&] { return repeat_wake_ != seen || stopped_; });
    repeat_waiting_until_.reset();
    return !stopped_;
}

void InputInjector::stop() {
    std::lock_guard lock(lock_);
    stopped_ = true;
    wake_locked();
}

std::size_t InputInjector::pressed_count() const {
    std::lock_guard lock(lock_);
    return pressed_.size();
}

std::optional<std::uint32_t> InputInjector::repeating_keysym() const {
    std::lock_guard lock(lock_);
    // The actions tell whether a repeat is running; repeat_keysym_ keeps its old value after one
    // ends.
    if (!repeat_actions_) return std::nullopt;
    return repeat_keysym_;
}

std::optional<Instant> InputInjector::repeat_deadline() const {
    std::lock_guard lock(lock_);
    return repeat_deadline_;
}

std::uint32_t InputInjector::repeat_wake() const {
    std::lock_guard lock(lock_);
    return repeat_wake_;
}

// The strong reference is dropped after each pass, so once the other owners are gone the loop ends
// after the current wait, even without stop. The injector may then be destroyed on this thread.
void key_repeat_thread_main(std::weak_ptr<InputInjector> injector) {
    for (;;) {
        const std::shared_ptr<InputInjector> strong = injector.lock();
        if (!strong || !strong->run_repeat_pass()) return;
    }
}

void run_recorded_key_repeat(std::weak_ptr<InputInjector> injector) { key_repeat_thread_main(std::move(injector)); }

void start_repeat_thread(const std::shared_ptr<InputInjector>& injector, RepeatThreadBody body) {
    try {
        // The lambda holds a weak reference, so the detached thread does not keep the injector
        // alive between passes.
        std::thread([weak = std::weak_ptr<InputInjector>(injector), body] {
            sv::platform::set_current_thread_name("sv-input-repeat");
            body(weak);
        }).detach();
    } catch (const std::system_error&) {
        // Without the thread keys do not repeat; input still works.
    }
}

void set_command_key_mode(InputInjector& injector, bool always_ctrl) {
    injector.set_command_key_mode(always_ctrl ? CommandKeyMode::AlwaysCtrl : CommandKeyMode::Automatic);
}

}  // namespace sv::input
