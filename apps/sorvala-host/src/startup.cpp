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
#include "sv-platform/end_requests.hpp"
#include "sv-platform/file_io.hpp"
#include "sv-platform/path_text.hpp"
#include "sv-platform/process.hpp"
#include "sv-platform/process_setup.hpp"
#include "sv-platform/tray_window.hpp"
#include "ui/console.hpp"
#include "ui/menu.hpp"
#include "ui/prompts.hpp"
#include "ui/tray.hpp"
#include "ui/tray_prompt.hpp"

namespace sorvala {

namespace {

std::filesystem::path chosen_data_dir(const LaunchOptions& options) {
    return options.data_dir ? *options.data_dir : data_folder();
}

// Where no desktop shows the warning box (Linux) it is a line on the console itself, so that
// what a start says there is said once, in the console's words.
bool box_is_console_line() { return !sv::platform::notification_area_available(); }

// A fatal start-up error: its line in the log (in English, as every log line), the warning
// box in the run's language, then exit code 1. Where the box is the console's line, the log's
// echo is left out.
[[noreturn]] void fatal(HostLog& log, std::string_view logged, UiLanguage language, const std::string& shown) {
    if (box_is_console_line())
        log.write_file_line(logged);
    else
        log.write_log_line(logged);
    message_box(tr(language, MessageId::ProgramTitle), shown);
    end_process(1);
}

// The same for a text that is the same in every language (a lower layer's error).
[[noreturn]] void fatal(HostLog& log, UiLanguage language, const std::string& text) {
    fatal(log, text, language, text);
}

// A writer into the log for the pipeline's threads, which may still speak while the program
// ends.
std::function<void(const std::string&)> log_writer(const std::shared_ptr<HostLog>& log) {
    return [weak = std::weak_ptr<HostLog>(log)](const std::string& line) {
        if (const auto log_now = weak.lock()) log_now->write_log_line(line);
    };
}

}  // namespace

std::string print_menu_text(const LaunchOptions& options) {
    const UiLanguage language = choose_language(options.language);
    const std::filesystem::path data_dir = chosen_data_dir(options);
    std::vector<MenuDevice> devices;
    // The warning of a store set aside is dropped here; a store that could not even be set
    // aside shows as no devices (nothing is written either way).
    std::expected<PairedDeviceStore, Error> loaded = load_host_store(data_dir, std::make_shared<DpapiProtector>());
    if (loaded) {
        for (const PairedDevice& d : loaded->devices) devices.push_back(MenuDevice{d.name, d.key});
    }
    const HostSettings settings = load_host_settings(data_dir);
    UiState state = initial_ui_state(language, settings, open_at_sign_in_enabled(RUN_VALUE_NAME));
    state.sharing_active = settings.sharing;
    return print_menu(build_tray_menu(state, devices, HOST_VERSION), /*with_ids=*/false);
}

sv::host::HostInterfaces take_host_interfaces(CapturePipeline& pipeline) {
    sv::host::HostInterfaces interfaces;
    interfaces.capture = std::move(pipeline.capture_source);
    interfaces.video = std::move(pipeline.video_backend);
    interfaces.input = std::move(pipeline.input_sink);
    interfaces.paired = std::move(pipeline.paired_registry);
    interfaces.downloads = std::move(pipeline.download_sink);
    interfaces.keys = std::move(pipeline.key_provider);
    interfaces.clipboard = std::move(pipeline.clipboard_sink);
    interfaces.audio = std::move(pipeline.audio_control);
    return interfaces;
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

void prepare_process(const LaunchOptions& options) {
    // The manifest asks for the same awareness, so this call usually finds it set already.
    (void)sv::platform::set_per_monitor_dpi_awareness();
    (void)sv::platform::increment_mta_usage();
    (void)sv::platform::initialize_single_threaded_apartment();
    // The host never shows a window of its own, and its capture pacing may rely on finer
    // timer ticks; systems that do not know the request go on without it.
    (void)sv::platform::keep_timer_resolution_when_hidden();
    if (options.console) (void)attach_parent_console();
}

std::string listening_line(std::uint16_t port, std::string_view display_name, std::uint16_t features,
                           std::string_view description) {
    return fmt::format("Listening on UDP port {} as \u201C{}\u201D (platform Windows, features 0x{:04x}, {})", port,
                       display_name, features, description);
}

namespace {

// The stages of a start, in the order run_host takes them. A stage that cannot go on ends
// the process through `fatal` with its text; none returns to a half-started host.

// Without a notification area (Linux, unless a test installed a simulated desktop) only the
// console can be the front end: say so, in the log too, before anything else changes.
bool refuse_without_console(const LaunchOptions& options, UiLanguage language, const std::filesystem::path& data_dir) {
    if (options.console || sv::platform::notification_area_available()) return false;
    append_start_line(data_dir, NO_TRAY_TEXT);
    message_box(tr(language, MessageId::ProgramTitle), std::string(NO_TRAY_TEXT));
    return true;
}

// One host per logon session. The mutex handed back is this host's for the rest of the process
// (run_host holds it and never returns once the host runs); otherwise the exit code this start
// ends with: 0 when another host holds it, 1 when whether one does cannot be told (a lock
// folder that is not private on Linux), which is said, and is no host running.
// The log of the running host hears of it too (with --background as well, which shows
// nothing).
std::expected<sv::platform::SingleInstanceMutex, int> claim_single_instance(const LaunchOptions& options,
                                                                            UiLanguage language,
                                                                            const std::filesystem::path& data_dir) {
    using Outcome = sv::platform::CreateMutexResult::Outcome;
    sv::platform::CreateMutexResult instance = sv::platform::create_named_mutex(SINGLE_INSTANCE_NAME);
    if (instance.outcome == Outcome::Created) return std::move(instance.handle);
    if (instance.outcome == Outcome::Unusable) {
        append_start_line(data_dir, tr_format(UiLanguage::English, MessageId::ErrorLockFolder, instance.error));
        message_box(tr(language, MessageId::ProgramTitle), tr_format(language, MessageId::ErrorLockFolder, instance.error));
        return std::unexpected(1);
    }
    const std::string why =
        instance.outcome == Outcome::Failed && !instance.error.empty()
            ? "\n\n(" + instance.error + ")"
            : std::string();
    // Without a notification area the running host has no icon: it is a console's.
    const MessageId running = box_is_console_line() ? MessageId::AlreadyRunningConsole : MessageId::AlreadyRunning;
    append_start_line(data_dir, fmt::format(fmt::runtime(SECOND_START_LINE), tr(UiLanguage::English, running) + why));
    if (!options.background) message_box(tr(language, MessageId::ProgramTitle), tr(language, running) + why);
    return std::unexpected(0);
}

// The data folder (the user's alone) and the log. A folder that cannot be made is no error
// yet: the log then has no file and the settings their defaults.
std::shared_ptr<HostLog> open_data_folder_and_log(const LaunchOptions& options, const std::filesystem::path& data_dir) {
    const bool console_echo = options.console ? true : attach_parent_console();
    (void)create_private_folders(data_dir);
    return std::make_shared<HostLog>(data_dir, console_echo);
}

// What an earlier build (or the user) made in the data folder keeps the entries it inherited,
// so the files the host keeps there are made the user's alone now, the log by its own open.
// The folder's permissions are the user's choice: a folder that others may read or write in
// is only told.
void make_data_files_private(const std::filesystem::path& data_dir, HostLog& log) {
    for (const std::string_view name : {SETTINGS_FILE_NAME, DpapiProtector::FILE_NAME, HOST_LOG_PREDECESSOR_NAME}) {
        const auto made = sv::platform::make_file_private(data_dir / sv::platform::utf8_to_path(name));
        if (made && *made == sv::platform::Privacy::NotPossible) log.note_not_private();
    }
    if (sv::platform::folder_open_to_others(data_dir))
        log.write_log_line(fmt::format(fmt::runtime(DATA_FOLDER_OPEN_LINE), sv::platform::path_to_utf8(data_dir)));
}

// The paired-device store. A store that exists but could neither be read nor set aside ends
// the start here, so that nothing is ever saved over it.
std::shared_ptr<LockedStore> open_device_store(const LaunchOptions& options, const std::filesystem::path& data_dir,
                                               UiLanguage language, HostLog& log) {
    std::expected<PairedDeviceStore, Error> loaded = load_host_store(data_dir, std::make_shared<DpapiProtector>());
    if (!loaded) fatal(log, language, loaded.error().text);
    if (loaded->load_warning) log.write_log_line(*loaded->load_warning);
    // After the store's warning, which is the first line a start writes; still well before
    // the listening line, so nobody misses it.
    // The option only changes how the console prompt answers; the tray asks the user.
    if (options.auto_approve && options.console) log.write_log_line(AUTO_APPROVE_WARNING);
    auto store = std::make_shared<LockedStore>();
    store->store = std::move(loaded).value();
    return store;
}

struct PipelineInputs {
    std::shared_ptr<LockedStore> store;
    std::filesystem::path downloads_dir;
    HostSettings settings;
};

// The box for a screen pipeline that could not be built, and its line in the log (in English,
// as every log line).
std::string pipeline_failure_message(UiLanguage language, const PipelineFailure& failure) {
    const MessageId id =
        failure.kind == PipelineFailureKind::Capture ? MessageId::ErrorCaptureScreen : MessageId::ErrorNoVideoEncoder;
    return tr_format(language, id, failure.text);
}

// The capture, encoding and session-service pipeline: the synthetic one, or the screen's.
CapturePipeline build_pipeline(const LaunchOptions& options, const PipelineInputs& in, UiLanguage language,
                               const std::shared_ptr<HostLog>& shared_log, const StartSeams& seams) {
    HostLog& log = *shared_log;
    // The codec library's warnings and errors (a driver too old, a session that does not open,
    // a refused format) go to the host's log, a few at a time, rather than to the console.
    sv::media::hevc_glue_route_library_log(log_writer(shared_log));
    std::expected<CapturePipeline, Error> built = [&]() -> std::expected<CapturePipeline, Error> {
        if (!options.synthetic) {
            D3d11PipelineOptions p;
            p.store = in.store;
            p.downloads_dir = in.downloads_dir;
            p.clipboard_sync = in.settings.clipboard_sync;
            // Capture may still speak from a system thread while the program ends.
            p.capture_log = log_writer(shared_log);
            p.audio_log = log_writer(shared_log);
            std::expected<CapturePipeline, PipelineFailure> screen =
                seams.d3d11_pipeline ? seams.d3d11_pipeline(std::move(p)) : start_d3d11_pipeline(std::move(p));
            if (screen) return std::move(screen).value();
            fatal(log, pipeline_failure_message(UiLanguage::English, screen.error()), language,
                  pipeline_failure_message(language, screen.error()));
        }
        SyntheticPipelineOptions p;
        p.store = in.store;
        p.downloads_dir = in.downloads_dir;
        p.clipboard_sync = in.settings.clipboard_sync;
        p.audio = options.audio;
        p.input_record_file = input_record_file_from_environment();
        return start_synthetic_pipeline(std::move(p));
    }();
    if (!built) fatal(log, language, built.error().text);
    CapturePipeline pipeline = std::move(built).value();
    for (const std::string& note : pipeline.notes) log.write_log_line(note);
    return pipeline;
}

// The server's configuration: the host's identity from the store and the pipeline's facts.
sv::host::HostConfig server_config(LockedStore& store, const CapturePipeline& pipeline, UiLanguage language,
                                   HostLog& log) {
    sv::host::HostConfig config;
    {
        std::lock_guard lock(store.lock);
        std::expected<HostIdentity, Error> identity = host_identity(store.store);
        if (!identity) fatal(log, language, "identity: " + identity.error().text);
        config.identity.secret = identity->secret;
        config.identity.public_key = identity->public_key;
    }
    const sv::host::NetworkFacts facts = pipeline.hooks.network_facts_source();
    config.wake_macs = facts.wake_macs;
    config.wake_on_lan_on = facts.wake_on_lan_on;
    config.is_local = &sv::host::is_local_network_address;
    config.platform = 3;
    config.capability_flags = pipeline.features;
    config.pace_video = true;
    config.adaptive_scale = true;
    return config;
}

struct ServerStart {
    std::shared_ptr<RunningServer> server;
    sv::host::HostEventReceiver events;
};

// The server on its port, fed by the pipeline's sources and sinks (which it now owns), and
// the pipeline's slots pointed at it by weak references only.
ServerStart start_server(const LaunchOptions& options, sv::host::HostConfig config, CapturePipeline& pipeline,
                         UiLanguage language, HostLog& log) {
    auto started =
        sv::host::start_host_server(sv::host::new_host_server(std::move(config), take_host_interfaces(pipeline)),
                                    options.port, &sv::host::host_clock_now);
    if (!started)
        fatal(log, tr_format(UiLanguage::English, MessageId::ErrorOpenPort, options.port, started.error().text),
              language, tr_format(language, MessageId::ErrorOpenPort, options.port, started.error().text));
    ServerStart out;
    if (started->refused_family)
        log.write_log_line(sv::host::refused_family_line(started->port, *started->refused_family));
    out.server = std::make_shared<RunningServer>(started->handle, std::move(started->threads), started->port);
    out.events = std::move(started->events);
    connect_pipeline_slots(pipeline, out.server->handle);
    return out;
}

// --seconds: shut down after N seconds, in either mode.
void arm_timed_run(const LaunchOptions& options, const std::shared_ptr<HostApp>& app) {
    if (!options.seconds) return;
    if (const std::optional<std::chrono::seconds> length = timed_run_length(*options.seconds)) {
        std::thread([app, length = *length, seconds = *options.seconds] {
            sleep_for_run_length(length);
            if (!app->note_ending(fmt::format(fmt::runtime(ENDED_AFTER_SECONDS_LINE), seconds))) return;
            app->shutdown();
            end_process(0);
        }).detach();
    }
}

// Ctrl-C, Ctrl-Break, a closed console and (on Linux) SIGTERM end the host as Quit does, with
// a line that says which. Another one while the host is ending ends the process at once, saying
// what that leaves unfinished. The request's thread returns only once the host has ended
// (Windows ends the process when a closed console's handler returns); the end's deadline, kept
// by the watchdog, bounds it within the 5 s Windows gives a closed console.
void watch_for_end_requests(const std::shared_ptr<HostApp>& app, bool console) {
    const std::weak_ptr<HostApp> weak = app;
    const std::error_code watched = sv::platform::watch_end_requests([weak, console](sv::platform::EndRequest request) {
        const std::string_view what = sv::platform::end_request_text(request);
        const std::shared_ptr<HostApp> host = weak.lock();
        if (!host) end_process(0);
        if (!host->end_host(fmt::format(fmt::runtime(ENDED_LINE), what)))
            end_process_at_once(0, fmt::format(fmt::runtime(ENDED_AT_ONCE_LINE), what));
        // In console mode the Quit path has ended the process already, unless the request came
        // before the console's sink was in place; in tray mode the message loop ends it next,
        // once the tray exists. Until then this request is not answered.
        if (console) end_process(0);
        sv::platform::park_thread_forever();
    });
    if (watched) app->write_log("Ctrl-C and the end of the console are not handled: " + watched.message());
}

// Console mode: the console sink, the worker threads and the command thread; the calling
// thread then parks for good.
[[noreturn]] void run_console(std::shared_ptr<HostApp> app, const std::shared_ptr<ControllerLink>& link,
                              sv::host::HostEventReceiver events) {
    app->set_ui_sink(std::make_shared<ConsoleSink>(link));
    start_worker_threads(app, std::move(events));
    std::thread([app] { console_command_loop(app); }).detach();
    app.reset();
    sv::platform::park_thread_forever();
}

// Tray mode: the tray window, its sink and the worker threads, then the message loop on
// this thread until the tray quits. Shut down again whatever ended the loop, and end the
// process: other threads still run, so main never returns.
[[noreturn]] void run_tray(std::shared_ptr<HostApp> app, sv::host::HostEventReceiver events,
                           const LaunchOptions& options, UiLanguage language, HostLog& log) {
    std::expected<std::shared_ptr<TraySink>, Error> tray = create_tray(app, !options.background);
    if (!tray) {
        // Nothing may stay announced for a host that never ran; the box that follows waits for
        // the user, not for an end's deadline.
        app->stop_serving();
        fatal(log, language, tray.error().text);
    }
    app->set_ui_sink(*tray);
    start_worker_threads(app, std::move(events));
    const std::expected<int, Error> loop = run_message_loop();
    if (!loop) log.write_log_line(fmt::format("Message loop failed: {}", loop.error().text));
    app->shutdown();
    app.reset();
    end_process(loop ? 0 : 1);
}

}  // namespace

int run_host(const LaunchOptions& options, const StartSeams& seams) {
    // Everything the console, the log and the message boxes say comes in this language.
    const UiLanguage language = choose_language(options.language);
    // Known before anything else, so that every ending from here on is in its log.
    const std::filesystem::path data_dir = chosen_data_dir(options);
    if (refuse_without_console(options, language, data_dir)) return 1;
    prepare_process(options);
    const std::expected<sv::platform::SingleInstanceMutex, int> instance =
        claim_single_instance(options, language, data_dir);
    if (!instance) return instance.error();

    std::shared_ptr<HostLog> log = open_data_folder_and_log(options, data_dir);
    const HostSettings settings = load_host_settings(data_dir);
    std::shared_ptr<LockedStore> store = open_device_store(options, data_dir, language, *log);
    make_data_files_private(data_dir, *log);
    const std::filesystem::path downloads_dir = options.downloads_dir ? *options.downloads_dir : downloads_folder();

    // A port still held by an ending host is given a while to come free, and the wait is said
    // at once.
    (void)wait_for_udp_port(options.port, [&](std::chrono::seconds longest) {
        log->write_log_line(fmt::format(fmt::runtime(PORT_WAIT_LINE), options.port, longest.count()));
    });
    CapturePipeline pipeline =
        build_pipeline(options, {store, downloads_dir, settings}, language, log, seams);

    // The controller link, filled once the application exists, and the prompt answering
    // through it.
    auto link = std::make_shared<ControllerLink>();
    std::shared_ptr<PairingPrompt> prompt =
        options.console ? std::make_shared<ConsolePairingPrompt>(link, options.auto_approve) : new_dialog_table(link);
    const std::string display_name = options.name ? *options.name : bonjour::computer_dns_name();

    ServerStart started =
        start_server(options, server_config(*store, pipeline, language, *log), pipeline, language, *log);

    HostAppParts parts;
    parts.data_dir = data_dir;
    parts.downloads_dir = downloads_dir;
    parts.display_name = display_name;
    parts.server = started.server;
    parts.store = store;
    parts.clipboard_state = pipeline.clipboard_state;
    parts.command_key_cell = pipeline.command_key_cell;
    parts.stats = pipeline.stats;
    parts.log = log;
    parts.ui = initial_ui_state(language, settings, open_at_sign_in_enabled(RUN_VALUE_NAME));
    parts.prompt = prompt;
    parts.hooks = pipeline.hooks;
    parts.announce = options.announce;
    if (seams.announcer) parts.announcement_ops = *seams.announcer;
    auto app = std::make_shared<HostApp>(std::move(parts));
    // Before the listening line: from then on a device may connect, and an end by a signal
    // must tell it, within the end's deadline.
    start_end_watchdog();
    watch_for_end_requests(app, options.console);

    log->write_log_line(listening_line(started.server->port, display_name, pipeline.features, pipeline.description));
    log->write_log_line(fmt::format("Received files go to {}", sv::platform::path_to_utf8(downloads_dir)));

    // The saved choices, then the link the prompt and console answer through.
    pipeline.command_key_cell->store(settings.command_key);
    app->set_sharing(settings.sharing);
    link->set(app);

    arm_timed_run(options, app);
    if (!options.console) run_tray(std::move(app), std::move(started.events), options, language, *log);
    run_console(std::move(app), link, std::move(started.events));
}

}  // namespace sorvala
