// The screen's pipeline: capture of the PC's monitors on one shared Direct3D 11 device, the
// encoders that open on it, the input that reaches Windows and the loopback audio.
#include <fmt/format.h>

#include <thread>
#include <utility>

#include "pipeline.hpp"
#include "sv-capture/backend.hpp"
#include "sv-capture/d3d11_backend.hpp"
#include "sv-capture/displays.hpp"
#include "sv-capture/facts.hpp"
#include "sv-capture/gpu_device.hpp"
#include "sv-media/kvazaar_encoder.hpp"
#include "sv-media/kvazaar_glue.hpp"
#include "sv-platform/display_changes.hpp"
#include "sv-winaudio/wasapi.hpp"
#include "text_utf.hpp"

namespace sorvala {

namespace {

std::string plan_label(const sv::capture::EncoderCandidate& choice) {
    return encoder_label(static_cast<std::uint8_t>(choice.kind), choice.backend);
}

}  // namespace

std::string d3d11_pipeline_description(std::string_view adapter_name, const sv::capture::EncoderPlan& plan,
                                       std::string_view kvazaar_version, unsigned processors) {
    std::string text = fmt::format("GPU {}, 4:4:4 {}, 4:2:0 {}", adapter_name, plan_label(plan.yuv444_choice),
                                   plan_label(plan.yuv420_choice));
    if (!plan.yuv420_choice.none() && plan.yuv420_choice.backend == sv::media::EncoderBackend::Kvazaar) {
        const sv::capture::CaptureLimit limit = sv::capture::SOFTWARE_ENCODER_LIMIT;
        text += fmt::format(" \u2014 software encoder Kvazaar {} ({} threads), capture at most {}\u00D7{} at {} fps",
                            is_valid_utf8(kvazaar_version) ? kvazaar_version : std::string_view("?"),
                            sv::media::kvazaar_threads_for(processors), limit.width, limit.height, limit.fps);
    }
    return text;
}

D3d11CaptureSource::D3d11CaptureSource(std::shared_ptr<sv::capture::GpuSetup> setup, ManagerFactory make_manager,
                                       std::shared_ptr<CapturedDisplay> captured,
                                       std::function<void(std::uint32_t)> display_changed)
    : setup_(std::move(setup)),
      make_manager_(std::move(make_manager)),
      captured_(std::move(captured)),
      display_changed_(std::move(display_changed)) {
    const sv::capture::GpuSetup::Current current = setup_->current();
    manager_ = make_manager_(current.device);
    generation_ = current.generation;
}

D3d11CaptureSource::D3d11CaptureSource(std::unique_ptr<sv::capture::CaptureManager> manager,
                                       std::shared_ptr<CapturedDisplay> captured,
                                       std::function<void(std::uint32_t)> display_changed)
    : manager_(std::move(manager)), captured_(std::move(captured)), display_changed_(std::move(display_changed)) {}

std::vector<sv::capture::DisplayInfo> D3d11CaptureSource::displays() {
    return sv::capture::to_display_infos(manager_->list_displays());
}

sv::capture::StartResult D3d11CaptureSource::start(const sv::capture::CaptureRequest& request) {
    if (setup_) {
        auto ready = setup_->ready_for_stream();
        if (!ready) return sv::capture::capture_failure(std::move(ready.error()));
        if (ready->generation != generation_) {
            // The old manager's device is gone; its capture ends before one starts on the new.
            manager_->stop_capture();
            manager_ = make_manager_(ready->device);
            generation_ = ready->generation;
        }
    }
    sv::capture::StartResult started = manager_->start_capture(request);
    if (!started) return started;
    const std::uint32_t before = captured_->exchange(request.display_id);
    if (before != request.display_id && display_changed_) display_changed_(request.display_id);
    return started;
}

void D3d11CaptureSource::stop() { manager_->stop_capture(); }

std::expected<sv::capture::GpuSetup::Built, PipelineFailure> make_gpu_device_and_plan(
    const sv::capture::EncoderOpener& opener, std::string_view kvazaar_version, unsigned processors) {
    // The device on the first adapter, or on the system's default one when DXGI lists none.
    sv::capture::DxgiRef<sv::platform::DxgiAdapter> adapter = sv::capture::default_dxgi_adapter();
    auto device = sv::capture::create_d3d11_device(adapter.get());
    if (!device) {
        return std::unexpected(PipelineFailure{PipelineFailureKind::Capture,
                                               "Direct3D 11: " + sv::capture::platform_error_text(device.error())});
    }
    adapter = {};

    const std::vector<sv::media::EncoderBackend> backends(sv::media::WINDOWS_BACKENDS.begin(),
                                                          sv::media::WINDOWS_BACKENDS.end());
    sv::capture::PlanResult plan = sv::capture::plan_encoders(*device, backends, /*want_yuv444=*/true, opener);
    if (!plan) return std::unexpected(PipelineFailure{PipelineFailureKind::Encoder, plan.error().text});
    std::string description = d3d11_pipeline_description((*device)->adapter_name, *plan, kvazaar_version, processors);
    std::vector<std::string> notes = plan->unavailable;
    return sv::capture::GpuSetup::Built{std::move(*device), std::move(*plan), std::move(description), std::move(notes)};
}

std::expected<CapturePipeline, PipelineFailure> start_d3d11_pipeline(D3d11PipelineOptions options) {
    const std::string kvazaar_version =
        options.kvazaar_version ? *options.kvazaar_version : std::string(sv::media::kvz_glue_version());
    const unsigned processors = options.processors ? *options.processors : std::thread::hardware_concurrency();
    auto gpu = make_gpu_device_and_plan(options.opener, kvazaar_version, processors);
    if (!gpu) return std::unexpected(std::move(gpu.error()));

    CapturePipeline p = pipeline_with_shared_parts(options, ClipboardWriterChoice::Real);
    p.description = gpu->description;
    // Encoders that are not there are no error: one line each, before the listening line.
    p.notes.insert(p.notes.end(), gpu->notes.begin(), gpu->notes.end());
    p.capture_event_slot = std::make_shared<sv::capture::CaptureEventSlot>();

    // A lost device is made again, with its plan, as at start-up; the stream it ends comes
    // back through the capture-event slot, whose reason the server logs.
    auto setup = std::make_shared<sv::capture::GpuSetup>(
        std::move(gpu->plan),
        [opener = options.opener, kvazaar_version,
         processors]() -> sv::expected<sv::capture::GpuSetup::Built, std::string> {
            auto rebuilt = make_gpu_device_and_plan(opener, kvazaar_version, processors);
            if (!rebuilt) return sv::unexpected(std::move(rebuilt.error().text));
            return std::move(*rebuilt);
        },
        options.capture_log, options.gpu_rebuild_launcher);
    setup->set_stream_end(p.capture_event_slot);

    // A change of the PC's displays (a mode, a monitor come or gone) empties the stored display
    // list and reaches the server, which starts the capture afresh for it.
    auto display_changes = std::make_shared<sv::capture::DisplayChanges>();
    auto watch = sv::platform::watch_display_changes([display_changes, log = options.capture_log] {
        sv::capture::display_cache().forget();
        display_changes->note();
        if (log) log("Displays changed");
    });
    if (watch) {
        p.display_watch = std::move(*watch);
    } else {
        p.notes.push_back("Display changes are not followed: " + watch.error().message());
    }

    // A capture that stops by itself has most often lost its monitor: the stored display list
    // is forgotten before the server hears of it.
    auto manager_events = std::make_shared<sv::capture::CaptureEventSlot>();
    manager_events->set([server_events = p.capture_event_slot](std::string why) {
        sv::capture::display_cache().forget();
        server_events->call(std::move(why));
    });

    // Cursor tracking follows the captured display: the capture source reports each move to
    // another display, and the client-cursor hook reads the number it holds.
    auto cursor = std::make_shared<CursorCaptureState>();
    auto captured = std::make_shared<CapturedDisplay>(0);
    auto display_changed = [cursor](std::uint32_t display) { on_display_changed(*cursor, display); };

    // One set of back ends for every manager, so that what they tell once is told once.
    auto make_manager = [backends = sv::capture::windows_capture_backends(std::move(options.capture_log)),
                         frame_slot = p.frame_slot,
                         event_slot = manager_events](std::shared_ptr<const sv::capture::GpuDevice> device) {
        return sv::capture::capture_manager_new(std::move(device), sv::capture::BackendPreference::WgcThenDxgi,
                                                frame_slot, event_slot, &host_clock_ns, backends);
    };
    // Each start (its listing, Graphics Capture's or DuplicateOutput's start) runs on the
    // starter's thread, off the server's lock.
    p.capture_source = sv::capture::capture_starter_over(
        std::make_unique<D3d11CaptureSource>(setup, std::move(make_manager), captured, std::move(display_changed)),
        display_changes);

    // A paste puts the client's item on the PC clipboard before Ctrl+V goes out.
    p.input_sink = std::make_unique<sv::host::InjectorInputSink>(
        sv::input::spawn_key_repeat_thread(&locate_display), p.command_key_cell, &sv::input::set_command_key_mode,
        sv::host::PasteClipboard{p.clipboard_state, p.clipboard_writer});

    // The loopback capture waits, without a thread, until a client switches sound on. What it
    // opens and each failure it meets go to the log, from its own thread.
    p.audio_slot = std::make_shared<AudioSlot>();
    auto loopback = std::make_shared<sv::winaudio::LoopbackCapture>(
        audio_sink_over(p.audio_slot), std::make_shared<sv::winaudio::AudioStatus>(options.audio_log),
        options.audio_launcher);
    p.audio_control = std::make_unique<AudioSwitchControl>([loopback](bool on) { loopback->set_enabled(on); });

    p.video_backend = std::make_unique<sv::capture::D3d11VideoBackend>(setup, p.encoded_slot, p.stats, &host_clock_ns,
                                                                       options.opener);
    p.hooks = d3d11_pipeline_hooks(std::move(cursor), std::move(captured), std::make_shared<KeepAwakeCell>(),
                                   &sv::capture::collect_network_facts);
    p.features = FEATURES_D3D11;
    return p;
}

}  // namespace sorvala
