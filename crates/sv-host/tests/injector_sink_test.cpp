#include <gtest/gtest.h>

#include <thread>

#include "sv-host/injector_sink.hpp"

namespace sv::host {
namespace {

using namespace std::chrono_literals;
using namespace input;
using A = std::vector<InputAction>;

struct SinkRig {
    std::shared_ptr<RecordedLog> log = std::make_shared<RecordedLog>();
    std::shared_ptr<CommandKeyCell> cell = std::make_shared<CommandKeyCell>(0);
    std::vector<bool> setter_calls;
    std::shared_ptr<InputInjector> injector = std::make_shared<InputInjector>(
        recording_injection_target(RecordingConfig{{{1, 1920, 1080}}, std::nullopt, log, true}), ClockFn{});
    InjectorInputSink sink{injector, cell, [this](InputInjector& i, bool ctrl) {
                               setter_calls.push_back(ctrl);
                               set_command_key_mode(i, ctrl);
                           }};
    A take() {
        A out = log->snapshot();
        log->clear();
        return out;
    }
    void key(std::uint32_t keysym, bool down) { sink.handle_event(proto::input::Key{keysym, down}, {}); }
};

TEST(InjectorInputSink, FollowsTheCommandKeySettingBeforeEachEvent) {
    SinkRig rig;
    rig.key(0xFFEB, true);
    rig.key(0xFFEB, false);
    rig.cell->store(1);
    rig.key(0xFFEB, true);
    rig.key(0xFFEB, false);
    EXPECT_EQ(rig.take(), (A{action::Key{true, 0x5B, 0x5B, true}, action::Key{false, 0x5B, 0x5B, true},
                             action::Key{true, 0xA2, 0x1D, false}, action::Key{false, 0xA2, 0x1D, false}}));
    rig.cell->store(0);
    rig.sink.paste();  // a paste follows the setting too
    rig.key(0xFFEB, true);
    EXPECT_EQ(rig.setter_calls, (std::vector<bool>{true, false}));
    const A actions = rig.take();
    ASSERT_EQ(actions.size(), 5u);
    const InputAction win_down = action::Key{true, 0x5B, 0x5B, true};
    EXPECT_EQ(actions.back(), win_down);
}

TEST(InjectorInputSink, PassesGeometryPasteAndReleaseOn) {
    SinkRig rig;
    EXPECT_TRUE(rig.sink.input_allowed());
    rig.sink.handle_event(proto::input::Pointer{960, 540, 1}, DisplayGeometry{1, 1920, 1080});
    rig.sink.handle_event(proto::input::Pointer{5, 5, 0}, DisplayGeometry{0, 0, 0});  // no stream: dropped
    rig.key(0xFFE1, true);
    rig.sink.paste();
    rig.sink.release_all();
    rig.sink.display_geometry(DisplayGeometry{1, 1920, 1080});
    EXPECT_EQ(rig.take(), (A{action::Move{32768, 32768}, action::Button{0, true}, action::Key{true, 0xA0, 0x2A, false},
                             action::Key{true, 0xA2, 0x1D, false}, action::Key{true, 0x56, 0x2F, false},
                             action::Key{false, 0x56, 0x2F, false}, action::Key{false, 0xA2, 0x1D, false},
                             action::Key{false, 0xA0, 0x2A, false}, action::Button{0, false}}));
}

TEST(InjectorInputSink, DroppingTheSinkEndsTheRepeatThread) {
    auto log = std::make_shared<RecordedLog>();
    std::weak_ptr<InputInjector> weak;
    {
        auto injector = spawn_recording_injector(RecordingConfig{{{1, 100, 100}}, std::nullopt, log, true});
        weak = injector;
        InjectorInputSink sink(std::move(injector), nullptr, {});
        sink.handle_event(proto::input::Key{0xFF51, true}, {});
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(weak.expired());
    // Stopped before the first repeat was due: only the key-down was recorded.
    EXPECT_EQ(log->size(), 1u);
}

}  // namespace
}  // namespace sv::host
