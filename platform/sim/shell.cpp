#include "sv-platform/shell.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "sv-platform/shell_sim.hpp"

extern char** environ;

namespace sv::platform {
namespace {

struct WarningBoxes {
    std::mutex lock;
    std::condition_variable changed;
    bool hold = false;
    std::size_t dismissals = 0;  // boxes ended (or to be ended) by the test
    std::size_t held = 0;        // boxes that waited so far
    std::vector<std::string> shown;
};

WarningBoxes& warning_boxes_state() {
    static WarningBoxes state;
    return state;
}

std::string opener_program() {
    const char* over = std::getenv("SORVALA_SHELL_OPENER");
    return over != nullptr && over[0] != '\0' ? std::string(over) : std::string("xdg-open");
}

// A relative path that starts with a hyphen would read as an option of the opener.
std::string as_argument(const std::filesystem::path& path) {
    std::string text = path.string();
    if (!text.empty() && text.front() == '-') text.insert(0, "./");
    return text;
}

bool spawn_detached(const std::string& program, const std::string& argument) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    // Nobody waits for the program; this thread only keeps it from lingering as a zombie.
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }).detach();
    } catch (...) {}
    return true;
}

}  // namespace

bool shell_execute_open(const std::filesystem::path& path) {
    if (path.empty()) return false;
    return spawn_detached(opener_program(), as_argument(path));
}

bool start_explorer(const std::string& argument) {
    constexpr std::string_view select = "/select,";
    std::filesystem::path target;
    if (argument.starts_with(select)) {
        const std::filesystem::path item(argument.substr(select.size()));
        target = item.has_parent_path() ? item.parent_path() : std::filesystem::path(".");
    } else {
        target = argument;
    }
    if (target.empty()) return false;
    return spawn_detached(opener_program(), as_argument(target));
}

bool attach_parent_console() { return ::isatty(STDOUT_FILENO) == 1; }

void message_box_warning(const std::string& caption, const std::string& body) {
    // As a console program says it: "Sorvala Host: ..." in front, unless the text names the
    // program itself already.
    const std::string line = body.starts_with(caption) ? body : caption + ": " + body;
    // The body may hold texts from outside (paths, error texts): control characters other
    // than line breaks are shown, not sent to the terminal.
    std::string shown;
    for (const char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", u);
            shown += esc;
        } else {
            shown += c;
        }
    }
    WarningBoxes& boxes = warning_boxes_state();
    std::unique_lock held(boxes.lock);
    boxes.shown.push_back(shown);
    shown += '\n';
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fflush(stderr);
    if (!boxes.hold) return;
    const std::size_t mine = boxes.held++;
    boxes.changed.wait_for(held, shell_sim::WARNING_BOX_LIMIT, [&] { return boxes.dismissals > mine; });
}

namespace shell_sim {

void hold_warning_boxes(bool hold) {
    std::lock_guard guard(warning_boxes_state().lock);
    warning_boxes_state().hold = hold;
}

void dismiss_warning_box() {
    WarningBoxes& boxes = warning_boxes_state();
    std::lock_guard guard(boxes.lock);
    ++boxes.dismissals;
    boxes.changed.notify_all();
}

std::vector<std::string> warning_boxes() {
    std::lock_guard guard(warning_boxes_state().lock);
    return warning_boxes_state().shown;
}

}  // namespace shell_sim

}  // namespace sv::platform
