/*
 * Builds a whole host pipeline on synthetic parts and checks its wiring from outside, one
 * behaviour per test. A test takes options from the fixture, swaps in a failing or recording piece
 * if it needs one, starts the pipeline, then drives its sinks, slots and hooks. Frames, encoded
 * data and audio leave through slots that hold one callback each; input, clipboard text and files
 * go in through sinks whose effects are read back from logs or from disk. Work that finishes on
 * other threads is polled against a deadline, so a hang shows up as a failed check.
 */
#include "pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "app_test_support.hpp"
#include "pipeline_test_home.hpp"
#include "sim_test_support.hpp"
#include "startup.hpp"
#include "sv-capture/synthetic.hpp"

namespace sorvala {
namespace {

using namespace std::chrono_literals;

// The store and its key live in temporary folders, never in the real home.
class WithStore : public test::PipelineHome {
protected:
    // Gives each test its own copy of the options, built on the fixture's basics, so a test can
    // replace the probe, the tone launcher or the record file without touching another test.
    SyntheticPipelineOptions options(bool audio = false) {
        SyntheticPipelineOptions o = pipeline_basics<SyntheticPipelineOptions>();
        o.audio = audio;
        return o;
    }
};

using SyntheticPipeline = WithStore;

// Checks the default build without audio: which parts exist, which stay null, and that the slots
// start empty because no server has been connected yet.
TEST_F(SyntheticPipeline, AssemblesEveryPieceOverTheProbe) {
    std::expected<CapturePipeline, Error> built = start_synthetic_pipeline(options());
    ASSERT_TRUE(built) << built.error().text;
    CapturePipeline& p = built.value();
    EXPECT_EQ(p.description, "synthetic test pattern");
    EXPECT_EQ(p.features, 0x0008);
    // Only the lines of the encoders that do not open here.
    EXPECT_TRUE(test::notes_besides_encoders(p.notes).empty());
    // These are ASSERTs because the lines below dereference several of the parts; a null one has
    // to end the test here instead of crashing it.
    ASSERT_TRUE(p.capture_source && p.video_backend && p.input_sink && p.paired_registry && p.download_sink &&
                p.key_provider);
    // Without a simulated clipboard file the clipboard sink runs over the recording writer.
    EXPECT_NE(p.clipboard_sink, nullptr);
    EXPECT_NE(p.recorded_clipboard, nullptr);
    EXPECT_EQ(p.audio_control, nullptr);
    ASSERT_TRUE(p.frame_slot && p.encoded_slot);
    EXPECT_FALSE(p.frame_slot->is_set());
    EXPECT_FALSE(p.encoded_slot->is_set());
    // Without audio there is no audio slot at all, which differs from the frame and encoded slots:
    // those exist but hold no callback until a server is wired in.
    EXPECT_EQ(p.capture_event_slot, nullptr);
    EXPECT_EQ(p.audio_slot, nullptr);
    ASSERT_TRUE(p.stats && p.clipboard_state && p.command_key_cell);
    // The shared cells start neutral: clipboard sync is off and the command key is 0. Other tests
    // rely on this, the paste test on sync being off and the input test on the first key mapping.
    EXPECT_FALSE(p.clipboard_state->sync_on.load());
    EXPECT_EQ(p.command_key_cell->load(), 0);
    ASSERT_TRUE(p.hooks.client_cursor_hook && p.hooks.stream_active_hook && p.hooks.network_facts_source);
    EXPECT_EQ(p.hooks.network_facts_source(), synthetic_network_facts());
    // The synthetic source's two displays, as a start lists them; it starts on the first.
    const sv::capture::StartOutcome started = test::started_capture(*p.capture_source);
    EXPECT_TRUE(started.started());
    const auto& displays = started.displays;
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].id, 1u);
    EXPECT_EQ(displays[0].width, 1920u);
    EXPECT_EQ(displays[1].id, 2u);
    // Kvazaar is the encoder that opens here; the stream is held to its limit.
    const auto limit = p.video_backend->capture_limit();
    // The limit is optional, so its presence is asserted before the arrow reads through it.
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->width, 1920);
    EXPECT_EQ(limit->height, 1080);
    EXPECT_EQ(limit->fps, 30);
    // The stream hook does nothing and may be called any time.
    p.hooks.stream_active_hook(true);
    p.hooks.stream_active_hook(false);
}

// Runs the tone body on a thread the test owns, so that its start, its switch and its end can each
// be observed.
TEST_F(SyntheticPipeline, AudioBringsTheToneItsSwitchItsSlotAndTheFeatureBit) {
    SyntheticPipelineOptions o = options(/*audio=*/true);
    std::string thread_name;
    std::function<void()> tone_body;
    // The launcher only stores the name and the body, so nothing plays until the test starts a
    // thread itself. It captures locals by reference, which therefore have to outlive every use of
    // it.
    o.tone_launcher = [&](const std::string& name, std::function<void()> body) {
        thread_name = name;
        tone_body = std::move(body);
    };
    std::expected<CapturePipeline, Error> built = start_synthetic_pipeline(o);
    ASSERT_TRUE(built);
    // Audio adds exactly one bit to the value of the build without it: 0x0008 | 0x0010 = 0x0018.
    EXPECT_EQ(built->features, 0x0018);
    EXPECT_TRUE(test::notes_besides_encoders(built->notes).empty());
    ASSERT_TRUE(built->audio_slot);
    EXPECT_FALSE(built->audio_slot->is_set());
    ASSERT_TRUE(built->audio_control);
    EXPECT_EQ(thread_name, "sorvala-tone");
    ASSERT_TRUE(tone_body);

    // The slot's callback runs on the tone's thread while the test reads the sizes, so both sides
    // take this lock around the vector.
    std::mutex lock;
    std::vector<std::size_t> blocks;
    // The callback goes in before the tone thread starts, so a block delivered too early would be
    // counted as well.
    ASSERT_TRUE(built->audio_slot->set([&](AudioBlock block) {
        std::lock_guard g(lock);
        blocks.push_back(block.size());
    }));
    // From here to the join only EXPECT checks are used. An ASSERT would return early and destroy
    // a joinable std::thread, which terminates the whole process.
    std::thread tone(tone_body);
    auto count = [&] {
        std::lock_guard g(lock);
        return blocks.size();
    };
    // A block that never comes can't be waited for, so the test gives a wrongly running tone 60 ms
    // to betray itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(count(), 0u);  // the tone starts switched off
    built->audio_control->set_enabled(true);
    // Three blocks show a continuing stream instead of a single delivery; the 5 s deadline is
    // reached only when the tone fails to run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(count(), 3u);
    {
        // The guard ends with this block, before the join. Held any longer, it could block the
        // tone's thread inside the callback, and the join would wait forever.
        std::lock_guard g(lock);
        for (std::size_t n : blocks) EXPECT_EQ(n, 1920u);
    }
    // Letting the pipeline's control go ends the tone's thread.
    built->audio_control.reset();
    tone.join();
}

// Audio is optional: when its thread can't start, the pipeline is still built, but without the
// feature bit, the slot or the control, and with a note that says why.
TEST_F(SyntheticPipeline, ATestToneThatCannotStartLeavesNoAudioClaimed) {
    SyntheticPipelineOptions o = options(/*audio=*/true);
    o.tone_launcher = [](const std::string&, std::function<void()>) {
        // This is the exception the std::thread constructor throws when the system can't give it
        // another thread, so the launcher fails the way a real one would.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    std::expected<CapturePipeline, Error> built = start_synthetic_pipeline(o);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->features, 0x0008);
    EXPECT_EQ(built->audio_slot, nullptr);
    EXPECT_EQ(built->audio_control, nullptr);
    const auto notes = test::notes_besides_encoders(built->notes);
    ASSERT_EQ(notes.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The reason after the bracket is left open because its wording depends on the platform.
    EXPECT_EQ(notes[0].rfind("Audio: the test tone could not start (", 0), 0u) << notes[0];
}

// Unlike a missing tone, a missing encoder is fatal: the start returns an error and no pipeline.
TEST_F(SyntheticPipeline, AProbeFailureIsNoEncoder) {
    SyntheticPipelineOptions o = options();
    o.probe = [] {
        return sv::media::MediaResult<sv::media::EncoderProbe>(
            sv::unexpected(sv::media::MediaError{sv::media::MediaErrorCode::NoEncoder}));
    };
    std::expected<CapturePipeline, Error> built = start_synthetic_pipeline(o);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text.rfind("no encoder: ", 0), 0u) << built.error().text;
    // The text has to be longer than its prefix, so an error that gives no reason after the colon
    // fails here.
    EXPECT_GT(built.error().text.size(), std::string("no encoder: ").size());
}

// Follows a paired device from the registry into memory, onto the disk and back, then makes saving
// fail to see that memory and file may differ without the failure being lost.
TEST_F(SyntheticPipeline, RegistryGoesThroughTheStoreAndReportsSaveFailures) {
    std::expected<CapturePipeline, Error> built = start_synthetic_pipeline(options());
    ASSERT_TRUE(built);
    sv::host::PairedDeviceRegistry& registry = *built->paired_registry;
    DeviceKey key{};
    key.fill(0x42);
    EXPECT_FALSE(registry.is_paired(key));
    registry.add(key, "Tablet\tone");
    EXPECT_TRUE(registry.is_paired(key));
    // The tab in the given name comes back as a space, and the reread below expects the same
    // cleaned name in the file.
    EXPECT_EQ(registry.name_of(key), "Tablet one");
    // Adding a device changes memory at once, but the file is written separately. The flush waits
    // for that write, so the checks on the file have to come after it.
    ASSERT_TRUE(store_->flush_saves(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_TRUE(std::filesystem::exists(store_->store.path));
    EXPECT_FALSE(store_->saver.unsaved());
    {
        // A second store is loaded from the folder with a protector of its own, so the device can
        // only have come from the file and not from the first store's memory.
        std::expected<PairedDeviceStore, Error> reread =
            load_host_store(home_ / "data", std::make_shared<DpapiProtector>());
        ASSERT_TRUE(reread);
        ASSERT_EQ(reread->devices.size(), 1u);
        EXPECT_EQ(reread->devices[0].name, "Tablet one");
    }
    // A store that can no longer be written: the change stays in memory, the store unsaved.
    store_->store.path = home_ / "data" / "host.dpapi" / "below-a-file" / "host.dpapi";
    registry.remove(key);
    EXPECT_FALSE(registry.is_paired(key));
    // The flush reports the failed save by returning false, and the removal is not rolled back:
    // the device stays unpaired in memory although the file was not updated.
    EXPECT_FALSE(store_->flush_saves(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    ASSERT_TRUE(store_->saver.failure());
    EXPECT_EQ(store_->saver.failure()->rfind("Can't create folder ", 0), 0u) << *store_->saver.failure();
}

// The synthetic input sink records the injector's actions over the two synthetic displays
// (side by side from x = 0), follows the command-key cell, and mirrors the record file.
TEST_F(SyntheticPipeline, InputSinkRecordsTheInjectorsActionsAndTheRecordFile) {
    SyntheticPipelineOptions o = options();
    o.input_record_file = (home_ / "input.txt").string();
    std::expected<CapturePipeline, Error> built = start_synthetic_pipeline(std::move(o));
    ASSERT_TRUE(built) << built.error().text;
    CapturePipeline& p = built.value();
    ASSERT_TRUE(p.input_log);
    EXPECT_TRUE(p.input_sink->input_allowed());
    // The expected 65516 fits the last pixel column of a desktop 1920 + 1280 = 3200 pixels wide:
    // column 3199 gives 3199 * 65536 / 3200, about 65515.5, rounded up.
    p.input_sink->handle_event(sv::proto::input::Pointer{1280, 0, 0}, {2, 1280, 800});  // display 2 starts at 1920
    p.input_sink->handle_event(sv::proto::input::Key{0xFFEB, true}, {});
    // The cell changes while the key is still down. The release below must still let go of 0x5B,
    // the key that was pressed; only the next press uses the new mapping and gives 0xA2. Otherwise
    // 0x5B would stay stuck down.
    p.command_key_cell->store(1);
    p.input_sink->handle_event(sv::proto::input::Key{0xFFEB, false}, {});
    p.input_sink->handle_event(sv::proto::input::Key{0xFFEB, true}, {});
    // The second press has no release of its own, so the final key-up of 0xA2 in the log can only
    // come from this call.
    p.input_sink->release_all();
    using namespace sv::input;
    EXPECT_EQ(p.input_log->snapshot(),
              (std::vector<InputAction>{action::Move{65516, 0}, action::Key{true, 0x5B, 0x5B, true},
                                        action::Key{false, 0x5B, 0x5B, true}, action::Key{true, 0xA2, 0x1D, false},
                                        action::Key{false, 0xA2, 0x1D, false}}));
    // The pipeline is still alive while the file is read, so every line has to be in the file
    // already and can't wait for the sink to close it.
    std::ifstream in(home_ / "input.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"move 65516 0", "key down vk 0x5b scan 0x5b extended",
                                               "key up vk 0x5b scan 0x5b extended", "key down vk 0xa2 scan 0x1d",
                                               "key up vk 0xa2 scan 0x1d"}));
}

// With clipboard sync off the client's text waits; a paste hands it to the recording writer
// and only then sends Ctrl+V.
TEST_F(SyntheticPipeline, APasteWritesTheHeldClientTextBeforeItsKeys) {
    std::expected<CapturePipeline, Error> built = start_synthetic_pipeline(options());
    ASSERT_TRUE(built) << built.error().text;
    CapturePipeline& p = built.value();
    ASSERT_TRUE(p.recorded_clipboard);
    const std::string text = "from the phone";
    // The view only points at the bytes of the local string and carries its length, so no
    // terminating zero is passed on.
    p.clipboard_sink->set_text(sv::proto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Gives the writer time to act wrongly, since there is no event to wait for when the text is
    // correctly held back.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(p.recorded_clipboard->items().empty()) << "held while sync is off";

    p.input_sink->paste();
    // The keys come from the input sink's own thread once the writer is done with the text.
    const auto v_down = [](const std::vector<sv::input::InputAction>& actions) {
        // An action is a variant, so get_if gives null for moves and other kinds, and those are
        // skipped. Only the press of 0x56 counts, not its release.
        return std::any_of(actions.begin(), actions.end(), [](const sv::input::InputAction& a) {
            const auto* key = std::get_if<sv::input::action::Key>(&a);
            return key != nullptr && key->down && key->vk == 0x56;
        });
    };
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!v_down(p.input_log->snapshot()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(v_down(p.input_log->snapshot())) << "Ctrl+V follows";
    // No further wait is needed: the key press was awaited above, and the text must have been
    // written before it.
    EXPECT_EQ(p.recorded_clipboard->items(),
              (std::vector<sv::transfer::ClipboardItem>{sv::transfer::ClipboardText{text}}));
    // The paste has used up the held text, so nothing is left that a later paste or a switch to
    // sync could deliver again.
    EXPECT_FALSE(p.clipboard_state->take_pending());
}

TEST_F(SyntheticPipeline, AnUnwritableRecordFileIsNotedAndInputStillWorks) {
    SyntheticPipelineOptions o = options();
    // The parent folder does not exist, so opening the file for writing fails.
    o.input_record_file = (home_ / "no-such-folder" / "input.txt").string();
    std::expected<CapturePipeline, Error> built = start_synthetic_pipeline(std::move(o));
    ASSERT_TRUE(built) << built.error().text;
    const auto notes = test::notes_besides_encoders(built.value().notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("no-such-folder"), std::string::npos);
    built.value().input_sink->handle_event(sv::proto::input::Scroll{0, 1}, {});
    // The in-memory log is independent of the record file: one scroll gives one logged action even
    // though no file could be opened.
    EXPECT_EQ(built.value().input_log->size(), 1u);
}

// The pipeline's downloads go to a download store on the downloads folder: what an earlier
// run left half written there is gone once the pipeline stands, and a received file lands
// under its own name.
TEST_F(SyntheticPipeline, ReceivedFilesGoToADownloadStoreOnTheDownloadsFolder) {
    const auto folder = home_ / "downloads";
    // The folder and both files have to be there before the start, because the cleanup is expected
    // to be done by the time the pipeline is returned. Only the partial file may go.
    std::filesystem::create_directories(folder);
    { std::ofstream(folder / ".sorvala-77.partial") << "left by a crash"; }
    { std::ofstream(folder / "keep.txt") << "the user's"; }
    std::expected<CapturePipeline, Error> built = start_synthetic_pipeline(options());
    ASSERT_TRUE(built) << built.error().text;
    sv::host::DownloadSink& sink = *built.value().download_sink;
    EXPECT_FALSE(std::filesystem::exists(folder / ".sorvala-77.partial"));
    EXPECT_TRUE(std::filesystem::exists(folder / "keep.txt"));
    // Begin and finish answer Pending because their disk work happens later; the 5 ties every call
    // and outcome to the same transfer.
    ASSERT_EQ(sink.begin(5, "report.pdf", 1, 3), sv::host::SinkStatus::Pending);
    const std::uint8_t bytes[] = {1, 2, 3};
    ASSERT_EQ(sink.write_at(5, 0, bytes), sv::host::WriteStatus::Written);
    ASSERT_EQ(sink.finish(5), sv::host::FinishResult::pending());
    // The store's disk thread begins and ends the file; its outcomes come as the server takes them.
    std::vector<sv::host::SinkOutcome> outcomes;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The two outcomes may arrive in different rounds, so the loop counts on the vector keeping
    // what earlier calls put into it.
    while (outcomes.size() < 2 && std::chrono::steady_clock::now() < until) {
        sink.take_outcomes(outcomes);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(outcomes.size(), 2u);
    const std::string landed = (folder / "report.pdf").string();
    // The finish is second because outcomes keep the order of the steps. It carries the three
    // bytes written and the final path.
    EXPECT_EQ(outcomes[1], (sv::host::SinkOutcome{5, sv::host::SinkOutcome::Step::Finish, true, 3, {}, landed}));
    EXPECT_EQ(sink.finished_path(5), (folder / "report.pdf").string());
    EXPECT_EQ(std::filesystem::file_size(folder / "report.pdf"), 3u);
}

// Taking the lines hands them over in the order they were pushed and empties the list, so no line
// is logged twice.
TEST(ClipboardShared, LogLinesAreTakenOnce) {
    ClipboardShared state(true);
    EXPECT_TRUE(state.sync_on.load());
    state.push_log_line("a");
    state.push_log_line("b");
    EXPECT_EQ(state.take_log_lines(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(state.take_log_lines().empty());
}

// ---------------------------------------------------------------- the slots

TEST_F(SyntheticPipeline, SlotsReachTheServerAndOutliveIt) {
    std::expected<CapturePipeline, Error> built = start_synthetic_pipeline(options());
    ASSERT_TRUE(built);
    CapturePipeline& p = built.value();
    // Sixteen pixels of four bytes each, enough for the 4 by 4 frames below. The weak pointer
    // beside it later shows whether anyone still owns the pixels.
    auto buffer = std::make_shared<sv::capture::PixelBuffer>(16 * 4, 0);
    std::weak_ptr<const sv::capture::PixelBuffer> watch = buffer;
    {
        test::SocketlessServer server;
        connect_pipeline_slots(p, server.handle);
        EXPECT_TRUE(p.frame_slot->is_set());
        EXPECT_TRUE(p.encoded_slot->is_set());
        // A second wiring keeps the first callbacks.
        EXPECT_FALSE(p.frame_slot->set([](sv::capture::CaptureFrame) {}));

        sv::capture::CpuFrame cpu;
        cpu.pixels = buffer;
        cpu.width = 4;
        cpu.height = 4;
        cpu.timestamp_ns = 123456789;
        // The slot returns true because a callback is set. The frame shares the buffer, so the
        // server now keeps the pixels alive as well.
        EXPECT_TRUE(p.frame_slot->call(sv::capture::CaptureFrame(cpu)));
        // The server holds the newest frame with its capture time.
        const auto held = server.read([](sv::host::HostServer& s) {
            return s.video().held_frame ? std::optional<std::uint64_t>(s.video().held_frame->capture_time_ns)
                                        : std::nullopt;
        });
        EXPECT_EQ(held, 123456789u);
        EXPECT_TRUE(p.encoded_slot->call(sv::capture::EncodedFrameDelivery{7, {}}));
    }
    // The server is gone: what arrives now is only released.
    sv::capture::CpuFrame late;
    // Moving the pointer gives up the test's own share. With the earlier frame gone too, the late
    // frame is the last owner and the final check on the weak pointer means something.
    late.pixels = std::move(buffer);
    late.width = 4;
    late.height = 4;
    // Still true without a server: the result tells that a callback ran, not that the frame
    // reached anyone.
    EXPECT_TRUE(p.frame_slot->call(sv::capture::CaptureFrame(std::move(late))));
    EXPECT_TRUE(p.encoded_slot->call(sv::capture::EncodedFrameDelivery{8, {}}));
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace sorvala
