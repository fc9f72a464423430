// The recording injector: the injector's rules over its own display list, into a log.
#include <gtest/gtest.h>

#include <cstdio>

#include "sv-input/injector.hpp"
#include "sv-platform/input_sim.hpp"

namespace sv::input {
namespace {

using namespace std::chrono_literals;
using A = std::vector<InputAction>;

// Members are destroyed in reverse order, so the injector goes first, while the clock value its
// callback reads and the log it writes to still exist. Keep `injector_` declared last.
class Recording : public testing::Test {
protected:
    // Replaces any log in the config with the fixture's own, which is why the tests can pass
    // nullptr. A second call swaps the injector but keeps the log and its entries. Time is read
    // from `now_`, so deadlines can be compared exactly without sleeping.
    void make(RecordingConfig config) {
        config.log = log_;
        injector_ =
            std::make_unique<InputInjector>(recording_injection_target(std::move(config)), [this] { return now_; });
    }
    void SetUp() override {
        // The simulated input port is shared by the whole process; records left by an earlier test
        // would break the check that nothing reached it.
        platform::input_sim::reset();
        make(RecordingConfig{{{1, 1920, 1080}, {2, 1280, 800}}, std::nullopt, nullptr, true});
    }
    // Empties the log after copying it, so a later call returns only what was injected since.
    A take() {
        A out = log_->snapshot();
        log_->clear();
        return out;
    }
    void key(std::uint32_t keysym, bool down) { injector_->handle_input_event(proto::input::Key{keysym, down}, {}); }

    Instant now_ = Instant{} + 100s;
    std::shared_ptr<RecordedLog> log_ = std::make_shared<RecordedLog>();
    std::unique_ptr<InputInjector> injector_;
};

// Positions are scaled to 65536 steps across the virtual screen. The last pixel of display 2 has x
// = 1920 + 1279 = 3199, and 3199 * 65536 / 3200 = 65515.52 becomes 65516; y is 799 * 65536 / 1080
// = 48484.5, which becomes 48485. The event for the unknown display leaves no entry at all.
TEST_F(Recording, DisplaysSideBySideOnTheirBoundingBox) {
    // Virtual screen 3200 x 1080: display 2 starts at x = 1920.
    injector_->handle_input_event(proto::input::Pointer{0, 0, 0}, {2, 1280, 800});
    injector_->handle_input_event(proto::input::Pointer{1279, 799, 0}, {2, 1280, 800});
    injector_->handle_input_event(proto::input::Pointer{960, 540, 0}, {1, 1920, 1080});
    injector_->handle_input_event(proto::input::Pointer{5, 5, 1}, {3, 1920, 1080});  // no display 3
    EXPECT_EQ(take(), (A{action::Move{39322, 0}, action::Move{65516, 48485}, action::Move{19661, 32768}}));
    // Nothing reached the real input port.
    EXPECT_TRUE(platform::input_sim::take_records().empty());
}

// A press with a US key logs just its key down and waits for the release. The typed character logs
// down and up together from the one press.
TEST_F(Recording, CharactersTakeOnlyTheUsKeys) {
    key(0xFFE3, true);  // Control_L
    key('z', true);     // the US key, whatever the foreground layout
    key(0xE4, true);    // no US key: typed
    EXPECT_EQ(take(), (A{action::Key{true, 0xA2, 0x1D, false}, action::Key{true, 0x5A, 0x2C, false},
                         action::Unicode{true, 0xE4}, action::Unicode{false, 0xE4}}));
}

TEST_F(Recording, SmoothScrollAlwaysUses48PixelsPerNotch) {
    // A notch is 120 wheel units, so 10 pixels give 10 * 120 / 48 = 25.
    injector_->handle_input_event(proto::input::SmoothScroll{0, 10, 6}, {1, 1920, 1080});
    EXPECT_EQ(take(), (A{action::Wheel{25}}));
}

TEST_F(Recording, RepeatTimingIsTheOverrideOrFiveHundredAndThirtyThree) {
    key(0xFF51, true);  // Left
    EXPECT_EQ(injector_->repeat_deadline(), now_ + 500ms);
    // The step is handed its time as an argument, as `now_` stays put. The next deadline is then
    // 500 + 33 = 533 ms after the press.
    EXPECT_EQ(injector_->repeat_step(now_ + 500ms), 0ns);
    EXPECT_EQ(injector_->repeat_deadline(), now_ + 533ms);
    make(RecordingConfig{{{1, 1920, 1080}}, RepeatTiming{100ms, 10ms}, nullptr, true});
    key(0xFF51, true);
    EXPECT_EQ(injector_->repeat_deadline(), now_ + 100ms);
}

// The answer must follow the flag even with another desktop set in the simulation, and the count
// of zero desktop opens shows that it was reached without asking.
TEST_F(Recording, InputAllowedIsTheConfiguredFlag) {
    EXPECT_TRUE(injector_->input_allowed_now());
    platform::input_sim::set_input_desktop("Winlogon");  // not consulted
    make(RecordingConfig{{{1, 1920, 1080}}, std::nullopt, nullptr, false});
    EXPECT_FALSE(injector_->input_allowed_now());
    EXPECT_EQ(platform::input_sim::desktop_opens(), 0u);
    // Puts the simulated desktop name back for tests that do not use this fixture.
    platform::input_sim::reset();
}

// The mode changes while Super is up, so both pairs are complete: down and up of left Windows,
// then down and up of left Ctrl.
TEST_F(Recording, CommandKeyChangeBetweenTwoSuperPresses) {
    key(0xFFEB, true);
    key(0xFFEB, false);
    set_command_key_mode(*injector_, true);
    key(0xFFEB, true);
    key(0xFFEB, false);
    EXPECT_EQ(take(), (A{action::Key{true, 0x5B, 0x5B, true}, action::Key{false, 0x5B, 0x5B, true},
                         action::Key{true, 0xA2, 0x1D, false}, action::Key{false, 0xA2, 0x1D, false}}));
}

// Runs on the real clock, unlike the fixture. Five entries are the press and four repeats, due
// after about 20 + 3 * 5 = 35 ms; the 10 s limit only keeps a failure from hanging. Repeats are
// further key downs with no key up between them.
TEST(RecordingThread, RepeatsIntoTheLogAndEndsWithTheInjector) {
    auto log = std::make_shared<RecordedLog>();
    auto injector = spawn_recording_injector(RecordingConfig{{{1, 100, 100}}, RepeatTiming{20ms, 5ms}, log, true});
    injector->handle_input_event(proto::input::Key{0xFF51, true}, {});
    const auto deadline = Clock::now() + 10s;
    while (log->size() < 5 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GE(log->size(), 5u);
    const InputAction left_down = action::Key{true, 0x25, 0x4B, true};
    for (const InputAction& a : log->snapshot()) EXPECT_EQ(a, left_down);
    // The weak pointer watches without owning. After the reset the test holds no reference, so
    // expiry means that no other owner is left either; the wait allows for one that lets go a
    // little later.
    std::weak_ptr<InputInjector> weak = injector;
    injector->stop();
    injector.reset();
    const auto gone_by = Clock::now() + 10s;
    while (!weak.expired() && Clock::now() < gone_by) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace sv::input
