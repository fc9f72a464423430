#include "startup.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "app.hpp"
#include "bonjour/announcement.hpp"
#include "identity.hpp"
#include "instance.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "shell.hpp"
#include "sign_in.hpp"
#include "store.hpp"
#include "strings.hpp"
#include "sv-host/address.hpp"
#include "sv-host/server.hpp"
#include "sv-media/ffmpeg_glue.hpp"
#include "sv-platform/process.hpp"
#include "ui/console.hpp"
#include "ui/menu.hpp"
#include "ui/prompts.hpp"

namespace sorvala {

namespace {

std::filesystem::path chosen_data_dir(const LaunchOptions& options) {
    return options.data_dir ? *options.data_dir : data_folder();
}

// A fatal start-up error: the warning box (standard error here), then exit code 1.
[[noreturn]] void fatal(UiLanguage language, const std::string& text, HostLog* also_log) {
    if (also_log != nullptr) also_log->write_log_line(text);
    message_box(tr(language, MessageId::ProgramTitle), text);
    end_process(1);
}

}  // namespace

std::string print_menu_text(const LaunchOptions& options) {
    const UiLanguage language = choose_language(options.language);
    const std::filesystem::path data_dir = chosen_data_dir(options);
    std::vector<MenuDevice> devices;
    // The warning of a store set aside is dropped here; a store that could not even be set
    // aside shows as no devices (nothing is written either way).
    Result<PairedDeviceStore> loaded = load_host_store(data_dir, std::make_shared<DpapiProtector>());
    if (loaded) {
        for (const PairedDevice& d : loaded->devices) devices.push_back(MenuDevice{d.name, d.key});
    }
    const HostSettings settings = load_host_settings(data_dir);
    UiState state = initial_ui_state(language, settings, open_at_sign_in_enabled(RUN_VALUE_NAME));
    state.sharing_active = settings.sharing;
    return print_menu(build_tray_menu(state, devices, HOST_VERSION), /*with_ids=*/false);
}

void connect_pipeline_slots(CapturePipeline& pipeline, const std::weak_ptr<sv::host::HostHandle>& server) {
    if (pipeline.frame_slot) {
        pipeline.frame_slot->set([server](sv::capture::CaptureFrame frame) {
            if (auto handle = server.lock()) {
                const std::uint64_t captured_at = frame.timestamp_ns();
                handle->submit_captured_frame(std::move(frame), captured_at);
            }
        });
    }
    if (pipeline.encoded_slot) {
        pipeline.encoded_slot->set([server](sv::capture::EncodedFrameDelivery delivery) {
            if (auto handle = server.lock())
                handle->submit_encoded_frame(delivery.generation, std::move(delivery.frame));
        });
    }
    if (pipeline.capture_event_slot) {
        pipeline.capture_event_slot->set([server](std::string reason) {
            if (auto handle = server.lock()) handle->report_capture_stopped(std::move(reason));
        });
    }
    if (pipeline.audio_slot) {
        pipeline.audio_slot->set([server](AudioBlock block) {
            if (auto handle = server.lock()) handle->submit_audio(block);
        });
    }
}

std::string listening_line(std::uint16_t port, std::string_view display_name, std::uint16_t features,
                           std::string_view description) {
    return fmt::format("Listening on UDP port {} as \u201C{}\u201D (platform Windows, features 0x{:04x}, {})", port,
                       display_name, features, description);
}

int run_host(const LaunchOptions& options) {
    // 1. The language of every text below.
    const UiLanguage language = choose_language(options.language);

    // The tray front end does not exist yet: say so before anything outside the process
    // changes.
    if (!options.console) {
        message_box(tr(language, MessageId::ProgramTitle), std::string(NO_TRAY_TEXT));
        return 1;
    }

    // 2-4. DPI awareness, COM and, in console mode, the parent console (failures ignored).
    sv::platform::set_per_monitor_dpi_awareness();
    sv::platform::join_com_apartments();
    if (options.console) (void)attach_parent_console();

    // 5. One host per logon session; the first keeps its mutex until the process ends (this
    // function does not return once the host runs).
    sv::platform::CreateMutexResult instance = sv::platform::create_named_mutex(SINGLE_INSTANCE_NAME);
    if (instance.outcome != sv::platform::CreateMutexResult::Outcome::Created) {
        if (!options.background) {
            std::string text = tr(language, MessageId::AlreadyRunning);
            if (instance.outcome == sv::platform::CreateMutexResult::Outcome::Failed && !instance.error.empty())
                text += "\n\n(" + instance.error + ")";
            message_box(tr(language, MessageId::ProgramTitle), text);
        }
        return 0;
    }

    // 6-9. Data folder (the user's alone) and log. A folder that cannot be made is no error
    // yet: the log then has no file and the settings their defaults.
    const std::filesystem::path data_dir = chosen_data_dir(options);
    const bool console_echo = options.console ? true : attach_parent_console();
    (void)create_private_folders(data_dir);
    auto log = std::make_shared<HostLog>(data_dir, console_echo);

    // 10. Settings.
    const HostSettings settings = load_host_settings(data_dir);

    // 11-12. The paired-device store. A store that exists but could neither be read nor set
    // aside ends the start here, so that nothing is ever saved over it.
    Result<PairedDeviceStore> loaded = load_host_store(data_dir, std::make_shared<DpapiProtector>());
    if (!loaded) fatal(language, loaded.error().text, log.get());
    if (loaded->load_warning) log->write_log_line(*loaded->load_warning);
    // After the store's warning, which is the first line a start writes; still well before
    // the listening line, so nobody misses it.
    if (options.auto_approve) log->write_log_line(AUTO_APPROVE_WARNING);
    auto store = std::make_shared<LockedStore>();
    store->store = std::move(loaded).value();
    auto store_errors = std::make_shared<StoreErrors>();

    // 13. Downloads folder.
    const std::filesystem::path downloads_dir = options.downloads_dir ? *options.downloads_dir : downloads_folder();

    // 14. A port still held by an ending host is given a while to come free.
    (void)wait_for_udp_port(options.port);

    // 15. The pipeline.
    sv::media::hevc_glue_quiet_library_log();
    Result<CapturePipeline> built = [&]() -> Result<CapturePipeline> {
        if (!options.synthetic) return start_d3d11_pipeline_unavailable();
        SyntheticPipelineOptions p;
        p.store = store;
        p.store_errors = store_errors;
        p.downloads_dir = downloads_dir;
        p.clipboard_sync = settings.clipboard_sync;
        p.audio = options.audio;
        p.input_record_file = input_record_file_from_environment();
        return start_synthetic_pipeline(std::move(p));
    }();
    if (!built) {
        if (options.synthetic) fatal(language, built.error().text, nullptr);
        fatal(language, tr_format(language, MessageId::ErrorCaptureScreen, built.error().text), log.get());
    }
    CapturePipeline pipeline = std::move(built).value();
    for (const std::string& note : pipeline.notes) log->write_log_line(note);

    // 16-17. The controller link, filled once the application exists, and the prompt.
    auto link = std::make_shared<ControllerLink>();
    std::shared_ptr<PairingPrompt> prompt = std::make_shared<ConsolePairingPrompt>(link, options.auto_approve);

    // 18. Display name.
    const std::string display_name = options.name ? *options.name : bonjour::computer_dns_name();

    // 19. Identity.
    sv::host::HostConfig config;
    {
        std::lock_guard lock(store->lock);
        Result<HostIdentity> identity = host_identity(store->store);
        if (!identity) fatal(language, "identity: " + identity.error().text, nullptr);
        config.identity.secret = identity->secret;
        config.identity.public_key = identity->public_key;
    }

    // 20-22. The server, started on the port.
    const sv::host::NetworkFacts facts = pipeline.hooks.network_facts_source();
    config.wake_macs = facts.wake_macs;
    config.wake_on_lan_on = facts.wake_on_lan_on;
    config.is_local = &sv::host::is_local_network_address;
    config.platform = 3;
    config.capability_flags = pipeline.features;
    config.pace_video = true;
    config.adaptive_scale = true;
    sv::host::HostInterfaces interfaces;
    interfaces.capture = std::move(pipeline.capture_source);
    interfaces.video = std::move(pipeline.video_backend);
    interfaces.input = std::move(pipeline.input_sink);
    interfaces.paired = std::move(pipeline.paired_registry);
    interfaces.downloads = std::move(pipeline.download_sink);
    interfaces.keys = std::move(pipeline.key_provider);
    interfaces.clipboard = std::move(pipeline.clipboard_sink);
    interfaces.audio = std::move(pipeline.audio_control);
    sv::host::StartHostResult started = sv::host::start_host_server(
        sv::host::new_host_server(std::move(config), std::move(interfaces)), options.port, &sv::host::host_clock_now);
    if (!started.ok())
        fatal(language, tr_format(language, MessageId::ErrorOpenPort, options.port, started.error_text), nullptr);
    auto server = std::make_shared<RunningServer>(started.started->handle, std::move(started.started->threads),
                                                  started.started->port);
    sv::host::HostEventReceiver events = std::move(started.started->events);

    // 23. The slots, with weak references only.
    connect_pipeline_slots(pipeline, server->handle);

    // 24-25. The application object.
    HostAppParts parts;
    parts.data_dir = data_dir;
    parts.downloads_dir = downloads_dir;
    parts.display_name = display_name;
    parts.server = server;
    parts.store = store;
    parts.clipboard_state = pipeline.clipboard_state;
    parts.command_key_cell = pipeline.command_key_cell;
    parts.stats = pipeline.stats;
    parts.log = log;
    parts.store_errors = store_errors;
    parts.ui = initial_ui_state(language, settings, open_at_sign_in_enabled(RUN_VALUE_NAME));
    parts.prompt = prompt;
    parts.hooks = pipeline.hooks;
    parts.announce = options.announce;
    auto app = std::make_shared<HostApp>(std::move(parts));

    // 26. The start-up lines.
    log->write_log_line(listening_line(server->port, display_name, pipeline.features, pipeline.description));
    log->write_log_line(fmt::format("Received files go to {}", downloads_dir.string()));

    // 27-29. Command key, sharing, and the link the prompt and console answer through.
    pipeline.command_key_cell->store(settings.command_key);
    app->set_sharing(settings.sharing);
    link->set(app);

    // 30. --seconds: shut down after N seconds, in either mode.
    if (options.seconds) {
        if (const std::optional<std::chrono::seconds> length = timed_run_length(*options.seconds)) {
            std::thread([app, length = *length] {
                sleep_for_run_length(length);
                app->shutdown();
                end_process(0);
            }).detach();
        }
    }

    // 31. Console mode: the console sink, the worker threads and the command thread; the
    // main thread then parks for good.
    app->set_ui_sink(std::make_shared<ConsoleSink>(link));
    start_worker_threads(app, std::move(events));
    std::thread([app] { console_command_loop(app); }).detach();
    app.reset();
    sv::platform::park_thread_forever();
}

}  // namespace sorvala
