// The injector's target that reaches Windows through the input port.
#include <algorithm>

#include "sv-input/injector.hpp"
#include "sv-platform/input.hpp"

namespace sv::input {

// Replaces the content of out with one record per action in the same order. The caller keeps the
// vector, so its capacity is reused from batch to batch.
void actions_to_inputs(std::span<const InputAction> actions, std::vector<platform::InputRecord>& out) {
    out.clear();
    for (const InputAction& a : actions) {
        platform::InputRecord r;
        // Windows passes this value on with the event, which lets a receiver tell injected input
        // from physical input.
        r.extra_info = INJECTED_TAG;
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, action::Move>) {
                    r.dx = x.x;
                    r.dy = x.y;
                    // With these flags dx and dy count from 0 to 65535 across the whole virtual
                    // screen. Without the absolute flag they would be a relative motion, and
                    // without the virtual desk flag they would span just the primary display.
                    r.flags =
                        platform::kMouseEventMove | platform::kMouseEventVirtualDesk | platform::kMouseEventAbsolute;
                } else if constexpr (std::is_same_v<T, action::Button>) {
                    static constexpr std::uint32_t down_flags[3] = {
                        platform::kMouseEventLeftDown, platform::kMouseEventMiddleDown, platform::kMouseEventRightDown};
                    static constexpr std::uint32_t up_flags[3] = {
                        platform::kMouseEventLeftUp, platform::kMouseEventMiddleUp, platform::kMouseEventRightUp};
                    // Keeps the index inside the two arrays; numbers above 2 act as the right
                    // button.
                    const std::size_t b = std::min<std::size_t>(x.button, 2);
                    r.flags = x.down ? down_flags[b] : up_flags[b];
                } else if constexpr (std::is_same_v<T, action::Wheel>) {
                    // A negative amount travels as its two's complement: -120 becomes 0xFFFFFF88.
                    r.mouse_data = static_cast<std::uint32_t>(x.amount);
                    r.flags = platform::kMouseEventWheel;
                } else if constexpr (std::is_same_v<T, action::HWheel>) {
                    r.mouse_data = static_cast<std::uint32_t>(x.amount);
                    r.flags = platform::kMouseEventHWheel;
                } else if constexpr (std::is_same_v<T, action::Key>) {
                    r.type = platform::kInputKeyboard;
                    r.vk = x.vk;
                    r.scan = x.scan;
                    // The extended flag is needed on the key-up as well, because it tells, for
                    // example, the right Ctrl from the left.
                    r.flags =
                        (x.extended ? platform::kKeyEventExtendedKey : 0u) | (x.down ? 0u : platform::kKeyEventKeyUp);
                } else {
                    r.type = platform::kInputKeyboard;
                    // For Unicode input the scan field carries one UTF-16 unit and the virtual key
                    // stays at its default. A character above U+FFFF therefore takes two such
                    // actions for each direction.
                    r.scan = x.unit;
                    r.flags = platform::kKeyEventUnicode | (x.down ? 0u : platform::kKeyEventKeyUp);
                }
            },
            a);
        out.push_back(r);
    }
}

// Sends the batch in a single call, so other input cannot get in between its records. The old
// content of scratch is lost, and an empty batch makes no call.
void send_input_actions(std::span<const InputAction> actions, std::vector<platform::InputRecord>& scratch) {
    if (actions.empty()) return;
    actions_to_inputs(actions, scratch);
    // Input that Windows refuses (another desktop has the input) is lost on purpose.
    (void)platform::send_input(scratch, platform::INPUT_RECORD_SIZE);
}

// Layouts belong to threads, so the one of the foreground window is asked for on each call; the
// user may have changed window or layout since the last. The result is the key that types the
// character there, or nullopt if there is none.
std::optional<std::pair<std::uint16_t, std::uint16_t>> char_to_vk_scan(std::uint32_t ch) {
    const platform::WindowHandle window = platform::get_foreground_window();
    const platform::LayoutHandle layout = platform::get_keyboard_layout(platform::get_window_thread_id(window));
    // Looks up the unshifted form, so Ctrl with 0xC4 finds the same key as with 0xE4.
    const std::uint32_t lower = lower_case_for_key(ch);
    // The lookup below takes a single UTF-16 unit, and the cast would cut a larger value down to
    // another character.
    if (lower > 0xFFFF) return std::nullopt;
    const std::int16_t found = platform::vk_key_scan_ex(static_cast<char16_t>(lower), layout);
    // All bits set is the answer for a character that the layout does not have.
    if (static_cast<std::uint16_t>(found) == 0xFFFF) return std::nullopt;
    // The low byte is the virtual key. The high byte is the shift state, which callers do not get:
    // 0x0151 gives 0x51.
    const auto vk = static_cast<std::uint16_t>(static_cast<std::uint16_t>(found) & 0xFF);
    // Uses the same layout, because the place of a key depends on it: 'z' has scan 0x15 on a
    // German keyboard and 0x2C on a US one.
    const auto scan = static_cast<std::uint16_t>(platform::map_virtual_key_ex(vk, platform::kMapVkToVsc, layout));
    return std::pair<std::uint16_t, std::uint16_t>(vk, scan);
}

// Gives nullopt when the desktop cannot be opened or its name cannot be read, which
// input_desktop_is_default takes as a no.
std::optional<std::u16string> input_desktop_name() {
    const platform::DesktopHandle desktop = platform::open_input_desktop(0, false, platform::kDesktopReadObjects);
    if (desktop == 0) return std::nullopt;
    char16_t buffer[128] = {};
    std::uint32_t needed = 0;
    // The size is passed in bytes, not in characters.
    const bool read = platform::get_user_object_name(desktop, buffer, sizeof buffer, &needed);
    // Closed before the result is looked at, so a failed read does not leak the handle.
    platform::close_desktop(desktop);
    if (!read) return std::nullopt;
    char16_t* end = std::find(std::begin(buffer), std::end(buffer), u'\0');
    return std::u16string(std::begin(buffer), end);
}

// Compares without regard to ASCII case, so "Default" and "default" both match.
bool input_desktop_is_default(const std::optional<std::u16string>& name) {
    static constexpr char16_t expected[] = u"default";
    // The length test rejects "Defaults" and also keeps the loop from reading past a shorter name.
    if (!name || name->size() != 7) return false;
    for (std::size_t i = 0; i < 7; ++i) {
        char16_t c = (*name)[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 0x20);
        if (c != expected[i]) return false;
    }
    return true;
}

// The two settings are read independently, so if one fails the other still counts;
// repeat_timing_from receives nullopt for the failed one.
RepeatTiming key_repeat_timing() {
    std::uint32_t d = 0;
    std::uint32_t s = 0;
    const bool have_d = platform::system_parameters_info_uint(platform::kSpiGetKeyboardDelay, &d);
    const bool have_s = platform::system_parameters_info_uint(platform::kSpiGetKeyboardSpeed, &s);
    return repeat_timing_from(have_d ? std::optional(d) : std::nullopt, have_s ? std::optional(s) : std::nullopt);
}

namespace {

class WindowsTarget final : public InjectionTarget {
public:
    explicit WindowsTarget(LocateDisplay locate) : locate_(std::move(locate)) {
        // Reserves room for large batches up front. records_ is reused by each inject call, so two
        // calls on one target must not overlap.
        records_.reserve(MAX_PRESSED_KEYS * 2 + 16);
    }

    void inject(std::span<const InputAction> actions) override { send_input_actions(actions, records_); }
    bool check_input_desktop() override { return input_desktop_is_default(input_desktop_name()); }
    std::optional<DisplayPlacement> locate(std::uint32_t display_id) override {
        // Calling an empty std::function would throw, so a missing callback counts as an unknown
        // display.
        return locate_ ? locate_(display_id) : std::nullopt;
    }
    // Read anew on each call, as displays can come and go. The origin is negative when a display
    // lies left of or above the primary one.
    VirtualScreen virtual_screen() override {
        return VirtualScreen{platform::get_system_metrics(platform::kSmXVirtualScreen),
                             platform::get_system_metrics(platform::kSmYVirtualScreen),
                             platform::get_system_metrics(platform::kSmCxVirtualScreen),
                             platform::get_system_metrics(platform::kSmCyVirtualScreen)};
    }
    std::optional<std::pair<std::uint16_t, std::uint16_t>> key_for_char(std::uint32_t ch) override {
        return char_to_vk_scan(ch);
    }
    double px_per_notch(const std::optional<DisplayPlacement>& display) override {
        if (!display) return 48.0;
        // Scale 1.5 gives 72 pixels per notch. Scales below 0.5 count as 0.5, so 0.25 gives 24.
        return std::max(std::max(display->scale, 0.5) * 48.0, 1.0);
    }
    RepeatTiming repeat_timing() override { return key_repeat_timing(); }

private:
    LocateDisplay locate_;
    std::vector<platform::InputRecord> records_;
};

}  // namespace

std::unique_ptr<InjectionTarget> windows_injection_target(LocateDisplay locate_display) {
    return std::make_unique<WindowsTarget>(std::move(locate_display));
}

// Unlike the recording variant, this one takes display positions from the callback and repeat
// settings from Windows.
std::shared_ptr<InputInjector> spawn_key_repeat_thread(LocateDisplay locate_display, ClockFn clock) {
    auto injector =
        std::make_shared<InputInjector>(windows_injection_target(std::move(locate_display)), std::move(clock));
    start_repeat_thread(injector, &key_repeat_thread_main);
    return injector;
}

}  // namespace sv::input
