#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "sv-host/injector_sink.hpp"

namespace sv::host {
namespace {

using namespace std::chrono_literals;
using namespace input;
using A = std::vector<InputAction>;
using Clock = std::chrono::steady_clock;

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

// Polls until `done` holds, at most `limit`; the time it held (or none).
template <class F>
std::optional<Clock::time_point> when(F&& done, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
    return Clock::now();
}

const A PASTE_KEYS{action::Key{true, 0xA2, 0x1D, false}, action::Key{true, 0x56, 0x2F, false},
                   action::Key{false, 0x56, 0x2F, false}, action::Key{false, 0xA2, 0x1D, false}};

// A paste through a sink that holds the clipboard: the pending item goes to the writer, and
// the paste keys follow once the writer has handled every request so far, or after 250 ms.
// The sink returns at once; the keys come from its own thread.
TEST(InjectorInputSink, PasteKeysFollowTheClipboardWriter) {
    struct Case {
        std::string name;
        bool sync_on;
        std::optional<std::string> earlier;                     // handed to the writer before the paste
        std::optional<std::string> pending;                     // held for the paste (sync off)
        std::optional<std::chrono::milliseconds> writer_delay;  // none: never reports
        std::vector<std::string> written;                       // what the writer is given
        bool waits_full_limit;
    };
    const Case cases[] = {
        {"the pending item is written first", false, std::nullopt, "pasted", 40ms, {"pasted"}, false},
        {"nothing pending, the writer behind", true, "earlier", std::nullopt, 60ms, {"earlier"}, false},
        {"nothing pending, the writer idle", true, std::nullopt, std::nullopt, 0ms, {}, false},
        {"a writer that never reports", false, std::nullopt, "lost", std::nullopt, {"lost"}, true},
    };
    // The writer's delay is a sleep: on a loaded machine it may overrun, and past the paste's
    // 250 ms the keys rightly go first. A try whose writer reported later than 120 ms shows
    // nothing and is made again; every other try is checked whole, and the quickest of them
    // must have had its keys follow the report at once (a paste that waited out its 250 ms
    // would be 130 ms or more behind it every time).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int shown = 0;
        Clock::duration quickest = Clock::duration::max();
        const Clock::duration bound = c.writer_delay ? Clock::duration(100ms) : Clock::duration(240ms);
        for (int attempt = 0; attempt < 8 && quickest >= bound; ++attempt) {
            auto log = std::make_shared<RecordedLog>();
            auto injector = std::make_shared<InputInjector>(
                recording_injection_target(RecordingConfig{{{1, 1920, 1080}}, std::nullopt, log, true}), ClockFn{});
            auto shared = std::make_shared<transfer::ClipboardShared>(c.sync_on);
            auto channel = transfer::ClipboardWriterChannel::create();
            auto sink = std::make_unique<InjectorInputSink>(injector, nullptr, CommandKeySetter{},
                                                            PasteClipboard{shared, channel.sender});
            if (c.earlier)
                transfer::accept_client_clipboard(*shared, channel.sender, transfer::ClipboardText{*c.earlier});
            if (c.pending)
                transfer::accept_client_clipboard(*shared, channel.sender, transfer::ClipboardText{*c.pending});

            std::vector<std::string> written;
            std::size_t keys_before_applied = 0;
            std::optional<Clock::time_point> applied_at;
            std::thread writer([&] {
                for (std::size_t n = 0; n < c.written.size(); ++n) {
                    auto request = channel.receiver.receive();
                    if (!request) return;
                    written.push_back(std::get<transfer::ClipboardText>(request->item).text);
                    if (!c.writer_delay) continue;
                    std::this_thread::sleep_for(*c.writer_delay);
                    keys_before_applied = log->size();
                    applied_at = Clock::now();
                    shared->mark_applied(request->sequence);
                }
            });
            const auto start = Clock::now();
            sink->paste();
            const auto returned = Clock::now();
            const auto keys_at = when([&] { return log->size() >= PASTE_KEYS.size(); });
            // Every sender gone, a writer still waiting for a request that never came ends.
            sink.reset();
            channel.sender = transfer::ClipboardWriterSender{};
            writer.join();
            ASSERT_TRUE(keys_at) << "the paste keys never came";
            if (applied_at && *applied_at - start > 120ms) continue;  // the writer overran: try again
            ++shown;

            const auto took = *keys_at - start;
            EXPECT_EQ(written, c.written);
            EXPECT_EQ(keys_before_applied, 0u) << "Ctrl+V came before the item was on the clipboard";
            EXPECT_EQ(log->snapshot(), PASTE_KEYS);
            EXPECT_FALSE(shared->take_pending());
            if (c.pending) {
                EXPECT_EQ(shared->last_received_hash.load(),
                          transfer::clipboard_item_hash(transfer::ClipboardText{*c.pending}));
            }
            if (c.waits_full_limit) {
                EXPECT_GE(took, 245ms);
                EXPECT_LT(took, 2s);
                EXPECT_LT(returned - start, took / 4) << "the paste itself does not wait";
                break;
            }
            if (c.writer_delay) {
                EXPECT_GE(took, *c.writer_delay - 5ms);
            }
            // The keys follow the writer's report (or come at once with nothing to wait for).
            quickest = std::min(quickest, applied_at ? *keys_at - *applied_at : took);
        }
        ASSERT_GT(shown, 0) << "the writer never reported within 120 ms";
        if (!c.waits_full_limit) {
            EXPECT_LT(quickest, bound);
        }
    }
}

// While a paste's keys wait for the writer, the server's thread goes on at once, and input
// handed over after the paste is injected after its keys, in order; then input goes straight
// through again. Dropping the sink does not wait out a paste.
TEST(InjectorInputSink, InputAfterAPasteWaitsBehindItsKeysAndNothingWaitsOnTheCallersThread) {
    auto log = std::make_shared<RecordedLog>();
    auto injector = std::make_shared<InputInjector>(
        recording_injection_target(RecordingConfig{{{1, 1920, 1080}}, std::nullopt, log, true}), ClockFn{});
    auto shared = std::make_shared<transfer::ClipboardShared>(false);
    auto channel = transfer::ClipboardWriterChannel::create();  // a writer that never answers
    auto sink = std::make_unique<InjectorInputSink>(injector, nullptr, CommandKeySetter{},
                                                    PasteClipboard{shared, channel.sender});
    transfer::accept_client_clipboard(*shared, channel.sender, transfer::ClipboardText{"held"});

    const auto start = Clock::now();
    sink->paste();
    sink->handle_event(proto::input::Key{0x61, true}, {});
    sink->handle_event(proto::input::Key{0x61, false}, {});
    sink->release_all();
    const auto returned = Clock::now();
    EXPECT_TRUE(sink->paste_waiting());
    EXPECT_EQ(log->size(), 0u) << "nothing goes ahead of the paste keys";

    const A key_a{action::Unicode{true, 0x61}, action::Unicode{false, 0x61}};  // a letter is typed as itself
    A expected = PASTE_KEYS;
    expected.insert(expected.end(), key_a.begin(), key_a.end());
    const auto keys_at = when([&] { return log->size() >= expected.size(); });
    ASSERT_TRUE(keys_at);
    EXPECT_EQ(log->snapshot(), expected);
    EXPECT_GE(*keys_at - start, 245ms) << "the paste keys wait for the writer's 250 ms";
    EXPECT_LT(returned - start, (*keys_at - start) / 4) << "the caller's thread waited for the writer";
    EXPECT_TRUE(when([&] { return !sink->paste_waiting(); }));

    log->clear();
    sink->handle_event(proto::input::Key{0x61, true}, {});
    EXPECT_EQ(log->snapshot(), key_a) << "once the keys are out, input goes straight through";

    // A second paste waiting when the sink goes: the end does not wait for the writer.
    sink->paste();
    ASSERT_TRUE(sink->paste_waiting());
    const auto dropping = Clock::now();
    sink.reset();
    EXPECT_LT(Clock::now() - dropping, 200ms);
}
}  // namespace
}  // namespace sv::host
