// Start-up and wiring: from a parsed command line to a running host, in a fixed order —
// single instance, data folder and log, settings, paired-device store, the wait for the UDP
// port, the pipeline, the pairing prompt, the display name, the identity, the server, the
// callback slots, the application object, sharing — and then the run mode.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app.hpp"
#include "cli.hpp"
#include "pipeline.hpp"
#include "sv-host/handle.hpp"
#include "sv-host/server.hpp"

namespace sorvala {

// The menu as --print-menu prints it for these options: the language and data folder they
// name, the store and settings found there, nothing pending or connected. Loading may set an
// unreadable store aside exactly as a normal start would; nothing is written otherwise.
std::string print_menu_text(const LaunchOptions& options);

// Fills the pipeline's slots with forwarding callbacks that hold only a weak reference to
// the server: a frame, encoded frame, capture text or audio block that arrives after the
// server has gone is released and nothing else happens. Slots already set keep their
// callback.
void connect_pipeline_slots(CapturePipeline& pipeline, const std::weak_ptr<sv::host::HostHandle>& server);

// The server's sources and sinks, moved out of the pipeline (its slots, stats and hooks stay).
sv::host::HostInterfaces take_host_interfaces(CapturePipeline& pipeline);

// Before anything else: per-monitor DPI awareness, the process's multithreaded apartment
// (capture reaches Windows.Graphics.Capture from threads that never join COM themselves), the
// main thread's single-threaded apartment and, in console mode, the parent console. Every
// failure is ignored: the host runs on, blurred on scaled monitors or without Graphics
// Capture.
void prepare_process(const LaunchOptions& options);

// "Listening on UDP port {} as “{}” (platform Windows, features 0x{:04x}, {})".
std::string listening_line(std::uint16_t port, std::string_view display_name, std::uint16_t features,
                           std::string_view description);

inline constexpr std::string_view AUTO_APPROVE_WARNING =
    "Warning: --auto-approve lets every device on the local network pair without anyone comparing "
    "its code; use it only for tests on a network you trust";

// The line a start that finds another host running leaves in the log, with the English text
// of its box.
inline constexpr std::string_view SECOND_START_LINE = "Another start ended at once: {}";

inline constexpr std::string_view NO_TRAY_TEXT =
    "This system has no notification area for the host's icon; start the host with --console";

// What a test program may put in place of the system's own parts; the program passes none.
struct StartSeams {
    // Announces in place of the DNS-SD responder (for a test: one that records and sends
    // nothing).
    std::optional<AnnouncementOps> announcer;
    // Builds the screen's pipeline in place of start_d3d11_pipeline (for a test: the real one
    // with fakes in its options, or a failure of either kind).
    std::function<std::expected<CapturePipeline, PipelineFailure>(D3d11PipelineOptions)> d3d11_pipeline;
};

// Runs the host. Returns the exit code of an ending that happens on the main thread (a
// second instance, a fatal start-up error); once running it does not return: the process
// ends through the tray's or the console's quit, --seconds or a signal.
int run_host(const LaunchOptions& options, const StartSeams& seams = {});

}  // namespace sorvala
