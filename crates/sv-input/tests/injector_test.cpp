// The injector over the simulated input port, checked against the exact INPUT records.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "sv-input/injector.hpp"
#include "sv-platform/input_sim.hpp"

namespace sv::input {
namespace {

using namespace std::chrono_literals;
using platform::InputRecord;
namespace sim = platform::input_sim;

constexpr std::uint32_t SHIFT_L = 0xFFE1, CONTROL_L = 0xFFE3, ALT_L = 0xFFE9, SUPER_L = 0xFFEB;
constexpr std::uint32_t LEFT = 0xFF51, UP = 0xFF52, F1 = 0xFFBE;

// The flags are written as numbers, 1 for extended and 2 for key-up, so the tests check the values
// Windows receives and not just the platform constants. The last number has to equal INJECTED_TAG.
InputRecord kd(std::uint16_t vk, std::uint16_t scan, bool ext = false, bool up = false) {
    InputRecord r;
    r.type = platform::kInputKeyboard;
    r.vk = vk;
    r.scan = scan;
    r.flags = (ext ? 0x0001u : 0u) | (up ? 0x0002u : 0u);
    r.extra_info = 0x5356494E;
    return r;
}
InputRecord ku(std::uint16_t vk, std::uint16_t scan, bool ext = false) { return kd(vk, scan, ext, true); }
// Flag 4 marks Unicode input: the unit goes into scan, and vk is left at its default.
InputRecord uni(std::uint16_t unit, bool down) {
    InputRecord r;
    r.type = platform::kInputKeyboard;
    r.scan = unit;
    r.flags = 0x0004u | (down ? 0u : 0x0002u);
    r.extra_info = 0x5356494E;
    return r;
}
// data holds the wheel amount; moves and buttons leave it 0.
InputRecord mouse(std::uint32_t flags, std::int32_t dx = 0, std::int32_t dy = 0, std::uint32_t data = 0) {
    InputRecord r;
    r.type = platform::kInputMouse;
    r.dx = dx;
    r.dy = dy;
    r.mouse_data = data;
    r.flags = flags;
    r.extra_info = 0x5356494E;
    return r;
}
// 0xC001 is move (0x0001), virtual desk (0x4000) and absolute (0x8000) together.
InputRecord move(std::int32_t x, std::int32_t y) { return mouse(0xC001, x, y); }

const InputRecord CTRL_DOWN = kd(0xA2, 0x1D), CTRL_UP = ku(0xA2, 0x1D);

// Runs a real injector with the Windows target over the simulated port. Tests feed events in, read
// back the records the port received, and steer time through now_ and displays through displays_.
class SimInjector : public testing::Test {
protected:
    void SetUp() override {
        // The simulation is global, so it is reset before and after each test to keep settings
        // from leaking into the next one.
        sim::reset();
        displays_[1] = DisplayPlacement{0, 0, 1920, 1080, 1.0};
        make();
    }
    void TearDown() override { sim::reset(); }

    // A new injector starts with no held keys, no last pointer position and no cached desktop
    // check. Both callbacks read the fixture's members when called, so changes to displays_ and
    // now_ take effect at once.
    void make() {
        injector_ = std::make_unique<InputInjector>(
            windows_injection_target([this](std::uint32_t id) -> std::optional<DisplayPlacement> {
                const auto it = displays_.find(id);
                if (it == displays_.end()) return std::nullopt;
                return it->second;
            }),
            [this] { return now_; });
    }
    void key(std::uint32_t keysym, bool down) {
        injector_->handle_input_event(proto::input::Key{keysym, down}, geometry_);
    }
    void press(std::uint32_t keysym) { key(keysym, true); }
    void release(std::uint32_t keysym) { key(keysym, false); }
    void event(const proto::InputEvent& e) { injector_->handle_input_event(e, geometry_); }
    // Takes the records out of the simulation, so each call returns what was sent since the
    // previous one. Tests also call it just to discard what they do not check.
    std::vector<InputRecord> records() { return sim::take_records(); }

    // Far enough from zero that a test can also turn the clock back.
    Instant now_ = Instant{} + 1000s;
    // Display id and stream size. The stream is as large as display 1, so stream pixels equal
    // display pixels.
    StreamGeometry geometry_{1, 1920, 1080};
    std::map<std::uint32_t, DisplayPlacement> displays_;
    std::unique_ptr<InputInjector> injector_;
};

// With Ctrl or Super held a letter has to arrive as a real key, down and up, because shortcuts do
// not react to Unicode input.
TEST_F(SimInjector, CtrlOrWindowsWithALetterSendsTheLayoutsKey) {
    for (std::uint32_t command : {CONTROL_L, SUPER_L}) {
        press(command);
        records();
        press('c');
        EXPECT_EQ(records(), (std::vector{kd(0x43, 0x2E)}));
        release('c');
        EXPECT_EQ(records(), (std::vector{ku(0x43, 0x2E)}));
        release(command);
        records();
    }
}

TEST_F(SimInjector, ShiftWithALetterTypesUnicodeWhileShiftStaysDown) {
    press(SHIFT_L);
    EXPECT_EQ(records(), (std::vector{kd(0xA0, 0x2A)}));
    press('A');
    // Typed text goes down and up at once.
    EXPECT_EQ(records(), (std::vector{uni('A', true), uni('A', false)}));
    // The typed 'A' still counts as held next to Shift although nothing is left to send for it, so
    // its release changes the count and injects nothing.
    EXPECT_EQ(injector_->pressed_count(), 2u);
    release('A');
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(injector_->pressed_count(), 1u);
}

TEST_F(SimInjector, AltWithAsciiSendsTheKeyAndLiftsAltAroundOtherCharacters) {
    press(ALT_L);
    records();
    press('f');
    EXPECT_EQ(records(), (std::vector{kd(0x46, 0x21)}));
    release('f');
    records();
    press(0xE9);  // e acute
    // With Alt down the character could be taken for an Alt combination, so Alt is lifted first
    // and pressed again afterwards, as the user still holds it.
    EXPECT_EQ(records(), (std::vector{ku(0xA4, 0x38), uni(0xE9, true), uni(0xE9, false), kd(0xA4, 0x38)}));
}

// 0x1F600 minus 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200,
// give 0xDE00. Both halves go down before either goes up.
TEST_F(SimInjector, CharacterAboveTheBmpIsASurrogatePairInFourSteps) {
    press(0x0101F600);
    EXPECT_EQ(records(), (std::vector{uni(0xD83D, true), uni(0xDE00, true), uni(0xD83D, false), uni(0xDE00, false)}));
    release(0x0101F600);
    EXPECT_TRUE(records().empty());
}

TEST_F(SimInjector, ForegroundLayoutDecidesTheKeyOfACharacter) {
    struct Case {
        const char* what;
        platform::LayoutHandle layout;
        std::uint32_t keysym;
        std::vector<InputRecord> down;
    };
    // Ctrl is held in each case, so a character goes out as a key if the foreground layout has
    // one. The US layout has no a umlaut, so there it is typed even with Ctrl down.
    const Case cases[] = {
        {"German Ctrl+z takes the key where US has Y", sim::LAYOUT_GERMAN, 'z', {kd(0x5A, 0x15)}},
        {"German Ctrl+a umlaut has its own key", sim::LAYOUT_GERMAN, 0xE4, {kd(0xDE, 0x28)}},
        {"German Ctrl+A umlaut is lower-cased first", sim::LAYOUT_GERMAN, 0xC4, {kd(0xDE, 0x28)}},
        {"US Ctrl+z", sim::LAYOUT_US, 'z', {kd(0x5A, 0x2C)}},
        {"US Ctrl+a umlaut is typed", sim::LAYOUT_US, 0xE4, {uni(0xE4, true), uni(0xE4, false)}},
    };
    for (const Case& c : cases) {
        sim::set_foreground_layout(c.layout);
        press(CONTROL_L);
        records();
        press(c.keysym);
        EXPECT_EQ(records(), c.down) << c.what;
        // Lets Ctrl go, so the next case starts with nothing held.
        injector_->release_all_input();
        records();
    }
    // Without Ctrl the US layout types the umlaut.
    sim::set_foreground_layout(sim::LAYOUT_US);
    press(0xE4);
    EXPECT_EQ(records(), (std::vector{uni(0xE4, true), uni(0xE4, false)}));
}

// The rows fit a delay of 250 ms times the setting plus one, with settings above 3 counting as 3.
// The rate rises evenly from 2.5 to 30 per second over speeds 0 to 31: speed 15 gives 2.5 + 27.5 *
// 15 / 31 = 15.806 per second, a period of 63.265 ms.
TEST(RepeatTiming, FromTheSettings) {
    const struct {
        std::optional<std::uint32_t> delay, speed;
        nanoseconds expected_delay, expected_period;
    } cases[] = {
        {0, 0, 250ms, 400ms},
        {1, 31, 500ms, nanoseconds(33333333)},
        {3, 31, 1000ms, nanoseconds(33333333)},
        {9, 99, 1000ms, nanoseconds(33333333)},
        {std::nullopt, std::nullopt, 500ms, nanoseconds(33333333)},
        {2, 15, 750ms, nanoseconds(63265306)},
    };
    for (const auto& c : cases) {
        const RepeatTiming t = repeat_timing_from(c.delay, c.speed);
        EXPECT_EQ(t.delay, c.expected_delay);
        // Allows one nanosecond for rounding in the division.
        EXPECT_NEAR(double(t.period.count()), double(c.expected_period.count()), 1.0);
    }
}

// repeat_step is called with chosen times instead of from a thread. It returns how long to wait,
// or zero when it has just injected a repeat.
TEST_F(SimInjector, HeldKeyRepeatsAfterTheDelayThenAtTheRate) {
    sim::set_repeat_settings(1, 31);
    press(LEFT);
    const Instant down_at = now_;
    EXPECT_EQ(records(), (std::vector{kd(0x25, 0x4B, true)}));
    EXPECT_EQ(injector_->repeat_step(down_at + 499ms), 1ms);
    // 0.9 ms are left here; a wait cut to 0 ms would make the thread spin.
    EXPECT_EQ(injector_->repeat_step(down_at + 499ms + 100us), 1ms);  // rounded up to a whole millisecond
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(injector_->repeat_step(down_at + 500ms), 0ns);
    // A repeat is another key-down without a key-up, as a keyboard sends it.
    EXPECT_EQ(records(), (std::vector{kd(0x25, 0x4B, true)}));
    Instant fired = down_at + 500ms;
    for (int i = 0; i < 5; ++i) {
        // The period is 33.333 ms, so 33 ms after the last repeat it is still too early.
        EXPECT_NE(injector_->repeat_step(fired + 33ms), 0ns);
        EXPECT_TRUE(records().empty());
        fired += nanoseconds(33333333);
        EXPECT_EQ(injector_->repeat_step(fired), 0ns);
        EXPECT_EQ(records().size(), 1u);
    }
    release(LEFT);
    EXPECT_EQ(records(), (std::vector{ku(0x25, 0x4B, true)}));
    EXPECT_FALSE(injector_->repeat_deadline());
    // With nothing to repeat the answer is an idle wait of 250 ms, however late the clock reads.
    EXPECT_EQ(injector_->repeat_step(fired + 10s), 250ms);
    EXPECT_TRUE(records().empty());
}

// Without readable settings the first repeat is due after 500 ms.
TEST_F(SimInjector, FailingRepeatSettingsGiveTheDefaults) {
    sim::set_repeat_settings(std::nullopt, std::nullopt);
    press(LEFT);
    EXPECT_EQ(injector_->repeat_deadline(), now_ + 500ms);
}

TEST_F(SimInjector, RepeatTakeoverAndStopRules) {
    press(LEFT);
    now_ += 100ms;
    press(UP);
    // The key pressed last takes over the repeat, with a full delay of its own.
    EXPECT_EQ(injector_->repeating_keysym(), UP);
    EXPECT_EQ(injector_->repeat_deadline(), now_ + 500ms);
    release(LEFT);
    // Letting go of a key that is not the one repeating leaves the repeat alone.
    EXPECT_EQ(injector_->repeating_keysym(), UP);
    records();
    // A key already held re-arms the repeat without injecting; so does an unmapped keysym.
    now_ += 200ms;
    press(UP + 0);  // second down of the repeating key injects at once and restarts the delay
    EXPECT_EQ(records(), (std::vector{kd(0x26, 0x48, true)}));
    EXPECT_EQ(injector_->repeat_deadline(), now_ + 500ms);
    now_ += 50ms;
    press(0xFFED);  // Hyper_L means nothing here
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(injector_->repeat_deadline(), now_ + 500ms);
    // A modifier stops all repeating.
    press(SHIFT_L);
    // Neither a key nor a deadline may remain, otherwise the held arrow would go on repeating
    // together with Shift.
    EXPECT_FALSE(injector_->repeating_keysym());
    EXPECT_FALSE(injector_->repeat_deadline());
    EXPECT_EQ(injector_->repeat_step(now_ + 5s), 250ms);
}

// The thread watches this counter, so it has to change when a key is armed; otherwise a thread in
// its idle sleep could come too late for the first repeat.
TEST_F(SimInjector, ArmingWakesTheRepeatThread) {
    const std::uint32_t before = injector_->repeat_wake();
    press(LEFT);
    EXPECT_GT(injector_->repeat_wake(), before);
}

TEST_F(SimInjector, KeyUpOfAKeyNotHeldInjectsNothing) {
    release('q');
    release(LEFT);
    EXPECT_TRUE(records().empty());
    // No call at all, not even one with an empty batch.
    EXPECT_EQ(sim::send_input_calls(), 0u);
}

TEST_F(SimInjector, ReleaseAllLetsGoLastPressedFirstThenButtonsInOneCall) {
    press(SHIFT_L);
    press(CONTROL_L);
    // In the button mask bit 0 is left, bit 1 middle and bit 2 right, so this holds left and
    // right.
    event(proto::input::Pointer{10, 10, 0b101});
    records();
    const auto calls = sim::send_input_calls();
    injector_->release_all_input();
    EXPECT_EQ(sim::send_input_calls(), calls + 1);
    // Ctrl was pressed after Shift and goes first; then left up (0x0004) and right up (0x0010).
    EXPECT_EQ(records(), (std::vector{CTRL_UP, ku(0xA0, 0x2A), mouse(0x0004), mouse(0x0010)}));
    EXPECT_EQ(injector_->pressed_count(), 0u);
    // Nothing is held any more: a second release injects nothing; the position stays.
    injector_->release_all_input();
    EXPECT_EQ(sim::send_input_calls(), calls + 1);
    // Had the position been forgotten, this event would send a move; had the buttons still counted
    // as held, it would send key-ups for them.
    event(proto::input::Pointer{10, 10, 0});
    EXPECT_TRUE(records().empty());
}

TEST_F(SimInjector, PasteKeysLeaveHeldKeysHeld) {
    press(CONTROL_L);
    records();
    injector_->inject_paste_keys();
    // A complete Ctrl+V of its own, sent even though Ctrl is already down.
    EXPECT_EQ(records(), (std::vector{CTRL_DOWN, kd(0x56, 0x2F), ku(0x56, 0x2F), CTRL_UP}));
    // The user's Ctrl stays on the list of held keys, so its own release further down still sends
    // a key-up.
    EXPECT_EQ(injector_->pressed_count(), 1u);
    release(CONTROL_L);
    EXPECT_EQ(records(), (std::vector{CTRL_UP}));
}

// A held key remembers what was pressed for it. If the release were mapped with the new mode, a
// Ctrl key-up would go out and the Windows key would stay down.
TEST_F(SimInjector, ModeChangeWhileSuperIsHeldReleasesThePressedKey) {
    press(SUPER_L);
    EXPECT_EQ(records(), (std::vector{kd(0x5B, 0x5B, true)}));
    set_command_key_mode(*injector_, true);
    release(SUPER_L);
    EXPECT_EQ(records(), (std::vector{ku(0x5B, 0x5B, true)}));
    press(SUPER_L);
    EXPECT_EQ(records(), (std::vector{CTRL_DOWN}));
}

// Ctrl is pressed first and is therefore the oldest entry when the list is full.
TEST_F(SimInjector, AtMost256KeysAreHeldTheOldestGoingFirst) {
    press(CONTROL_L);
    for (std::uint32_t i = 0; i < MAX_PRESSED_KEYS - 1; ++i) press(0x01000100 + i);  // typed, nothing to release
    EXPECT_EQ(injector_->pressed_count(), MAX_PRESSED_KEYS);
    records();
    press(F1);
    // The key dropped from the list is let go before the new one goes down, so it does not stay
    // pressed without an entry to release it.
    EXPECT_EQ(records(), (std::vector{CTRL_UP, kd(0x70, 0x3B)}));
    EXPECT_EQ(injector_->pressed_count(), MAX_PRESSED_KEYS);
    release(CONTROL_L);  // already let go
    EXPECT_TRUE(records().empty());
    // A flood of distinct keys never holds more.
    for (std::uint32_t i = 0; i < 5000; ++i) press(0x01010000 + i);
    // 5000 further keys replace older entries and leave the size as it is.
    EXPECT_EQ(injector_->pressed_count(), MAX_PRESSED_KEYS);
}

// One position and what it becomes: x and y are stream pixels, nx and ny the expected coordinates
// on the 0 to 65535 scale of the virtual screen.
struct PointerCase {
    const char* what;
    std::vector<std::pair<std::uint32_t, DisplayPlacement>> displays;
    VirtualScreen screen;
    StreamGeometry geometry;
    std::uint16_t x, y;
    std::int32_t nx, ny;
};

TEST_F(SimInjector, PointerPositionsOnTheVirtualScreen) {
    const DisplayPlacement main{0, 0, 1920, 1080, 1.0};
    // The expected values fit this path: scale to the display, rounding down, limit to its last
    // pixel, add its left edge, then take pixel * 65536 / screen width, rounded up. For the last
    // stream pixel 1279 * 1920 / 1280 is 1918.5, so 1918, and 1918 * 65536 / 1920 is 65467.7, so
    // 65468. With a display to the left, x = 0 lies 1280 into a width of 3200 and gives 26215.
    const PointerCase cases[] = {
        {"half way of a smaller stream", {{1, main}}, {0, 0, 1920, 1080}, {1, 1280, 720}, 640, 360, 32768, 32768},
        {"last stream pixel", {{1, main}}, {0, 0, 1920, 1080}, {1, 1280, 720}, 1279, 719, 65468, 65415},
        {"origin", {{1, main}}, {0, 0, 1920, 1080}, {1, 1280, 720}, 0, 0, 0, 0},
        {"second display to the left", {{1, main}}, {-1280, 0, 3200, 1080}, {1, 1280, 720}, 0, 0, 26215, 0},
        {"stream as large as the display", {{1, main}}, {0, 0, 1920, 1080}, {1, 1920, 1080}, 960, 540, 32768, 32768},
        {"beyond the display's edge", {{1, main}}, {0, 0, 1920, 1080}, {1, 1920, 1080}, 5000, 5000, 65502, 65476},
        {"zero stream size uses x unchanged", {{1, main}}, {0, 0, 1920, 1080}, {1, 0, 0}, 960, 540, 32768, 32768},
        {"virtual screen of no width gives 0", {{1, main}}, {0, 0, 0, -5}, {1, 1280, 720}, 640, 360, 0, 0},
        {"display one pixel wide", {{1, {100, 0, 1, 1, 1.0}}}, {0, 0, 1920, 1080}, {1, 1280, 720}, 640, 360, 3414, 0},
        {"huge coordinates stay in 64 bits",
         {{1, {2000000000, 0, 2000000000, 2000000000, 1.0}}},
         {0, 0, 2147483647, 2147483647},
         {1, 1, 1},
         65535,
         65535,
         65535,
         61036},
    };
    for (const PointerCase& c : cases) {
        displays_.clear();
        for (const auto& [id, d] : c.displays) displays_[id] = d;
        sim::set_virtual_screen(c.screen.x, c.screen.y, c.screen.width, c.screen.height);
        // A fresh injector has no last position, so each case sends its move even if it lands
        // where the previous one did.
        make();
        injector_->handle_input_event(proto::input::Pointer{c.x, c.y, 0}, c.geometry);
        EXPECT_EQ(records(), (std::vector{move(c.nx, c.ny)})) << c.what;
    }
}

TEST_F(SimInjector, PointerButtonsAndRepeatedPositions) {
    event(proto::input::Pointer{100, 100, 0});
    records();
    event(proto::input::Pointer{100, 100, 0});
    // The same position with the same buttons is no news, and no call is made for it.
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(sim::send_input_calls(), 1u);
    event(proto::input::Pointer{100, 100, 0b001});
    EXPECT_EQ(records(), (std::vector{mouse(0x0002)}));
    event(proto::input::Pointer{100, 100, 0b100});
    // From left held to right held: the left button goes up (0x0004), then the right one down
    // (0x0008).
    EXPECT_EQ(records(), (std::vector{mouse(0x0004), mouse(0x0008)}));
    event(proto::input::Pointer{100, 100, 0b11111010});  // higher bits ignored
    // Of 0b11111010 the low three bits count, and they say middle only: middle down (0x0020),
    // right up (0x0010).
    EXPECT_EQ(records(), (std::vector{mouse(0x0020), mouse(0x0010)}));
}

TEST_F(SimInjector, PointerOnAnUnknownDisplayIsDroppedWhileKeysAndScrollWork) {
    // No display has id 0, so a pointer position cannot be placed.
    geometry_ = StreamGeometry{0, 0, 0};
    event(proto::input::Pointer{100, 100, 1});
    EXPECT_EQ(sim::send_input_calls(), 0u);
    event(proto::input::Scroll{0, 1});
    press('x');
    // The scroll and the typed letter need no position. One notch is 120 wheel units.
    EXPECT_EQ(records(), (std::vector{mouse(0x0800, 0, 0, 120), uni('x', true), uni('x', false)}));
    // The dropped event left no button held.
    injector_->release_all_input();
    // If the dropped event had been noted as holding the left button, a key-up for it would appear
    // here.
    EXPECT_TRUE(records().empty());
}

TEST_F(SimInjector, ScrollNotchesBecomeWheelUnitsWithHorizontalInverted) {
    event(proto::input::Scroll{1, -2});
    // Vertical comes first and keeps its sign, -2 notches being -240. Horizontal is turned round,
    // so 1 becomes -120.
    EXPECT_EQ(records(), (std::vector{mouse(0x0800, 0, 0, static_cast<std::uint32_t>(-240)),
                                      mouse(0x1000, 0, 0, static_cast<std::uint32_t>(-120))}));
    event(proto::input::Scroll{0, 0});
    EXPECT_EQ(sim::send_input_calls(), 1u);
    event(proto::input::Scroll{-32768, 32767});
    // The extremes of the 16-bit input still fit: 32768 * 120 is 3932160.
    EXPECT_EQ(records(), (std::vector{mouse(0x0800, 0, 0, 32767u * 120u), mouse(0x1000, 0, 0, 32768u * 120u)}));
}

// At 48 pixels per notch one pixel is 120 / 48 = 2.5 units. Units are gathered until there are
// enough to send or the gesture ends; only whole units go out, and the remainder is kept for the
// next event of the same gesture.
TEST_F(SimInjector, SmoothScrollGathersUnitsUntilTheThresholdOrTheEnd) {
    using S = proto::input::SmoothScroll;
    event(S{0, 3, 2});  // 7.5 units
    EXPECT_EQ(sim::send_input_calls(), 0u);
    event(S{0, 2, 2});  // 12.5: Wheel 12, 0.5 kept
    EXPECT_EQ(records(), (std::vector{mouse(0x0800, 0, 0, 12)}));
    event(S{0, 0, 3});  // ends: 0.5 is no whole unit; dropped
    EXPECT_EQ(sim::send_input_calls(), 1u);
    event(S{0, 1, 2});  // 2.5 after the reset
    // No movement adds nothing, so 2.5 units are still waiting.
    event(S{0, 0, 2});
    EXPECT_EQ(sim::send_input_calls(), 1u);
    // -2 pixels give 5 horizontal units after the sign is turned. The end of the gesture sends
    // amounts that were too small to go out before.
    event(S{-2, 0, 6});  // end flushes 2 vertical and 5 horizontal (-k*dx)
    EXPECT_EQ(records(), (std::vector{mouse(0x0800, 0, 0, 2), mouse(0x1000, 0, 0, 5)}));
    event(S{0, 3, 1});  // a new gesture starts from zero
    event(S{0, 1, 4});  // phase 4 starts again: 2.5
    event(S{0, 0, 3});
    // The 7.5 units gathered before the restart are gone; with them the result would have been 10.
    EXPECT_EQ(records(), (std::vector{mouse(0x0800, 0, 0, 2)}));
}

// Each event ends its gesture at once, so what comes out is 10 * 120 / pixels per notch with the
// fraction dropped: 1200 / 72 = 16.67 gives 16.
TEST_F(SimInjector, SmoothScrollPixelsPerNotchFollowTheDisplayScale) {
    using S = proto::input::SmoothScroll;
    const std::pair<double, std::int32_t> cases[] = {
        {1.0, 25},   // 48 px per notch: 10 px are 25 units
        {0.25, 50},  // counted as 0.5: 24 px per notch
        {1.5, 16},   // 72 px per notch: 16.67 units
    };
    // Each scale gets a display id of its own, so no case can pick up the placement of an earlier
    // one.
    std::uint32_t id = 10;
    for (const auto& [scale, units] : cases) {
        displays_[id] = DisplayPlacement{0, 0, 1920, 1080, scale};
        injector_->handle_input_event(S{0, 10, 6}, StreamGeometry{id, 1920, 1080});
        EXPECT_EQ(records(), (std::vector{mouse(0x0800, 0, 0, static_cast<std::uint32_t>(units))})) << scale;
        ++id;
    }
    // No display with the id: 48 px per notch.
    injector_->handle_input_event(S{0, 10, 6}, StreamGeometry{99, 0, 0});
    EXPECT_EQ(records(), (std::vector{mouse(0x0800, 0, 0, 25)}));
}

// The answer is kept for 500 ms, because opening the desktop for each event would be costly. The
// count of opens shows whether the system was really asked.
TEST_F(SimInjector, InputDesktopCheckIsCachedForHalfASecond) {
    const struct {
        const char* what;
        std::optional<std::string> desktop;
        bool unreadable;
        bool allowed;
    } cases[] = {
        {"Default", "Default", false, true},         {"lower case", "default", false, true},
        {"Winlogon", "Winlogon", false, false},      {"cannot open", std::nullopt, false, false},
        {"name unreadable", "Default", true, false}, {"longer name", "Defaults", false, false},
    };
    for (const auto& c : cases) {
        // A new injector has no cached answer from the case before.
        make();
        sim::set_input_desktop(c.desktop);
        sim::set_desktop_name_unreadable(c.unreadable);
        const auto opens = sim::desktop_opens();
        EXPECT_EQ(injector_->input_allowed_now(), c.allowed) << c.what;
        now_ += 499ms;
        // Switches the desktop to the opposite answer, so a check that ignored the cache would be
        // noticed.
        sim::set_input_desktop(c.allowed ? "Winlogon" : "Default");
        sim::set_desktop_name_unreadable(false);
        EXPECT_EQ(injector_->input_allowed_now(), c.allowed) << c.what << ": cached";
        EXPECT_EQ(sim::desktop_opens(), opens + 1) << c.what;
        now_ += 1ms;
        EXPECT_EQ(injector_->input_allowed_now(), !c.allowed) << c.what << ": asked again after 0.5 s";
        EXPECT_EQ(sim::desktop_opens(), opens + 2);
        // Also covers the case with the unreadable name, where the desktop was opened but reading
        // failed; its handle has to be closed as well.
        EXPECT_EQ(sim::desktops_open(), 0);
    }
    // A clock that reads earlier than the check keeps the cached answer.
    now_ -= 10s;
    const auto opens = sim::desktop_opens();
    injector_->input_allowed_now();
    EXPECT_EQ(sim::desktop_opens(), opens);
}

// The injector sends without asking first. The call is made and counted, but the simulation takes
// no records while another desktop has the input, and the failure is not reported.
TEST_F(SimInjector, SendInputIsRefusedOnTheSecureDesktop) {
    sim::set_input_desktop("Winlogon");
    press('a');
    EXPECT_EQ(sim::send_input_calls(), 1u);
    EXPECT_TRUE(records().empty());
}

// Calls the conversion directly, with one action or more of each type, and compares the fields of
// the records.
TEST(ActionsToInputs, EveryActionBecomesOneTaggedRecord) {
    const std::vector<InputAction> actions{action::Move{1, 2},         action::Button{1, true},
                                           action::Button{2, false},   action::Wheel{-120},
                                           action::HWheel{240},        action::Key{false, 0x41, 0x1E, true},
                                           action::Unicode{true, 0xE9}};
    std::vector<InputRecord> out;
    actions_to_inputs(actions, out);
    EXPECT_EQ(out, (std::vector{move(1, 2), mouse(0x0020), mouse(0x0010),
                                mouse(0x0800, 0, 0, static_cast<std::uint32_t>(-120)), mouse(0x1000, 0, 0, 240),
                                kd(0x41, 0x1E, true, true), uni(0xE9, true)}));
    for (const InputRecord& r : out) {
        // A time of 0 lets Windows stamp the event itself.
        EXPECT_EQ(r.time, 0u);
        if (r.type == platform::kInputKeyboard) {
            // With the scan code flag set, Windows would go by the scan code and ignore the
            // virtual key, and table rows with scan 0 would do nothing.
            EXPECT_EQ(r.flags & platform::kKeyEventScanCode, 0u);
        }
    }
}

// Runs on the real clock. The down comes at once and the repeats after about 250, 283 and 317 ms,
// so four records normally take a third of a second; the 10 s limits are for slow machines.
TEST(ThreadLifetime, TheRepeatThreadRepeatsAndEndsWhenStopped) {
    sim::reset();
    sim::set_repeat_settings(0, 31);  // 250 ms, then 30 per second
    auto injector = spawn_key_repeat_thread([](std::uint32_t) { return std::nullopt; });
    std::weak_ptr<InputInjector> weak = injector;
    injector->handle_input_event(proto::input::Key{LEFT, true}, {});
    const auto deadline = Clock::now() + 10s;
    std::size_t seen = 0;
    while (Clock::now() < deadline && seen < 4) {
        seen += sim::take_records().size();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(seen, 4u);  // the down and at least three repeats
    injector->stop();
    // Gives up the test's reference. The weak pointer then shows whether the thread lets go too,
    // which it must for the injector to be destroyed.
    injector.reset();
    // The thread holds only a weak reference for one pass: the injector goes soon.
    const auto gone_by = Clock::now() + 10s;
    while (!weak.expired() && Clock::now() < gone_by) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(weak.expired());
    sim::reset();
}

// The repeat thread is woken only when a deadline comes before the time it sleeps until: a
// batch of key-downs each pushing the deadline later leaves it asleep, an earlier deadline
// wakes it at once. The clock is scripted and counts the calls the thread makes (one per pass).
TEST(ThreadLifetime, TheRepeatThreadIsWokenOnlyForAnEarlierDeadline) {
    sim::reset();
    sim::set_repeat_settings(3, 31);  // 1000 ms delay
    const std::thread::id test_thread = std::this_thread::get_id();
    // Atomic, because the repeat thread reads the clock while the test moves it.
    std::atomic<std::int64_t> now_ms{1000000};
    std::atomic<std::size_t> thread_reads{0};
    auto injector =
        std::make_shared<InputInjector>(windows_injection_target([](std::uint32_t) { return std::nullopt; }), [&] {
            // The test's own calls into the injector read the clock as well and must not count as
            // passes of the thread.
            if (std::this_thread::get_id() != test_thread) ++thread_reads;
            return Instant{} + std::chrono::milliseconds(now_ms.load());
        });
    start_repeat_thread(injector, key_repeat_thread_main);
    // The thread reads the clock only with the injector's lock held and keeps it until it
    // waits: once a new read is seen, any call that takes the lock finds the thread asleep.
    const auto wait_for_pass = [&](std::size_t after, Clock::duration limit) {
        // The limit is real time, since the scripted clock stands still unless the test moves it.
        // On timeout the result is false.
        const auto until = Clock::now() + limit;
        while (thread_reads.load() <= after && Clock::now() < until) std::this_thread::sleep_for(1ms);
        (void)injector->pressed_count();
        return thread_reads.load() > after;
    };
    ASSERT_TRUE(wait_for_pass(0, 10s));  // idle, asleep for 250 ms
    injector->handle_input_event(proto::input::Key{LEFT, true}, {});
    // The deadline 1000 ms ahead is after the idle sleep: the thread wakes by itself, then
    // sleeps until that deadline.
    const std::size_t before_batch = thread_reads.load();
    // After this pass the thread sleeps towards the deadline 1000 ms ahead, the state the batch
    // below needs.
    ASSERT_TRUE(wait_for_pass(before_batch, 10s));
    const std::size_t asleep = thread_reads.load();
    for (int i = 0; i < 16; ++i) {
        // Each key-down comes later than the last on the scripted clock, so its deadline lies
        // beyond the time the thread already sleeps until. The odd steps let the key go again.
        now_ms += 1;
        injector->handle_input_event(proto::input::Key{LEFT, i % 2 == 0}, {});
    }
    // Gives a thread that was woken by mistake the time to make a pass and be counted.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(thread_reads.load(), asleep) << "a later deadline woke the repeat thread";
    // A shorter delay setting makes the next deadline earlier than the sleep: woken at once.
    sim::set_repeat_settings(0, 31);  // 250 ms
    injector->handle_input_event(proto::input::Key{LEFT, true}, {});
    // 700 ms is shorter than what is left of the sleep of about 1000 ms, so a thread that just
    // woke by itself would come too late to pass.
    EXPECT_TRUE(wait_for_pass(asleep, 700ms)) << "an earlier deadline did not wake the repeat thread";
    // Throws away the key-downs sent so far, so what arrives from here on is a repeat.
    sim::take_records();
    // Brings the scripted clock exactly to the deadline; without this step the thread would wake,
    // find it too early and go back to sleep.
    now_ms += 250;
    const auto until = Clock::now() + 10s;
    std::size_t repeats = 0;
    while (repeats == 0 && Clock::now() < until) {
        repeats = sim::take_records().size();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(repeats, 0u) << "the key did not repeat at its deadline";
    injector->stop();
    sim::reset();
}

}  // namespace
}  // namespace sv::input
