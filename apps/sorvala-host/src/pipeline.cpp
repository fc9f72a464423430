#include "pipeline.hpp"

#include <cstdlib>
#include <utility>

#include "sv-capture/backend.hpp"
#include "sv-capture/synthetic.hpp"

namespace sorvala {

RecordingInputSink::RecordingInputSink(std::shared_ptr<CommandKeyCell> command_key, std::size_t limit)
    : command_key_(std::move(command_key)), limit_(limit == 0 ? 1 : limit) {}

void RecordingInputSink::follow_command_key() {
    // The injector follows the setting only when the cell changed since it last looked.
    const std::uint8_t now = command_key_ ? command_key_->load() : 0;
    if (now == last_seen_) return;
    last_seen_ = now;
    mode_ = now == 1 ? 1 : 0;
}

void RecordingInputSink::record_call(decltype(RecordedInput::call) call) {
    if (recorded_.size() >= limit_) recorded_.erase(recorded_.begin());
    recorded_.push_back(RecordedInput{std::move(call), mode_});
}

void RecordingInputSink::handle_event(const sv::proto::InputEvent& event, const sv::host::DisplayGeometry& geometry) {
    std::lock_guard lock(lock_);
    follow_command_key();
    record_call(RecordedInput::Event{event, geometry});
}

void RecordingInputSink::paste() {
    std::lock_guard lock(lock_);
    follow_command_key();
    record_call(RecordedInput::Paste{});
}

void RecordingInputSink::release_all() {
    std::lock_guard lock(lock_);
    record_call(RecordedInput::ReleaseAll{});
}

std::vector<RecordedInput> RecordingInputSink::recorded() const {
    std::lock_guard lock(lock_);
    return recorded_;
}

std::uint8_t RecordingInputSink::command_key_mode() const {
    std::lock_guard lock(lock_);
    return mode_;
}

std::uint64_t host_clock_ns() { return sv::host::host_clock_now().as_nanos(); }

Result<CapturePipeline> start_synthetic_pipeline(SyntheticPipelineOptions options) {
    auto probed = options.probe
                      ? options.probe()
                      : sv::media::probe_encoder_formats(sv::media::WINDOWS_BACKENDS, /*allow_software=*/true);
    if (!probed) return Error{"no encoder: " + probed.error().text()};

    CapturePipeline p;
    p.description = std::string(SYNTHETIC_DESCRIPTION);
    p.frame_slot = std::make_shared<sv::capture::FrameSlot>();
    p.encoded_slot = std::make_shared<sv::capture::EncodedFrameSlot>();
    p.stats = std::make_shared<sv::capture::PipelineStats>();

    p.clipboard_state = std::make_shared<ClipboardShared>(options.clipboard_sync);
    // The test pattern's clipboard is the recording writer, unless a simulated clipboard file
    // is named: then the real writer runs over it, so tests see what a PC would.
    std::unique_ptr<ClipboardWriterHandle> clipboard;
    if (const char* file = std::getenv("SORVALA_CLIPBOARD_FILE"); file != nullptr && *file != '\0') {
        clipboard = spawn_clipboard_writer(p.clipboard_state);
    } else {
        p.recorded_clipboard = std::make_shared<RecordedClipboard>();
        clipboard = spawn_recording_clipboard_writer(p.clipboard_state, p.recorded_clipboard);
    }
    p.clipboard_writer = clipboard->sender();
    p.clipboard_sink = std::move(clipboard);
    p.command_key_cell = std::make_shared<CommandKeyCell>(0);
    auto recorder = std::make_unique<RecordingInputSink>(p.command_key_cell);
    p.recorder = recorder.get();
    p.input_sink = std::move(recorder);

    // The test tone that --audio asks for is not built yet: the pipeline has no audio source,
    // so it neither claims the audio feature nor offers an audio control.
    if (options.audio) p.notes.emplace_back("Audio: this build has no test tone yet; --audio changes nothing");

    p.capture_source = sv::capture::synthetic_source_new(p.frame_slot, &host_clock_ns);
    p.video_backend = std::make_unique<sv::capture::SyntheticVideoBackend>(std::move(*probed), p.encoded_slot,
                                                                            p.stats, &host_clock_ns);
    p.paired_registry = std::make_unique<StoreRegistryAdapter>(options.store, options.store_errors);
    p.download_sink = std::make_unique<RefusingDownloadSink>(options.downloads_dir);
    p.key_provider = std::make_unique<sv::host::SystemKeyProvider>();

    auto cursor = std::make_shared<SyntheticCursor>();
    p.hooks.client_cursor_hook = [cursor](bool on, const ServerHandle& server) { cursor->set_active(on, server); };
    p.hooks.stream_active_hook = DoNothing{};
    p.hooks.network_facts_source = &synthetic_network_facts;
    p.features = FEATURES_SYNTHETIC;
    return p;
}

Error start_d3d11_pipeline_unavailable() {
    return Error{"Direct3D 11: no screen capture on this system; start with --synthetic for the test pattern"};
}

}  // namespace sorvala
