// Runs the real sorvala-host program for the end-to-end tests: a child process with its
// standard streams on pipes and an environment whose home, configuration, data, runtime and
// registry locations all lie in a temporary folder, so nothing touches the real home.
// Every wait is bounded; a child still running when the helper goes away is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sorvala::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reproducible bytes for a file of `n` bytes (a xorshift run from `seed`), so that every
// misplaced, lost or doubled chunk shows in a comparison.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> b(n);
    std::uint32_t x = 0x9E3779B9u ^ seed;
    for (auto& byte : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<std::uint8_t>(x);
    }
    return b;
}

// Whole files in and out, as the end-to-end tests prepare and check them.
inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The lines of the host's log that hold `text`.
inline std::vector<std::string> log_lines_with(const fs::path& log, const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(log));
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) lines.push_back(line);
    return lines;
}

// Polls `done` every 10 ms until it holds or `timeout` has passed; whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    for (const auto until = std::chrono::steady_clock::now() + timeout;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Waits until the log holds a line with `text`; that line.
inline std::optional<std::string> wait_log_line(const fs::path& log, const std::string& text,
                                                std::chrono::milliseconds timeout) {
    std::optional<std::string> found;
    (void)eventually(
        [&] {
            if (auto lines = log_lines_with(log, text); !lines.empty()) found = std::move(lines.front());
            return found.has_value();
        },
        timeout);
    return found;
}

// The environment of a test host: everything per-user inside `root`.
struct HostEnvironment {
    fs::path root;
    // Further NAME=VALUE entries for the host (test seams such as SORVALA_INPUT_RECORD), in
    // place of the defaults below of the same name.
    std::vector<std::string> extra;

    fs::path home() const { return root / "home"; }
    fs::path runtime() const { return root / "run"; }
    fs::path config() const { return root / "home" / "config"; }

    void create() const {
        fs::create_directories(home());
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all);
    }

    std::vector<std::string> variables() const {
        std::vector<std::string> env{
            "PATH=/usr/bin:/bin",
            "HOME=" + home().string(),
            "USERPROFILE=" + home().string(),
            "XDG_CONFIG_HOME=" + config().string(),
            "XDG_DATA_HOME=" + (home() / "share").string(),
            "XDG_DOWNLOAD_DIR=" + (home() / "Downloads").string(),
            "XDG_RUNTIME_DIR=" + runtime().string(),
            "SORVALA_REGISTRY_FILE=" + (root / "registry.txt").string(),
            // Nothing the host might open may start a real program.
            "SORVALA_SHELL_OPENER=/bin/true",
            "LANG=C",
        };
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"})
            if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
        // An extra entry replaces a default of the same name (the first one found counts).
        for (const std::string& entry : extra) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
            env.push_back(entry);
        }
        return env;
    }

    // Sets the same locations in this process (for code of the test that reads the store).
    void apply_here() const {
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
        ::setenv("SORVALA_REGISTRY_FILE", (root / "registry.txt").c_str(), 1);
    }
};

// A fresh temporary root for one test, whose locations this process takes too (for code of
// the test that reads the store); at the end the earlier values come back and the root goes.
class TemporaryHostRoot {
public:
    explicit TemporaryHostRoot(const std::string& prefix) {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "SORVALA_REGISTRY_FILE"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        env.root = pattern;
        env.create();
        env.apply_here();
    }
    ~TemporaryHostRoot() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::error_code ec;
        if (!env.root.empty()) fs::remove_all(env.root, ec);
    }
    TemporaryHostRoot(const TemporaryHostRoot&) = delete;
    TemporaryHostRoot& operator=(const TemporaryHostRoot&) = delete;

    // False when the folder could not be made.
    bool made() const { return !env.root.empty(); }

    HostEnvironment env;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The program an end-to-end test starts: the Linux build's program, or the command line in
// SORVALA_HOST_COMMAND (words split at blanks), such as the Windows program under Wine,
// "/usr/bin/wine /…/sorvala-host.exe". A program that Wine runs takes and shows its paths as
// Windows paths (Z: is the Linux root), needs the caller's Wine environment and starts slowly.
struct ProgramUnderTest {
    fs::path program;
    std::vector<std::string> leading;  // the command's own words after the program
    bool under_wine = false;

    // The whole argument list for the program's own arguments.
    std::vector<std::string> args(std::vector<std::string> own) const {
        own.insert(own.begin(), leading.begin(), leading.end());
        return own;
    }

    // A path as the program takes it and prints it.
    std::string path(const fs::path& p) const {
        if (!under_wine) return p.string();
        std::string text = "Z:" + p.string();
        for (char& c : text)
            if (c == '/') c = '\\';
        return text;
    }

    // Adds what the program needs besides the test's own environment.
    void add_environment(HostEnvironment& env) const {
        if (!under_wine) return;
        for (const char* keep : {"WINEPREFIX", "DISPLAY", "WINEDEBUG", "WINEDLLOVERRIDES", "WINESERVER", "WINEARCH"})
            if (const char* v = std::getenv(keep)) env.extra.push_back(std::string(keep) + "=" + v);
        env.extra.push_back("SORVALA_LANG=");
        // Wine reads the program's arguments in the Linux locale's character set.
        env.extra.push_back("LC_ALL=C.UTF-8");
    }

    // How long its start may take: Wine's start on a loaded 2-core machine is slow.
    std::chrono::seconds start_timeout(std::chrono::seconds here) const { return under_wine ? 3 * here : here; }
};

inline ProgramUnderTest program_under_test(const fs::path& linux_program) {
    ProgramUnderTest p;
    const char* command = std::getenv("SORVALA_HOST_COMMAND");
    if (command == nullptr || *command == '\0') {
        p.program = linux_program;
        return p;
    }
    std::vector<std::string> words;
    std::string word;
    for (const char* c = command;; ++c) {
        if (*c == '\0' || *c == ' ') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
            if (*c == '\0') break;
        } else {
            word += *c;
        }
    }
    p.program = words.front();
    p.leading.assign(words.begin() + 1, words.end());
    const std::string base = p.program.filename().string();
    p.under_wine = base == "wine" || base == "wine64";
    return p;
}

// Standard output and standard error of the host into one pipe of `pipe_bytes` that nobody
// reads until the test lets it (HostProcess::read_held_output): a terminal that takes nothing,
// as one paused with Ctrl-S does.
struct HeldOutput {
    int pipe_bytes = 4096;
};

class HostProcess {
public:
    HostProcess(const fs::path& program, const std::vector<std::string>& args, const HostEnvironment& env)
        : HostProcess(program, args, env, std::nullopt) {}

    HostProcess(const fs::path& program, const std::vector<std::string>& args, const HostEnvironment& env,
                std::optional<HeldOutput> held) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        if (held) {
            if (::fcntl(out[0], F_SETPIPE_SZ, held->pipe_bytes) < 0) return;
            held_capacity_ = ::fcntl(out[0], F_GETPIPE_SZ);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, held ? out[1] : err[1], 2);
        std::vector<std::string> argv_text{program.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = env.variables();
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        if (held) {
            held_fd_ = out[0];
            ::close(err[0]);
            err_closed_ = true;
        } else {
            readers_.emplace_back([this, fd = out[0]] { read_all(fd, stdout_); });
            readers_.emplace_back([this, fd = err[0]] { read_all(fd, stderr_); });
        }
        started_at_ = std::chrono::steady_clock::now();
    }

    ~HostProcess() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        child_gone_.store(true);
        close_stdin();
        for (std::thread& t : readers_) t.join();
        if (held_fd_ >= 0) ::close(held_fd_);
    }

    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void write(const std::string& text) {
        if (stdin_ < 0) return;
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    std::string out() const {
        std::lock_guard lock(mutex_);
        return stdout_;
    }

    // With HeldOutput: the bytes that wait in the pipe, and its size.
    std::size_t held_bytes() const {
        int n = 0;
        if (held_fd_ < 0 || ::ioctl(held_fd_, FIONREAD, &n) != 0) return 0;
        return static_cast<std::size_t>(n);
    }
    std::size_t held_capacity() const { return held_capacity_ > 0 ? static_cast<std::size_t>(held_capacity_) : 0; }
    // Waits until the pipe holds at least `bytes`; false after the timeout.
    bool wait_held_bytes(std::size_t bytes, std::chrono::milliseconds timeout) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (held_bytes() < bytes) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // The terminal takes output again: from here on the pipe is read into out().
    void read_held_output() {
        if (held_fd_ < 0) return;
        readers_.emplace_back([this, fd = std::exchange(held_fd_, -1)] { read_all(fd, stdout_); });
    }
    std::string err() const {
        std::lock_guard lock(mutex_);
        return stderr_;
    }

    // Waits until standard output holds `text` at or after `from`; the position just past
    // it, or none after the timeout.
    std::optional<std::size_t> wait_for_output(const std::string& text, std::chrono::milliseconds timeout,
                                               std::size_t from = 0) const {
        std::unique_lock lock(mutex_);
        std::optional<std::size_t> found;
        changed_.wait_for(lock, timeout, [&] {
            const auto at = stdout_.find(text, from);
            if (at != std::string::npos) found = at + text.size();
            return found.has_value() || out_closed_;
        });
        if (!found) {
            const auto at = stdout_.find(text, from);
            if (at != std::string::npos) found = at + text.size();
        }
        return found;
    }

    // When standard output's text up to `end` had arrived (read from the pipe): when the host
    // wrote a line, not when the test, busy elsewhere, looked for it.
    std::chrono::steady_clock::time_point output_arrived_at(std::size_t end) const {
        std::lock_guard lock(mutex_);
        for (const auto& [through, at] : out_arrivals_)
            if (through >= end) return at;
        return std::chrono::steady_clock::now();
    }

    // The UDP port of the listening line.
    std::optional<std::uint16_t> wait_for_port(std::chrono::milliseconds timeout) const {
        const std::string marker = "Listening on UDP port ";
        const auto end = wait_for_output(marker, timeout);
        if (!end) return std::nullopt;
        const std::string text = out();
        std::size_t i = *end;
        unsigned value = 0;
        bool digits = false;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i++] - '0');
            digits = true;
        }
        if (!digits || value > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(value);
    }

    // The exit code once the process has ended; none when it still runs after the timeout
    // (it is then killed) or was ended by a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        if (pid_ <= 0) return std::nullopt;
        if (exit_code_) return *exit_code_;
        const auto end = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                child_gone_.store(true);
                exit_code_ = -1;
                ended_at_ = std::chrono::steady_clock::now();
                return std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
        ended_at_ = std::chrono::steady_clock::now();
        child_gone_.store(true);
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (!WIFEXITED(status)) return std::nullopt;
        // The output is complete once both pipes are closed (a pipe still held is never read).
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return (out_closed_ || held_fd_ >= 0) && err_closed_; });
        return *exit_code_;
    }

    std::chrono::steady_clock::duration run_time() const { return ended_at_ - started_at_; }
    // When wait_exit saw the process gone (before it waited for the pipes to close).
    std::chrono::steady_clock::time_point ended_at() const { return ended_at_; }

private:
    // Reads until the pipe closes, or, once the child has ended, until nothing more is there:
    // processes the child started may hold the pipe open after it (Wine's own services do).
    void read_all(int fd, std::string& into) {
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const bool gone = child_gone_.load();
            const int ready = ::poll(&p, 1, 50);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                if (!gone) continue;
                std::lock_guard lock(mutex_);
                (&into == &stdout_ ? out_closed_ : err_closed_) = true;
                changed_.notify_all();
                break;
            }
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                (&into == &stdout_ ? out_closed_ : err_closed_) = true;
                changed_.notify_all();
                break;
            }
            into.append(buffer, static_cast<std::size_t>(n));
            if (&into == &stdout_) out_arrivals_.emplace_back(into.size(), std::chrono::steady_clock::now());
            changed_.notify_all();
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    std::atomic<bool> child_gone_{false};
    int stdin_ = -1;
    int held_fd_ = -1;  // the held pipe's reading end until the test reads it
    int held_capacity_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string stdout_;
    // After each read of standard output: its size then, and the time.
    std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> out_arrivals_;
    std::string stderr_;
    bool out_closed_ = false;
    bool err_closed_ = false;
    std::vector<std::thread> readers_;
    std::optional<int> exit_code_;
    std::chrono::steady_clock::time_point started_at_{};
    std::chrono::steady_clock::time_point ended_at_{};
};

// Runs the program to its end (at most `timeout`) and gives its exit code and output.
struct Finished {
    std::optional<int> code;
    std::string out;
    std::string err;
};
inline Finished run_to_end(const fs::path& program, const std::vector<std::string>& args, const HostEnvironment& env,
                           std::chrono::milliseconds timeout = 30s) {
    HostProcess p(program, args, env);
    p.close_stdin();
    Finished f;
    f.code = p.wait_exit(timeout);
    f.out = p.out();
    f.err = p.err();
    return f;
}

}  // namespace sorvala::e2e
