// sorvala-host-simtray: the real start-up and tray mode over the simulated desktop, for the
// end-to-end tests. It takes the host's own command line, prints what the simulated shell
// shows (tooltip, balloons, dialogs, the icon going) and the host's log lines on standard
// output, and acts as the user from the commands on standard input:
//   allow | decline        presses that button of the oldest pairing dialog that is up
//   menu ID                opens the icon's menu and chooses the item of that id
//   send-files FOLDER NAME...  Send Files, the Open dialog answering with those names
//   click-balloon          clicks the latest balloon
//   copy TEXT              another program puts TEXT (the rest of the line) on the clipboard
//   dismiss-box            presses OK on the warning box that is up
// SORVALA_SIMTRAY_FAIL=window makes the tray window's creation fail, =loop the message loop.
// SORVALA_SIMTRAY_HOLD_BOXES=1 keeps each warning box up until dismiss-box.
// SORVALA_SIMTRAY_ANNOUNCER=record announces, although --no-announce stays on every test's
// command line, through a recording announcer that prints what it is asked and sends
// nothing.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "shell.hpp"
#include "startup.hpp"
#include "sv-platform/clipboard.hpp"
#include "sv-platform/clipboard_sim.hpp"
#include "sv-platform/dialogs_sim.hpp"
#include "sv-platform/notify_icon_sim.hpp"
#include "sv-platform/process.hpp"
#include "sv-platform/shell_sim.hpp"
#include "sv-platform/tray_window.hpp"
#include "sv-platform/tray_window_sim.hpp"
#include "text_utf.hpp"
#include "ui/tray.hpp"

namespace {

namespace pf = sv::platform;
using namespace std::chrono_literals;

std::mutex print_lock;

void print(const std::string& line) {
    std::lock_guard guard(print_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// One line per shown text: line breaks inside become " / ".
std::string one_line(std::u16string_view text) {
    std::string out = sorvala::utf16_to_utf8_lossy(text);
    for (std::size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at)) out.replace(at, 1, " / ");
    return out;
}

pf::WindowHandle tray_window() {
    for (const auto& w : pf::tray_window_sim::windows())
        if (w.class_name == sorvala::TRAY_CLASS_NAME) return w.handle;
    return 0;
}

// Prints a change of the icon: its tooltip, its going. Called by the watcher and after each
// call to the shell, so that an icon removed just before the process ends is still told.
void report_icon() {
    static std::mutex lock;
    static std::optional<std::u16string> tip;
    static bool had_icon = false;
    std::lock_guard guard(lock);
    const pf::WindowHandle window = tray_window();
    const auto entry = window != 0 ? pf::notify_icon_sim::entry(window, sorvala::TRAY_ICON_ID) : std::nullopt;
    if (entry) {
        had_icon = true;
        if (entry->tip != tip) print("tip: " + one_line(*(tip = entry->tip)));
    } else if (had_icon) {
        had_icon = false;
        tip.reset();
        print("icon removed");
    }
}

// Prints each change of what the shell shows, and each new line of the log.
[[noreturn]] void watch(std::filesystem::path log_file) {
    std::size_t balloons = 0;
    std::size_t boxes = 0;
    std::vector<pf::WindowHandle> dialogs;
    std::streamoff log_read = 0;
    std::string partial;
    for (;;) {
        report_icon();
        const auto shown = pf::notify_icon_sim::balloons();
        for (; balloons < shown.size(); ++balloons)
            print("balloon: " + one_line(shown[balloons].title) + " | " + one_line(shown[balloons].text));
        const auto warnings = pf::shell_sim::warning_boxes();
        for (; boxes < warnings.size(); ++boxes) print("box: " + warnings[boxes]);
        std::vector<pf::WindowHandle> open;
        for (const auto& d : pf::dialogs_sim::open_dialogs()) {
            if (d.window == 0) continue;
            open.push_back(d.window);
            if (std::find(dialogs.begin(), dialogs.end(), d.window) == dialogs.end())
                print("dialog: " + one_line(d.instruction) + " | " + one_line(d.content));
        }
        for (const pf::WindowHandle d : dialogs)
            if (std::find(open.begin(), open.end(), d) == open.end()) print("dialog closed");
        dialogs = std::move(open);

        std::ifstream log(log_file, std::ios::binary);
        if (log && log.seekg(log_read)) {
            std::string chunk((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            log_read += static_cast<std::streamoff>(chunk.size());
            partial += chunk;
            for (std::size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
                print("log: " + partial.substr(0, end));
                partial.erase(0, end + 1);
            }
        }
        std::this_thread::sleep_for(20ms);
    }
}

void choose_in_menu(std::uint32_t id) {
    pf::tray_window_sim::choose_popup_item(id);
    if (!pf::notify_icon_sim::click(tray_window(), sorvala::TRAY_ICON_ID, pf::kNinSelect))
        print("error: no icon to click");
}

void act(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "allow" || command == "decline") {
        for (const auto& d : pf::dialogs_sim::open_dialogs()) {
            if (d.window == 0) continue;
            pf::dialogs_sim::press(d.window, command == "allow" ? 100 : 101);
            return;
        }
        print("error: no dialog is up");
    } else if (command == "menu") {
        std::uint32_t id = 0;
        words >> id;
        choose_in_menu(id);
    } else if (command == "send-files") {
        std::vector<std::u16string> selection;
        for (std::string word; words >> word;) selection.push_back(sorvala::utf8_to_utf16_lossy(word));
        pf::dialogs_sim::answer_open_dialog({pf::dialogs_sim::OpenOutcome::Choose, std::move(selection), 0});
        choose_in_menu(12);
    } else if (command == "click-balloon") {
        pf::notify_icon_sim::click(tray_window(), sorvala::TRAY_ICON_ID, pf::kNinBalloonUserClick);
    } else if (command == "copy") {
        std::string text;
        std::getline(words >> std::ws, text);
        // CF_UNICODETEXT: UTF-16 little-endian with its NUL, as a program copying text leaves it.
        std::vector<std::uint8_t> block;
        for (const char16_t unit : sorvala::utf8_to_utf16_lossy(text) + u'\0') {
            block.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            block.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        pf::clipboard_sim::put_as_other_program({{pf::kCfUnicodeText, std::move(block)}});
    } else if (command == "dismiss-box") {
        pf::shell_sim::dismiss_warning_box();
    } else if (!command.empty()) {
        print("error: unknown command " + command);
    }
}

// Announces nothing anywhere: each operation prints itself, in order with the rest.
sorvala::AnnouncementOps recording_announcer() {
    sorvala::AnnouncementOps ops;
    ops.start_daemon = [](sorvala::bonjour::LogFn)
        -> std::expected<std::shared_ptr<sorvala::bonjour::Responder>, sorvala::bonjour::BonjourError> {
        print("announcer: start");
        // A stand-in handle: the application only hands it back to these operations.
        auto token = std::make_shared<int>(0);
        return std::shared_ptr<sorvala::bonjour::Responder>(
            token, reinterpret_cast<sorvala::bonjour::Responder*>(token.get()));
    };
    ops.announce = [](sorvala::bonjour::Announcement& a, std::string_view name,
                      std::uint16_t port) -> std::expected<std::string, sorvala::bonjour::BonjourError> {
        print("announcer: announce " + std::string(name) + " " + std::to_string(port));
        a.full_name = std::string(name) + "._tolen._udp.local.";
        return *a.full_name;
    };
    ops.stop = [](sorvala::bonjour::Announcement& a) {
        print("announcer: withdraw");
        a.full_name.reset();
    };
    ops.shutdown = [](sorvala::bonjour::Announcement& a) {
        print("announcer: shut down");
        a.full_name.reset();
    };
    return ops;
}

}  // namespace

int main(int argc, char** argv) {
    sv::platform::prepare_process_output();
    pf::tray_window_sim::install_desktop();
    if (const char* fail = std::getenv("SORVALA_SIMTRAY_FAIL")) {
        const std::string what = fail;
        if (what == "window") pf::tray_window_sim::fail_next_create_window(8);  // ERROR_NOT_ENOUGH_MEMORY
        if (what == "loop") pf::tray_window_sim::fail_next_get_message();
    }

    if (const char* hold = std::getenv("SORVALA_SIMTRAY_HOLD_BOXES"); hold != nullptr && std::string_view(hold) == "1")
        pf::shell_sim::hold_warning_boxes(true);

    const std::vector<std::string> arguments = sv::platform::program_arguments(argc, argv);
    auto parsed = sorvala::parse_command_line(arguments);
    if (const auto* error = std::get_if<sorvala::UsageError>(&parsed)) sorvala::usage_error(error->message);
    sorvala::LaunchOptions options = std::get<sorvala::LaunchOptions>(parsed);
    sorvala::StartSeams seams;
    if (const char* announcer = std::getenv("SORVALA_SIMTRAY_ANNOUNCER");
        announcer != nullptr && std::string_view(announcer) == "record") {
        options.announce = true;
        seams.announcer = recording_announcer();
    }

    const std::filesystem::path data_dir = options.data_dir ? *options.data_dir : sorvala::data_folder();
    pf::notify_icon_sim::on_each_call(report_icon);
    std::thread([log = data_dir / "host.log"] { watch(log); }).detach();
    std::thread([] {
        for (std::string line; std::getline(std::cin, line);) act(line);
    }).detach();
    const int code = sorvala::run_host(options, seams);
    std::fflush(stdout);
    return code;
}
