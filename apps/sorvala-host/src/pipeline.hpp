// The capture and encoding pipeline that start-up builds before the server exists: every
// object the server and the application share — the server's interface objects, the empty
// callback slots, the three hooks, the clipboard state, the command-key cell and the
// statistics — in one record. Start-up moves the interface objects into the server, fills
// the slots with callbacks that reach it, and prints the description and feature word.
//
// Two pipelines build it: the screen's (Direct3D 11 capture of the monitors, GPU or software
// encoders, the input that reaches Windows, loopback audio) and the synthetic one (test
// pattern, recording input injector, the test tone with --audio). What both hold alike —
// registry, downloads, keys, clipboard, command key — is made by one helper.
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
#include "sv-capture/capture_start.hpp"
#include "sv-capture/capture_manager.hpp"
#include "sv-capture/d3d11_backend.hpp"
#include "sv-capture/plan.hpp"
#include "sv-capture/stats.hpp"
#include "sv-capture/video_backend.hpp"
#include "sv-capture/worker.hpp"
#include "sv-host/injector_sink.hpp"
#include "sv-host/interfaces.hpp"
#include "sv-input/injector.hpp"
#include "sv-platform/display_changes.hpp"
#include "sv-host/time.hpp"
#include "sv-transfer/clipboard_shared.hpp"
#include "sv-winaudio/wasapi.hpp"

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

// The server's registry over the store.
class StoreRegistryAdapter final : public sv::host::PairedDeviceRegistry {
public:
    explicit StoreRegistryAdapter(std::shared_ptr<LockedStore> store) : registry_(std::move(store)) {}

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
    std::unique_ptr<sv::capture::CaptureStarter> capture_source;
    std::unique_ptr<sv::capture::VideoBackend> video_backend;
    std::unique_ptr<sv::host::InputSink> input_sink;
    std::unique_ptr<sv::host::PairedDeviceRegistry> paired_registry;
    std::unique_ptr<sv::host::DownloadSink> download_sink;
    std::unique_ptr<sv::host::KeyProvider> key_provider;
    std::unique_ptr<sv::host::ClipboardSink> clipboard_sink;  // the clipboard writer's handle
    std::unique_ptr<sv::host::AudioControl> audio_control;    // the test tone's switch with --audio
    // The screen pipeline's watch over display changes, which reach the capture source's
    // starter; kept as long as the pipeline.
    std::unique_ptr<sv::platform::DisplayChangeWatch> display_watch;

    std::shared_ptr<sv::capture::FrameSlot> frame_slot;
    std::shared_ptr<sv::capture::EncodedFrameSlot> encoded_slot;
    std::shared_ptr<sv::capture::CaptureEventSlot> capture_event_slot;  // the screen's pipeline only
    std::shared_ptr<AudioSlot> audio_slot;  // the screen's pipeline; the synthetic one with --audio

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

// What start-up gives either pipeline.
struct PipelineBasics {
    std::shared_ptr<LockedStore> store;
    std::filesystem::path downloads_dir;
    bool clipboard_sync = true;
};

struct SyntheticPipelineOptions : PipelineBasics {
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

// Which clipboard writer a pipeline runs: the one that writes the PC's clipboard, or the one
// that only records what it was given.
enum class ClipboardWriterChoice : std::uint8_t { Real, Recording };

// What both pipelines make alike, in a record that has nothing else yet: the frame and
// encoded-frame slots (empty), the statistics, the clipboard state with the sync setting and
// its writer thread, the command-key cell (0), the paired-device registry over the store, the
// download sink over a new download store for the downloads folder, and the key provider.
CapturePipeline pipeline_with_shared_parts(const PipelineBasics& basics, ClipboardWriterChoice clipboard);

// Builds the synthetic pipeline; the failure text is "no encoder: {}" with the probe's
// error text.
std::expected<CapturePipeline, Error> start_synthetic_pipeline(SyntheticPipelineOptions options);

// ---- the screen's pipeline ---------------------------------------------------------------

// Why the screen's pipeline could not be built: no capture device (start-up shows "Can't
// capture the screen: {}"), or no encoder opens (the box that names the hardware encoders).
enum class PipelineFailureKind : std::uint8_t { Capture, Encoder };

struct PipelineFailure {
    PipelineFailureKind kind = PipelineFailureKind::Capture;
    std::string text;
};

struct D3d11PipelineOptions : PipelineBasics {
    // What a test puts in place of the PC's parts; each left empty is the real one.
    // Opens one encoder for the plan and the video backend.
    sv::capture::EncoderOpener opener;
    // The processor count that the Kvazaar encoder's thread count follows.
    std::optional<unsigned> processors;
    // Kvazaar's version text as the adapter layer gives it (any bytes).
    std::optional<std::string> kvazaar_version;
    // Starts the loopback capture's thread "sv-winaudio".
    sv::audio::ThreadLauncher audio_launcher;
    // Where the loopback capture writes its lines for the host's log ("Audio: …", on its own
    // thread).
    sv::winaudio::AudioReport audio_log;
    // Where the capture back ends and the GPU setup write their lines for the host's log (any
    // thread).
    sv::capture::CaptureLog capture_log;
    // Starts the thread that makes a new device after the device was lost.
    sv::capture::WorkerLauncher gpu_rebuild_launcher;
};

// The screen pipeline's description: "GPU {}, 4:4:4 {}, 4:2:0 {}" with the adapter and each
// plan's label, and when the 4:2:0 encoder is Kvazaar " — software encoder Kvazaar {} ({}
// threads), capture at most {}×{} at {} fps" with the version ("?" when it is not UTF-8), the
// encoder's thread count for `processors` and the software encoder's capture limit.
std::string d3d11_pipeline_description(std::string_view adapter_name, const sv::capture::EncoderPlan& plan,
                                       std::string_view kvazaar_version, unsigned processors);

// The screen's capture source: the capture manager, the number of the display it captures
// (0 before the first start) and the callback told when a start moves to another display.
// Over a GPU setup, each start first asks it for a working device: while the device is lost
// the start fails with the setup's text, and once a new device was made a new capture manager
// is made on it.
class D3d11CaptureSource final : public sv::capture::CaptureSource {
public:
    using ManagerFactory =
        std::function<std::unique_ptr<sv::capture::CaptureManager>(std::shared_ptr<const sv::capture::GpuDevice>)>;

    D3d11CaptureSource(std::shared_ptr<sv::capture::GpuSetup> setup, ManagerFactory make_manager,
                       std::shared_ptr<CapturedDisplay> captured, std::function<void(std::uint32_t)> display_changed);
    // Over one manager whose device is never made again.
    D3d11CaptureSource(std::unique_ptr<sv::capture::CaptureManager> manager, std::shared_ptr<CapturedDisplay> captured,
                       std::function<void(std::uint32_t)> display_changed);

    // The manager's monitors, as the client sees them.
    std::vector<sv::capture::DisplayInfo> displays() override;
    // The manager's start; on success the request's display becomes the captured one, and the
    // callback hears of it when it differs from the one before. A failure changes nothing and
    // its text comes back as the manager (or the setup) gave it.
    sv::capture::StartResult start(const sv::capture::CaptureRequest& request) override;
    void stop() override;

    sv::capture::CaptureManager& manager() noexcept { return *manager_; }

private:
    std::shared_ptr<sv::capture::GpuSetup> setup_;
    ManagerFactory make_manager_;
    std::unique_ptr<sv::capture::CaptureManager> manager_;
    std::uint64_t generation_ = 0;  // of the setup's device the manager captures on
    std::shared_ptr<CapturedDisplay> captured_;
    std::function<void(std::uint32_t)> display_changed_;
};

// The device on the first graphics adapter (the system's default one when DXGI lists none),
// the encoder plan over the Windows encoders with 4:4:4 allowed on it, and the pipeline's
// description of them; the failure of either, with its kind.
std::expected<sv::capture::GpuSetup::Built, PipelineFailure> make_gpu_device_and_plan(
    const sv::capture::EncoderOpener& opener, std::string_view kvazaar_version, unsigned processors);

// The screen's pipeline: the device on the first graphics adapter, the encoder plan over the
// Windows encoders with 4:4:4 allowed, both held by the GPU setup that makes them again after
// the device was lost, the capture manager (Graphics Capture, then Desktop Duplication), the
// input injector with its repeat thread, the clipboard writer and the loopback capture (idle
// until a client asks for sound). Features 0x18.
std::expected<CapturePipeline, PipelineFailure> start_d3d11_pipeline(D3d11PipelineOptions options);

}  // namespace sorvala
