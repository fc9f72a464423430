// Temporary folders, environment overrides and small file helpers for the tests of the
// simulated ports and of the code above them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace sv::platform::test_support {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sv-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        // Give back any permissions a test took away, so that everything can be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with none, unsets) one environment variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

// Stands in for the desktop's opener (through SORVALA_SHELL_OPENER) for as long as it
// lives: a script that records each argument as a line "arg {}" and, as "fd {}" lines,
// which of the descriptors 3 to 9 it inherited (the shell itself keeps the script open at
// 10 and up).
class RecordingOpener {
public:
    RecordingOpener() {
        write_file(script_,
                   "#!/bin/sh\n"
                   "{ for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
                   "  for fd in $(seq 3 9); do [ -e /proc/$$/fd/$fd ] && printf 'fd %s\\n' $fd; done\n"
                   "} > \"$0.out.tmp\"\n"
                   "mv \"$0.out.tmp\" \"$0.out\"\n");
        std::filesystem::permissions(script_, std::filesystem::perms(0700));
    }

    // What the opener recorded once it has run; empty when it did not run within 5 s.
    std::string wait_for_output() const {
        const std::filesystem::path out = script_.string() + ".out";
        for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) ::usleep(10'000);
        return read_file(out);
    }

    const std::filesystem::path& folder() const { return folder_.path(); }

private:
    TempFolder folder_;
    std::filesystem::path script_ = folder_ / "opener";
    ScopedEnv override_{"SORVALA_SHELL_OPENER", script_.string()};
};

// Whether a thread of this process bears the name (as the kernel lists it).
inline bool thread_named_exists(std::string_view name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

}  // namespace sv::platform::test_support
