// The capture and encoding pipeline that start-up builds before the server exists: every
// object the server and the application share — the server's interface objects, the empty
// callback slots, the three hooks, the clipboard state, the command-key cell and the
// statistics — in one record. Start-up moves the interface objects into the server, fills
// the slots with callbacks that reach it, and prints the description and feature word.
//
// Only the synthetic pipeline (test pattern, recording input injector) exists in this build. Where
// it needs a session service that is not built yet, it holds the smallest stand-in the
// server's interfaces allow, named as such below.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clipboard/writer.hpp"
#include "hooks.hpp"
#include "result.hpp"
#include "store.hpp"
#include "sv-audio/lib.hpp"
#include "sv-capture/capture.hpp"
#include "sv-capture/stats.hpp"
#include "sv-capture/video_backend.hpp"
#include "sv-capture/worker.hpp"
#include "sv-host/injector_sink.hpp"
#include "sv-host/interfaces.hpp"
#include "sv-input/injector.hpp"
#include "sv-host/time.hpp"
#include "sv-transfer/clipboard_shared.hpp"

namespace sorvala {

// The feature word the server echoes to clients and the listening line prints.
inline constexpr std::uint16_t FEATURES_SYNTHETIC = 0x0008;
inline constexpr std::uint16_t FEATURE_AUDIO = 0x0010;
inline constexpr std::uint16_t FEATURES_D3D11 = 0x0018;

inline constexpr std::string_view SYNTHETIC_DESCRIPTION = "synthetic test pattern";

// The command-key byte the application writes from the settings and the input sink reads
// before every event: 0 Automatic ("win"), 1 Always Ctrl ("ctrl").
using CommandKeyCell = sv::host::CommandKeyCell;

// The one clipboard state of the process (sync flag, hashes, pending item, writer
// sequence and failure lines), shared with the application and the clipboard writer.
using sv::transfer::ClipboardShared;

// The server's registry over the store and the application's list of save failures.
class StoreRegistryAdapter final : public sv::host::PairedDeviceRegistry {
public:
    StoreRegistryAdapter(std::shared_ptr<LockedStore> store, std::shared_ptr<StoreErrors> errors)
        : registry_(std::move(store), std::move(errors)) {}

    bool is_paired(const sv::host::Array32& key) override { return registry_.is_paired(key); }
    std::optional<std::string> name_of(const sv::host::Array32& key) override { return registry_.name_of(key); }
    void add(const sv::host::Array32& key, const std::string& name) override { registry_.add(key, name); }
    void remove(const sv::host::Array32& key) override { registry_.remove(key); }

private:
    StoreRegistry registry_;
};

using AudioBlock = std::span<const float>;
using AudioSlot = sv::capture::CallbackSlot<AudioBlock>;

// The audio producers' sink over the pipeline's audio slot: filled once start-up set it.
sv::audio::AudioSink audio_sink_over(std::shared_ptr<AudioSlot> slot);

// The server's AudioControl over an audio source's switch; `on_drop` runs when the
// pipeline lets the control go (the tone's thread ends then).
class AudioSwitchControl final : public sv::host::AudioControl {
public:
    explicit AudioSwitchControl(std::function<void(bool)> set_enabled, std::function<void()> on_drop = {})
        : set_enabled_(std::move(set_enabled)), on_drop_(std::move(on_drop)) {}
    ~AudioSwitchControl() override {
        if (on_drop_) on_drop_();
    }
    AudioSwitchControl(const AudioSwitchControl&) = delete;
    AudioSwitchControl& operator=(const AudioSwitchControl&) = delete;
    void set_enabled(bool enabled) override { set_enabled_(enabled); }

private:
    std::function<void(bool)> set_enabled_;
    std::function<void()> on_drop_;
};

struct CapturePipeline {
    std::string description;
    std::unique_ptr<sv::capture::CaptureSource> capture_source;
    std::unique_ptr<sv::capture::VideoBackend> video_backend;
    std::unique_ptr<sv::host::InputSink> input_sink;
    std::unique_ptr<sv::host::PairedDeviceRegistry> paired_registry;
    std::unique_ptr<sv::host::DownloadSink> download_sink;
    std::unique_ptr<sv::host::KeyProvider> key_provider;
    std::unique_ptr<sv::host::ClipboardSink> clipboard_sink;  // the clipboard writer's handle
    std::unique_ptr<sv::host::AudioControl> audio_control;    // the test tone's switch with --audio

    std::shared_ptr<sv::capture::FrameSlot> frame_slot;
    std::shared_ptr<sv::capture::EncodedFrameSlot> encoded_slot;
    std::shared_ptr<sv::capture::CaptureEventSlot> capture_event_slot;  // absent here
    std::shared_ptr<AudioSlot> audio_slot;                              // only with --audio

    PipelineHooks hooks;
    std::shared_ptr<sv::capture::PipelineStats> stats;
    std::shared_ptr<ClipboardShared> clipboard_state;
    // A further sender to the clipboard writer, for the input sink's paste.
    sv::transfer::ClipboardWriterSender clipboard_writer;
    // What the recording clipboard writer was given (none when the real writer runs).
    std::shared_ptr<RecordedClipboard> recorded_clipboard;
    std::shared_ptr<CommandKeyCell> command_key_cell;
    std::uint16_t features = FEATURES_SYNTHETIC;

    // Notes for the log at start-up (what an option could not do in this build).
    std::vector<std::string> notes;
    // The log of the recording injector behind `input_sink` (synthetic pipeline), for tests.
    std::shared_ptr<sv::input::RecordedLog> input_log;
};

struct SyntheticPipelineOptions {
    std::shared_ptr<LockedStore> store;
    std::shared_ptr<StoreErrors> store_errors;
    std::filesystem::path downloads_dir;
    bool clipboard_sync = true;
    bool audio = false;
    // The encoder probe (probe_encoder_formats over the Windows backends with software
    // allowed); tests may replace it.
    std::function<sv::media::MediaResult<sv::media::EncoderProbe>()> probe;
    // Where the recorded input is also written, one action a line (the test seam
    // SORVALA_INPUT_RECORD=FILE); none to keep it in memory only.
    std::optional<std::string> input_record_file;
    // Starts the test tone's thread (a new detached thread when empty); tests may replace it.
    sv::audio::ThreadLauncher tone_launcher;
};

// The file named by SORVALA_INPUT_RECORD, if any.
std::optional<std::string> input_record_file_from_environment();

// The host clock in nanoseconds, as the capture side reads it.
std::uint64_t host_clock_ns();

// Builds the synthetic pipeline; the failure text is "no encoder: {}" with the probe's
// error text.
std::expected<CapturePipeline, Error> start_synthetic_pipeline(SyntheticPipelineOptions options);

// The Direct3D 11 pipeline does not exist in this build: always the capture failure
// "Direct3D 11: ...", which start-up reports like a screen that cannot be captured.
Error start_d3d11_pipeline_unavailable();

}  // namespace sorvala
