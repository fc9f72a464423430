#include "pipeline.hpp"

#include <cstdlib>
#include <utility>

#include "sv-capture/backend.hpp"
#include "sv-capture/synthetic.hpp"
#include "shell.hpp"
#include "sv-host/download_store.hpp"
#include "sv-platform/known_folders.hpp"

namespace sorvala {

std::optional<std::string> input_record_file_from_environment() {
    auto value = sv::platform::environment_variable("SORVALA_INPUT_RECORD");
    if (value && value->empty()) value.reset();
    return value;
}

sv::audio::AudioSink audio_sink_over(std::shared_ptr<AudioSlot> slot) {
    return sv::audio::AudioSink{[slot] { return slot->is_set(); },
                                [slot](std::span<const float> block) { slot->call(block); }};
}

namespace {

// With --audio: the test tone, switched off until a client asks for sound. A tone that
// cannot start leaves the pipeline without audio (no slot, no control, no feature bit),
// so that no client is promised sound that never comes.
void add_test_tone(CapturePipeline& p, const sv::audio::ThreadLauncher& launcher) {
    auto slot = std::make_shared<AudioSlot>();
    auto tone = std::make_shared<sv::audio::ToneSwitch>();
    try {
        sv::audio::start_synthetic_tone(tone, audio_sink_over(slot), launcher);
    } catch (const std::exception& e) {
        p.notes.push_back(std::string("Audio: the test tone could not start (") + e.what() +
                          "); the host runs without sound");
        return;
    }
    p.audio_slot = std::move(slot);
    p.audio_control =
        std::make_unique<AudioSwitchControl>([tone](bool on) { sv::audio::set_tone_enabled(*tone, on); },
                                             [tone] { tone->closing.store(true, std::memory_order_release); });
    p.features |= FEATURE_AUDIO;
}

}  // namespace

std::uint64_t host_clock_ns() { return sv::host::host_clock_now().as_nanos(); }

CapturePipeline pipeline_with_shared_parts(const PipelineBasics& basics, ClipboardWriterChoice clipboard) {
    CapturePipeline p;
    p.frame_slot = std::make_shared<sv::capture::FrameSlot>();
    p.encoded_slot = std::make_shared<sv::capture::EncodedFrameSlot>();
    p.stats = std::make_shared<sv::capture::PipelineStats>();
    p.clipboard_state = std::make_shared<ClipboardShared>(basics.clipboard_sync);
    std::unique_ptr<ClipboardWriterHandle> writer;
    if (clipboard == ClipboardWriterChoice::Real) {
        writer = spawn_clipboard_writer(p.clipboard_state);
    } else {
        p.recorded_clipboard = std::make_shared<RecordedClipboard>();
        writer = spawn_recording_clipboard_writer(p.clipboard_state, p.recorded_clipboard);
    }
    p.clipboard_writer = writer->sender();
    p.clipboard_sink = std::move(writer);
    p.command_key_cell = std::make_shared<CommandKeyCell>(0);
    p.paired_registry = std::make_unique<StoreRegistryAdapter>(basics.store);
    p.download_sink = std::make_unique<sv::host::DownloadStore>(basics.downloads_dir, &disk_free_bytes);
    p.key_provider = std::make_unique<sv::host::SystemKeyProvider>();
    return p;
}

std::expected<CapturePipeline, Error> start_synthetic_pipeline(SyntheticPipelineOptions options) {
    auto probed = options.probe
                      ? options.probe()
                      : sv::media::probe_encoder_formats(sv::media::WINDOWS_BACKENDS, /*allow_software=*/true);
    if (!probed) return std::unexpected(Error{"no encoder: " + probed.error().text()});

    // The test pattern's clipboard is the recording writer, unless a simulated clipboard file
    // is named: then the real writer runs over it, so tests see what a PC would.
    const char* clipboard_file = std::getenv("SORVALA_CLIPBOARD_FILE");
    CapturePipeline p = pipeline_with_shared_parts(options, clipboard_file != nullptr && *clipboard_file != '\0'
                                                                ? ClipboardWriterChoice::Real
                                                                : ClipboardWriterChoice::Recording);
    p.description = std::string(SYNTHETIC_DESCRIPTION);
    // Encoders that are not there are no error: one line each, before the listening line.
    p.notes.insert(p.notes.end(), probed->unavailable.begin(), probed->unavailable.end());
    // The recording injector over the synthetic displays, placed side by side; nothing in
    // the host reads what it records.
    sv::input::RecordingConfig input;
    for (const auto& d : sv::capture::synthetic_displays())
        input.displays.push_back({d.id, static_cast<std::int32_t>(d.width), static_cast<std::int32_t>(d.height)});
    p.input_log = std::make_shared<sv::input::RecordedLog>();
    if (options.input_record_file && !p.input_log->mirror_to(*options.input_record_file))
        p.notes.push_back("Input record: can't write " + *options.input_record_file);
    input.log = p.input_log;
    // A paste puts the client's held item on the clipboard before its Ctrl+V, as on the screen.
    p.input_sink = std::make_unique<sv::host::InjectorInputSink>(
        sv::input::spawn_recording_injector(std::move(input)), p.command_key_cell, &sv::input::set_command_key_mode,
        sv::host::PasteClipboard{p.clipboard_state, p.clipboard_writer});

    // Its starts run on a thread of their own as the screen's do, so that both are driven alike.
    p.capture_source =
        sv::capture::capture_starter_over(sv::capture::synthetic_source_new(p.frame_slot, &host_clock_ns));
    p.video_backend = std::make_unique<sv::capture::SyntheticVideoBackend>(std::move(*probed), p.encoded_slot, p.stats,
                                                                           &host_clock_ns);

    auto cursor = std::make_shared<SyntheticCursor>();
    p.hooks.client_cursor_hook = [cursor](bool on, const ServerHandle& server) { cursor->set_active(on, server); };
    p.hooks.stream_active_hook = DoNothing{};
    p.hooks.network_facts_source = &synthetic_network_facts;
    p.features = FEATURES_SYNTHETIC;
    if (options.audio) add_test_tone(p, options.tone_launcher);
    return p;
}

}  // namespace sorvala
